#!/usr/bin/env bash
# What the agent costs a JVM while no dump runs: the same workloads without
# the agent, with it (its default capabilities) and with
# -Dpeldor.capabilities=all, one fresh JVM per run, the configurations
# alternating in every round, on each JDK given.
#
#   throw   10^8 iterations throwing and catching a preallocated exception
#           every 4th (bench/java/IdleBench.java); ms
#   parse   1.5·10^6 Integer.parseInt calls, every other one failing; ms
#   alloc   12 maps of 10^6 boxed keys and short strings built and dropped; ms
#   lock    4 threads taking one monitor 5·10^6 times each, and appending as
#           often to a StringBuffer of their own; ms
#   javac   javac compiling java.util and java.time (all their packages) from
#           the JDK's own src.zip: wall and CPU seconds
#   server  Tomcat (Debian's tomcat10-user) serving a servlet that parses a
#           query parameter, every other request without a number (a
#           NumberFormatException caught), loaded by wrk over loopback for
#           --duration seconds after a warm-up as long; requests per second,
#           and Tomcat's CPU time per request
#
#   bench/idle.sh [--jdk DIR]... [--rounds R] [--workloads LIST]
#       [--configs LIST] [--probe] [--duration S] [--build DIR] [--agent PATH]
#       [--port N] [--out FILE]
#
# --configs: none, agent (the default capabilities), all (the agent with
#   -Dpeldor.capabilities=all), and probe:NAMES (bench/capability_probe.cpp,
#   an agent that only asks for the capabilities NAMES, joined with '+').
# --probe: none and one probe per capability of the agent, for the review of
#   what each costs by itself.
#
# Every run is a line of --out (default: results.txt in the work folder):
# JDK, workload, configuration, round, the figure (ms, s or requests/s) and
# the JVM's CPU time (user and system; s, or for server µs per request). The
# table at the end gives, per JDK, workload and configuration, the medians,
# the range and the medians against none. Needs bash, awk, coreutils,
# unzip, GNU time and, for their workloads, Debian's openjdk-17-source (JDK
# 17's src.zip), tomcat10-user and wrk: scripts/install-deps.sh bench
# installs them (as root). See bench/README.md.
set -euo pipefail
export LC_ALL=C

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/.." && pwd)"
bench_script="idle.sh"
source "$here/options.sh"

jdks=()
rounds=3
workloads="throw,parse,alloc,lock,javac,server"
configs="none,agent,all"
duration=10
build="$repo/build"
agent=""
port=18931
out=""

