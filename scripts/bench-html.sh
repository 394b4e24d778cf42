#!/usr/bin/env bash
# Measures the html page of vekalttrace for 1,000, 10,000 and 100,000 alerts:
# its size against the csv export of the same alerts, and, in headless
# Chromium, the time from navigation start to the first frame with the
# timeline drawn, as the page itself measures it (performance.now() in the
# first animation frame after the first draw), and to the table being ready.
#
# Usage: scripts/bench-html.sh [--runs N] [--counts "1000 10000 100000"] [--no-results]
#   --runs N       page loads per size after one warm-up load (default 5)
#   --counts LIST  alert counts to measure
#   --no-results   print the table only, do not write bench/results/
#
# Writes bench/results/<date>-<short commit>-html.md. Needs root (vekalttrace
# is an administrator's command); builds its own Release tree in build-bench/.
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
top=$(pwd)

runs=5
counts="1000 10000 100000"
write_results=1
while [ $# -gt 0 ]; do
    case $1 in
    --runs) runs=$2; shift 2 ;;
    --counts) counts=$2; shift 2 ;;
    --no-results) write_results=0; shift ;;
    -h | --help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench-html: unknown argument: $1 (try --help)" >&2; exit 2 ;;
    esac
done
case $runs in '' | *[!0-9]* | 0) echo "bench-html: --runs needs a count of 1 or more" >&2; exit 2 ;; esac
for n in $counts; do
    case $n in '' | *[!0-9]* | 0) echo "bench-html: --counts needs counts of 1 or more" >&2; exit 2 ;; esac
done
if [ "$(id -u)" -ne 0 ]; then
    echo "bench-html: vekalttrace is for administrators; run it as root (sudo $0)" >&2
    exit 1
fi

bash scripts/setup.sh
build=$top/build-bench
echo "bench-html: building the Release tree in $build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEK_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target vekalttrace vekalert >/dev/null

report=$(mktemp)
trap 'rm -f "$report"' EXIT
export VEK_BUILD_DIR=$build VEK_SOURCE_DIR=$top BENCH_RUNS=$runs BENCH_COUNTS=$counts
/usr/bin/python3 - "$report" <<'EOF'
import os, statistics, sys, time
sys.path.insert(0, os.path.join(os.environ["VEK_SOURCE_DIR"], "tests", "browser"))
import vekpage

runs = int(os.environ["BENCH_RUNS"])
counts = [int(c) for c in os.environ["BENCH_COUNTS"].split()]
servers = ["node1", "node2", "node3"]
rows = []
for n in counts:
    with vekpage.Install(servers, max_records=n) as inst:
        # Three servers, the second's clock 0.7 s behind the first's, the
        # third's 1.4 s, one alert a second: the data of scripts/bench.sh.
        inst.generate(n, servers, "2025/03/27 00:00:00.000", step=1000, skew=700)
        csv = inst.path("export.csv")
        inst.alttrace("-m", str(n), "--format", "csv", "-c", "0,+700,+1400", "-o", csv)
        started = time.monotonic()
        page = inst.page("-m", str(n), "-c", "0,+700,+1400")
        write_s = time.monotonic() - started
        size, csv_size = os.path.getsize(page), os.path.getsize(csv)
        frames, draws, ready = [], [], []
        with vekpage.Browser() as b:
            for k in range(runs + 1):
                b.open(page)
                b.wait_drawn(120)
                errors = [e for e in b.console() if e.get("level") == "SEVERE"]
                if errors:
                    raise SystemExit("bench-html: console errors: %s" % errors)
                f, d, r = b.js("const t = window.vekTimeline; return [t.firstFrameMs(), t.firstDrawMs(), t.readyMs()];")
                if k > 0:  # the first load warms the browser up
                    frames.append(f); draws.append(d); ready.append(r)
        rows.append((n, size, csv_size, write_s, statistics.median(draws), statistics.median(frames),
                     max(frames), statistics.median(ready)))
        print("bench-html: %d alerts: %d bytes (csv %d), timeline drawn after %.0f ms (median of %d)"
              % (n, size, csv_size, statistics.median(frames), runs), file=sys.stderr)

with open(sys.argv[1], "w") as out:
    out.write("| alerts | page bytes | csv bytes | page/csv | write s | drawn ms | first frame ms | worst frame ms | table ready ms |\n")
    out.write("|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n")
    for n, size, csv_size, write_s, draw, frame, worst, ready in rows:
        out.write("| %d | %d | %d | %.2f | %.2f | %.0f | %.0f | %.0f | %.0f |\n"
                  % (n, size, csv_size, size / csv_size, write_s, draw, frame, worst, ready))
    out.write("\nTargets:\n")
    for n, size, csv_size, write_s, draw, frame, worst, ready in rows:
        out.write("- %d alerts: page under 3 times the csv: %s (%.2f); timeline drawn under 2 s: %s (%.0f ms)\n"
                  % (n, "met" if size < 3 * csv_size else "MISSED", size / csv_size,
                     "met" if frame < 2000 else "MISSED", frame))
EOF

commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
dirty=""
git diff --quiet HEAD -- 2>/dev/null || dirty=" (with uncommitted changes)"
result=$(mktemp)
{
    echo "# html page benchmark $(date +%Y-%m-%d), commit $commit$dirty"
    echo
    echo "Alerts of three servers (vekalert --generate, one a second, clocks 0.7 s apart),"
    echo "corrected with -c 0,+700,+1400; the page written by the Release build and opened"
    echo "from file:// in headless $(/usr/bin/chromium --version 2>/dev/null | head -1 | sed 's/ built on.*//')."
    echo "Times are measured inside the page from navigation start (performance.now()):"
    echo "\"drawn\" when the first draw of the timeline returns, \"first frame\" in the"
    echo "animation frame after it, \"table ready\" when the texts are read and the first"
    echo "page of the table is built; medians of $runs loads after one warm-up load."
    echo "\"write s\" is vekalttrace's whole run for the page."
    echo "Machine: $(nproc) cores, $(awk '/^model name/ {sub(/^[^:]*: /, ""); print; exit}' /proc/cpuinfo),"
    echo "load $(cut -d' ' -f1-3 /proc/loadavg) at the end."
    echo
    cat "$report"
} >"$result"
echo
cat "$result"
if [ "$write_results" -eq 1 ]; then
    mkdir -p bench/results
    out=bench/results/$(date +%Y-%m-%d)-$commit-html.md
    cp "$result" "$out"
    echo
    echo "bench-html: written to $out"
fi
rm -f "$result"
