#!/usr/bin/env bash
# The trigger library in a real JVM.
#
#   triggerTest.sh CASE
#
# CASE is one of: pid, dump_with_agent, thread_dump_without_agent,
# library_lookup. The environment names what to run:
#   JDK_HOME     the JDK under test
#   TRIGGER_JAR  dumptrigger.jar       TRIGGER_LIB  libvornvmapi-linux-x86_64.so
#   CHECK_JAR    the TriggerCheck jar  AGENT_LIB    libpeldor-linux-x86_64.so
#   WORK_ROOT    folder for the JVMs' working directories
#
# Every JVM runs in a session and process group of its own (setsid), so that
# no signal meant for it can reach the test runner, and under a timeout. A
# case's working directory is removed when the case passes and kept when it
# fails.
set -uo pipefail

case_name=$1
java="$JDK_HOME/bin/java"
main=peldor.trigger.TriggerCheck
jvm_timeout=150
failures=0

mkdir -p "$WORK_ROOT"
dir=$(mktemp -d "$WORK_ROOT/$case_name.XXXXXX")
cd "$dir" || exit 1

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

show() {
    local file
    for file in "$@"; do
        [ -f "$file" ] || continue
        echo "----- $file"
        cat "$file"
    done
}

finish() {
    if [ "$failures" -eq 0 ]; then
        cd / && rm -rf "$dir"
        echo "PASS: $case_name"
        exit 0
    fi
    echo "----- kept $dir"
    show console.log stderr.log
    exit 1
}

# run_jvm OUT ERR ARGS...: java ARGS with standard output to OUT and error to
# ERR; prints nothing, returns java's exit status (124 on timeout).
run_jvm() {
    local out=$1 err=$2
    shift 2
    setsid timeout -k 10 "$jvm_timeout" "$java" "$@" >"$out" 2>"$err" </dev/null
}

# expect_in_order FILE TEXT...: each TEXT occurs in FILE, after the previous.
# (The JVM's thread dump and the program's lines share the console and may
# meet within one line, so texts are not anchored.)
expect_in_order() {
    local file=$1 text line last=0
    shift
    for text in "$@"; do
        line=$(grep -n -F -- "$text" "$file" | cut -d: -f1 | awk -v after="$last" '$1 > after' |
               head -n 1)
        if [ -z "$line" ]; then
            fail "\"$text\" is not in $file after line $last"
            return
        fi
        last=$line
    done
}

# expect_header FILE BEFORE AFTER: the 32-byte dump file header, created
# between the two times (seconds since 1970).
expect_header() {
    local file=$1 before=$2 after=$3
    if [ ! -f "$file" ]; then
        fail "$file was not written in the JVM's working directory"
        return
    fi
    local start time
    start=$(od -An -tx1 -N24 "$file" | tr -s ' \n' ' ' | sed 's/^ //; s/ $//')
    if [ "$start" != "00 00 00 00 00 00 00 00 01 00 00 00 50 45 4c 44 4f 52 20 56 30 2e 30 31" ]; then
        fail "$file does not start with the header (8 zero bytes, 1, PELDOR V0.01): $start"
    fi
    time=$(od -An -t d8 -j 24 -N 8 --endian=little "$file" | tr -d ' ')
    if [ -z "$time" ] || [ "$time" -lt "$before" ] || [ "$time" -gt "$after" ]; then
        fail "$file's creation time $time is not within $before..$after"
    fi
}

case "$case_name" in
pid)
    run_jvm console.log stderr.log -Djava.library.path="$(dirname "$TRIGGER_LIB")" \
        -cp "$CHECK_JAR:$TRIGGER_JAR" "$main" pid
    rc=$?
    [ "$rc" -eq 0 ] || fail "the JVM exited with $rc"
    grep -q -E '^getNativeProcessID\(\) = [0-9]+ = ProcessHandle.current\(\).pid\(\) on 5000 calls$' \
        console.log || fail "no matching process identifier line"
    ;;

