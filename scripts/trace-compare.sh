#!/usr/bin/env bash
# Runs the same command lines on two builds of vekalttrace and veknpsimu and
# compares what each run leaves: its exit code, its standard output and
# error, and its trace log. The trace log is part of the commands' interface,
# so a change that only moves code around must leave every line as it was:
# its level, the name of the function that wrote it and its text. Only what
# differs between any two runs is taken out first: the time stamp, the
# process id in brackets and the "(file:line)" of the source.
#
# Usage: scripts/trace-compare.sh [--keep DIR] OLD_BUILD NEW_BUILD
#   OLD_BUILD, NEW_BUILD  build trees (their bin/ holds the programs)
#   --keep DIR            keep every run's files in DIR/old and DIR/new
#                         (default: a temporary folder, removed at the end)
#
# The runs: every output format from the alert log and from an import of its
# csv export, with and without corrections, zones and the other sort orders
# (the fixture bench/fixture/alerts.tsv, as scripts/bench.sh --fixtures runs
# them), then a walk over every refusal of both commands and the successes
# beside them. vekalttrace logs at level 16, veknpsimu at level 8, the most
# each writes. Both builds run in the same installation path, one after the
# other, so that paths in messages agree. Needs root: both commands are for
# administrators, and the walk drops to uid 65534 for its refusals of other
# users. Exits 0 when every run agrees, 1 when one differs (the differences
# are printed), 2 on a usage error.
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
top=$(pwd)

keep=""
while [ $# -gt 0 ]; do
    case $1 in
    --keep) keep=$2; shift 2 ;;
    -h | --help) sed -n '2,24p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "trace-compare: unknown option: $1 (try --help)" >&2; exit 2 ;;
    *) break ;;
    esac
