#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test through ctest; then the
# Windows build and its tests under Wine (scripts/windows.sh --test: the
# libraries cross-built from Debian's sources, one Wine prefix, one
# wineserver -p for the whole run). VEK_WINDOWS=0 leaves the Windows part out.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
build=${BUILD_DIR:-build-test}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVEK_SANITIZE=ON -DVEK_WERROR=ON
cmake --build "$build" -j"$(nproc)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Root can make network namespaces: the tests over machines must run then,
# not skip (set VEK_MACHINES_REQUIRED=0 where root cannot).
if [ "$(id -u)" -eq 0 ]; then
    export VEK_MACHINES_REQUIRED=${VEK_MACHINES_REQUIRED:-1}
fi
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
# A short run of every fuzz harness on its committed corpus (clang, build-fuzz/).
bash scripts/fuzz.sh --ci 10
if [ "${VEK_WINDOWS:-1}" != 0 ]; then
    WINEDEBUG=-all bash scripts/windows.sh --test
fi
