#!/usr/bin/env bash
# Times the agent's dump against the JVM's own heap dump on the same running
# JVM. For each size it starts one JVM with the agent and the workload
# (bench/java/BenchWorkload.java), then alternates
#     jcmd PID JVMTI.data_dump         (our dump: peldorV<k>.pldr)
#     jcmd PID GC.heap_dump FILE       (HPROF, with its full GC first)
#     jcmd PID GC.heap_dump -all FILE  (HPROF, no GC)
# for a number of rounds, the first one a warm-up, deletes every file after
# it is measured, and prints one line per size. See bench/README.md.
#
# Needs bash, awk, coreutils (timeout, sort) and a JDK; no python.
set -euo pipefail
export LC_ALL=C

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/.." && pwd)"

sizes="100000 1000000 4000000"
pairs=3
build="$repo/build"
agent=""
jdk=""
dump_timeout=180
gc="g1"
heap_mb=""
workdir=""
keep_dump=0
heap_all=1
java_opts=""
threads=""
arrays_all=0
values="nodes"

usage() {
    cat <<EOF
usage: bench/run.sh [options]
  --sizes "N ..."     map entries per JVM, blank- or comma-separated (default: $sizes)
  --pairs P           rounds per size, the first a warm-up (default: $pairs, at least 1)
  --build DIR         build directory holding the agent, the workload jar and pldr
                      (default: $repo/build)
  --agent PATH        the agent library (default: DIR/src/main/native/libpeldor-linux-x86_64.so)
  --jdk DIR           the JDK whose java and jcmd are used (default: \$JAVA_HOME, else the
                      JDK of the java on PATH)
  --timeout S         seconds one dump may take before the size is given up (default: $dump_timeout)
  --gc g1|parallel    the collector (default: $gc, the JVM's default on this machine)
  --heap MB           heap size; -Xms = -Xmx, pre-touched (default: 512 + 400 bytes per entry)
  --java-opts "..."   more JVM options
  --threads N         walker threads of our dump (PELDOR_THREADS for the JVM); default: the
                      agent's own choice, the processors the JVM may use, at most 16
  --arrays            dump with peldor.arrays=all (the elements of arrays held through
                      Object-typed references too)
  --values nodes|arrays
                      the map's values: Nodes (default) or byte[64]s, which are held
                      through the map's Object-typed references
  --no-all            skip the GC.heap_dump -all runs
  --keep-dump         keep the last dump of each size (for bench/verify_bench)
  --workdir DIR       where the JVMs run and the files go (default: a new folder in \${TMPDIR:-/tmp})
EOF
}

while [[ $# -gt 0 ]]; do
    case "$1" in
        --sizes) sizes="${2//,/ }"; shift 2 ;;
        --pairs) pairs="$2"; shift 2 ;;
        --build) build="$2"; shift 2 ;;
        --agent) agent="$2"; shift 2 ;;
        --jdk) jdk="$2"; shift 2 ;;
        --timeout) dump_timeout="$2"; shift 2 ;;
        --gc) gc="$2"; shift 2 ;;
        --heap) heap_mb="$2"; shift 2 ;;
        --java-opts) java_opts="$2"; shift 2 ;;
        --threads) threads="$2"; shift 2 ;;
        --arrays) arrays_all=1; shift ;;
        --values) values="$2"; shift 2 ;;
        --no-all) heap_all=0; shift ;;
        --keep-dump) keep_dump=1; shift ;;
        --workdir) workdir="$2"; shift 2 ;;
        -h|--help) usage; exit 0 ;;
        *) echo "run.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
    esac
done

