#!/usr/bin/env bash
# Times vekalttrace on a million alerts against what an administrator would
# otherwise use: Miller for the part of the job a CSV tool can do, and the
# SQLite shell for reading the alert log. Both sides of every case run in the
# same session, several times each, so that the ratios hold on any machine.
#
# Usage: scripts/bench.sh [--runs N] [--alerts N] [--outputs DIR] [--expect DIR]
#                         [--against DIR] [--no-results] [--prepare] [--fixtures]
#   --runs N       timed runs per command (default 3; one warm-up run more)
#   --alerts N     alerts in the benchmark's alert log (default 1000000)
#   --outputs DIR  where each command's output is kept (default
#                  build-bench/outputs); the outputs are checked before timing
#   --expect DIR   compare our outputs byte for byte with those kept in DIR by
#                  an earlier run (for instance before an optimisation)
#   --against DIR  the bin/ directory of an earlier build (say, a copy of
#                  build-bench/bin before a change): its vekalttrace runs beside
#                  ours in cases A and B, at 1,000 alerts and in txt2 (T)
#   --no-results   print the table only, do not write bench/results/
#   --prepare      build and create the benchmark installation, then stop
#   --fixtures     only the output checks: every format, from the alert log and
#                  from an import, with and without corrections and zones, on
#                  the small fixture bench/fixture/alerts.tsv; kept in
#                  DIR/fixtures (and compared with --expect), nothing timed
#
# Besides the cases, it times case A against DuckDB (the npm package
# @duckdb/node-api at a pinned version, installed into build-bench/duckdb/;
# the peer is skipped when npm cannot reach its registry) with one thread and
# with all cores, and our growth from 10,000 alerts to --alerts.
#
# Writes bench/results/<date>-<short commit>.md. Needs root (vekalttrace is an
# administrator's command), builds its own Release tree in build-bench/ and
# installs miller, hyperfine and time when they are missing.
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
top=$(pwd)

runs=3
alerts=1000000
out_dir=$top/build-bench/outputs
expect_dir=""
against=""
write_results=1
prepare_only=0
fixtures_only=0
while [ $# -gt 0 ]; do
    case $1 in
    --runs) runs=$2; shift 2 ;;
    --alerts) alerts=$2; shift 2 ;;
    --outputs) out_dir=$2; shift 2 ;;
    --expect) expect_dir=$2; shift 2 ;;
    --against) against=$2; shift 2 ;;
    --no-results) write_results=0; shift ;;
    --prepare) prepare_only=1; shift ;;
    --fixtures) fixtures_only=1; shift ;;
    -h | --help) sed -n '2,34p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench: unknown argument: $1 (try --help)" >&2; exit 2 ;;
    esac
done
case $runs in '' | *[!0-9]* | 0) echo "bench: --runs needs a count of 1 or more" >&2; exit 2 ;; esac
case $alerts in '' | *[!0-9]* | 0) echo "bench: --alerts needs a count of 1 or more" >&2; exit 2 ;; esac
if [ -n "$against" ] && [ ! -x "$against/vekalttrace" ]; then
    echo "bench: --against needs a directory holding a vekalttrace: $against" >&2
    exit 2
fi

if [ "$(id -u)" -ne 0 ]; then
    echo "bench: vekalttrace is for administrators; run it as root (sudo $0)" >&2
    exit 1
fi

# ---- tools -------------------------------------------------------------------

bash scripts/setup.sh
# The peers and the measuring tools belong to the benchmark only.
missing=()
for p in miller hyperfine time; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "bench: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq "${missing[@]}"
fi

build=$top/build-bench
echo "bench: building the Release tree in $build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEK_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target vekalttrace vekalert >/dev/null
bin=$build/bin

# ---- the output checks on the fixture -------------------------------------------

# shellcheck source=scripts/fixture.sh
source scripts/fixture.sh

