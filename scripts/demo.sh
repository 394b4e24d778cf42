#!/usr/bin/env bash
# Builds the commands, creates a demo installation of a three-server cluster
# under build/demo (alerts raised by servers whose clocks disagree, one of them
# in another time zone), starts the servers' API daemons and the node manager,
# and runs the commands on it.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)

if [ "$(id -u)" -ne 0 ]; then
    echo "demo: the commands are for administrators; run it as root (sudo $0)" >&2
    exit 1
fi

bash scripts/setup.sh
[ -f build/CMakeCache.txt ] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target vekalttrace veknpsimu vekalert vekapid veknmd >/dev/null
bin=$top/build/bin

demo=$top/build/demo
rm -rf "$demo"
# The folders with the modes the installation gives them (cmake/packaging.cmake):
# log/ readable by all, the cluster state in alert/, registry/ and run/ owner-only.
install -d -m 0755 "$demo" "$demo/etc" "$demo/etc/policy" "$demo/log"
install -d -m 0700 "$demo/alert" "$demo/registry" "$demo/run"
cp etc/policy/*.xml "$demo/etc/policy/"
export VEK_INSTALL_PATH=$demo
# The demo machine plays every server; it is node1 for the commands.
export VEK_HOSTNAME=node1.demo.example
# Fixed zone and locale, so that the output reads the same everywhere.
export TZ=UTC LC_ALL=C
# The cluster's shared key, which signs the servers' clock answers. On a real
# cluster the same file is copied to every server; here one machine plays
# them all.
"$bin/vekapid" --genkey >/dev/null

cat >"$demo/etc/vek.conf" <<'EOF'
<?xml version="1.0"?>
<root>
  <alttrace><apito>3</apito></alttrace>
  <npsimu><retry><nmnotice>2</nmnotice></retry></npsimu>
  <server name="node1"><priority>0</priority><api>127.0.0.1:29101</api></server>
  <server name="node2"><priority>1</priority><api>127.0.0.1:29102</api></server>
  <server name="node3"><priority>2</priority><api>127.0.0.1:29103</api></server>
</root>
EOF

# The alerts of a failover story told by servers whose clocks disagree
# (scripts/demo-alerts.sh, which uses the same offsets and zones as the API
# daemons below): node2 runs 1.5 s late, node3 keeps Tokyo time and
# runs 4 minutes early.
declare -A skew=([node1]=0 [node2]=-1500 [node3]=240000)
declare -A zone=([node1]=UTC [node2]=UTC [node3]=Asia/Tokyo)
tsv=$demo/alerts.tsv
bash scripts/demo-alerts.sh >"$tsv"
"$bin/vekalert" --file "$tsv" >/dev/null
echo "== demo installation: $demo ($(wc -l <"$tsv") alerts from node1, node2 and node3)"

pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
}
trap cleanup EXIT
for n in 1 2 3; do
    srv=node$n
    TZ=${zone[$srv]} "$bin/vekapid" --name "$srv" --listen "127.0.0.1:2910$n" --offset-ms "${skew[$srv]}" \
        >"$demo/log/vekapid-$srv.out" 2>&1 &
    pids+=($!)
done
for n in 1 2 3; do
    for _ in $(seq 1 50); do
        grep -q listening "$demo/log/vekapid-node$n.out" 2>/dev/null && break
        sleep 0.1
    done
done

echo
echo "== vekalttrace -c now --format txt2 --print -m 30 --message-width 24   (the 30 newest alerts; clocks read from the servers' API daemons)"
"$bin/vekalttrace" -c now --format txt2 --print -m 30 --message-width 24

echo
echo "== vekalttrace -c now --since '2026/12/16 08:01:00' --until '2026/12/16 08:01:05' --format txt2 --print   (the failover minute, on the measured clocks)"
"$bin/vekalttrace" -c now --since '2026/12/16 08:01:00' --until '2026/12/16 08:01:05' --format txt2 --print

echo
echo "== vekalttrace -c now --format html -m max -o $demo/alttrace.html   (a page for the incident report)"
"$bin/vekalttrace" -c now --format html -m max -o "$demo/alttrace.html"
echo "   the timeline of the demo cluster: open file://$demo/alttrace.html in a browser"

echo
echo "== vekalttrace -c 0,+1500,-9h4m --format csv -o $demo/export.csv   (corrections typed in)"
"$bin/vekalttrace" -c 0,+1500,-9h4m --format csv -o "$demo/export.csv" -m max
echo "== vekalttrace -i $demo/export.csv -c 0,+1500,-9h4m --format md --print -m 8   (the export read back)"
"$bin/vekalttrace" -i "$demo/export.csv" -c 0,+1500,-9h4m --format md --print -m 8

echo
echo "== veknpsimu with the node manager running"
"$bin/veknmd" >"$demo/log/veknmd.out" 2>&1 &
pids+=($!)
sleep 0.3
for args in "-v" "-s node2" "-v" "-t" "-v"; do
    echo "\$ veknpsimu $args"
    # shellcheck disable=SC2086
    "$bin/veknpsimu" $args
done
echo "registry cluster/npsimu: \"$(cat "$demo/registry/cluster/npsimu")\""
echo "node manager log:"
sed 's/^/  /' "$demo/log/veknmd.out"