die() { echo "run.sh: $*" >&2; exit 2; }
[[ "$pairs" =~ ^[1-9][0-9]*$ ]] || die "--pairs wants a positive number"
[[ "$dump_timeout" =~ ^[1-9][0-9]*$ ]] || die "--timeout wants a positive number of seconds"
for n in $sizes; do [[ "$n" =~ ^[1-9][0-9]*$ ]] || die "bad size $n"; done
[[ -z "$threads" || "$threads" =~ ^[1-9][0-9]*$ ]] || die "--threads wants a positive number"
# The JVM takes PELDOR_THREADS from our environment: only --threads sets it.
unset PELDOR_THREADS
case "$values" in
    nodes) ;;
    arrays) java_opts="-Dbench.values=arrays${java_opts:+ $java_opts}" ;;
    *) die "--values wants nodes or arrays" ;;
esac
if ((arrays_all)); then java_opts="-Dpeldor.arrays=all${java_opts:+ $java_opts}"; fi
case "$gc" in
    g1) gc_flag="-XX:+UseG1GC" ;;
    parallel) gc_flag="-XX:+UseParallelGC" ;;
    *) die "--gc wants g1 or parallel" ;;
esac

build="$(cd "$build" 2>/dev/null && pwd)" || die "no build directory (run scripts/build.sh, or pass --build)"
[[ -n "$agent" ]] || agent="$build/src/main/native/libpeldor-linux-x86_64.so"
[[ -f "$agent" ]] || die "no agent at $agent"
agent="$(cd "$(dirname "$agent")" && pwd)/$(basename "$agent")"
jar="$build/bench/bench-workload.jar"
[[ -f "$jar" ]] || die "no workload jar at $jar (build the bench folder)"
pldr="$build/src/pldr/pldr"
[[ -x "$pldr" ]] || pldr=""

if [[ -z "$jdk" ]]; then
    if [[ -n "${JAVA_HOME:-}" && -x "$JAVA_HOME/bin/java" ]]; then
        jdk="$JAVA_HOME"
    else
        java_on_path="$(command -v java)" || die "no java on PATH; pass --jdk"
        jdk="$(dirname "$(dirname "$(readlink -f "$java_on_path")")")"
    fi
fi
java="$jdk/bin/java"
jcmd="$jdk/bin/jcmd"
[[ -x "$java" && -x "$jcmd" ]] || die "no java and jcmd in $jdk/bin"

if [[ -z "$workdir" ]]; then
    workdir="$(mktemp -d "${TMPDIR:-/tmp}/peldor-bench.XXXXXX")"
else
    mkdir -p "$workdir"
    workdir="$(cd "$workdir" && pwd)"
fi

# ---- clock, sleeping and medians -----------------------------------------

# Wall-clock seconds with microseconds; bash 5's EPOCHREALTIME needs no fork.
now() {
    if [[ -n "${EPOCHREALTIME:-}" ]]; then echo "$EPOCHREALTIME"; else date +%s.%N; fi
}
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

# A 10 ms pause without a fork: read with a timeout from a pipe nobody writes.
exec {nap_fd}<> <(:)
nap() { read -r -t "$1" -u "$nap_fd" _ || true; }

# Median of the numbers given; "n/a" when there are none.
median() {
    printf '%s\n' "$@" | awk '/^[0-9.]+$/ { v[n++] = $1 }
        END {
            if (n == 0) { print "n/a"; exit }
            # insertion sort: a handful of values
            for (i = 1; i < n; i++) { x = v[i]; for (j = i - 1; j >= 0 && v[j] > x; j--) v[j + 1] = v[j]; v[j + 1] = x }
            if (n % 2) m = v[int(n / 2)]; else m = (v[n / 2 - 1] + v[n / 2]) / 2
            printf "%.3f", m
        }'
}

# ---- resident memory of the JVM ------------------------------------------

# Sets mem_rss, mem_anon, mem_file and mem_hwm: VmRSS, RssAnon, RssFile and
# VmHWM of a process in kB (0 when it is gone). No fork.
read_memory() {
    local key value rest rss=0 anon=0 file=0 hwm=0
    while read -r key value rest; do
        case "$key" in
            VmRSS:) rss=$value ;;
            RssAnon:) anon=$value ;;
            RssFile:) file=$value ;;
            VmHWM:) hwm=$value ;;
        esac
    done 2>/dev/null <"/proc/$1/status" || true
    mem_rss=$rss mem_anon=$anon mem_file=$file mem_hwm=$hwm
}

