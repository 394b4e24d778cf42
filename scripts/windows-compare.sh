#!/usr/bin/env bash
# Holds the Windows build to the Linux one on the demo cluster's alerts:
# every output format written by vekalttrace.exe under Wine must be the
# Linux output byte for byte once the CR of each CR LF is taken away. Then
# the Windows stand-ins are driven as the tests drive them: veknpsimu.exe
# -s, -v and -t against veknmd.exe, and vekalttrace.exe -c now against
# vekapid.exe and against the Linux vekapid (one protocol, one key).
#
#   scripts/windows-compare.sh [LINUX_BIN [WINDOWS_BIN]]
#
# LINUX_BIN defaults to build-dev/bin, WINDOWS_BIN to build/win/bin (made by
# scripts/windows.sh). The installation and the outputs are kept in
# build/win-compare. Exit status 0 when everything matched.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
lin=$(realpath "${1:-build-dev/bin}")
win=$(realpath "${2:-build/win/bin}")
export WINEPREFIX=${WINEPREFIX:-$root/build/wine}
export WINEDEBUG=${WINEDEBUG:--all}

work=$root/build/win-compare
inst=$work/inst
rm -rf "$work"
install -d -m 0755 "$work" "$inst" "$inst/etc" "$inst/etc/policy" "$inst/log" "$work/out"
install -d -m 0700 "$inst/alert" "$inst/registry" "$inst/run"
cp etc/policy/*.xml "$inst/etc/policy/"
# Ports of their own, so that a demo running beside does not answer.
base=$((29300 + $$ % 500))
cat >"$inst/etc/vek.conf" <<CONF
<?xml version="1.0"?>
<root>
  <alttrace><apito>3</apito></alttrace>
  <npsimu><retry><nmnotice>2</nmnotice></retry></npsimu>
  <server name="node1"><priority>0</priority><api>127.0.0.1:$((base + 1))</api></server>
  <server name="node2"><priority>1</priority><api>127.0.0.1:$((base + 2))</api></server>
  <server name="node3"><priority>2</priority><api>127.0.0.1:$((base + 3))</api></server>
</root>
CONF

winpath() { winepath -w "$1" 2>/dev/null; }
export TZ=UTC LC_ALL=C VEK_HOSTNAME=node1.demo.example
export VEK_INSTALL_PATH=$inst
# What the Windows programs see: the same installation as a Windows path,
# and the zone files of the system, since the C runtime knows no zones.
wininst=$(winpath "$inst")
wzones=$(winpath /usr/share/zoneinfo)
onwin() { VEK_INSTALL_PATH=$wininst TZDIR=$wzones wine "$win/$1.exe" "${@:2}"; }
# Standard error of a Windows program, with the CR of each line end taken away.
unix_lines() { sed 's/\r$//'; }
# An output of the Windows build as Linux writes it: each CR LF a LF. A CR
# of the data before a line end stays, as it is on Linux.
crlf_to_lf() { perl -0777 -pe 's/\r\n/\n/g'; }
# The writers end their lines with CR LF on Windows: no bare LF outside the
# csv fields (the demo has no line feed in its messages). The html page is
# a page, not records, and keeps the line ends of its parts.
ends_in_crlf() { # format file
    [ "$1" = html ] && return 0
    ! perl -0777 -ne 'exit(/(?<!\r)\n/ ? 0 : 1)' "$2"
}

wineserver -p 2>/dev/null || true
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
}
trap cleanup EXIT

"$lin/vekapid" --genkey >/dev/null
bash scripts/demo-alerts.sh >"$work/alerts.tsv"
"$lin/vekalert" --file "$work/alerts.tsv" >/dev/null

failures=0
check() { # label status
    if [ "$2" -eq 0 ]; then echo "ok    $1"; else echo "FAIL  $1"; failures=$((failures + 1)); fi
}

# ---- the formats ----------------------------------------------------------
mkdir -p "$work/out/linux" "$work/out/win"
formats=$("$lin/vekalttrace" --list-format 2>&1 | grep -E "^[a-z0-9]+$")
for fmt in $formats; do
    for variant in "plain|" "corrected|-c 0,+1500,-9h4m" "zones|-c 0,+1500,-9h4m --timezone UTC#UTC#Asia/Tokyo"; do
        name=${variant%%|*}
        read -r -a opts <<<"${variant#*|}"
        # The same names in two folders, each written from its folder, so
        # that the messages name them alike.
        l=$work/out/linux/$name.$fmt
        w=$work/out/win/$name.$fmt
        (cd "$work/out/linux" && "$lin/vekalttrace" "${opts[@]}" --format "$fmt" -m max -o "$name.$fmt") \
            2>"$l.err" || echo "exit $?" >>"$l.err"
        (cd "$work/out/win" && onwin vekalttrace "${opts[@]}" --format "$fmt" -m max -o "$name.$fmt") \
            2>"$w.err" || echo "exit $?" >>"$w.err"
        same=1
        if [ -f "$w" ] && [ -f "$l" ] && crlf_to_lf <"$w" | cmp -s - "$l" && unix_lines <"$w.err" | cmp -s - "$l.err" &&
            ends_in_crlf "$fmt" "$w"; then
            same=0
        fi
        check "$fmt $name ($(wc -c <"$l" 2>/dev/null || echo 0) bytes)" $same
    done
done

# Standard output carries the same bytes as a file.
for fmt in csv txt2 json; do
    "$lin/vekalttrace" -c 0,+1500,-9h4m --format "$fmt" -m max --print >"$work/out/linux/print.$fmt" 2>/dev/null
    onwin vekalttrace -c 0,+1500,-9h4m --format "$fmt" -m max --print >"$work/out/win/print.$fmt" 2>/dev/null
    same=1
    crlf_to_lf <"$work/out/win/print.$fmt" | cmp -s - "$work/out/linux/print.$fmt" &&
        ends_in_crlf "$fmt" "$work/out/win/print.$fmt" && same=0
    check "$fmt --print" $same
done

# ---- the node manager -----------------------------------------------------
onwin veknmd >"$work/veknmd.out" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do grep -q 'state at start' "$work/veknmd.out" 2>/dev/null && break; sleep 0.1; done
rc=0; onwin veknpsimu -s node2 >"$work/npsimu-s.out" 2>&1 || rc=$?
check "veknpsimu.exe -s node2 against veknmd.exe (exit $rc)" $rc
rc=0; onwin veknpsimu -v >"$work/npsimu-v.out" 2>&1 || rc=$?
grep -q node2 "$work/npsimu-v.out" || rc=1
check "veknpsimu.exe -v shows node2 (exit $rc)" $rc
rc=0; onwin veknpsimu -t >"$work/npsimu-t.out" 2>&1 || rc=$?
check "veknpsimu.exe -t against veknmd.exe (exit $rc)" $rc
onwin veknmd --stop || true
wait "${pids[-1]}" 2>/dev/null; rc=$?
grep -q 'notice received' "$work/veknmd.out" || rc=1
check "veknmd.exe received the notices and stopped (exit $rc)" $rc

# ---- -c now: Windows daemons, then Linux ones -----------------------------
declare -A skew=([node1]=0 [node2]=-1500 [node3]=240000)
start_daemons() { # linux|windows
    for n in 1 2 3; do
        if [ "$1" = linux ]; then
            "$lin/vekapid" --name "node$n" --listen "127.0.0.1:$((base + n))" --offset-ms "${skew[node$n]}" \
                >"$work/vekapid-$1-$n.out" 2>&1 &
        else
            onwin vekapid --name "node$n" --listen "127.0.0.1:$((base + n))" --offset-ms "${skew[node$n]}" \
                >"$work/vekapid-$1-$n.out" 2>&1 &
        fi
        pids+=($!)
    done
    for n in 1 2 3; do
        for _ in $(seq 1 100); do grep -q listening "$work/vekapid-$1-$n.out" 2>/dev/null && break; sleep 0.1; done
    done
}
stop_daemons() { # linux|windows
    if [ "$1" = windows ]; then
        for n in 1 2 3; do onwin vekapid --stop --name "node$n" || true; done
    else
        for p in "${pids[@]: -3}"; do kill "$p" 2>/dev/null || true; done
    fi
    for p in "${pids[@]: -3}"; do wait "$p" 2>/dev/null || true; done
}
for side in windows linux; do
    start_daemons $side
    rc=0
    onwin vekalttrace -c now --format txt2 --print -m 5 >"$work/now-$side.out" 2>"$work/now-$side.err" || rc=$?
    check "vekalttrace.exe -c now against the $side vekapid (exit $rc)" $rc
    stop_daemons $side
done

# ---- zones: every hour from 1960 to 2040, against glibc --------------------
# The Windows build reads zones with its own reader over the zone files; the
# Linux build asks glibc. The zones and rules the tests use.
tool=$(dirname "$win")/tools/vektest_win.exe
if [ -f "$tool" ]; then
    from=$(TZ=UTC date -d '1960-01-01 00:00:00' +%s)
    to=$(TZ=UTC date -d '2040-12-31 23:00:00' +%s)
    for zone in UTC Europe/Berlin America/New_York Asia/Tokyo Australia/Lord_Howe Asia/Kolkata Europe/Paris \
        JST-9 'EST5EDT,M3.2.0,M11.1.0' 'AEST-10AEDT,M10.1.0,M4.1.0/3'; do
        TZ=$zone python3 - "$from" "$to" >"$work/zone.linux" <<'PY'
import sys, time
lo, hi = int(sys.argv[1]), int(sys.argv[2])
out = []
for t in range(lo, hi + 1, 3600):
    tm = time.localtime(t)
    out.append("%d %04d%02d%02d%02d%02d%02d %d" % (t, tm.tm_year, tm.tm_mon, tm.tm_mday, tm.tm_hour, tm.tm_min,
                                                 tm.tm_sec, 1 if tm.tm_isdst > 0 else 0))
sys.stdout.write("\n".join(out) + "\n")
PY
        VEK_INSTALL_PATH=$wininst TZDIR=$wzones wine "$tool" zone-dump "$zone" "$from" "$to" | tr -d '\r' \
            >"$work/zone.win"
        same=1
        cmp -s "$work/zone.win" "$work/zone.linux" && same=0
        check "zone $zone, $(wc -l <"$work/zone.linux") hours from 1960 to 2040" $same
    done
fi

echo "windows-compare: $failures failed; outputs in $work/out"
[ "$failures" -eq 0 ]
