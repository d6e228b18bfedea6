#!/usr/bin/env bash
# Builds the reader's libFuzzer target with clang and runs it for a bounded
# time over the committed corpus (tests/reader/corpus). New inputs go to a
# working corpus in the build tree; a crash leaves its input there too and
# fails the run.
#   run-fuzz.sh CLANGXX SOURCE_DIR WORK_DIR SECONDS
set -euo pipefail
clangxx=$1 src=$2 work=$3 seconds=$4
mkdir -p "$work/corpus"
bin="$work/readerFuzz"
sources=("$src"/src/reader/*.cpp "$src/tests/reader/fuzz/readerFuzz.cpp")
if [ ! -x "$bin" ] || [ -n "$(find "${sources[@]}" "$src"/src/reader -newer "$bin" -name '*.[ch]*' 2>/dev/null)" ]; then
    "$clangxx" -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
        -I"$src/src/reader" "${sources[@]}" -o "$bin"
fi
"$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4194304 \
    -dict="$src/tests/reader/fuzz/pldr.dict" -artifact_prefix="$work/" -print_final_stats=1 \
    "$work/corpus" "$src/tests/reader/corpus"