# Sets cpu_user and cpu_sys: the CPU time of the whole process so far, in clock
# ticks (all its threads: the heap dump uses several).
read_cpu() {
    local stat rest
    read -r stat <"/proc/$1/stat" || stat=""
    rest="${stat##*) }"
    # shellcheck disable=SC2086
    set -- $rest
    cpu_user=${12:-0} cpu_sys=${13:-0}
}
clock_ticks="$(getconf CLK_TCK 2>/dev/null || echo 100)"
cpu_used() {
    local u0=$cpu_user s0=$cpu_sys
    read_cpu "$1"
    awk -v u=$((cpu_user - u0)) -v s=$((cpu_sys - s0)) -v t="$clock_ticks" \
        "BEGIN { printf \"cpu %.2f s user, %.2f s sys\", u / t, s / t }"
}

# Samples VmRSS, RssAnon and RssFile every 10 ms while the flag file exists;
# writes the largest of each (kB) and the number of samples to `out`.
sample_memory() {
    local pid=$1 flag=$2 out=$3
    local max_rss=0 max_anon=0 max_file=0 samples=0
    while [[ -e "$flag" ]]; do
        read_memory "$pid"
        if ((mem_rss > max_rss)); then max_rss=$mem_rss; fi
        if ((mem_anon > max_anon)); then max_anon=$mem_anon; fi
        if ((mem_file > max_file)); then max_file=$mem_file; fi
        samples=$((samples + 1))
        nap 0.01
    done
    echo "$max_rss $max_anon $max_file $samples" >"$out"
}

# ---- the JVM --------------------------------------------------------------

