#!/usr/bin/env bash
# Builds everything: the Linux agent, trigger library, jar, reader and pldr,
# the Windows x86 DLLs (cross-built), tests and benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELDOR_WERROR=ON "$@"
cmake --build build
