#!/usr/bin/env bash
# The README's demo in a real JVM: the demo dumps itself through DumpTrigger,
# and the dump, read back with pldr, holds the threads, locals and monitors
# that the demo set up.
#
# Environment: JDK_HOME, AGENT_LIB, TRIGGER_JAR, TRIGGER_LIB, DEMO_JAR, PLDR,
# WORK_ROOT. The JVM runs in a session of its own under a timeout; the working
# directory is kept when the test fails.
set -uo pipefail

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

mkdir -p "$WORK_ROOT"
dir=$(mktemp -d "$WORK_ROOT/demo.XXXXXX")
cd "$dir" || exit 1

setsid timeout -k 10 150 "$JDK_HOME/bin/java" -agentpath:"$AGENT_LIB" \
    -Djava.library.path="$(dirname "$TRIGGER_LIB")" -cp "$DEMO_JAR:$TRIGGER_JAR" \
    peldor.demo.Demo >console.log 2>&1 </dev/null
rc=$?
[ "$rc" -eq 0 ] || fail "the demo exited with $rc"
# HotSpot's thread dump and the Java program's lines share the console and
# may meet within one line, so lines are matched at their end only.
grep -q -E "demo: sendDumpSignal\(0\) returned true$" console.log || fail "no sendDumpSignal line"
grep -q -E "demo: $dir/peldorV0.pldr written, [0-9]+ bytes$" console.log ||
    fail "the demo did not report its dump"
grep -q -E "Finished creating dump file $" console.log || fail "the agent did not finish the dump"

if [ -f peldorV0.pldr ]; then
    "$PLDR" verify peldorV0.pldr >verify.txt 2>&1 || fail "pldr verify: $(cat verify.txt)"
    "$PLDR" threads peldorV0.pldr >threads.txt 2>&1 || fail "pldr threads failed"

    # thread_block NAME: the lines of one thread in `pldr threads`.
    thread_block() {
        awk -v head="\"$1\" " 'index($0, head) == 1 { on = 1; print; next }
                               /^"/ { on = 0 } on' threads.txt
    }
    # expect_lines NAME TEXT...: the thread's block holds each TEXT as a line
    # (leading blanks ignored).
    expect_lines() {
        local name=$1 text block
        shift
        block=$(thread_block "$name" | sed 's/^ *//')
        [ -n "$block" ] || { fail "no thread \"$name\" in pldr threads"; return; }
        for text in "$@"; do
            grep -q -x -F -- "$text" <<<"$block" || fail "thread $name: no line \"$text\""
        done
    }
    expect_lines worker 'customer = "Ada Lovelace"' 'orders = 3' 'total = 41.5' \
        'receipts = long[3]{1001, 1002, 1003}'
    expect_lines sleeper 'reason = "waiting for the next batch"' 'millis = 600000'
    thread_block sleeper | head -n 1 | grep -q 'state=TIMED_WAITING (sleeping' ||
        fail "the sleeper is not shown sleeping"
    expect_lines main 'sent = true'
    thread_block waiter | head -n 1 | grep -q 'state=WAITING (in Object.wait' ||
        fail "the waiter is not shown in Object.wait"
    # (JDK 22 and later no longer report a monitor waited on in Object.wait
    # as contended, so the frame's locals are checked instead.)
    thread_block waiter | grep -q -E '^ *box = peldor\.demo\.Demo\$Mailbox@[0-9]+$' ||
        fail "the waiter's frame does not hold its mailbox"
    expect_lines waiter 'checks = 1'
    thread_block blocked | head -n 1 | grep -q 'state=BLOCKED' || fail "blocked is not BLOCKED"

    # The monitor that blocked waits for is the one main owns.
    owned=$(thread_block main | sed -n 's/^  - locked java\.lang\.Object@\([0-9]*\)$/\1/p')
    wanted=$(thread_block blocked | sed -n 's/^  - waiting to lock java\.lang\.Object@\([0-9]*\)$/\1/p')
    [ -n "$owned" ] && [ "$owned" = "$wanted" ] ||
        fail "main owns monitor '$owned', blocked waits for '$wanted'"

    # The worker's HashMap, field by field.
    map=$(thread_block worker | sed -n 's/^ *stock = java\.util\.HashMap(size=3)@\([0-9]*\)$/\1/p')
    if [ -z "$map" ]; then
        fail "no HashMap local stock in the worker's frame"
    else
        "$PLDR" show peldorV0.pldr "$map" >map.txt 2>&1 || fail "pldr show $map failed"
        grep -q -x '  int size = 3' map.txt || fail "the worker's map does not hold 3 entries"
    fi
else
    fail "no peldorV0.pldr in the demo's working directory"
fi

if [ "$failures" -eq 0 ]; then
    cd / && rm -rf "$dir"
    echo "PASS: demo"
    exit 0
fi
echo "----- kept $dir"
for file in console.log verify.txt threads.txt; do
    [ -f "$dir/$file" ] && { echo "----- $file"; cat "$dir/$file"; }
done
exit 1
