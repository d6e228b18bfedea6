#!/usr/bin/env bash
# The stress run: real JVMs with the agent, dumped while they work hard, on
# every JDK given. Each case starts a workload of tests/jvm/java/.../Stress.java
# (or Reliability.java), sends its dump requests, checks that the JVM is alive
# (or exited as asked), that its heartbeat and its work go on after the last
# dump (no thread left suspended) and that every dump file verifies, and
# prints one table row.
#
#   bench/stress.sh [BUILD_DIR] [CASE...]
#
# BUILD_DIR defaults to build/ (scripts/build.sh). PELDOR_STRESS_JDKS lists the
# JDK homes (default: OpenJDK 17 and Temurin 25 under /usr/lib/jvm). The
# working directories stay under ${TMPDIR:-/tmp}/peldor-stress.* for a look.
# The whole run takes some ten minutes and a few GB of disk.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD=$(realpath "${1:-build}")
shift || true
AGENT=$BUILD/src/main/native/libpeldor-linux-x86_64.so
PLDR=$BUILD/src/pldr/pldr
CP=$BUILD/tests/jvm/classes
JDKS=${PELDOR_STRESS_JDKS:-/usr/lib/jvm/java-17-openjdk-amd64:/usr/lib/jvm/temurin-25-jdk-amd64}
ROOT=$(mktemp -d "${TMPDIR:-/tmp}/peldor-stress.XXXXXX")
ONLY=("$@")
trap '' PIPE  # a JVM that exits as asked closes its input
for f in "$AGENT" "$PLDR" "$CP/peldor/fixtures/Stress.class"; do
    [ -e "$f" ] || { echo "missing $f: run scripts/build.sh first" >&2; exit 2; }
done

ended() { grep -cE '^(Finished creating dump file|Dump abandoned|Cannot create dump file)' "$1/out.txt" 2>/dev/null || true; }

# wait_for DIR PATTERN COUNT SECONDS
wait_for() {
    local deadline=$((SECONDS + $4))
    while [ "$(grep -cE "$2" "$1/out.txt" 2>/dev/null || true)" -lt "$3" ]; do
        [ $SECONDS -ge $deadline ] && return 1
        kill -0 "$PID" 2>/dev/null || return 1
        sleep 0.05
    done
}

counters() { # prints "BEATS WORK" from a fresh "count" answer
    local before
    before=$(grep -c '^count ' "$DIR/out.txt")
    echo count >&3 2>/dev/null
    wait_for "$DIR" '^count ' $((before + 1)) 20 || { echo "- -"; return; }
    grep '^count ' "$DIR/out.txt" | tail -1 | cut -d' ' -f2-
}

# Requests. Each leaves REQUESTS set to what was sent.
req_jcmd() { REQUESTS=1; "$JDK/bin/jcmd" "$PID" JVMTI.data_dump >/dev/null 2>&1; }
req_jcmd3() { REQUESTS=3; for _ in 1 2 3; do "$JDK/bin/jcmd" "$PID" JVMTI.data_dump >/dev/null 2>&1; done; }
req_sigquit() { REQUESTS=1; kill -QUIT "$PID"; }
req_sigquit20() { REQUESTS=20; for _ in $(seq 20); do kill -QUIT "$PID"; done; }
# Only the jcmd processes are waited for, never the JVM.
req_mixed() {
    REQUESTS=2
    "$JDK/bin/jcmd" "$PID" JVMTI.data_dump >/dev/null 2>&1 &
    local j=$!
    kill -QUIT "$PID"
    wait $j
}
req_jcmd5() {
    REQUESTS=5
    local jobs=()
    for _ in 1 2 3 4 5; do
        "$JDK/bin/jcmd" "$PID" JVMTI.data_dump >/dev/null 2>&1 &
        jobs+=($!)
    done
    wait "${jobs[@]}"
}
# A signal as soon as the dump has begun.
req_signal_mid() {
    REQUESTS=1
    "$JDK/bin/jcmd" "$PID" JVMTI.data_dump >/dev/null 2>&1 &
    local j=$!
    wait_for "$DIR" '^Creating dump $' 1 60
    sleep 0.2
    kill "-$1" "$PID"
    wait $j
}
req_sigterm_mid() { req_signal_mid TERM; }
req_sigkill_mid() { req_signal_mid KILL; }