# Every format from the alert log and from an import of its csv export, with
# and without corrections, zones and the other sort orders, on a fixture that
# holds what the writers treat specially: quotes, TAB, CR, backslashes, UTF-8
# and bytes that are not, equal times, a date change, a zone's spring gap and
# autumn overlap, a server the cluster does not know and unusable times. Each
# run keeps its standard output, standard error and exit code; --expect
# compares all three.
run_fixtures() {
    local fx=$build/fixture-install fdir=$out_dir/fixtures
    rm -rf "$fx" "$fdir"
    mkdir -p "$fx"/{etc/policy,log,alert,registry,run} "$fdir"
    cp etc/policy/*.xml "$fx/etc/policy/"
    cat >"$fx/etc/vek.conf" <<'EOF'
<?xml version="1.0"?>
<root>
  <server name="node1"><priority>0</priority><api>127.0.0.1:29811</api></server>
  <server name="node2"><priority>1</priority><api>127.0.0.1:29812</api></server>
  <server name="node3"><priority>2</priority><api>127.0.0.1:29813</api></server>
</root>
EOF
    (
        export VEK_INSTALL_PATH=$fx TZ=UTC LC_ALL=C
        fixture_alert_log "$bin"
        "$bin/vekalttrace" -m max --format csv -o "$fx/export.csv" 2>/dev/null
    )
    local n=0 src v name vargs fmt rc pass zone prefix out
    for pass in "${fixture_passes[@]}"; do
        IFS='|' read -r zone prefix <<<"$pass"
        for src in log import; do
            local sargs="-m max"
            [ "$src" = import ] && sargs="-i $fx/export.csv -m max"
            for v in "${fixture_variants[@]}"; do
                IFS='|' read -r name vargs <<<"$v"
                for fmt in $fixture_formats; do
                    rc=0
                    out=$fdir/$prefix$src-$name-$fmt
                    (
                        export VEK_INSTALL_PATH=$fx TZ=$zone LC_ALL=C
                        eval "\"$bin/vekalttrace\" $sargs $vargs --format $fmt --print"
                    ) >"$out.out" 2>"$out.stderr" || rc=$?
                    # The fixed lines and the exit code are compared; the
                    # lines the command adds after its message ("vekalttrace:
                    # ...") are kept apart, since an addition there changes
                    # no documented byte.
                    grep -v '^vekalttrace: ' "$out.stderr" >"$out.err" || true
                    grep '^vekalttrace: ' "$out.stderr" >"$out.notes" || true
                    rm -f "$out.stderr"
                    echo "exit $rc" >>"$out.err"
                    n=$((n + 1))
                done
            done
        done
    done
    cp "$fx/export.csv" "$fdir/export.csv"
    echo "bench: $n fixture runs kept in $fdir"
    if [ -n "$expect_dir" ]; then
        if ! diff -r -x '*.notes' "$expect_dir/fixtures" "$fdir" >"$tmp_fx_diff" 2>&1; then
            echo "bench: fixture outputs differ from $expect_dir/fixtures:" >&2
            head -40 "$tmp_fx_diff" >&2
            return 1
        fi
        echo "bench: all $n fixture runs equal those in $expect_dir/fixtures, byte for byte"
    fi
}
tmp_fx_diff=$(mktemp)
trap 'rm -f "$tmp_fx_diff"' EXIT
run_fixtures
if [ "$fixtures_only" -eq 1 ]; then
    exit 0
fi

# ---- the benchmark installation ------------------------------------------------

# Fixed zone and locale, so that every run reads and writes the same bytes.
export TZ=UTC LC_ALL=C
inst=$build/install
export VEK_INSTALL_PATH=$inst
db=$inst/alert/alertlog.db
export_csv=$inst/export.csv
# Three servers; the second's clock runs 0.7 s behind the first's, the third's
# 1.4 s. The alerts start a few days before Europe's spring change of 2025.
servers=node1,node2,node3
start="2025/03/27 00:00:00.000"
dataset="alerts=$alerts servers=$servers start=$start step=1000 skew=700 seed=1"

if [ ! -f "$inst/dataset" ] || [ "$(cat "$inst/dataset")" != "$dataset" ] || [ ! -s "$export_csv" ]; then
    echo "bench: generating $alerts alerts and their csv export"
    rm -rf "$inst"
    mkdir -p "$inst"/{etc/policy,log,alert,registry,run}
    cp etc/policy/*.xml "$inst/etc/policy/"
    cat >"$inst/etc/vek.conf" <<EOF
<?xml version="1.0"?>
<root>
  <webalert><main><alertlog><maxrecordcount>$alerts</maxrecordcount></alertlog></main></webalert>
  <server name="node1"><priority>0</priority><api>127.0.0.1:29801</api></server>
  <server name="node2"><priority>1</priority><api>127.0.0.1:29802</api></server>
  <server name="node3"><priority>2</priority><api>127.0.0.1:29803</api></server>
</root>
EOF
    "$bin/vekalert" --generate "$alerts" --servers "$servers" --start "$start" --step 1000 \
        --skew 700 --seed 1 >/dev/null
    "$bin/vekalttrace" -m "$alerts" --format csv -o "$export_csv" 2>/dev/null
    echo "$dataset" >"$inst/dataset"
fi
rows=$(sqlite3 "$db" "select count(*) from alert")
[ "$rows" -eq "$alerts" ] || { echo "bench: the alert log holds $rows alerts, not $alerts" >&2; exit 1; }
if [ "$prepare_only" -eq 1 ]; then
    echo "bench: installation ready in $inst"
    exit 0
fi

# ---- the cases -------------------------------------------------------------------

zones="Europe/Berlin America/New_York Asia/Tokyo"
alttrace="$bin/vekalttrace"
miller="mlr --icsv --ojsonl sort -f Time $export_csv"
# The filters against Miller's filter verb on the same export: one day of the
# eleven (the export's Time column is ours without -c, so both keep the same
# alerts), and the messages matching a pattern, without regard to case; the
# pattern holds no "|", which separates the fields of a case below.
since="2025/03/30 00:00:00.000"
until="2025/03/30 23:59:59.999"
pattern="timed out [(][0-9]+ ms[)]"
messages="\${Message:node1} . \${Message:node2} . \${Message:node3}"
# The round trip: the alert log exported to csv and that file read back, whose
# output must be the export again; against Miller reading and writing the
# same csv.
roundtrip_csv=$inst/roundtrip.csv
# Each case: name, our command, the peer's command (empty for none), what it shows.
cases=(
    "A|$alttrace -i $export_csv -m $alerts --format json -c 0,-500,+1h --print|$miller|import, correct, sort, json"
    "B|$alttrace -m $alerts --format csv --print|sqlite3 -csv $db \"select * from alert order by number desc limit $alerts\"|alert log to csv"
    "C-json|$alttrace -i $export_csv -m $alerts --format json -c 0,-500,+1h --timezone \"$zones\" --print|$miller|A in a zone per server"
    "C-txt2|$alttrace -i $export_csv -m $alerts --format txt2 -c 0,-500,+1h --timezone \"$zones\" --print|$miller|as C-json, txt2 timeline"
    "C-md|$alttrace -i $export_csv -m $alerts --format md -c 0,-500,+1h --timezone \"$zones\" --print|$miller|as C-json, Markdown"
    "Z-classic|$alttrace -i $export_csv -m $alerts --format json -c 0,-500,+1h --convert-zones --timezone \"$zones\" --print||A with the zones converted"
    "Z-iso|$alttrace -i $export_csv -m $alerts --format json -c 0,-500,+1h --convert-zones --timezone \"$zones\" --time-format iso --print||Z-classic in ISO 8601 with offsets"
    "D|cat $export_csv||the floor: reading the export"
    "F-all|$alttrace -i $export_csv -m $alerts --format json --print|mlr --icsv --ojsonl cat $export_csv|import to json, unfiltered"
    "F-window|$alttrace -i $export_csv -m $alerts --format json --since \"$since\" --until \"$until\" --print|mlr --icsv --ojsonl filter '\$Time >= \"$since\" && \$Time <= \"$until\"' $export_csv|F-all, one day kept"
    "G-grep|$alttrace -i $export_csv -m $alerts --format json --grep \"$pattern\" --print|mlr --icsv --ojsonl filter '$messages =~ \"$pattern\"i' $export_csv|F-all, messages matching a pattern"
    "R-trip|bash -c \"$alttrace -m $alerts --format csv -o $roundtrip_csv && $alttrace -i $roundtrip_csv -m $alerts --format csv --print\"|mlr --csv cat $export_csv|export to csv and import it back"
    "A-csv|$alttrace -i $export_csv -m $alerts --format csv -c 0,-500,+1h --print||A written as csv"
    "A-log|$alttrace -i $export_csv -m $alerts --format log -c 0,-500,+1h --print||A written as log lines"
    "A-summary|$alttrace -i $export_csv -m $alerts --format summary -c 0,-500,+1h --print||A summarised"
    "A-log-colour|$alttrace -i $export_csv -m $alerts --format log -c 0,-500,+1h --color always --print||A-log with colour"
)
# The cases whose peer must keep as many alerts as we do.
same_count="F-window G-grep"

mkdir -p "$out_dir"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp" "$tmp_fx_diff"' EXIT

# Runs a command line (words as hyperfine splits them: plain words and double
# quotes) with its output into a file; fails unless it exits with 0 and writes
# something.
run_checked() {
    local cmd=$1 out=$2 rc=0
    eval "$cmd" >"$out" 2>"$tmp/stderr" || rc=$?
    if [ "$rc" -ne 0 ]; then
        echo "bench: exit code $rc from: $cmd" >&2
        sed 's/^/  /' "$tmp/stderr" >&2
        return 1
    fi
    if [ ! -s "$out" ]; then
        echo "bench: no output from: $cmd" >&2
        return 1
    fi
}

# Times the commands with hyperfine, each under /usr/bin/time, which adds a
# millisecond or so and records every run's peak memory (maximum resident set
# size). Leaves, one line per command in the order given, the median wall time
# in seconds in $tmp/times and the median peak in KiB in $tmp/peaks. The
# command column of hyperfine's CSV may hold commas, so the median is counted
# from the end (median, user, system, min, max).
time_commands() {
    local i=0 cmd wrapped=()
    : >"$tmp/peaks"
    for cmd in "$@"; do
        i=$((i + 1))
        rm -f "$tmp/rss.$i"
        wrapped+=("/usr/bin/time -f %M -a -o $tmp/rss.$i $cmd")
    done
    hyperfine -N --runs "$runs" --warmup 1 --export-csv "$tmp/times.csv" "${wrapped[@]}" >/dev/null
    awk -F, 'NR > 1 {print $(NF - 4)}' "$tmp/times.csv" >"$tmp/times"
    if [ "$(wc -l <"$tmp/times")" -ne $# ]; then
        echo "bench: hyperfine gave no times for: $*" >&2
        return 1
    fi
    for i in $(seq 1 $#); do
        sort -n "$tmp/rss.$i" | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}' >>"$tmp/peaks"
    done
}

declare -A ours_s ours_kib peer_s peer_kib peer_name peer_cmd
names=()
for c in "${cases[@]}"; do
    IFS='|' read -r name ours peer what <<<"$c"
    names+=("$name")
    echo "bench: case $name ($what)"
    run_checked "$ours" "$out_dir/$name.ours"
    if [ "$name" = R-trip ] && ! cmp "$export_csv" "$out_dir/$name.ours"; then
        echo "bench: the export read back and written again differs from the export" >&2
        exit 1
    fi
    if [ -n "$expect_dir" ] && [ -f "$expect_dir/$name.ours" ] && ! cmp "$expect_dir/$name.ours" "$out_dir/$name.ours"; then
        echo "bench: the output of case $name differs from $expect_dir/$name.ours" >&2
        exit 1
    fi
    # A peer command timed before (Miller's, shared by A and the C cases) is
    # not timed again.
    shared=""
    if [ -n "$peer" ]; then
        for n in "${!peer_cmd[@]}"; do
            if [ "${peer_cmd[$n]}" = "$peer" ]; then
                shared=$n
            fi
        done
    fi
    if [ -n "$peer" ] && [ -z "$shared" ]; then
        run_checked "$peer" "$tmp/peer.out"
        if [[ " $same_count " == *" $name "* ]]; then
            kept_ours=$(wc -l <"$out_dir/$name.ours")
            kept_peer=$(wc -l <"$tmp/peer.out")
            if [ "$kept_ours" -ne "$kept_peer" ]; then
                echo "bench: case $name keeps $kept_ours alerts, its peer $kept_peer" >&2
                exit 1
            fi
            echo "bench: case $name keeps $kept_ours alerts, as its peer does"
        fi
        rm -f "$tmp/peer.out"
        time_commands "$ours" "$peer"
        mapfile -t t <"$tmp/times"
        mapfile -t k <"$tmp/peaks"
        peer_s[$name]=${t[1]}
        peer_kib[$name]=${k[1]}
        peer_cmd[$name]=$peer
        peer_name[$name]=${peer%% *}
    else
        time_commands "$ours"
        mapfile -t t <"$tmp/times"
        mapfile -t k <"$tmp/peaks"
        if [ -n "$shared" ]; then
            peer_s[$name]=${peer_s[$shared]}
            peer_kib[$name]=${peer_kib[$shared]}
            peer_name[$name]="${peer_name[$shared]} (as $shared)"
        fi
    fi
    ours_s[$name]=${t[0]}
    ours_kib[$name]=${k[0]}
done

# ---- against an earlier build, DuckDB, and growth ---------------------------------

mkdir -p "$tmp/sizes"
# A copy of the export holding its last n alerts (all when n is the total).
export_of() {
    local n=$1
    if [ "$n" -ge "$alerts" ]; then
        echo "$export_csv"
        return
    fi
    local f=$tmp/sizes/export-$n.csv
    [ -s "$f" ] || { head -n 1 "$export_csv"; tail -n "$n" "$export_csv"; } >"$f"
    echo "$f"
}
case_a() { echo "$1 -i $2 -m $alerts --format json -c 0,-500,+1h --print"; }

declare -A old_s old_kib
small=1000
[ "$alerts" -lt "$small" ] && small=$alerts
small_csv=$(export_of "$small")
if [ -n "$against" ]; then
    for name in A B A-1k T; do
        case $name in
        A) ours=$(case_a "$alttrace" "$export_csv"); old=$(case_a "$against/vekalttrace" "$export_csv") ;;
        # The timeline to a pipe, where colour is off: what colour costs there.
        T) ours="$alttrace -i $export_csv -m $alerts --format txt2 -c 0,-500,+1h --print"
           old="$against/vekalttrace -i $export_csv -m $alerts --format txt2 -c 0,-500,+1h --print" ;;
        B) ours="$alttrace -m $alerts --format csv --print"; old="$against/vekalttrace -m $alerts --format csv --print" ;;
        A-1k) ours=$(case_a "$alttrace" "$small_csv"); old=$(case_a "$against/vekalttrace" "$small_csv") ;;
        esac
        echo "bench: case $name against $against/vekalttrace"
        run_checked "$old" "$tmp/old.out"
        run_checked "$ours" "$tmp/ours.out"
        if ! cmp -s "$tmp/old.out" "$tmp/ours.out"; then
            echo "bench: case $name writes other bytes than $against/vekalttrace" >&2
            exit 1
        fi
        time_commands "$ours" "$old"
        mapfile -t t <"$tmp/times"
        mapfile -t k <"$tmp/peaks"
        if [ "$name" = A-1k ]; then
            ours_s[$name]=${t[0]}
            ours_kib[$name]=${k[0]}
        else
            ours_s[$name-vs-old]=${t[0]}
            ours_kib[$name-vs-old]=${k[0]}
        fi
        old_s[$name]=${t[1]}
        old_kib[$name]=${k[1]}
    done
fi

# DuckDB: the pinned package in a folder of its own, never touched by the
# tests; one thread, then every core of the machine.
duckdb_version=1.5.6-r.1
duckdb_dir=$build/duckdb
duck_cmds=()
if [ -f "$duckdb_dir/node_modules/@duckdb/node-api/package.json" ] &&
    grep -q "\"version\": \"$duckdb_version\"" "$duckdb_dir/node_modules/@duckdb/node-api/package.json"; then
    have_duckdb=1
elif command -v npm >/dev/null && npm install --prefix "$duckdb_dir" --no-audit --no-fund --loglevel=error \
    "@duckdb/node-api@$duckdb_version" >"$tmp/npm.log" 2>&1; then
    have_duckdb=1
else
    have_duckdb=0
    echo "bench: npm could not install @duckdb/node-api@$duckdb_version; the DuckDB peer is skipped"
fi
if [ "$have_duckdb" -eq 1 ]; then
    cp bench/duckdb/peer-a.mjs "$duckdb_dir/"
    cores=$(nproc)
    duck_cmds=("node $duckdb_dir/peer-a.mjs 1 $export_csv" "node $duckdb_dir/peer-a.mjs $cores $export_csv")
    echo "bench: case A against DuckDB $duckdb_version, 1 thread and $cores"
    for d in "${duck_cmds[@]}"; do
        run_checked "$d" "$tmp/duck.out"
        if [ "$(wc -l <"$tmp/duck.out")" -ne "$(wc -l <"$out_dir/A.ours")" ]; then
            echo "bench: DuckDB's case A keeps another number of alerts than ours" >&2
            exit 1
        fi
    done
    time_commands "$(case_a "$alttrace" "$export_csv")" "${duck_cmds[@]}"
    mapfile -t t <"$tmp/times"
    mapfile -t k <"$tmp/peaks"
    ours_s[A-vs-duckdb]=${t[0]}
    ours_kib[A-vs-duckdb]=${k[0]}
    duck1_s=${t[1]} duck1_kib=${k[1]}
    duckn_s=${t[2]} duckn_kib=${k[2]}
fi

# Growth: case A over the last n alerts of the export.
sizes=()
for n in 10000 100000 1000000; do
    [ "$n" -le "$alerts" ] && sizes+=("$n")
done
declare -A grow_s grow_kib
for n in "${sizes[@]}"; do
    echo "bench: case A over $n alerts"
    time_commands "$(case_a "$alttrace" "$(export_of "$n")")"
    mapfile -t t <"$tmp/times"
    mapfile -t k <"$tmp/peaks"
    grow_s[$n]=${t[0]}
    grow_kib[$n]=${k[0]}
done

# ---- the report ------------------------------------------------------------------

mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }
sec() { awk -v s="$1" 'BEGIN {printf "%.3f", s}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "-"}'; }
# Whether a <= limit * b, as "met" or "MISSED".
within() { awk -v a="$1" -v b="$2" -v l="$3" 'BEGIN {print (a <= l * b) ? "met" : "MISSED"}'; }

commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
dirty=""
git diff --quiet HEAD -- 2>/dev/null || dirty=" (with uncommitted changes)"
report=$tmp/report.md
{
    echo "# Benchmark $(date +%Y-%m-%d), commit $commit$dirty"
    echo
    echo "$alerts alerts of three servers; median wall time of $runs runs after one warm-up,"
    echo "median peak memory (maximum resident set) of the same runs; output to /dev/null."
    echo "Machine: $(nproc) cores, $(awk '/^model name/ {sub(/^[^:]*: /, ""); print; exit}' /proc/cpuinfo),"
    echo "$(awk '/^MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo) memory, load $(cut -d' ' -f1-3 /proc/loadavg) at the end."
    echo "Peers: $(mlr --version), SQLite $(sqlite3 --version | cut -d' ' -f1), $(hyperfine --version)."
    echo
    echo "| case | vekalttrace s | MiB | peer | peer s | MiB | time ours/peer | memory ours/peer |"
    echo "|---|---:|---:|---|---:|---:|---:|---:|"
    for name in "${names[@]}"; do
        if [ -n "${peer_s[$name]:-}" ]; then
            echo "| $name | $(sec "${ours_s[$name]}") | $(mib "${ours_kib[$name]}") | ${peer_name[$name]} | $(sec "${peer_s[$name]}") |" \
                "$(mib "${peer_kib[$name]}") | $(ratio "${ours_s[$name]}" "${peer_s[$name]}") |" \
                "$(ratio "${ours_kib[$name]}" "${peer_kib[$name]}") |"
        else
            echo "| $name | $(sec "${ours_s[$name]}") | $(mib "${ours_kib[$name]}") | - | - | - | - | - |"
        fi
    done
    echo
    echo "Targets:"
    echo "- A at least 8 times faster than Miller: $(within "${ours_s[A]}" "${peer_s[A]}" 0.125)" \
        "(Miller/ours $(ratio "${peer_s[A]}" "${ours_s[A]}"))"
    echo "- A at most a quarter of Miller's memory: $(within "${ours_kib[A]}" "${peer_kib[A]}" 0.25)" \
        "(ours/Miller $(ratio "${ours_kib[A]}" "${peer_kib[A]}"))"
    echo "- B at most 2 times the SQLite shell: $(within "${ours_s[B]}" "${peer_s[B]}" 2)" \
        "(ours/sqlite3 $(ratio "${ours_s[B]}" "${peer_s[B]}"))"
    for name in C-json C-txt2 C-md; do
        echo "- $name at most 1.5 times A: $(within "${ours_s[$name]}" "${ours_s[A]}" 1.5)" \
            "($name/A $(ratio "${ours_s[$name]}" "${ours_s[A]}"))"
    done
    echo "- Z-iso at most 1.1 times Z-classic: $(within "${ours_s[Z-iso]}" "${ours_s[Z-classic]}" 1.1)" \
        "(Z-iso/Z-classic $(ratio "${ours_s[Z-iso]}" "${ours_s[Z-classic]}"))"
    echo "- A-log at most 1.1 times A-csv: $(within "${ours_s[A-log]}" "${ours_s[A-csv]}" 1.1)" \
        "(A-log/A-csv $(ratio "${ours_s[A-log]}" "${ours_s[A-csv]}"))"
    echo "- A-summary at most A-csv: $(within "${ours_s[A-summary]}" "${ours_s[A-csv]}" 1)" \
        "(A-summary/A-csv $(ratio "${ours_s[A-summary]}" "${ours_s[A-csv]}"))"
    echo "- colour when on: A-log-colour/A-log $(ratio "${ours_s[A-log-colour]}" "${ours_s[A-log]}")"
    for name in F-window G-grep; do
        echo "- $name faster than Miller's filter: $(within "${ours_s[$name]}" "${peer_s[$name]}" 1)" \
            "(Miller/ours $(ratio "${peer_s[$name]}" "${ours_s[$name]}"))"
    done
    echo "- F-window no slower than the unfiltered F-all: $(within "${ours_s[F-window]}" "${ours_s[F-all]}" 1)" \
        "(F-window/F-all $(ratio "${ours_s[F-window]}" "${ours_s[F-all]}"))"
    echo "- R-trip gives the export back byte for byte: met (checked before timing);" \
        "the round trip against Miller reading and writing the export: ours/Miller" \
        "$(ratio "${ours_s[R-trip]}" "${peer_s[R-trip]}")"
    if [ -n "$against" ]; then
        echo
        echo "Against the earlier build $against/vekalttrace (same output, byte for byte):"
        echo
        echo "| case | ours s | MiB | earlier s | MiB | time ours/earlier | memory ours/earlier |"
        echo "|---|---:|---:|---:|---:|---:|---:|"
        for name in A B A-1k T; do
            key=$name-vs-old
            [ "$name" = A-1k ] && key=A-1k
            echo "| $name | $(sec "${ours_s[$key]}") | $(mib "${ours_kib[$key]}") | $(sec "${old_s[$name]}") |" \
                "$(mib "${old_kib[$name]}") | $(ratio "${ours_s[$key]}" "${old_s[$name]}") |" \
                "$(ratio "${ours_kib[$key]}" "${old_kib[$name]}") |"
        done
    fi
    if [ "$have_duckdb" -eq 1 ]; then
        echo
        echo "Case A against DuckDB $duckdb_version through node $(node --version) (read_csv, per-server shift, ORDER BY, json):"
        echo
        echo "| peer | peer s | MiB | ours s | MiB | time ours/peer | memory ours/peer |"
        echo "|---|---:|---:|---:|---:|---:|---:|"
        echo "| DuckDB, 1 thread | $(sec "$duck1_s") | $(mib "$duck1_kib") | $(sec "${ours_s[A-vs-duckdb]}") |" \
            "$(mib "${ours_kib[A-vs-duckdb]}") | $(ratio "${ours_s[A-vs-duckdb]}" "$duck1_s") |" \
            "$(ratio "${ours_kib[A-vs-duckdb]}" "$duck1_kib") |"
        echo "| DuckDB, $cores threads | $(sec "$duckn_s") | $(mib "$duckn_kib") | $(sec "${ours_s[A-vs-duckdb]}") |" \
            "$(mib "${ours_kib[A-vs-duckdb]}") | $(ratio "${ours_s[A-vs-duckdb]}" "$duckn_s") |" \
            "$(ratio "${ours_kib[A-vs-duckdb]}" "$duckn_kib") |"
    else
        echo
        echo "DuckDB: skipped (npm could not install @duckdb/node-api@$duckdb_version)."
    fi
    echo
    echo "Growth of case A (the last n alerts of the export):"
    echo
    echo "| alerts | s | MiB | µs per alert | KiB per alert |"
    echo "|---:|---:|---:|---:|---:|"
    for n in "${sizes[@]}"; do
        echo "| $n | $(sec "${grow_s[$n]}") | $(mib "${grow_kib[$n]}") |" \
            "$(awk -v s="${grow_s[$n]}" -v n="$n" 'BEGIN {printf "%.3f", s * 1e6 / n}') |" \
            "$(awk -v k="${grow_kib[$n]}" -v n="$n" 'BEGIN {printf "%.3f", k / n}') |"
    done
    echo
    echo "Targets of the compact store:"
    echo "- A at most 300 MiB: $(within "${ours_kib[A]}" 307200 1) ($(mib "${ours_kib[A]}") MiB)"
    echo "- B at most 300 MiB: $(within "${ours_kib[B]}" 307200 1) ($(mib "${ours_kib[B]}") MiB)"
    echo "- B no slower than the SQLite shell: $(within "${ours_s[B]}" "${peer_s[B]}" 1)" \
        "(ours/sqlite3 $(ratio "${ours_s[B]}" "${peer_s[B]}"))"
    if [ -n "$against" ]; then
        echo "- A and B at most 1.05 of the earlier build's time: A $(within "${ours_s[A-vs-old]}" "${old_s[A]}" 1.05)" \
            "(ours/earlier $(ratio "${ours_s[A-vs-old]}" "${old_s[A]}")), B $(within "${ours_s[B-vs-old]}" "${old_s[B]}" 1.05)" \
            "(ours/earlier $(ratio "${ours_s[B-vs-old]}" "${old_s[B]}"))"
        echo "- A at 1,000 alerts no slower than the earlier build: $(within "${ours_s[A-1k]}" "${old_s[A-1k]}" 1)" \
            "(ours/earlier $(ratio "${ours_s[A-1k]}" "${old_s[A-1k]}"))"
        echo "- T (txt2 to a pipe, colour off) at most 1.05 of the earlier build's time:" \
            "$(within "${ours_s[T-vs-old]}" "${old_s[T]}" 1.05) (ours/earlier $(ratio "${ours_s[T-vs-old]}" "${old_s[T]}"))"
    fi
    if [ "$have_duckdb" -eq 1 ]; then
        echo "- A at least 2 times faster than DuckDB with $cores threads:" \
            "$(within "${ours_s[A-vs-duckdb]}" "$duckn_s" 0.5) (DuckDB/ours $(ratio "$duckn_s" "${ours_s[A-vs-duckdb]}"))"
    fi
    n0=${sizes[0]:-}
    n1=${sizes[${#sizes[@]}-1]:-}
    if [ -n "$n0" ] && [ "$n0" != "$n1" ]; then
        per0=$(awk -v s="${grow_s[$n0]}" -v n="$n0" 'BEGIN {print s / n}')
        per1=$(awk -v s="${grow_s[$n1]}" -v n="$n1" 'BEGIN {print s / n}')
        mem0=$(awk -v k="${grow_kib[$n0]}" -v n="$n0" 'BEGIN {print k / n}')
        mem1=$(awk -v k="${grow_kib[$n1]}" -v n="$n1" 'BEGIN {print k / n}')
        echo "- time per alert at $n1 at most 1.5 times that at $n0: $(within "$per1" "$per0" 1.5)" \
            "(ratio $(ratio "$per1" "$per0"))"
        echo "- memory per alert at $n1 at most that at $n0: $(within "$mem1" "$mem0" 1) (ratio $(ratio "$mem1" "$mem0"))"
    fi
} >"$report"

echo
cat "$report"
if [ "$write_results" -eq 1 ]; then
    mkdir -p bench/results
    result=bench/results/$(date +%Y-%m-%d)-$commit.md
    cp "$report" "$result"
    echo
    echo "bench: written to $result"
fi