done
if [ $# -ne 2 ]; then
    echo "trace-compare: give the old and the new build tree (try --help)" >&2
    exit 2
fi
old_build=$(cd "$1" && pwd)
new_build=$(cd "$2" && pwd)
for b in "$old_build" "$new_build"; do
    for p in vekalttrace veknpsimu vekalert veknmd; do
        [ -x "$b/bin/$p" ] || { echo "trace-compare: $b/bin/$p is missing; build it first" >&2; exit 2; }
    done
done
if [ "$(id -u)" -ne 0 ]; then
    echo "trace-compare: the commands are for administrators; run it as root" >&2
    exit 2
fi

if [ -n "$keep" ]; then
    work=$keep
    rm -rf "$work"
    mkdir -p "$work"
else
    work=$(mktemp -d /tmp/trace-compare.XXXXXX)
fi
holder_pid=""
nmd_pid=""
cleanup() {
    if [ -n "$holder_pid" ]; then kill "$holder_pid" 2>/dev/null || true; fi
    if [ -n "$nmd_pid" ]; then kill "$nmd_pid" 2>/dev/null || true; fi
    if [ -z "$keep" ]; then rm -rf "$work"; fi
}
trap cleanup EXIT
chmod 0755 "$work"
inst=$work/inst
# shellcheck source=scripts/fixture.sh
source scripts/fixture.sh
fixture=$work/fixture
export TZ=UTC LC_ALL=C

# ---- installations ------------------------------------------------------------------

# conf ALTTRACE_EXTRA ROOT_EXTRA SERVERS...: a vek.conf whose <alttrace> holds
# the log level 16, no alert retry and ALTTRACE_EXTRA, whose <npsimu> logs at
# level 8 and does not repeat the notice, with ROOT_EXTRA in <root> and the
# servers given as NAME:PRIORITY.
conf() {
    local alttrace=$1 extra=$2 s
    shift 2
    printf '<?xml version="1.0"?>\n<root>\n'
    printf '  <webalert><main><alertlog><maxrecordcount>10000</maxrecordcount></alertlog></main></webalert>\n'
    printf '  <alttrace><log><level>16</level></log><alert><retry>0</retry><interval>0</interval></alert>'
    printf '<apito>1</apito>%s</alttrace>\n' "$alttrace"
    printf '  <npsimu><log><level>8</level></log><retry><nmnotice>0</nmnotice></retry></npsimu>\n'
    printf '%b' "$extra"
    for s in "$@"; do
        printf '  <server name="%s"><priority>%s</priority><api>127.0.0.1:1</api></server>\n' "${s%:*}" "${s##*:}"
    done
    printf '</root>\n'
}

# An empty installation at $inst, with the policies and the fixture's alert log.
fresh() {
    rm -rf "$inst"
    mkdir -p "$inst"/{etc/policy,log,alert,registry,run}
    chmod 0755 "$inst" "$inst"/{etc,log}
    cp etc/policy/*.xml "$inst/etc/policy/"
    cp "$fixture/alertlog.db" "$inst/alert/alertlog.db"
    cp "$fixture/export.csv" "$inst/export.csv"
}

# The three servers of the fixture.
base() {
    fresh
    conf "" "" node1:0 node2:1 node3:2 >"$inst/etc/vek.conf"
}

# The fixture's alert log and its csv export, made once with the new build
# and used by both.
make_fixture() {
    mkdir -p "$fixture"
    local b=$new_build/bin
    rm -rf "$inst"
    mkdir -p "$inst"/{etc/policy,log,alert,registry,run}
    cp etc/policy/*.xml "$inst/etc/policy/"
    conf "" "" node1:0 node2:1 node3:2 >"$inst/etc/vek.conf"
    (
        export VEK_INSTALL_PATH=$inst
        fixture_alert_log "$b"
        "$b/vekalttrace" -m max --format csv -o "$fixture/export.csv" 2>/dev/null
    )
    cp "$inst/alert/alertlog.db" "$fixture/alertlog.db"
}

# ---- one run ----------------------------------------------------------------------

# The trace log without what differs from run to run: "YYYY/MM/DD
# hh:mm:ss.mmm [pid] LEVEL function (file:line) text" becomes "LEVEL function
# text"; a process id or a temporary name in the text is masked too, and so
# is a pointer an operation returned, which only tells null from not null.
normalise_log() {
    sed -E -e 's#^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} \[[0-9]+\] ([A-Z]+) ([^ ]+) \([^ ]*:[0-9]+\) #\1 \2 #' \
        -e 's#end-\(ret=0x0{16}\)$#end-(ret=null)#' -e 's#end-\(ret=0x[0-9A-F]{16}\)$#end-(ret=pointer)#' \
        -e 's#\(pid [0-9]+\)#(pid N)#g' -e 's#\.vekalttrace\.[0-9]+\.[0-9]+\.[0-9]+\.tmp#.vekalttrace.N.tmp#g' "$@"
}

# run SIDE NAME PROGRAM ARGS...: runs a program of the side's build in $inst
# and keeps its exit code, output, error and trace log under $work/SIDE/NAME.
# Set as_nobody=1 to run it as uid 65534, stdout_to=FILE to write its output
# there, and install_path=PATH for another VEK_INSTALL_PATH.
run() {
    local side=$1 name=$2 program=$3
    shift 3
    local dir=$work/$side b rc=0 module
    b=$([ "$side" = old ] && echo "$old_build" || echo "$new_build")/bin
    mkdir -p "$dir"
    module=$([ "$program" = vekalttrace ] && echo alttrace || echo npsimu)
    rm -f "$inst/log/$module.log" "$inst/log/$module.log.1"
    local -a cmd=("$b/$program" "$@")
    [ "${as_nobody:-0}" = 1 ] && cmd=(setpriv --reuid=65534 --regid=65534 --clear-groups "${cmd[@]}")
    (
        export VEK_INSTALL_PATH=${install_path:-$inst}
        if [ -n "${stdout_to:-}" ]; then
            "${cmd[@]}" >"$stdout_to" 2>"$dir/$name.err" </dev/null
        else
            "${cmd[@]}" >"$dir/$name.out" 2>"$dir/$name.err" </dev/null
        fi
    ) || rc=$?
    echo "exit $rc" >"$dir/$name.rc"
    if [ -f "$inst/log/$module.log" ]; then
        normalise_log "$inst/log/$module.log" >"$dir/$name.log"
    else
        : >"$dir/$name.log"
    fi
    sed -i -e 's#(pid [0-9]\+)#(pid N)#g' "$dir/$name.err"
}

# ---- the fixture runs ----------------------------------------------------------------

# The runs of scripts/bench.sh --fixtures, html included.
fixture_runs() {
    local side=$1 src v name vargs fmt sargs pass zone prefix
    base
    for pass in "${fixture_passes[@]}"; do
        IFS='|' read -r zone prefix <<<"$pass"
        TZ=$zone
        for src in log import; do
            sargs="-m max"
            [ "$src" = import ] && sargs="-i $inst/export.csv -m max"
            for v in "${fixture_variants[@]}"; do
                IFS='|' read -r name vargs <<<"$v"
                for fmt in $fixture_formats html; do
                    eval "run $side fx-$prefix$src-$name-$fmt vekalttrace $sargs $vargs --format $fmt --print"
                done
            done
        done
    done
    TZ=UTC
}

# ---- the walk over vekalttrace's refusals ----------------------------------------------

# alt SIDE NAME SETUP ARGS...: a fresh installation made by SETUP, then one run.
alt() {
    local side=$1 name=$2 setup=$3
    shift 3
    $setup
    run "$side" "alt-$name" vekalttrace "$@"
}

with_conf() { # with_conf ALTTRACE_EXTRA ROOT_EXTRA SERVERS...
    fresh
    conf "$@" >"$inst/etc/vek.conf"
}
zone_conf() { with_conf "<time><timezones>Europe/Berln</timezones></time>" "" node1:0 node2:1 node3:2; }
zones_conf() { with_conf "<time><timezones>UTC Asia/Tokyo UTC</timezones></time>" "" node1:0 node2:1 node3:2; }
zones_bad_count() { with_conf "<time><timezones>UTC UTC</timezones></time>" "" node1:0 node2:1 node3:2; }
dst_conf() { with_conf "<time><dst>1</dst></time><log><size>-5</size></log>" "" node1:0 node2:1 node3:2; }
no_conf() { fresh; }
bad_xml() { fresh; printf '<root><server name="a">\n' >"$inst/etc/vek.conf"; }
no_policy() { base; rm "$inst/etc/policy/webalert.xml"; }
no_alttrace_policy() { base; rm "$inst/etc/policy/alttrace.xml"; }
no_server() { fresh; printf '<?xml version="1.0"?>\n<root></root>\n' >"$inst/etc/vek.conf"; }
prio_twice() { with_conf "" "" a:0 b:0; }
prio_range() { with_conf "" "" a:0 b:5; }
long_name() { with_conf "" "" "$(printf 'n%.0s' {1..300}):0"; }
apito_nan() { fresh; conf "" "" a:0 b:1 | sed 's#<apito>1</apito>#<apito>soon</apito>#' >"$inst/etc/vek.conf"; }
retry_negative() { fresh; conf "" "" a:0 b:1 | sed 's#<retry>0</retry>#<retry>-1</retry>#' >"$inst/etc/vek.conf"; }
interval_negative() { fresh; conf "" "" a:0 b:1 | sed 's#<interval>0</interval>#<interval>-1</interval>#' >"$inst/etc/vek.conf"; }
small_max() { fresh; conf "" "" node1:0 node2:1 node3:2 | sed 's#>10000<#>20<#' >"$inst/etc/vek.conf"; }
no_max() { fresh; conf "" "" node1:0 node2:1 node3:2 | sed 's#<maxrecordcount>10000</maxrecordcount>##' >"$inst/etc/vek.conf"; }
one_server_allowed() { with_conf "" "  <all><num><server>1</server></num></all>\n" node1:0 node2:1 node3:2; }
log_is_file() { base; rmdir "$inst/log"; echo "not a folder" >"$inst/log"; }
log_open_to_all() { base; chmod 0777 "$inst/log"; }
corrupt_log() { base; head -c 4096 /dev/zero | tr '\0' x >"$inst/alert/alertlog.db"; }
# An export of another format, made with the new build and by no run that is compared.
export_as() {
    base
    VEK_INSTALL_PATH=$inst "$new_build/bin/vekalttrace" -m "$2" --format "$1" -o "$inst/x.$1" 2>/dev/null
}
tsv_export() { export_as tsv 40; }
json_export() { export_as json 3; }
output_link() { base; ln -s "$inst/elsewhere.csv" "$inst/link.csv"; }
output_dir() { base; mkdir "$inst/adir"; }
guard_held() {
    base
    mkdir -p "$inst/run/lock"
    chmod 0755 "$inst/run/lock"
    : >"$inst/run/lock/VEKALTTRACE_MUTEX.lock"
    flock -s "$inst/run/lock/VEKALTTRACE_MUTEX.lock" sleep 600 &
    holder_pid=$!
    sleep 0.2
}
guard_release() {
    kill "$holder_pid" 2>/dev/null || true
    wait "$holder_pid" 2>/dev/null || true
    holder_pid=""
}

walk_alttrace() {
    local s=$1
    # What the options ask for, and the lists.
    alt "$s" help base -h
    alt "$s" help-long base --help -x
    alt "$s" list-sort base --list-sort
    alt "$s" list-format base --list-format bogus
    alt "$s" print base --print
    alt "$s" file base -m 10
    alt "$s" file-named base -o "$inst/out.csv" --format csv2
    alt "$s" corrected base -c 0,+1500,-9h4m --print
    alt "$s" zones base -c 0,0,0 --timezone "UTC Asia/Tokyo Europe/Berlin" --print
    alt "$s" zone-local base -c 0,0,0 --timezone local --print
    alt "$s" zones-configured zones_conf -c 0,0,0 --print
    alt "$s" dst-configured dst_conf --print
    alt "$s" words base -m MIN --sort Disable --format Json --message-width AUTO --print
    alt "$s" full-sort base --sort ASC-USORT -r --print
    alt "$s" import base -i "$inst/export.csv" -c 1s,2s,3s --print
    alt "$s" max-configured base -m max --print
    alt "$s" filters base --since "2025/03/01 00:00" --until "2025/12/31 23:59" --type e,w --server node1,NODE2 \
        --module vekx --grep 'utf|time' --print
    alt "$s" filter-around base --around "2025/03/09 04:00" --span 2h --print
    alt "$s" filter-window-reason base -m 3 --since "2000/01/01 00:00" --print
    alt "$s" filter-import base -i "$inst/export.csv" --server node3 --print
    # Refused command lines.
    alt "$s" unknown base --bogus
    alt "$s" unknown-control base $'--bo\x1b[2Jgus\nx'
    alt "$s" missing-m base --print -m
    for o in --sort -c --timezone -i -o --format --message-width --since --until --around --span --server --type \
        --module --grep; do
        alt "$s" "missing$o" base "$o"
    done
    alt "$s" m-nan base -m ten
    alt "$s" m-trailing base -m 10x
    alt "$s" m-zero base -m 0
    alt "$s" m-negative base -m -5
    alt "$s" m-large base -m 99999999999999999999
    alt "$s" m-overflow base -m 2147483648
    alt "$s" m-underflow base -m -2147483649
    alt "$s" m-above-max base -m 20000 --print
    alt "$s" m-default-above-max small_max --print
    alt "$s" sort base --sort sideways
    alt "$s" format base --format xml
    alt "$s" width-zero base --message-width 0
    alt "$s" width-large base --message-width 10000
    alt "$s" width-nan base --message-width wide
    alt "$s" width-md base --format md --message-width 5
    alt "$s" c-char base -c 1w
    alt "$s" c-utf8 base -c $'1h\xc3\xa9'
    alt "$s" c-trailing base -c 0,-4m30,0 --print
    alt "$s" c-few base -c 0 --print
    alt "$s" c-many base -c 0,0,0,0 --print
    alt "$s" c-far base -c 0,25d,0 --print
    alt "$s" c-far-ms base -c 0,99999999999,0 --print
    alt "$s" c-not base -c 0,x1,0 --print
    alt "$s" i-c-now base -i x.csv -c now
    alt "$s" c-now-i base -c NOW -i x.csv
    alt "$s" tz-without-c base --timezone UTC
    alt "$s" tz-unknown base -c 0,0,0 --timezone "UTC Asia/Tokio UTC"
    alt "$s" tz-count base -c 0,0,0 --timezone "UTC UTC UTC UTC" --print
    alt "$s" tz-count-few base -c 0,0,0 --timezone "UTC UTC" --print
    alt "$s" tz-configured-unknown zone_conf -c 0,0,0 --print
    alt "$s" tz-configured-count zones_bad_count -c 0,0,0 --print
    alt "$s" since-nan base --since bogus
    alt "$s" since-invalid base --since "2025/02/30 00:00"
    alt "$s" since-no-unit base --since -90
    alt "$s" since-relative base --since -1x
    alt "$s" since-far base --since -30d
    alt "$s" span-negative base --around "2025/03/09 04:00" --span -1m
    alt "$s" span-far base --around "2025/03/09 04:00" --span 30d
    alt "$s" span-nan base --around "2025/03/09 04:00" --span x
    alt "$s" span-alone base --span 1m
    alt "$s" around-since base --around "2025/03/09 04:00" --since "2025/03/09 03:00"
    alt "$s" around-edge base --around "0001/01/01 00:00" --span 1h
    alt "$s" since-after-until base --since "2025/03/02 00:00" --until "2025/03/01 00:00"
    alt "$s" server-empty base --server "node1,,node2"
    alt "$s" server-unknown base --server nodeX --print
    alt "$s" server-unknown-import base -i "$inst/export.csv" --server nodeX --print
    alt "$s" type-bad base --type x
    alt "$s" type-empty base --type "e,,w"
    alt "$s" module-empty base --module "a,"
    alt "$s" grep-bad base --grep "("
    # The installation, the configuration and the guard.
    as_nobody=1 alt "$s" not-root base --print
    as_nobody=1 alt "$s" not-root-log-open log_open_to_all --print
    install_path=/nonexistent/vek alt "$s" no-installation base --print
    alt "$s" no-conf no_conf --print
    alt "$s" bad-xml bad_xml --print
    alt "$s" no-policy no_policy --print
    alt "$s" no-alttrace-policy no_alttrace_policy --print
    alt "$s" no-server no_server --print
    alt "$s" prio-twice prio_twice --print
    alt "$s" prio-range prio_range --print
    alt "$s" long-name long_name --print
    alt "$s" apito-nan apito_nan --print
    alt "$s" retry-negative retry_negative --print
    alt "$s" interval-negative interval_negative --print
    alt "$s" no-max no_max --print
    alt "$s" log-is-file log_is_file --print
    alt "$s" guard-held guard_held --print
    guard_release
    # What fails once the run is under way.
    alt "$s" i-missing base -i "$inst/none.csv" --print
    alt "$s" i-tsv tsv_export -i "$inst/x.tsv" --print
    alt "$s" i-json json_export -i "$inst/x.json" --print
    alt "$s" i-servers one_server_allowed -i "$inst/export.csv" --print
    alt "$s" corrupt-log corrupt_log --print
    alt "$s" c-now base -c now --print
    alt "$s" o-missing-dir base -o "$inst/no/such/x.csv"
    alt "$s" o-full base -o /dev/full
    alt "$s" o-link output_link -o "$inst/link.csv"
    alt "$s" o-dir output_dir -o "$inst/adir"
    stdout_to=/dev/full alt "$s" print-full base --print
}

# ---- the walk over veknpsimu's refusals ----------------------------------------------

np() {
    local side=$1 name=$2 setup=$3
    shift 3
    $setup
    run "$side" "np-$name" veknpsimu "$@"
}

np_base() { with_conf "" "" a:0 b:1 c:2; }
np_retry() { fresh; conf "" "" a:0 b:1 c:2 | sed 's#<nmnotice>0<#<nmnotice>1<#' >"$inst/etc/vek.conf"; }
np_defaults() {
    fresh
    printf '<?xml version="1.0"?>\n<root>\n' >"$inst/etc/vek.conf"
    printf '  <server name="%s"><priority>%s</priority></server>\n' a 0 b 1 c 2 >>"$inst/etc/vek.conf"
    printf '</root>\n' >>"$inst/etc/vek.conf"
}
np_twice() { with_conf "" "" a:0 a:1 b:2; }
np_no_server() { with_conf "" ""; }
np_long_name() { with_conf "" "" "$(printf 'n%.0s' {1..256}):0"; }
np_no_prio() { np_base; sed -i 's#name="b"><priority>1</priority>#name="b">#' "$inst/etc/vek.conf"; }
np_prio_nan() { np_base; sed -i 's#<priority>1</priority>#<priority>one</priority>#' "$inst/etc/vek.conf"; }
np_no_policy() { np_base; rm "$inst/etc/policy/npsimu.xml"; }
np_prio_large() { with_conf "" "" a:0 b:1 c:3; }
np_prio_negative() { with_conf "" "" a:0 b:-1 c:2; }
np_many() {
    local i servers=()
    for ((i = 0; i < $1; i++)); do servers+=("s$i:$i"); done
    with_conf "" "" "${servers[@]}"
}
np_600() { np_many 600; }
np_300() { np_many 300; }
np_shm_short() { np_base; head -c 100 /dev/zero >"$inst/run/shmnm"; }
np_shm_dir() { np_base; mkdir "$inst/run/shmnm"; }
np_registry_file() { np_base; rmdir "$inst/registry"; echo x >"$inst/registry"; }
np_section_link() { np_base; ln -s /tmp "$inst/registry/cluster"; }
np_lock_link() {
    np_base
    mkdir -p -m 0700 "$inst/run/lock/u0"
    ln -s /tmp/nowhere "$inst/run/lock/u0/MUTEX_NPSIMU.lock"
}
np_held() {
    np_base
    mkdir -p "$inst/run/lock/u0"
    chmod 0700 "$inst/run/lock/u0"
    : >"$inst/run/lock/u0/MUTEX_NPSIMU.lock"
    flock -s "$inst/run/lock/u0/MUTEX_NPSIMU.lock" sleep 600 &
    holder_pid=$!
    sleep 0.2
}
# The node manager of the installation, until nmd_stop.
nmd_start() {
    local side=$1 b
    b=$([ "$side" = old ] && echo "$old_build" || echo "$new_build")/bin
    VEK_INSTALL_PATH=$inst "$b/veknmd" >"$work/nmd.out" 2>&1 </dev/null &
    nmd_pid=$!
    for _ in $(seq 100); do
        grep -q "node manager started" "$work/nmd.out" 2>/dev/null && return 0
        sleep 0.1
    done
    echo "trace-compare: veknmd did not start" >&2
    return 1
}
nmd_stop() {
    kill "$nmd_pid" 2>/dev/null || true
    wait "$nmd_pid" 2>/dev/null || true
    nmd_pid=""
}
keep_install() { :; }

walk_npsimu() {
    local s=$1
    np "$s" help np_base -h
    np "$s" help-upper np_base -H
    np "$s" view-fresh np_base -v
    np "$s" view-defaults np_defaults -V
    as_nobody=1 np "$s" not-admin np_base -v
    np "$s" no-args np_base
    np "$s" unknown np_base -x
    np "$s" escapes np_base $'-x\x1b[2J"\\'
    np "$s" name-first np_base b -s
    np "$s" s-alone np_base -s
    np "$s" t-more np_base -T x
    np "$s" v-more np_base -v x y
    np "$s" h-more np_base -h x
    np "$s" unknown-server np_base -s node9
    np "$s" letter-case np_base -s B
    np "$s" named-twice np_base -s b a b
    np "$s" many-unknown np_base -s u v w x y z
    np "$s" configured-twice np_twice -s a
    np "$s" another-run np_held -s b
    guard_release
    np "$s" lock-link np_lock_link -v
    np "$s" no-conf no_conf -v
    np "$s" bad-xml bad_xml -v
    np "$s" no-policy np_no_policy -v
    install_path=/nonexistent/vek np "$s" no-installation np_base -v
    np "$s" shm-short np_shm_short -v
    np "$s" shm-dir np_shm_dir -s a
    np "$s" no-server np_no_server -v
    np "$s" long-name np_long_name -v
    np "$s" no-prio np_no_prio -v
    np "$s" prio-nan np_prio_nan -v
    np "$s" prio-large np_prio_large -s a
    np "$s" prio-negative np_prio_negative -s a
    np "$s" state-too-long np_600 -s s0
    np "$s" registry-file np_registry_file -s b
    np "$s" section-link np_section_link -t
    np "$s" shm-too-small np_300 -s s1
    np "$s" no-nm-s np_base -s b
    np "$s" no-nm-t np_base -t
    np "$s" no-nm-retry np_retry -s a c
    # With the node manager running.
    np_base
    nmd_start "$s"
    np "$s" nm-set keep_install -s b
    np "$s" nm-view keep_install -v
    np "$s" nm-off keep_install -t
    np "$s" nm-view-off keep_install -v
    nmd_stop
}

# ---- both builds, then the comparison ---------------------------------------------------

make_fixture
for side in old new; do
    echo "trace-compare: running the $side build"
    fixture_runs "$side"
    walk_alttrace "$side"
    walk_npsimu "$side"
done
rm -rf "$inst"

runs=$(find "$work/new" -name '*.rc' | wc -l)
empty=$(find "$work/new" -name '*.log' -empty | wc -l)
if diff -r "$work/old" "$work/new" >"$work/diff.txt" 2>&1; then
    echo "trace-compare: all $runs runs agree: exit codes, output, error and trace log" \
        "($((runs - empty)) with trace lines)"
    exit 0
fi
echo "trace-compare: the builds differ:" >&2
head -100 "$work/diff.txt" >&2
exit 1
