#!/usr/bin/env bash
# Fails when a C++ source differs from what clang-format makes of it.
set -euo pipefail
cd "$(dirname "$0")/.."
files=$(git ls-files '*.cpp' '*.h' | grep -v '^platform/win32/')
[ -z "$files" ] && exit 0
clang-format --dry-run -Werror $files