# --probe: none and one probe per capability the agent asks for.
option_probe() {
    configs="none"
    for c in can_get_owned_monitor_info can_get_current_contended_monitor \
             can_get_monitor_info can_access_local_variables can_tag_objects \
             can_generate_exception_events can_get_source_file_name \
             can_get_line_numbers can_signal_thread can_suspend \
             can_support_virtual_threads; do
        configs="$configs,probe:$c"
    done
}
parse_options "jdk+=jdks rounds workloads configs probe! duration build agent port out" "$@"
if [[ ${#jdks[@]} -eq 0 ]]; then
    for j in /usr/lib/jvm/java-17-openjdk-amd64 /usr/lib/jvm/temurin-25-jdk-amd64; do
        [[ -x "$j/bin/java" ]] && jdks+=("$j")
    done
    [[ ${#jdks[@]} -gt 0 ]] || die "no JDK: give --jdk"
fi
IFS=, read -r -a workload_list <<<"$workloads"
IFS=, read -r -a config_list <<<"$configs"

[[ -n "$agent" ]] || agent="$build/src/main/native/libpeldor-linux-x86_64.so"
probe="$build/bench/libcapability-probe.so"
jar="$build/bench/bench-idle.jar"
[[ -f "$agent" ]] || die "no agent at $agent (build first)"
[[ -f "$jar" ]] || die "no workload at $jar (build first)"
agent="$(realpath "$agent")"
jar="$(realpath "$jar")"
[[ -f "$probe" ]] && probe="$(realpath "$probe")"

# The Debian packages of the javac and server workloads; without root this
# only says what is missing, and those workloads are left out.
"$repo/scripts/install-deps.sh" bench || echo "idle.sh: some workloads may be left out" >&2
[[ -x /usr/bin/time ]] || die "no /usr/bin/time (Debian package time)"

work="$(mktemp -d "${TMPDIR:-/tmp}/peldor-idle.XXXXXX")"
[[ -n "$out" ]] || out="$work/results.txt"
: >"$out"
server_pid=""
cleanup() {
    if [[ -n "$server_pid" ]]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
}
trap cleanup EXIT

# The JVM options of a configuration.
config_options() {
    case "$1" in
        none) ;;
        agent) echo "-agentpath:$agent" ;;
        all) echo "-agentpath:$agent -Dpeldor.capabilities=all" ;;
        probe:*)
            [[ -f "$probe" ]] || die "no capability probe at $probe (build first)"
            echo "-agentpath:$probe=${1#probe:}" ;;
        *) die "unknown configuration $1" ;;
    esac
}

# User and system CPU time of a process so far, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# The sources of javac's workload, per JDK: java.util and java.time of its
# own src.zip (JDK 17's comes with Debian's openjdk-17-source).
prepare_sources() {
    local jdk="$1" dir="$2"
    local zip="$jdk/lib/src.zip"
    [[ -f "$zip" ]] || return 1
    mkdir -p "$dir/src"
    unzip -q "$zip" 'java.base/java/util/*' 'java.base/java/time/*' -d "$dir/src"
    find "$dir/src/java.base/java/util" "$dir/src/java.base/java/time" -name '*.java' | sort >"$dir/files"
}

# A Tomcat instance of its own, with the servlet as its root application.
prepare_server() {
    local jdk="$1" dir="$2"
    command -v tomcat10-instance-create >/dev/null && command -v wrk >/dev/null || return 1
    [[ -f /usr/share/java/tomcat10-servlet-api.jar ]] || return 1
    tomcat10-instance-create -p "$port" -c "$((port + 1))" "$dir/tomcat" >/dev/null
    local app="$dir/tomcat/webapps/ROOT"
    mkdir -p "$app/WEB-INF/classes"
    cp "$here/server/web.xml" "$app/WEB-INF/"
    "$jdk/bin/javac" --release 17 -cp /usr/share/java/tomcat10-servlet-api.jar \
        -d "$app/WEB-INF/classes" "$here/server/PageServlet.java"
}

# One run: prints the measured value(s).
run_one() {
    local jdk="$1" dir="$2" workload="$3" config="$4"
    local opts
    read -r -a opts <<<"$(config_options "$config")"
    case "$workload" in
        throw | parse | alloc | lock)
            (cd "$work" && /usr/bin/time -f "%e %U %S" -o "$work/time" "$jdk/bin/java" "${opts[@]}" \
                -cp "$jar" IdleBench "$workload") >"$work/run.log" 2>&1 \
                || die "$workload ($config) failed: $(tail -3 "$work/run.log")"
            echo "$(sed -n "s/^$workload ms=\([0-9]*\).*/\1/p" "$work/run.log")" \
                "$(awk '{ printf "%.2f", $2 + $3 }' "$work/time")"
            ;;
        javac)
            rm -rf "$dir/classes" && mkdir -p "$dir/classes"
            local jopts=()
            for o in "${opts[@]}"; do jopts+=("-J$o"); done
            (cd "$work" && /usr/bin/time -f "%e %U %S" -o "$work/time" "$jdk/bin/javac" "${jopts[@]}" \
                --patch-module "java.base=$dir/src/java.base" -proc:none -nowarn -Xmaxwarns 0 \
                -implicit:none -d "$dir/classes" "@$dir/files") >"$work/run.log" 2>&1 \
                || die "javac ($config) failed: $(tail -3 "$work/run.log")"
            awk '{ printf "%.2f %.2f\n", $1, $2 + $3 }' "$work/time"
            ;;
        server)
            rm -rf "$dir/tomcat/logs/"* "$dir/tomcat/work/"*
            ! curl -s -o /dev/null "http://127.0.0.1:$port/" 2>/dev/null \
                || die "port $port answers before Tomcat is started: give --port"
            (export CATALINA_BASE="$dir/tomcat" CATALINA_HOME=/usr/share/tomcat10 JAVA_HOME="$jdk" \
                    CATALINA_OPTS="${opts[*]}" && exec /usr/share/tomcat10/bin/catalina.sh run) \
                >"$work/server.log" 2>&1 &
            server_pid=$!
            local up=""
            for ((i = 0; i < 300; i++)); do
                if curl -s -o /dev/null "http://127.0.0.1:$port/?n=1" 2>/dev/null; then up=1; break; fi
                kill -0 "$server_pid" 2>/dev/null || break
                sleep 0.2
            done
            [[ -n "$up" ]] || die "Tomcat ($config) did not answer (see $work/server.log)"
            wrk -t2 -c16 -d"${duration}s" -s "$here/server/requests.lua" "http://127.0.0.1:$port/" >/dev/null
            local before after
            before="$(cpu_ticks "$server_pid")"
            wrk -t2 -c16 -d"${duration}s" -s "$here/server/requests.lua" "http://127.0.0.1:$port/" \
                >"$work/wrk.log"
            # The JVM that answered is the one started here.
            kill -0 "$server_pid" 2>/dev/null || die "Tomcat ($config) ended (see $work/server.log)"
            after="$(cpu_ticks "$server_pid")"
            kill "$server_pid" 2>/dev/null || true
            wait "$server_pid" 2>/dev/null || true
            server_pid=""
            grep -q "Non-2xx" "$work/wrk.log" && die "the server gave errors (see $work/wrk.log)"
            # Requests per second, and the server's CPU time per request in µs.
            awk -v b="$before" -v a="$after" -v hz="$(getconf CLK_TCK)" '
                /^Requests\/sec:/ { rate = $2 }
                /requests in/ { n = $1 }
                END { printf "%.0f %.1f\n", rate, (a - b) / hz * 1e6 / n }' "$work/wrk.log"
            ;;
        *) die "unknown workload $workload" ;;
    esac
}

