#!/usr/bin/env bash
# Builds everything and runs every test: the full suite (unit, fake JVM,
# reader, real JVMs, Windows DLL checks), then the unit, fake-environment and
# reader tests again under the address and undefined-behaviour sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh
(cd build && ctest --output-on-failure -j"$(nproc)")

cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELDOR_WERROR=ON \
      -DPELDOR_SANITIZE=ON -DPELDOR_WINDOWS=OFF
cmake --build build-sanitize
(cd build-sanitize && ctest --output-on-failure -j"$(nproc)" -LE jvm)

./scripts/check-format.sh
