#!/usr/bin/env bash
# What a dump costs the JVM beyond its own time, on the bench workload:
#
#   gc     collections during the dump: G1's periodic collections (every
#          --interval ms, also while the application threads are suspended)
#          run while the dump walks the heap; prints the dump's wall time, the
#          collections during it and their pause time from the GC log.
#   nmt    native memory left behind: --dumps dumps in a row under Native
#          Memory Tracking, with the JVM's own accounting (committed KB, total
#          and "Serviceability") after the first and after the last, against a
#          baseline taken before the first.
#   xcheck the dump under -Xcheck:jni against the same dump without it, and
#          the number of lines the check printed.
#   inside collections the dump sets off itself: --dumps dumps with the GC log
#          on the console, counting the pauses that begin between the dump's
#          "Creating dump" and "Resume threads" lines (no periodic
#          collections; --young MB makes the young generation that small).
#
#   bench/side_effects.sh gc|nmt|xcheck|inside [--entries N] [--jdk DIR] [--agent PATH]
#                         [--build DIR] [--interval MS] [--dumps K] [--young MB]
#
# Needs bash, awk, coreutils and a JDK. See bench/README.md.
set -euo pipefail
export LC_ALL=C

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/.." && pwd)"
bench_script="side_effects.sh"
bench_modes="gc nmt xcheck inside"
source "$here/options.sh"

entries=1000000
build="$repo/build"
agent=""
jdk=""
interval=100
dumps=10
young=""

parse_options "entries build agent jdk young interval dumps" "$@"

agent_jdk_and_workload bench-workload.jar

work="$(mktemp -d "${TMPDIR:-/tmp}/peldor-side.XXXXXX")"
pid=""
cleanup() {
    [[ -n "$pid" ]] && kill "$pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

heap_mb=$(( (512 + entries * 400 / 1048576 + 255) / 256 * 256 ))

start_jvm() {
    local log="$1"
    shift
    (cd "$work" && exec "$java" "$@" -Xms${heap_mb}m -Xmx${heap_mb}m -XX:+AlwaysPreTouch \
        -agentpath:"$agent" -cp "$jar" BenchWorkload "$entries" </dev/null >"$log" 2>&1) &
    pid=$!
    for _ in $(seq 1 600); do
        grep -q '^ready ' "$log" 2>/dev/null && return 0
        sleep 0.1
    done
    die "the workload did not get ready (see $log)"
}
stop_jvm() {
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=""
}
now() { date +%s.%N; }
dump_seconds() {
    local start end
    start=$(now)
    "$jcmd" "$pid" JVMTI.data_dump >/dev/null
    end=$(now)
    rm -f "$work"/peldorV*.pldr
    awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}

echo "JDK: $("$java" -version 2>&1 | sed -n 2p)"
echo "agent: $agent"
echo "entries: $entries, heap ${heap_mb} MB, load $(cut -d' ' -f1-3 /proc/loadavg)"

case "$mode" in
gc)
    gclog="$work/gc.log"
    start_jvm "$work/jvm.log" -XX:+UseG1GC -XX:G1PeriodicGCInterval="$interval" \
        -XX:G1PeriodicGCSystemLoadThreshold=0 -Xlog:gc:file="$gclog"
    before=$(grep -c 'Pause' "$gclog" || true)
    lines_before=$(wc -l <"$gclog")
    seconds=$(dump_seconds)
    pauses=$(tail -n +"$((lines_before + 1))" "$gclog" | grep -c 'Pause' || true)
    pause_ms=$(tail -n +"$((lines_before + 1))" "$gclog" | grep 'Pause' |
        awk '{ v = $NF; sub(/ms$/, "", v); s += v } END { printf "%.0f", s }')
    stop_jvm
    start_jvm "$work/jvm2.log" -XX:+UseG1GC
    quiet=$(dump_seconds)
    stop_jvm
    echo "periodic G1 collections every $interval ms: dump $seconds s, $pauses pauses during it ($pause_ms ms of pause); without them: dump $quiet s (before the dump: $before pauses)"
    ;;
nmt)
    start_jvm "$work/jvm.log" -XX:NativeMemoryTracking=summary
    "$jcmd" "$pid" VM.native_memory baseline >/dev/null
    report() {
        "$jcmd" "$pid" VM.native_memory summary.diff |
            awk -v label="$1" '
                # "committed=NKB +DKB": the change is the field after committed=
                function change(line,   parts) {
                    if (match(line, /committed=[0-9]+KB( [-+][0-9]+KB)?/) == 0) return "?"
                    split(substr(line, RSTART, RLENGTH), parts, " ")
                    return parts[2] == "" ? "+0KB" : parts[2]
                }
                /^Total:/ { t = change($0) }
                /- *Serviceability/ { s = change($0) }
                END { printf "%s: committed %s in all, %s of it Serviceability\n", label, t, s }'
        echo "   RSS $(awk '/VmRSS/ { print $2, $3 }' /proc/"$pid"/status)"
    }
    echo "   RSS before the first dump: $(awk '/VmRSS/ { print $2, $3 }' /proc/"$pid"/status)"
    s=$(dump_seconds)
    report "after dump 1 ($s s), against the baseline"
    for k in $(seq 2 "$dumps"); do s=$(dump_seconds); done
    report "after dump $dumps ($s s), against the baseline"
    stop_jvm
    ;;
inside)
    opts=(-XX:+UseG1GC -Xlog:gc:stdout)
    [[ -n "$young" ]] && opts+=(-Xmn"${young}"m)
    start_jvm "$work/jvm.log" "${opts[@]}"
    times=()
    for _ in $(seq 1 "$dumps"); do times+=("$(dump_seconds)"); done
    stop_jvm
    awk -v dumps="$dumps" -v young="${young:-default}" -v times="${times[*]}" '
        $0 == "Creating dump " { inside = 1 }
        $0 == "Resume threads " { inside = 0 }
        inside && /\[gc *\].*Pause/ { pauses++ }
        /\[gc *\].*Pause/ { all++ }
        END { printf "%d dumps (%s s), young generation %s MB: %d collections began inside a dump, %d in the whole run\n", dumps, times, young, pauses, all }' "$work/jvm.log"
    ;;
xcheck)
    start_jvm "$work/jvm.log"
    plain1=$(dump_seconds)
    plain2=$(dump_seconds)
    stop_jvm
    start_jvm "$work/jvmx.log" -Xcheck:jni
    checked1=$(dump_seconds)
    checked2=$(dump_seconds)
    warnings=$(grep -c 'WARNING' "$work/jvmx.log" || true)
    stop_jvm
    echo "without -Xcheck:jni: $plain1 s, $plain2 s; with it: $checked1 s, $checked2 s; lines with WARNING: $warnings"
    ;;
esac