echo "agent: $agent"
echo "work: $work; every run in $out"
echo "load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
for jdk in "${jdks[@]}"; do
    [[ -x "$jdk/bin/java" ]] || die "no java in $jdk"
    version="$("$jdk/bin/java" -version 2>&1 | head -1)"
    tag="$(basename "$jdk")"
    dir="$work/$tag"
    mkdir -p "$dir"
    echo "== $tag: $version"
    available=()
    for w in "${workload_list[@]}"; do
        case "$w" in
            javac)
                if prepare_sources "$jdk" "$dir"; then
                    available+=("$w")
                    echo "javac: $(wc -l <"$dir/files") sources of java.util and java.time"
                else
                    echo "javac: left out, $jdk/lib/src.zip is missing (Debian: openjdk-17-source for JDK 17)"
                fi ;;
            server)
                if prepare_server "$jdk" "$dir"; then
                    available+=("$w")
                else
                    echo "server: left out, needs Debian's tomcat10-user and wrk"
                fi ;;
            *) available+=("$w") ;;
        esac
    done
    n=${#config_list[@]}
    for ((r = 1; r <= rounds; r++)); do
        for w in "${available[@]}"; do
            # Each round starts with the next configuration, so that none is
            # always first or last.
            for ((k = 0; k < n; k++)); do
                c="${config_list[$(((k + r - 1) % n))]}"
                v="$(run_one "$jdk" "$dir" "$w" "$c")"
                echo "$tag $w $c $r $v" | tee -a "$out"
            done
        done
    done
done
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"

# The table: per JDK and workload, each configuration's median and range,
# and the median of the JVM's CPU time (for server: per request); "vs none"
# divides by the configuration none's medians.
echo
printf '%-22s %-7s %-40s %9s %15s %7s %9s %7s\n' JDK workload configuration median range "vs none" CPU "vs none"
for jdk in "${jdks[@]}"; do
    tag="$(basename "$jdk")"
    for w in "${workload_list[@]}"; do
        column() { awk -v t="$tag" -v w="$w" -v c="$1" -v f="$2" '$1 == t && $2 == w && $3 == c { print $f }' "$out"; }
        base="$(column none 5 | median)"
        base_cpu="$(column none 6 | median)"
        for c in "${config_list[@]}"; do
            vals="$(column "$c" 5)"
            [[ -n "$vals" ]] || continue
            m="$(echo "$vals" | median)"
            cpu="$(column "$c" 6 | median)"
            range="$(echo "$vals" | sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { print lo "–" hi }')"
            ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == "-" || b == 0) print "-"; else printf "%.2f", a / b }'; }
            printf '%-22s %-7s %-40s %9s %15s %7s %9s %7s\n' "$tag" "$w" "$c" "$m" "$range" \
                "$(ratio "$m" "$base")" "$cpu" "$(ratio "$cpu" "$base_cpu")"
        done
    done
done
