#!/usr/bin/env bash
# Builds the reader's libFuzzer target with clang and runs it for a bounded
# time over the committed corpus (tests/reader/corpus, inputs that once
# broke the reader among it: fuzz-*.pldr). New inputs go to a
# working corpus in the build tree, emptied at the start of each run so that
# runs stay alike in length; a crash leaves its input in WORK_DIR (crash-*)
# and fails the run. Inputs go up to 4 MB, so that the corpus's real dump is
# read whole: a mutation that makes some verb's work grow faster than the
# file (a count that keeps a walk going over it again) takes longer than the
# 10 s a run may, and fails it.
#   run-fuzz.sh CLANGXX SOURCE_DIR WORK_DIR SECONDS
set -euo pipefail
clangxx=$1 src=$2 work=$3 seconds=$4
rm -rf "$work/corpus"
mkdir -p "$work/corpus"
bin="$work/readerFuzz"
sources=("$src"/src/reader/*.cpp "$src/tests/reader/fuzz/ReaderFuzz.cpp")
if [ ! -x "$bin" ] || [ -n "$(find "${sources[@]}" "$src"/src/reader -newer "$bin" -name '*.[ch]*' 2>/dev/null)" ]; then
    "$clangxx" -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
        -I"$src/src/reader" "${sources[@]}" -o "$bin"
fi
"$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4194304 \
    -dict="$src/tests/reader/fuzz/pldr.dict" -artifact_prefix="$work/" -print_final_stats=1 \
    "$work/corpus" "$src/tests/reader/corpus"
