#!/usr/bin/env bash
# Builds everything, then runs the demo (tests/demo/java/peldor/demo/Demo.java):
# a JVM with the agent loaded that sets up a few threads and asks for a dump
# of itself through DumpTrigger.sendDumpSignal(0). Shows the JVM's console and
# then the dump, read back with pldr.
#
#   ./scripts/demo.sh [cmake options for ./scripts/build.sh]
#
# The demo runs in build/demo/, which holds peldorV0.pldr and console.log
# afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh "$@"

build=$PWD/build
agent=$build/src/main/native/libpeldor-linux-x86_64.so
trigger_lib=$build/src/main/trigger/libvornvmapi-linux-x86_64.so
trigger_jar=$build/src/main/java/dumptrigger.jar
demo_jar=$build/tests/demo/demo.jar
pldr=$build/src/pldr/pldr
for file in "$agent" "$trigger_lib" "$trigger_jar" "$demo_jar"; do
    if [ ! -f "$file" ]; then
        echo "demo: $file is missing after the build (the demo needs PELDOR_TESTS=ON)" >&2
        exit 1
    fi
done
java_home=$(sed -n 's/^JAVA_HOME:PATH=//p' "$build/CMakeCache.txt")
java=${java_home:+$java_home/bin/}java

dir=$build/demo
rm -rf "$dir"
mkdir -p "$dir"
cd "$dir"

echo
echo "== The demo JVM, in $dir"
echo "   java -agentpath:$agent \\"
echo "        -Djava.library.path=$(dirname "$trigger_lib") \\"
echo "        -cp demo.jar:dumptrigger.jar peldor.demo.Demo"
echo
# A session of its own, so that no signal for the JVM can reach this shell.
status=0
setsid timeout -k 10 150 "$java" -agentpath:"$agent" -Djava.library.path="$(dirname "$trigger_lib")" \
    -cp "$demo_jar:$trigger_jar" peldor.demo.Demo >console.log 2>&1 </dev/null || status=$?

# HotSpot prints its own thread dump on the same signal, before the agent
# starts; it is left out here (it is in console.log).
awk '
    /^[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]$/ { held = $0; next }
    /^Full thread dump/ { skip = 1; lines = 0; held = ""; next }
    skip && /^Creating dump file/ {
        skip = 0
        printf "[HotSpot'"'"'s own thread dump, %d lines, left out: see console.log]\n", lines
    }
    skip && /demo:/ { print substr($0, index($0, "demo:")); next }
    skip { lines++; next }
    held != "" { print held; held = "" }
    { print }
' console.log | sed 's/^/   /'

if [ "$status" -ne 0 ] || [ ! -f peldorV0.pldr ]; then
    echo "demo: the demo JVM failed (exit status $status); see $dir/console.log" >&2
    exit 1
fi

if [ ! -x "$pldr" ]; then
    echo
    echo "demo: the reader $pldr is not built yet; the dump is $dir/peldorV0.pldr"
    echo "      (show it later with: $pldr threads $dir/peldorV0.pldr)"
    exit 0
fi

echo
echo "== pldr verify peldorV0.pldr"
"$pldr" verify peldorV0.pldr
echo
echo "== pldr threads peldorV0.pldr"
"$pldr" threads peldorV0.pldr | tee threads.txt
map=$(sed -n 's/^ *stock = java\.util\.HashMap[^@]*@\([0-9]*\)$/\1/p' threads.txt | head -n 1)
if [ -n "$map" ]; then
    echo
    echo "== pldr show peldorV0.pldr $map   (the worker's HashMap local \"stock\")"
    "$pldr" show peldorV0.pldr "$map"
fi