dump_with_agent)
    # The JVM's output goes through a pipeline partner (tee) in a POSIX shell:
    # the trigger signals the JVM's own process only, so the shell and tee
    # live on and the whole console reaches the file.
    before=$(date +%s)
    setsid timeout -k 10 "$jvm_timeout" sh -c '
        ( "$@" 2>stderr.log; echo "java exit $?" >java.status ) | tee console.log >/dev/null
        echo "tee exit $?" >tee.status' sh \
        "$java" -agentpath:"$AGENT_LIB" -Djava.library.path="$(dirname "$TRIGGER_LIB")" \
        -cp "$CHECK_JAR:$TRIGGER_JAR" "$main" dump console.log </dev/null
    rc=$?
    after=$(date +%s)
    [ "$rc" -eq 0 ] || fail "the shell running the JVM exited with $rc"
    [ "$(cat java.status 2>/dev/null)" = "java exit 0" ] ||
        fail "JVM: $(cat java.status 2>/dev/null || echo 'no exit status (killed?)')"
    [ "$(cat tee.status 2>/dev/null)" = "tee exit 0" ] ||
        fail "the pipeline partner: $(cat tee.status 2>/dev/null || echo 'no exit status (killed?)')"
    grep -q -E 'sendDumpSignal\(0\) returned true after [0-9]+ us$' console.log ||
        fail "sendDumpSignal(0) did not return true"
    # HotSpot prints its own thread dump, then raises DataDumpRequest.
    expect_in_order console.log "PELDOR v0.1 " "Full thread dump" \
        "Creating dump file peldorV0.pldr" "Finished creating dump file" \
        "still running after the dump"
    expect_header peldorV0.pldr "$before" "$after"
    [ ! -e peldorV1.pldr ] || fail "one signal gave more than one dump"
    ;;

thread_dump_without_agent)
    run_jvm console.log stderr.log -Djava.library.path="$(dirname "$TRIGGER_LIB")" \
        -cp "$CHECK_JAR:$TRIGGER_JAR" "$main" nodump console.log
    rc=$?
    [ "$rc" -eq 0 ] || fail "the JVM exited with $rc"
    grep -q -E 'sendDumpSignal\(0\) returned true after [0-9]+ us$' console.log ||
        fail "sendDumpSignal(0) did not return true"
    # The JVM's own thread dump of this very process: the caller is on main's stack.
    expect_in_order console.log "Full thread dump" '"main" #' 'at peldor.trigger.TriggerCheck.dump(' \
        "still running after the thread dump"
    if compgen -G 'peldorV*.pldr' >/dev/null; then fail "a dump file was written without the agent"; fi
    ;;

library_lookup)
    # Where DumpTrigger finds its library: next to its jar, on
    # java.library.path, at the path a system property names; and the error
    # when it is nowhere.
    lib_name=$(basename "$TRIGGER_LIB")
    mkdir beside elsewhere
    cp "$TRIGGER_JAR" "$TRIGGER_LIB" beside/
    cp "$TRIGGER_JAR" elsewhere/
    loaded='^loaded, pid [0-9]+$'
    # name | expected exit status | expected output (regular expression) | java arguments
    lookup() {
        local name=$1 status=$2 pattern=$3
        shift 3
        run_jvm "$name.out" "$name.err" "$@" -cp "$CHECK_JAR:$jar" "$main" load
        local rc=$?
        [ "$rc" -eq "$status" ] || fail "$name: exit status $rc, expected $status"
        # grep reads the files itself: with pipefail, `cat | grep -q` fails
        # whenever grep has matched and left before cat's last write.
        grep -q -E -- "$pattern" "$name.out" "$name.err" ||
            { fail "$name: no line matching: $pattern"; show "$name.out" "$name.err"; }
    }
    jar=$dir/beside/dumptrigger.jar
    lookup next_to_the_jar 0 "$loaded"
    jar=$dir/elsewhere/dumptrigger.jar
    lookup java_library_path 0 "$loaded" -Djava.library.path="$(dirname "$TRIGGER_LIB")"
    lookup property 0 "$loaded" -Dpeldor.trigger.library="$TRIGGER_LIB"
    lookup property_wins 0 "$loaded" -Dpeldor.trigger.library="$TRIGGER_LIB" \
        -Djava.library.path=/nonexistent
    lookup nowhere 1 \
        "^Exception in thread \"main\" java.lang.UnsatisfiedLinkError: DumpTrigger: cannot find $lib_name \\(looked in $dir/elsewhere and in java.library.path=/nonexistent\\)" \
        -Djava.library.path=/nonexistent
    lookup property_wrong 1 \
        "java.lang.UnsatisfiedLinkError: DumpTrigger: cannot load /nonexistent/$lib_name \\(named by -Dpeldor.trigger.library\\)" \
        -Dpeldor.trigger.library=/nonexistent/"$lib_name"
    ;;

*)
    fail "unknown case $case_name"
    ;;
esac
finish
