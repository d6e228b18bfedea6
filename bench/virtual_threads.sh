#!/usr/bin/env bash
# What the agent costs an application of virtual threads (JDK 21 and later),
# on bench/java/VirtualThreadBench.java:
#
#   idle   while no dump runs: rounds of starting --threads virtual threads
#          that each yield their carrier --yields times (an unmount and a
#          mount each), in JVMs without the agent, with --baseline (an agent
#          to compare with, such as a build without virtual thread support)
#          and with --agent; --jvms JVMs of each, interleaved. Prints each
#          JVM's median round (the first round is a warm-up and left out) and
#          the median over the JVMs.
#   dump   a dump of --threads parked virtual threads: --rounds requests with
#          jcmd JVMTI.data_dump against one JVM, each timed, with the file's
#          size and the JVM's resident memory before and after; then the
#          JVM's own dump of all threads (jcmd Thread.dump_to_file) timed for
#          comparison, and jcmd's own cost (VM.uptime).
#
#   bench/virtual_threads.sh idle|dump [--threads N] [--yields Y] [--rounds R]
#       [--jvms K] [--jdk DIR] [--build DIR] [--agent PATH] [--baseline PATH]
#       [--options FRAMES,DEPTH]
#
# Needs bash, awk, coreutils and a JDK 21 or later (default: Temurin 25 where
# it is installed, else $JAVA_HOME). See bench/README.md.
set -euo pipefail
export LC_ALL=C

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/.." && pwd)"
bench_script="virtual_threads.sh"
bench_modes="idle dump"
source "$here/options.sh"

threads=""
yields=2
rounds=""
jvms=3
build="$repo/build"
agent=""
baseline=""
options=""
jdk=""

parse_options "threads yields rounds jvms build agent baseline options jdk" "$@"
case "$mode" in
    idle) threads="${threads:-1000000}"; rounds="${rounds:-6}" ;;
    dump) threads="${threads:-100000}"; rounds="${rounds:-3}" ;;
esac

[[ -n "$agent" ]] || agent="$build/src/main/native/libpeldor-linux-x86_64.so"
jar="$build/bench/bench-virtual-threads.jar"
pldr="$build/src/pldr/pldr"
if [[ -z "$jdk" ]]; then
    if [[ -x /usr/lib/jvm/temurin-25-jdk-amd64/bin/java ]]; then
        jdk=/usr/lib/jvm/temurin-25-jdk-amd64
    elif [[ -n "${JAVA_HOME:-}" ]]; then
        jdk="$JAVA_HOME"
    else
        die "no JDK: give --jdk"
    fi
fi
java="$jdk/bin/java"
jcmd="$jdk/bin/jcmd"
[[ -f "$agent" ]] || die "no agent at $agent"
[[ -z "$baseline" || -f "$baseline" ]] || die "no baseline agent at $baseline"
# The JVMs run in the work folder: the agents by their full paths.
agent="$(realpath "$agent")"
[[ -z "$baseline" ]] || baseline="$(realpath "$baseline")"
agentpath="-agentpath:$agent${options:+=$options}"
[[ -f "$jar" ]] || die "no workload at $jar (build first)"
jar="$(realpath "$jar")"
feature="$("$java" -version 2>&1 | sed -n 's/.*version "\([0-9]*\).*/\1/p' | head -1)"
[[ "$feature" -ge 21 ]] || die "$jdk is JDK $feature: virtual threads need 21 or later"

work="$(mktemp -d "${TMPDIR:-/tmp}/peldor-vthreads.XXXXXX")"
pid=""
cleanup() {
    [[ -n "$pid" ]] && kill -9 "$pid" 2>/dev/null || true
    exec 3>&- 2>/dev/null || true
}
trap cleanup EXIT

now() { echo "${EPOCHREALTIME:-$(date +%s.%N)}"; }
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

echo "JDK: $("$java" -version 2>&1 | head -1)"
echo "agent: $agent${options:+ (options $options)}"
[[ -n "$baseline" ]] && echo "baseline: $baseline"
echo "work: $work"

