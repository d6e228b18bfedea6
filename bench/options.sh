# The command line of the bench scripts, shared: sourced by production.sh,
# idle.sh, side_effects.sh and virtual_threads.sh, not run by itself.
#
#   bench_script="production.sh"           # the name its messages give
#   bench_modes="attach oom"               # where a mode comes first
#   source "$here/options.sh"
#   threads=2000                           # the defaults first
#   parse_options "threads entries jdk+=jdks probe!" "$@"
#
# Each word of the list names an option: WORD (--WORD VALUE sets the variable
# WORD), WORD+=ARRAY (--WORD VALUE appends VALUE to the array ARRAY) or WORD!
# (--WORD alone calls the function option_WORD). A script with $bench_modes
# takes one of them first, into $mode. --help prints the comment at the head
# of the script and exits; anything else ends the script with exit status 2.

die() {
    echo "$bench_script: $*" >&2
    exit 2
}

# The script's own description: its leading comment, without the "#".
print_help() {
    awk 'NR == 1 && /^#!/ { next } /^#/ { sub(/^# ?/, ""); print; next } { exit }' "$0"
}

parse_options() {
    local names="$1" word name found
    shift
    if [[ -n "${bench_modes:-}" ]]; then
        mode=""
        if [[ $# -gt 0 && "$1" != -* ]]; then
            mode="$1"
            shift
        fi
        # The usage line of a missing or unknown mode, unless help is asked for.
        if [[ -z "$mode" || " $bench_modes " != *" $mode "* ]] &&
            [[ " $* " != *" --help "* && " $* " != *" -h "* ]]; then
            die "usage: $bench_script ${bench_modes// /|} [options]"
        fi
    fi
    while [[ $# -gt 0 ]]; do
        if [[ "$1" == "--help" || "$1" == "-h" ]]; then
            print_help
            exit 0
        fi
        found=""
        for word in $names; do
            name="${word%%+=*}"
            name="${name%!}"
            [[ "$1" == "--$name" ]] || continue
            found=1
            if [[ "$word" == *! ]]; then
                "option_$name"
                shift
            else
                [[ $# -ge 2 ]] || die "$1 takes a value"
                if [[ "$word" == *+=* ]]; then
                    local -n list="${word#*+=}"
                    list+=("$2")
                    unset -n list
                else
                    printf -v "$name" '%s' "$2"
                fi
                shift 2
            fi
            break
        done
        [[ -n "$found" ]] || die "unknown option $1"
    done
}

# The JDK of $JAVA_HOME, or else of the java on the PATH.
default_jdk() {
    if [[ -n "${JAVA_HOME:-}" ]]; then
        echo "$JAVA_HOME"
    else
        dirname "$(dirname "$(readlink -f "$(command -v java)")")"
    fi
}

# The agent (default: the build's), the workload jar JAR of the build, and
# java and jcmd of the JDK (default: default_jdk); dies when one is missing.
agent_jdk_and_workload() {
    [[ -n "$agent" ]] || agent="$build/src/main/native/libpeldor-linux-x86_64.so"
    jar="$build/bench/$1"
    [[ -n "$jdk" ]] || jdk="$(default_jdk)"
    java="$jdk/bin/java"
    jcmd="$jdk/bin/jcmd"
    [[ -f "$agent" ]] || die "no agent at $agent"
    [[ -f "$jar" ]] || die "no workload at $jar (build first)"
}