jvm_pid=""
stop_jvm() {
    [[ -n "$jvm_pid" ]] || return 0
    if kill -0 "$jvm_pid" 2>/dev/null; then
        kill "$jvm_pid" 2>/dev/null || true
        for _ in $(seq 50); do kill -0 "$jvm_pid" 2>/dev/null || break; nap 0.1; done
        # A JVM stuck in a dump (its threads suspended) may not shut down.
        if kill -0 "$jvm_pid" 2>/dev/null; then kill -KILL "$jvm_pid" 2>/dev/null || true; fi
    fi
    wait "$jvm_pid" 2>/dev/null || true
    jvm_pid=""
}
# On an interrupt, stop the sampler (its flag file) and the JVM as well.
cleanup() {
    rm -f "$workdir"/*/sampling
    stop_jvm
}
trap cleanup EXIT

mb() { awk -v k="$1" 'BEGIN { printf "%.0f", k / 1024 }'; }
file_size() { stat -c %s "$1" 2>/dev/null || echo 0; }

# ---- environment -----------------------------------------------------------

cores="$(nproc)"
cpu="$(awk -F': *' '/^model name/ { print $2; exit }' /proc/cpuinfo)"
ram_kb="$(awk '/^MemTotal:/ { print $2 }' /proc/meminfo)"
jdk_version="$("$java" -version 2>&1 | sed -n 2p)"
revision="$(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo unknown)"
if [[ -n "$(git -C "$repo" status --porcelain -- src/main/native 2>/dev/null)" ]]; then
    revision="$revision (src/main/native modified)"
fi
echo "peldor dump benchmark"
echo "  JDK:      $jdk_version ($jdk)"
echo "  machine:  $cores cores, ${cpu:-unknown CPU}, $(mb "$ram_kb") MB RAM, Linux $(uname -r)"
echo "  load:     $(cut -d' ' -f1-3 /proc/loadavg)"
echo "  agent:    $agent (built $(date -r "$agent" "+%F %T"))"
echo "  checkout: $repo at commit $revision"
echo "  pldr:     ${pldr:-not built (objects written: n/a)}"
if [[ -n "$threads" ]]; then
    walkers="$threads"
    walkers_text="$threads (PELDOR_THREADS)"
else
    walkers=$((cores < 16 ? cores : 16))
    walkers_text="the agent's default, $walkers here (the JVM's processors, at most 16)"
fi
echo "  walkers:  $walkers_text"
echo "  JVM:      $gc_flag, heap pre-touched, -Xms = -Xmx; ${java_opts:-no extra options}"
if ((pairs > 1)); then rounds_text="the first a warm-up"; else rounds_text="no warm-up"; fi
echo "  rounds:   $pairs per size, $rounds_text; per-dump timeout ${dump_timeout} s"
echo "  files in: $workdir"
echo

results="$workdir/results.tsv"
printf 'entries\twalkers\tjava_objects\texpected_records\twritten\tdump_bytes\tours_s\ttheirs_s\ttheirs_all_s\tjcmd_s\tratio\tnet_ratio\tobjects_per_s\trss_first_kb\tanon_first_kb\trss_later_kb\thprof_bytes\tverify_s\tnote\n' >"$results"

# ---- one size ---------------------------------------------------------------

run_size() {
    local n=$1 dir="$workdir/$1"
    mkdir -p "$dir"
    rm -f "$dir"/peldorV*.pldr "$dir"/heap.hprof
    local heap=${heap_mb:-$(((512 + n * 400 / 1048576 + 255) / 256 * 256))}
    local log="$dir/jvm.log"
    echo "== $n entries: heap ${heap} MB, log $log"

    # shellcheck disable=SC2086
    # PELDOR_TIMES: the agent ends each dump with a line of its parts' times.
    (cd "$dir" && if [[ -n "$threads" ]]; then export PELDOR_THREADS="$threads"; fi &&
        export PELDOR_TIMES=true &&
        exec "$java" -Xms${heap}m -Xmx${heap}m -XX:+AlwaysPreTouch $gc_flag \
        "-agentpath:$agent" $java_opts -cp "$jar" BenchWorkload "$n" >"$log" 2>&1 </dev/null) &
    jvm_pid=$!

    local ready="" waited=0
    while [[ -z "$ready" ]]; do
        ready="$(grep -m1 '^ready ' "$log" 2>/dev/null || true)"
        [[ -n "$ready" ]] && break
        if ! kill -0 "$jvm_pid" 2>/dev/null; then
            echo "   the JVM ended before it was ready; its log:" >&2
            tail -20 "$log" >&2
            jvm_pid=""
            printf "%s\t%s\tn/a\tn/a\tn/a\tn/a\tn/a\tn/a\tn/a\tn/a\tn/a\tn/a\tn/a\tn/a\tn/a\tn/a\tn/a\tn/a\tJVM did not start\n" "$n" "$walkers" >>"$results"
            return
        fi
        nap 0.1
        waited=$((waited + 1))
        if ((waited > 3000)); then
            echo "   not ready after 300 s" >&2
            stop_jvm
            return
        fi
    done
    local java_objects expected_records
    java_objects="$(sed -n "s/.* objects=\([0-9]*\).*/\1/p" <<<"$ready")"
    # Arrays held in array-typed fields are written inline, without an object
    # record, so the workload expects one object record per non-array object.
    expected_records="$(sed -n "s/.* nonArrayObjects=\([0-9]*\).*/\1/p" <<<"$ready")"
    echo "   $ready"

    # jcmd is a Java program of its own: its start and the attach are part of
    # every measured time. Time a command that does nothing to know how much.
    local jcmd_times=() t0 t1
    for _ in 1 2 3; do
        t0=$(now)
        "$jcmd" "$jvm_pid" VM.uptime >/dev/null
        t1=$(now)
        jcmd_times+=("$(elapsed "$t0" "$t1")")
    done
    local jcmd_s
    jcmd_s="$(median "${jcmd_times[@]}")"

    local ours=() theirs=() theirs_all=() rss_later=()
    local written="n/a" dump_bytes=0 hprof_bytes=0 rss_first="n/a" anon_first="n/a"
    local note="" round dumps=0 last_split=""
    local verify_s="n/a"
    for ((round = 1; round <= pairs; ++round)); do
        # -- our dump, with the memory sampler running
        local file="$dir/peldorV$dumps.pldr" flag="$dir/sampling" peaks="$dir/peaks"
        local before_rss before_anon before_file before_hwm
        read_memory "$jvm_pid"
        before_rss=$mem_rss before_anon=$mem_anon before_file=$mem_file before_hwm=$mem_hwm
        : >"$flag"
        sample_memory "$jvm_pid" "$flag" "$peaks" &
        local sampler=$!
        read_cpu "$jvm_pid"
        t0=$(now)
        local rc=0
        timeout "$dump_timeout" "$jcmd" "$jvm_pid" JVMTI.data_dump >"$dir/jcmd.out" 2>&1 || rc=$?
        t1=$(now)
        rm -f "$flag"
        wait "$sampler" || true
        local cpu_text
        cpu_text="$(cpu_used "$jvm_pid")"
        dumps=$((dumps + 1))
        if ((rc != 0)); then
            if ((rc == 124)); then
                note="our dump (round $round) took over ${dump_timeout} s; size given up"
            else
                note="jcmd JVMTI.data_dump failed ($rc, see $dir/jcmd.out)"
            fi
            echo "   $note"
            break
        fi
        local seconds
        seconds="$(elapsed "$t0" "$t1")"
        local peak_rss peak_anon peak_file samples after_rss after_hwm
        read -r peak_rss peak_anon peak_file samples <"$peaks"
        read_memory "$jvm_pid"
        after_rss=$mem_rss after_hwm=$mem_hwm
        # VmHWM never goes down: when it rose during the dump it is the exact
        # peak; otherwise the 10 ms samples are all we have.
        if ((after_hwm > before_hwm && after_hwm > peak_rss)); then peak_rss=$after_hwm; fi
        local rss_delta=$((peak_rss - before_rss)) anon_delta=$((peak_anon - before_anon))
        if [[ ! -f "$file" ]]; then
            note="our dump wrote no $file"
            echo "   $note"
            break
        fi
        dump_bytes=$(file_size "$file")
        echo "   round $round: ours ${seconds} s, $(mb $((dump_bytes / 1024))) MB;" \
             "RSS before $(mb "$before_rss") MB, peak +$(mb "$rss_delta") MB" \
             "(anon +$(mb "$anon_delta") MB, file $(mb "$before_file")->$(mb "$peak_file") MB," \
             "$samples samples), after +$(mb $((after_rss - before_rss))) MB; $cpu_text"
        # The agent's own split of that dump (an agent without the setting
        # prints none).
        local split
        split="$({ grep '^Dump times in ms: ' "$log" || true; } | tail -1 | sed 's/^Dump times in ms: //; s/ *$//')"
        if [[ -n "$split" && "$split" != "$last_split" ]]; then
            echo "     parts (ms): $split"
            last_split="$split"
        fi
        if ((round == 1)); then
            rss_first=$rss_delta
            anon_first=$anon_delta
            if [[ -n "$pldr" ]]; then
                "$pldr" summary "$file" >"$dir/summary.txt" 2>&1 || true
                written="$(awk 'tolower($0) ~ /^ *objects?[ :=\t]/ { for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+$/) { print $i; exit } }' "$dir/summary.txt")"
                [[ -n "$written" ]] || written="n/a"
                # The reader on the same file, still in the page cache.
                local vrc=0 v0 v1
                v0=$(now)
                "$pldr" verify "$file" >"$dir/verify.txt" 2>&1 || vrc=$?
                v1=$(now)
                verify_s="$(elapsed "$v0" "$v1")"
                if ((vrc != 0)); then verify_s="exit$vrc"; fi
                echo "   pldr verify: $verify_s s, $(tail -1 "$dir/verify.txt")"
            fi
        fi
        if ((round > 1 || pairs == 1)); then
            ours+=("$seconds")
            rss_later+=("$rss_delta")
        fi
        if ((keep_dump && round == pairs)); then
            mv "$file" "$dir/kept.pldr"
        else
            rm -f "$file"
        fi

        # -- the JVM's heap dump, as users run it: a full GC first
        local hprof="$dir/heap.hprof"
        read_cpu "$jvm_pid"
        t0=$(now)
        rc=0
        timeout "$dump_timeout" "$jcmd" "$jvm_pid" GC.heap_dump "$hprof" >"$dir/heapdump.out" 2>&1 || rc=$?
        t1=$(now)
        if ((rc != 0)); then note="GC.heap_dump failed ($rc)"; echo "   $note"; break; fi
        seconds="$(elapsed "$t0" "$t1")"
        hprof_bytes=$(file_size "$hprof")
        local reported
        cpu_text="$(cpu_used "$jvm_pid")"
        reported="$(sed -n 's/.* in \([0-9.]*\) secs.*/\1/p' "$dir/heapdump.out")"
        rm -f "$hprof"
        if ((round > 1 || pairs == 1)); then theirs+=("$seconds"); fi
        local line
        line="   round $round: GC.heap_dump ${seconds} s (JVM says ${reported:-?} s), $(mb $((hprof_bytes / 1024))) MB, $cpu_text"

        # -- and without the GC
        if ((heap_all)); then
            read_cpu "$jvm_pid"
            t0=$(now)
            rc=0
            timeout "$dump_timeout" "$jcmd" "$jvm_pid" GC.heap_dump -all "$hprof" >"$dir/heapdump.out" 2>&1 || rc=$?
            t1=$(now)
            if ((rc != 0)); then note="GC.heap_dump -all failed ($rc)"; echo "   $note"; break; fi
            seconds="$(elapsed "$t0" "$t1")"
            cpu_text="$(cpu_used "$jvm_pid")"
            reported="$(sed -n 's/.* in \([0-9.]*\) secs.*/\1/p' "$dir/heapdump.out")"
            rm -f "$hprof"
            if ((round > 1 || pairs == 1)); then theirs_all+=("$seconds"); fi
            line="$line; -all ${seconds} s (JVM says ${reported:-?} s), $cpu_text"
        fi
        echo "$line"
    done
    stop_jvm
    rm -f "$dir"/peldorV*.pldr "$dir/heap.hprof"

    local ours_s theirs_s theirs_all_s rss_later_kb
    ours_s="$(median "${ours[@]+"${ours[@]}"}")"
    theirs_s="$(median "${theirs[@]+"${theirs[@]}"}")"
    theirs_all_s="$(median "${theirs_all[@]+"${theirs_all[@]}"}")"
    rss_later_kb="$(median "${rss_later[@]+"${rss_later[@]}"}")"
    [[ "$rss_later_kb" == n/a ]] || rss_later_kb="${rss_later_kb%.*}"
    # Ratios of the medians; "net" takes jcmd's own start and attach off both.
    local ratio net_ratio per_s objects_for_rate="$written"
    if [[ "$objects_for_rate" == n/a ]]; then objects_for_rate="$expected_records"; fi
    read -r ratio net_ratio per_s < <(awk -v o="$ours_s" -v t="$theirs_s" -v j="$jcmd_s" -v n="$objects_for_rate" 'BEGIN {
        if (o == "n/a" || t == "n/a") { print "n/a n/a n/a"; exit }
        r = o / t
        nr = (t - j > 0.001) ? (o - j) / (t - j) : 0
        ps = (o - j > 0.001) ? n / (o - j) : 0
        printf "%.2f %.2f %.0f\n", r, nr, ps }')
    printf "%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n" "$n" \
        "$walkers" "$java_objects" "$expected_records" "$written" "$dump_bytes" "$ours_s" "$theirs_s" "$theirs_all_s" "$jcmd_s" "$ratio" \
        "$net_ratio" "$per_s" "$rss_first" "$anon_first" "$rss_later_kb" "$hprof_bytes" \
        "$verify_s" "$note" >>"$results"
}

