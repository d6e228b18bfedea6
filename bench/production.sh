#!/usr/bin/env bash
# What the production modes of the agent cost:
#
#   attach  the agent loaded into a running JVM (jcmd JVMTI.agent_load) reads
#           the monitors threads hold from the monitors' side: the JVM's
#           thread snapshot before the suspension and a GetObjectMonitorUsage
#           per monitor after the walk. --threads T sleeping threads, each
#           holding a monitor of its own, against T that hold none: the
#           difference of the dumps' wall times (jcmd, median of --rounds) is
#           what reading the monitors costs.
#   oom     a dump on OutOfMemoryError, written inside the JVM's event by the
#           failing thread, with no Java heap to spare (its objects held by a
#           global reference each): a HashMap of --entries entries, the rest
#           of the heap filled until the error, timed by the filling thread
#           with and without the dump; beside it a jcmd dump of the same heap
#           by one walker and by the default walkers, and the dump on
#           OutOfMemoryError after such a dump has started the walkers.
#
#   bench/production.sh attach|oom [--threads T] [--entries N] [--rounds R]
#                       [--jdk DIR] [--agent PATH] [--build DIR]
#
# Needs bash, awk, coreutils and a JDK. See bench/README.md.
set -euo pipefail
export LC_ALL=C

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/.." && pwd)"
bench_script="production.sh"
bench_modes="attach oom"
source "$here/options.sh"

threads=2000
entries=1000000
rounds=3
build="$repo/build"
agent=""
jdk=""

parse_options "threads entries rounds build agent jdk" "$@"

agent_jdk_and_workload bench-production.jar

work="$(mktemp -d "${TMPDIR:-/tmp}/peldor-production.XXXXXX")"
pid=""
cleanup() {
    [[ -n "$pid" ]] && kill "$pid" 2>/dev/null || true
    exec 3>&- 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# Starts the workload with its standard input on a fifo (fd 3 writes to it).
start_jvm() {
    local log="$1"
    shift
    rm -f "$work/in"
    mkfifo "$work/in"
    (cd "$work" && exec "$java" "$@" -cp "$jar" ProductionBench "${workload[@]}" <"$work/in" >"$log" 2>&1) &
    pid=$!
    exec 3>"$work/in"
    for _ in $(seq 1 900); do
        grep -q '^ready' "$log" 2>/dev/null && return 0
        sleep 0.1
    done
    die "the workload did not get ready (see $log)"
}
stop_jvm() {
    exec 3>&-
    wait "$pid" 2>/dev/null || true
    pid=""
    rm -f "$work"/peldorV*.pldr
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
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# "fill": the filling thread's time, in ms.
fill_ms() {
    local log="$1" before
    before=$(grep -c '^filled ' "$log" || true)
    echo fill >&3
    for _ in $(seq 1 3000); do
        [[ $(grep -c '^filled ' "$log" || true) -gt $before ]] && break
        sleep 0.1
    done
    grep '^filled ' "$log" | tail -n 1 | sed 's/.*ms=//'
}

echo "JDK: $("$java" -version 2>&1 | sed -n 2p)"
echo "agent: $agent"
echo "load $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) processors"

case "$mode" in
attach)
    for kind in free locked; do
        workload=(monitors "$threads" "$kind")
        start_jvm "$work/$kind.log" -XX:+EnableDynamicAgentLoading
        "$jcmd" "$pid" JVMTI.agent_load "$agent" >/dev/null
        times=()
        for _ in $(seq 1 "$rounds"); do times+=("$(dump_seconds)"); done
        seconds=$(printf '%s\n' "${times[@]}" | median)
        eval "dump_$kind=$seconds"
        echo "$threads threads, $kind: dumps ${times[*]} s, median $seconds s"
        stop_jvm
    done
    awk -v t="$threads" -v a="$dump_free" -v b="$dump_locked" \
        'BEGIN { printf "reading %d monitors: %.3f s (%.0f us a monitor)\n", t, b - a, (b - a) * 1e6 / t }'
    ;;
oom)
    workload=(heap "$entries")
    heap_mb=$(( (256 + entries * 160 / 1048576 + 255) / 256 * 256 ))
    memory=(-Xms${heap_mb}m -Xmx${heap_mb}m -XX:+AlwaysPreTouch)
    echo "entries: $entries, heap ${heap_mb} MB"
    start_jvm "$work/off.log" "${memory[@]}" -agentpath:"$agent" -Dpeldor.threads=1
    one=$(dump_seconds)
    off=$(fill_ms "$work/off.log")
    stop_jvm
    start_jvm "$work/on.log" "${memory[@]}" -agentpath:"$agent" -Dpeldor.onOutOfMemory=true
    on=$(fill_ms "$work/on.log")
    grep -q '^Finished creating dump file' "$work/on.log" || die "no dump on OutOfMemoryError (see $work/on.log)"
    stop_jvm
    start_jvm "$work/walkers.log" "${memory[@]}" -agentpath:"$agent" -Dpeldor.onOutOfMemory=true
    walkers=$(dump_seconds)
    helped=$(fill_ms "$work/walkers.log")
    stop_jvm
    echo "jcmd dump, one walker: $one s; default walkers: $walkers s"
    echo "filling the heap until OutOfMemoryError: $off ms without a dump, $on ms with the dump (the failing thread alone), $helped ms with the walkers of an earlier dump"
    awk -v a="$off" -v b="$on" -v c="$helped" \
        'BEGIN { printf "dump on OutOfMemoryError: %.3f s alone, %.3f s with the walkers\n", (b - a) / 1000, (c - a) / 1000 }'
    ;;
esac
