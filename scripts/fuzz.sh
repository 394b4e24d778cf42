#!/usr/bin/env bash
# Builds the libFuzzer harnesses of fuzz/ with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each of them for a given time.
#
#   scripts/fuzz.sh [--ci] [--jobs N] [SECONDS] [HARNESS...]
#
# SECONDS is the run time of each harness (default 60; 20 with --ci).
# HARNESS names a harness without its "fuzz_" prefix (default: all of them).
# Each harness starts from its committed seed corpus, fuzz/corpus/NAME/, and
# grows a working corpus in build-fuzz/corpus/NAME/ that later runs go on
# from; --ci starts from the committed corpus alone and keeps nothing, so
# that a CI run is the same every time. Inputs that crash, leak or hang are
# kept as build-fuzz/artifacts/NAME-*; the script then ends with 1.
# The harnesses run niced, at most N (default 2) at a time, and the CPU time
# and executions of each are appended to build-fuzz/fuzz-stats.txt.
set -euo pipefail
cd "$(dirname "$0")/.."

ci=0
jobs=2
seconds=""
harnesses=()
while [ $# -gt 0 ]; do
    case "$1" in
    --ci) ci=1 ;;
    --jobs) shift; jobs=$1 ;;
    -h | --help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *[!0-9]*) harnesses+=("$1") ;;
    *) seconds=$1 ;;
    esac
    shift
done
if [ -z "$seconds" ]; then
    seconds=$([ $ci = 1 ] && echo 20 || echo 60)
fi
all=(csv_field csv_reader import correction timezone vektime getopt config writers)
if [ ${#harnesses[@]} -eq 0 ]; then
    harnesses=("${all[@]}")
fi
for h in "${harnesses[@]}"; do
    if [ ! -f "fuzz/fuzz_$h.cpp" ]; then
        echo "fuzz.sh: no harness named $h (known: ${all[*]})" >&2
        exit 2
    fi
done

build=${FUZZ_BUILD_DIR:-build-fuzz}
cc=clang-14 cxx=clang++-14
command -v "$cxx" >/dev/null || { cc=clang; cxx=clang++; }
CC=${CC_FUZZ:-$cc} CXX=${CXX_FUZZ:-$cxx} \
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVEK_FUZZ=ON -DVEK_SANITIZE=ON -DVEK_TESTS=OFF -DVEK_WERROR=OFF >/dev/null
targets=()
for h in "${harnesses[@]}"; do targets+=("fuzz_$h"); done
cmake --build "$build" -j"$jobs" --target "${targets[@]}"

mkdir -p "$build/artifacts" "$build/logs"
# The harnesses write their files (import input, vek.conf, trace log) into
# installations under this directory, removed at the end. A memory file
# system keeps a disk's writeback out of the figures.
tmp_parent=$PWD/$build
if [ -d /dev/shm ] && [ -w /dev/shm ]; then tmp_parent=/dev/shm; fi
tmp=$(mktemp -d "$tmp_parent/vekfuzz-run.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
export TMPDIR=$tmp
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Runs one harness; its libFuzzer output goes to $build/logs/NAME.log and its
# figures to $build/logs/NAME.stats.
run_one() {
    local h=$1
    local seeds=fuzz/corpus/$h
    local work
    local dict=()
    if [ $ci = 1 ]; then
        work=$(mktemp -d "$tmp/corpus-$h.XXXXXX")
    else
        work=$build/corpus/$h
        mkdir -p "$work"
    fi
    if [ -f "fuzz/$h.dict" ]; then dict=(-dict="fuzz/$h.dict"); fi
    local log=$build/logs/$h.log
    local rc=0
    # The shell's own timing gives the harness's user and system CPU time.
    local TIMEFORMAT='%3U %3S'
    { time nice -n 19 "$build/fuzz/fuzz_$h" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$build/artifacts/$h-" "${dict[@]}" \
        "$work" "$seeds" >"$log" 2>&1 || rc=$?; } 2>"$build/logs/$h.time"
    local execs cpu
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    cpu=$(awk '{ printf "%.0f", $1 + $2 }' "$build/logs/$h.time" 2>/dev/null || echo "?")
    local verdict=ok
    if [ $rc -ne 0 ]; then verdict="FAILED(exit $rc)"; fi
    printf '%-10s cpu_s=%-6s execs=%-10s %s\n' "$h" "$cpu" "${execs:-?}" "$verdict" >"$build/logs/$h.stats"
    return $rc
}

failed=0
running=0
for h in "${harnesses[@]}"; do
    if [ $running -ge "$jobs" ]; then
        wait -n || failed=1
        running=$((running - 1))
    fi
    run_one "$h" &
    running=$((running + 1))
done
while [ $running -gt 0 ]; do
    wait -n || failed=1
    running=$((running - 1))
done

echo "fuzz run of $(date -u '+%Y-%m-%d %H:%M:%S') UTC, ${seconds}s per harness$([ $ci = 1 ] && echo ' (ci)'):" \
    | tee -a "$build/fuzz-stats.txt"
for h in "${harnesses[@]}"; do
    cat "$build/logs/$h.stats" | tee -a "$build/fuzz-stats.txt"
done
# Totals of the harnesses' clean runs recorded so far in this build tree.
echo "totals of the clean runs in $build/fuzz-stats.txt:"
awk '$NF == "ok" && $2 ~ /^cpu_s=/ {
        split($2, c, "="); split($3, e, "="); cpu[$1] += c[2]; ex[$1] += e[2]
     }
     END { for (h in cpu) printf "%-10s cpu_s=%-7d execs=%d\n", h, cpu[h], ex[h] }' \
    "$build/fuzz-stats.txt" | sort
if [ $failed -ne 0 ]; then
    echo "fuzz.sh: a harness failed; see $build/logs/ and $build/artifacts/" >&2
    for h in "${harnesses[@]}"; do
        grep -m3 -E 'ERROR: |FUZZ_CHECK|SUMMARY' "$build/logs/$h.log" >&2 || true
    done
    exit 1
fi
