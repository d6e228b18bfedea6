#!/usr/bin/env bash
# Runs a Windows test program of the cross-build under wine, headless (no X:
# console programs need none), in a wine prefix of the build's own.
#
#   runUnderWine.sh --prefix DIR --init
#       makes the prefix (once, before the programs run)
#   runUnderWine.sh --prefix DIR [--windows-path NAME=PATH]... [--dumps DIR --pldr PLDR]
#                   [--terminal] -- PROGRAM [ARGS...]
#       runs PROGRAM; each NAME is exported with PATH as a Windows path. With
#       --dumps, PELDOR_DUMP_DIR names a fresh DIR for the program's dump
#       files, every one of which must then pass `pldr verify`; DIR is removed
#       afterwards. With --terminal PROGRAM runs on a pseudo-terminal of
#       script(1), so that it has a console (its output still goes to a file:
#       wine draws a terminal's text with cursor movements).
#
# Exits 77 (CTest's skip code here) with the reason when wine cannot run on
# this machine, or when every test of the program was skipped.
set -uo pipefail

prefix= init=0 dumps= pldr= terminal=0
declare -a paths=()
while [ $# -gt 0 ]; do
    case $1 in
        --prefix) prefix=$2; shift 2 ;;
        --init) init=1; shift ;;
        --windows-path) paths+=("$2"); shift 2 ;;
        --dumps) dumps=$2; shift 2 ;;
        --pldr) pldr=$2; shift 2 ;;
        --terminal) terminal=1; shift ;;
        --) shift; break ;;
        *) echo "runUnderWine.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done

skip() {
    echo "SKIPPED: $*"
    exit 77
}

command -v wine >/dev/null || skip "wine not found (Debian's wine and wine32 packages)"
export WINEPREFIX=$prefix WINEDEBUG=-all
# No Mono or Gecko installer dialogs when the prefix is made.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

windows() { printf 'Z:%s' "$(realpath -m "$1" | tr / '\\')"; }

if [ $init -eq 1 ]; then
    rm -rf "$prefix"
    if ! out=$(timeout 300 wine cmd /c exit 0 2>&1); then
        skip "wine cannot start here: $(printf '%s' "$out" | tail -n 3)"
    fi
    echo "wine prefix ready in $prefix ($(wine --version 2>/dev/null))"
    exit 0
fi

[ -d "$prefix/drive_c" ] || skip "no wine prefix in $prefix: windows.wine.prefix did not make one"
program=$1; shift
for p in "${paths[@]}"; do export "${p%%=*}=$(windows "${p#*=}")"; done
if [ -n "$dumps" ]; then
    rm -rf "$dumps"
    mkdir -p "$dumps"
    export PELDOR_DUMP_DIR=$(windows "$dumps")
fi

log=$(mktemp)
trap 'rm -f "$log"; [ -n "$dumps" ] && rm -rf "$dumps"' EXIT
# The programs' text comes with CR LF line ends.
if [ $terminal -eq 1 ]; then
    command -v script >/dev/null || skip "script(1) not found (util-linux): no terminal for the console"
    output=$(mktemp)
    trap 'rm -f "$log" "$output"; [ -n "$dumps" ] && rm -rf "$dumps"' EXIT
    script -qec "$(printf '%q ' wine "$program" "$@") >$(printf '%q' "$output") 2>&1" /dev/null \
        </dev/null >/dev/null
    status=$?
    tr -d '\r' <"$output" | tee "$log"
else
    wine "$program" "$@" 2>&1 | tr -d '\r' | tee "$log"
    status=${PIPESTATUS[0]}
fi
[ "$status" -eq 0 ] || exit "$status"
if grep -q '^\[  PASSED  \] 0 tests' "$log" && grep -q '^\[  SKIPPED \]' "$log"; then
    skip "every test was skipped: $(grep -A1 -m1 'Skipped$' "$log" | tail -n 1)"
fi

if [ -n "$dumps" ]; then
    mapfile -t files < <(find "$dumps" -name '*.pldr' | sort)
    if [ ${#files[@]} -eq 0 ]; then
        echo "no dump file was written under $dumps"
        exit 1
    fi
    for f in "${files[@]}"; do
        echo "pldr verify ${f#"$dumps"/} ($(stat -c %s "$f") bytes)"
        "$pldr" verify "$f" || { echo "pldr verify failed on $f"; exit 1; }
    done
fi
