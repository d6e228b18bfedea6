#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when run as root
# and something is missing. Without root it only says what is missing.
# The Windows tests run the 32-bit programs under wine32, an i386 package:
# the i386 architecture is added for it. GoogleTest's sources (googletest)
# are built with mingw for those programs. Derby (libderby-java for the network
# server, derby-tools and libderbyclient-java for its ij client) is the third
# party's program that the real-JVM cross-check dumps.
#
#   scripts/install-deps.sh          the build and the tests
#   scripts/install-deps.sh bench    and what bench/idle.sh runs: JDK 17's
#                                    sources for javac, Tomcat and wrk
set -euo pipefail
packages=(cmake ninja-build g++ make libgtest-dev libgmock-dev libbenchmark-dev
          openjdk-17-jdk-headless g++-mingw-w64-i686-posix binutils-mingw-w64-i686
          clang libclang-rt-14-dev clang-format binutils procps rapidjson-dev
          visualvm libderby-java libderbyclient-java derby-tools googletest wine wine32:i386)
if [ "${1:-}" = bench ]; then
    packages+=(openjdk-17-source tomcat10-user wrk curl unzip time)
fi
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
    echo "missing Debian packages (install them as root): ${missing[*]}" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
fi
apt-get update -q || true
apt-get install -y -q --no-install-recommends "${missing[@]}"