# case NAME MAIN_AND_ARGS JVM_ARGS REQUEST EXPECTED_EXIT(alive|CODE)
run_case() {
    local name=$1 main=$2 jvmargs=$3 request=$4 expect=$5
    if [ ${#ONLY[@]} -gt 0 ] && [[ ! " ${ONLY[*]} " == *" $name "* ]]; then return; fi
    local feature gc
    feature=$("$JDK/bin/java" -XshowSettings:properties -version 2>&1 |
        sed -n 's/ *java.specification.version = //p')
    gc=$(sed -n 's/.*-XX:+Use\([A-Za-z]*\)GC.*/\1/p' <<<"$jvmargs")
    gc=${gc:-G1}
    [[ $jvmargs == *-Xmx* ]] && gc="$gc $(grep -o -- '-Xmx[0-9a-z]*' <<<"$jvmargs")"
    DIR=$ROOT/$name-jdk$feature-${gc// /}
    mkdir -p "$DIR"
    mkfifo "$DIR/in"
    # shellcheck disable=SC2086
    (cd "$DIR" && exec "$JDK/bin/java" -agentpath:"$AGENT" $jvmargs -cp "$CP" $main \
        <in >out.txt 2>err.txt) &
    PID=$!
    exec 3>"$DIR/in"
    local status="" alive="no" suspended="?" rows
    if wait_for "$DIR" '^ready$' 1 120; then
        local before
        before=$(ended "$DIR")
        "$request"
        # Every request ends (the kernel may merge SIGQUITs sent in a burst:
        # then fewer dumps are written than sent).
        local deadline=$((SECONDS + 300)) last=-1 same=0
        while kill -0 "$PID" 2>/dev/null && [ $SECONDS -lt $deadline ]; do
            local now
            now=$(ended "$DIR")
            [ "$now" -ge $((before + REQUESTS)) ] && break
            if [ "$now" = "$last" ]; then same=$((same + 1)); else same=0; last=$now; fi
            [ $same -ge 100 ] && [ "$now" -gt "$before" ] && break
            sleep 0.1
        done
        if kill -0 "$PID" 2>/dev/null; then
            local a b
            a=$(counters)
            sleep 0.5
            b=$(counters)
            if [ "${a%% *}" != - ] && [ "${b%% *}" != - ] && [ "${b%% *}" -gt "${a%% *}" ] &&
                [ "${b##* }" -gt "${a##* }" ]; then
                suspended=0
            fi
            kill -0 "$PID" 2>/dev/null && alive=yes
            echo exit >&3 2>/dev/null
        fi
    fi
    exec 3>&-
    wait "$PID"
    status=$?
    local files=0 sound=0 incomplete=0
    for f in "$DIR"/peldorV*.pldr; do
        [ -e "$f" ] || continue
        files=$((files + 1))
        "$PLDR" verify --max-errors=20 "$f" >"$f.verify" 2>&1
        case $? in
            0) sound=$((sound + 1)) ;;
            1) grep -q 'incomplete dump' "$f.verify" && incomplete=$((incomplete + 1)) ;;
        esac
    done
    local outcome
    if [ "$expect" = alive ]; then
        [ "$alive" = yes ] && [ "$status" = 0 ] && outcome=ok || outcome="FAILED (exit $status)"
    else
        [ "$status" = "$expect" ] && outcome="exited $status" || outcome="FAILED (exit $status)"
        suspended="-"
    fi
    grep -q 'A fatal error has been detected' "$DIR/out.txt" "$DIR/err.txt" && outcome="CRASHED"
    if [[ $jvmargs == *-Xcheck:jni* ]]; then
        outcome="$outcome, $(cat "$DIR/out.txt" "$DIR/err.txt" | grep -ciE 'warning|jni error') JNI warnings"
    fi
    rows="$files"
    [ "$incomplete" -gt 0 ] && rows="$files ($incomplete told incomplete)"
    printf '| %s | %s | %s | %s | %s / %s | %s | %s |\n' "$name" "$feature" "$gc" \
        "$REQUESTS" "$sound" "$rows" "$outcome" "$suspended"
}

echo "| case | JDK | GC | requests | sound files / files | JVM | threads left suspended |"
echo "|---|---|---|---|---|---|---|"
IFS=: read -ra homes <<<"$JDKS"
for JDK in "${homes[@]}"; do
    for gc in G1 Parallel Serial Z Shenandoah; do
        run_case churn "peldor.fixtures.Stress churn" "-XX:+Use${gc}GC" req_jcmd3 alive
    done
    run_case oom "peldor.fixtures.Stress oom" "-Xmx64m" req_jcmd3 alive
    run_case relay "peldor.fixtures.Reliability relay" "" req_jcmd3 alive
    run_case classes "peldor.fixtures.Stress classes" "" req_jcmd3 alive
    run_case sigquit20 "peldor.fixtures.Stress churn" "" req_sigquit20 alive
    run_case jcmd+sigquit "peldor.fixtures.Stress churn" "" req_mixed alive
    run_case jcmd5 "peldor.fixtures.Stress churn" "" req_jcmd5 alive
    run_case checkjni "peldor.fixtures.Stress churn" "-Xcheck:jni" req_jcmd alive
    run_case threads2000 "peldor.fixtures.Stress threads" "" req_jcmd alive
    run_case deep5000 "peldor.fixtures.Stress deep" "-Xss8m" req_jcmd alive
    run_case arrays "peldor.fixtures.Stress arrays" "-Xmx2g" req_jcmd alive
    run_case exit "peldor.fixtures.Reliability exit" "" req_sigquit 42
    run_case sigterm "peldor.fixtures.Stress arrays" "-Xmx2g" req_sigterm_mid 143
    run_case sigkill "peldor.fixtures.Stress arrays" "-Xmx2g" req_sigkill_mid 137
done
echo
echo "Working directories (console, dumps, verify output): $ROOT"