for n in $sizes; do run_size "$n"; done

# ---- the table ---------------------------------------------------------------

# Columns of results.tsv: 1 entries, 2 walkers, 3 java_objects,
# 4 expected_records, 5 written, 6 dump_bytes, 7 ours_s, 8 theirs_s,
# 9 theirs_all_s, 10 jcmd_s, 11 ratio, 12 net_ratio, 13 objects_per_s,
# 14 rss_first_kb, 15 anon_first_kb, 16 rss_later_kb, 17 hprof_bytes,
# 18 verify_s, 19 note.
echo
awk -F'\t' '
    function mbs(b) { return b ~ /^[0-9]+$/ && b > 0 ? sprintf("%.0f", b / 1048576) : "n/a" }
    function kmb(k) { return k ~ /^-?[0-9]+$/ ? sprintf("%.0f", k / 1024) : "n/a" }
    function rate(b, s) { return (b ~ /^[0-9]+$/ && s ~ /^[0-9.]+$/ && s > 0) ? sprintf("%.0f", b / 1048576 / s) : "n/a" }
    function per(k, o) { return (k ~ /^-?[0-9]+$/ && o > 0) ? sprintf("%.0f", k * 1024 / o) : "n/a" }
    NR == 1 { next }
    {
        if ($5 ~ /^[0-9]+$/) { objs = $5; shown = $5 } else { objs = $4; shown = "~" $4; estimated = 1 }
        if (!header++) {
            printf "%9s %7s %10s %7s %8s %7s %7s %7s %6s %6s %6s %10s %7s %8s %6s %8s %11s\n",
                "entries", "walkers", "objects", "dump MB", "hprof MB", "ours s", "heap s", "-all s",
                "jcmd s", "ratio", "net", "objects/s", "RSS+ MB", "anon+ MB", "B/obj", "later MB", "verify MB/s"
        }
        printf "%9s %7s %10s %7s %8s %7s %7s %7s %6s %6s %6s %10s %7s %8s %6s %8s %11s\n",
            $1, $2, shown, mbs($6), mbs($17), $7, $8, $9, $10, $11, $12, $13, kmb($14), kmb($15),
            per($14, objs), kmb($16), rate($6, $18)
        if ($19 != "") notes = notes "  " $1 " entries: " $19 "\n"
    }
    END {
        print ""
        print "walkers:   threads of our dump'"'"'s object walk (--threads, else the agent'"'"'s default)"
        print "objects:   object records written (pldr summary); ~N: the workload'"'"'s count of"
        print "           non-array objects, when pldr is not built"
        print "ours s, heap s, -all s: median wall time of jcmd JVMTI.data_dump, GC.heap_dump"
        print "           (full GC first) and GC.heap_dump -all (no GC); a warm-up round is left out"
        print "jcmd s:    median wall time of a jcmd that does nothing (VM.uptime)"
        print "ratio:     ours s / heap s; net: (ours s - jcmd s) / (heap s - jcmd s)"
        print "objects/s: objects / (ours s - jcmd s)"
        print "RSS+, anon+: peak VmRSS and RssAnon of the JVM during its first dump minus just"
        print "           before it; B/obj: RSS+ per object; later MB: median RSS+ of the later dumps"
        print "verify MB/s: dump size / wall time of pldr verify on the first dump (in the page cache)"
        if (notes != "") printf "\nnotes:\n%s", notes
    }' "$results"
echo
echo "results: $results"