if [[ "$mode" == idle ]]; then
    echo "idle: $threads virtual threads per round, $yields yields each, $rounds rounds per JVM (the first left out), $jvms JVMs per configuration"
    configs=(none)
    [[ -n "$baseline" ]] && configs+=(baseline)
    configs+=(agent)
    declare -A all
    for ((j = 1; j <= jvms; j++)); do
        for c in "${configs[@]}"; do
            opts=()
            case "$c" in
                baseline) opts=("-agentpath:$baseline") ;;
                agent) opts=("$agentpath") ;;
            esac
            log="$work/$c-$j.log"
            (cd "$work" && "$java" "${opts[@]}" -Xmx2g -cp "$jar" VirtualThreadBench start \
                "$threads" "$yields" "$rounds") >"$log" 2>&1 || die "the $c JVM failed (see $log)"
            m="$(awk -F'ms=' '/^round / { split($1, r, " "); if (r[2] > 1) print $2 }' "$log" | median)"
            rounds_ms="$(awk -F'ms=' '/^round / { printf "%s ", $2 }' "$log")"
            printf '%-9s jvm %d: rounds %s-> median %s ms\n' "$c" "$j" "$rounds_ms" "$m"
            all[$c]="${all[$c]:-} $m"
        done
    done
    echo
    printf '%-9s %12s %10s\n' config "median ms" "vs none"
    base="$(echo "${all[none]}" | tr ' ' '\n' | grep . | median)"
    for c in "${configs[@]}"; do
        m="$(echo "${all[$c]}" | tr ' ' '\n' | grep . | median)"
        printf '%-9s %12s %9.1f%%\n' "$c" "$m" "$(awk -v a="$m" -v b="$base" 'BEGIN { print (a / b - 1) * 100 }')"
    done
    exit 0
fi

# dump
echo "dump: $threads parked virtual threads, $rounds rounds"
mkfifo "$work/in"
(cd "$work" && exec "$java" "$agentpath" -Xmx4g -cp "$jar" VirtualThreadBench hold "$threads" \
    <"$work/in" >"$work/jvm.log" 2>&1) &
exec 3>"$work/in"
for ((i = 0; i < 600; i++)); do
    grep -q '^ready ' "$work/jvm.log" 2>/dev/null && break
    sleep 0.5
done
grep '^ready ' "$work/jvm.log" || die "the workload did not get ready (see $work/jvm.log)"
pid="$(sed -n 's/^ready .* pid=\([0-9]*\).*/\1/p' "$work/jvm.log")"

jcmd_s=()
for i in 1 2 3; do
    t0="$(now)"; "$jcmd" "$pid" VM.uptime >/dev/null; t1="$(now)"
    jcmd_s+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')")
done
jcmd_median="$(printf '%s\n' "${jcmd_s[@]}" | median)"

ours=()
for ((r = 0; r < rounds; r++)); do
    before="$(rss_kb "$pid")"
    t0="$(now)"; "$jcmd" "$pid" JVMTI.data_dump >/dev/null; t1="$(now)"
    after="$(rss_kb "$pid")"
    file="$work/peldorV$r.pldr"
    s="$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')"
    ours+=("$s")
    size="$(stat -c %s "$file")"
    line="round $((r + 1)): ${s} s, $(awk -v b="$size" 'BEGIN { printf "%.1f", b / 1048576 }') MB, RSS ${before} -> ${after} kB"
    if [[ $r -eq 0 && -x "$pldr" ]]; then
        line="$line; $("$pldr" verify "$file" | tail -1)"
    fi
    echo "$line"
    rm -f "$file"
done

t0="$(now)"; "$jcmd" "$pid" Thread.dump_to_file -format=json "$work/threads.json" >/dev/null; t1="$(now)"
own="$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')"
own_mb="$(awk -v b="$(stat -c %s "$work/threads.json")" 'BEGIN { printf "%.1f", b / 1048576 }')"
echo "exit" >&3
exec 3>&-
wait || true
pid=""
finished="$(grep -c 'Finished creating dump file' "$work/jvm.log" || true)"

echo
ours_median="$(printf '%s\n' "${ours[@]}" | median)"
printf 'threads %s: our dump %s s (median of %d; jcmd alone %s s, so %s s net), Thread.dump_to_file %s s (%s MB JSON, no locals or objects); %s of %d dumps finished\n' \
    "$threads" "$ours_median" "$rounds" "$jcmd_median" \
    "$(awk -v a="$ours_median" -v b="$jcmd_median" 'BEGIN { printf "%.3f", a - b }')" \
    "$own" "$own_mb" "$finished" "$rounds"
