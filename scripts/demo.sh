#!/usr/bin/env bash
# Builds the commands, creates a demo installation of a three-server cluster
# under build/demo (alerts raised by servers whose clocks disagree, one of them
# in another time zone), starts the servers' API daemons and the node manager,
# and runs the commands on it.
#
# With --machines, each server is a machine of its own (scripts/machines.sh:
# a network namespace with its own address, installation and daemons), the
# commands run on node1, and the story goes on with node2 vanishing from the
# network and coming back. The machines are removed when the demo ends; the
# files it writes stay in build/demo-machines.
#
# The servers' API daemons listen on free ports of 127.0.0.1 that the system
# picks, or on those of VEK_DEMO_PORTS ("29101,29102,29103": node1, node2,
# node3). A daemon that does not start stops the demo with its reason before
# any command runs. VEK_DEMO_BIN names a folder of programs already built
# (the build and scripts/setup.sh are then skipped), VEK_DEMO_DIR the folder
# of the demo installation instead of build/demo (a folder that exists must
# be empty or an earlier demo's, which the demo marks).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)

machines=0
case ${1:-} in
    --machines) machines=1 ;;
    "") ;;
    *) echo "usage: $0 [--machines]" >&2; exit 2 ;;
esac

if [ "$(id -u)" -ne 0 ]; then
    echo "demo: the commands are for administrators; run it as root (sudo $0)" >&2
    exit 1
fi

# The three ports of VEK_DEMO_PORTS, or 0 each: the system picks a free one.
ports=(0 0 0)
if [ -n "${VEK_DEMO_PORTS:-}" ]; then
    if [ $machines -eq 1 ]; then
        echo "demo: VEK_DEMO_PORTS applies to the demo on one machine; the machines each have ports of their own" >&2
        exit 2
    fi
    IFS=, read -r -a ports <<<"$VEK_DEMO_PORTS"
    for p in "${ports[@]}"; do
        if ! [[ $p =~ ^[0-9]{1,5}$ ]] || [ "$p" -lt 1 ] || [ "$p" -gt 65535 ] || [ ${#ports[@]} -ne 3 ]; then
            echo "demo: VEK_DEMO_PORTS=\"$VEK_DEMO_PORTS\" is not three ports from 1 to 65535 separated by commas," \
                "such as 29101,29102,29103 (unset, the demo picks free ones)" >&2
            exit 2
        fi
    done
fi

if [ -n "${VEK_DEMO_BIN:-}" ]; then
    bin=$(cd "$VEK_DEMO_BIN" && pwd)
else
    bash scripts/setup.sh
    [ -f build/CMakeCache.txt ] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build build -j"$(nproc)" --target vekalttrace veknpsimu vekalert vekapid veknmd >/dev/null
    bin=$top/build/bin
fi

# Empties the demo's folder for a fresh start; a folder that holds anything
# but an earlier demo is left alone, and the demo stops.
fresh_demo_dir() {
    local dir=$1
    if [ -e "$dir" ] && [ -n "$(ls -A "$dir" 2>/dev/null)" ] && [ ! -e "$dir/.vek-demo" ]; then
        echo "demo: $dir holds files of no earlier demo; name an empty folder with VEK_DEMO_DIR" >&2
        exit 2
    fi
    rm -rf "$dir"
}

# Starts a daemon in the background, its output into the file out, and waits
# until it says it is ready (its first line that matches ready_re) or ends.
# The ready line goes to the variable named var; a daemon that ends or stays
# silent for 5 s stops the demo with what it said and the hint.
start_daemon() {
    local what=$1 out=$2 ready_re=$3 var=$4 hint=$5 pid line
    shift 5
    "$@" >"$out" 2>&1 &
    pid=$!
    pids+=("$pid")
    for _ in $(seq 1 50); do
        line=$(grep -m 1 -E "$ready_re" "$out" 2>/dev/null || true)
        if [ -n "$line" ]; then
            printf -v "$var" '%s' "$line"
            return 0
        fi
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    echo "demo: $what did not start; it said:" >&2
    sed 's/^/  /' "$out" >&2
    echo "demo: no command was run; $hint" >&2
    exit 1
}

# Fixed zone and locale, so that the output reads the same everywhere.
export TZ=UTC LC_ALL=C

# The alerts of a failover story told by servers whose clocks disagree
# (scripts/demo-alerts.sh, which uses the same offsets and zones as the API
# daemons below): node2 runs 1.5 s late, node3 keeps Tokyo time and
# runs 4 minutes early.
declare -A skew=([node1]=0 [node2]=-1500 [node3]=240000)
declare -A zone=([node1]=UTC [node2]=UTC [node3]=Asia/Tokyo)

pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    if [ -n "${machine_state:-}" ]; then bash scripts/machines.sh down "$machine_state"; fi
}
trap cleanup EXIT

if [ $machines -eq 1 ]; then
    demo=${VEK_DEMO_DIR:-$top/build/demo-machines}
    fresh_demo_dir "$demo"
    mkdir -p "$demo"
    touch "$demo/.vek-demo"
    probe=$(bash scripts/machines.sh probe) || { echo "demo: $probe" >&2; exit 1; }
    machine_state=$(bash scripts/machines.sh up --bin "$bin" --owner $$ \
        --offsets "${skew[node1]},${skew[node2]},${skew[node3]}" \
        --zones "${zone[node1]},${zone[node2]},${zone[node3]}" --apito 3 \
        --conf-extra '  <npsimu><retry><nmnotice>2</nmnotice></retry></npsimu>')
    machine() { (. "$machine_state/state" && eval "echo \"\$$1\""); }
    node1=$(machine node1_INSTALL)
    # Every command of the story runs on node1.
    on_node1() { bash scripts/machines.sh exec "$machine_state" node1 "$@"; }
    export VEK_INSTALL_PATH=$node1
    echo "== three machines: $(machine node1_NS), $(machine node2_NS), $(machine node3_NS)"
    for n in node1 node2 node3; do
        printf '   %s  %-15s %-26s api %s, clock %+d ms, zone %s\n' "$n" "$(machine ${n}_ADDR4)" \
            "$(machine ${n}_ADDR6)" "$(machine ${n}_API)" "${skew[$n]}" "${zone[$n]}"
    done
    echo "   node1's configuration:"
    grep '<server ' "$node1/etc/vek.conf" | sed 's/^/  /'
else
    demo=${VEK_DEMO_DIR:-$top/build/demo}
    fresh_demo_dir "$demo"
    # The folders with the modes the installation gives them (cmake/packaging.cmake):
    # log/ readable by all, the cluster state in alert/, registry/ and run/ owner-only.
    install -d -m 0755 "$demo" "$demo/etc" "$demo/etc/policy" "$demo/log"
    install -d -m 0700 "$demo/alert" "$demo/registry" "$demo/run"
    touch "$demo/.vek-demo"
    cp etc/policy/*.xml "$demo/etc/policy/"
    node1=$demo
    on_node1() { "$@"; }
    export VEK_INSTALL_PATH=$demo
    # The demo machine plays every server; it is node1 for the commands.
    export VEK_HOSTNAME=node1.demo.example
    # The cluster's shared key, which signs the servers' clock answers. On a
    # real cluster the same file is copied to every server (as the machines
    # of --machines have it); here one machine plays them all.
    "$bin/vekapid" --genkey >/dev/null

    # One API daemon per server, each with its clock's offset and zone, on
    # the port it was given or one the system picks; the configuration then
    # names the ports they listen on. The node manager starts with them, so
    # that every daemon has started before the first command runs.
    declare -A api
    for n in 1 2 3; do
        srv=node$n
        listen=127.0.0.1:${ports[n - 1]}
        start_daemon "the API daemon of $srv (vekapid --listen $listen)" "$demo/log/vekapid-$srv.out" \
            '^listening on ' ready \
            "free its port, or give others with VEK_DEMO_PORTS=P1,P2,P3 (unset, the demo picks free ones)" \
            env TZ="${zone[$srv]}" "$bin/vekapid" --name "$srv" --listen "$listen" --offset-ms "${skew[$srv]}"
        api[$srv]=${ready#listening on }
    done
    cat >"$demo/etc/vek.conf" <<CONF
<?xml version="1.0"?>
<root>
  <alttrace><apito>3</apito></alttrace>
  <npsimu><retry><nmnotice>2</nmnotice></retry></npsimu>
  <server name="node1"><priority>0</priority><api>${api[node1]}</api></server>
  <server name="node2"><priority>1</priority><api>${api[node2]}</api></server>
  <server name="node3"><priority>2</priority><api>${api[node3]}</api></server>
</root>
CONF
    start_daemon "the node manager (veknmd)" "$demo/log/veknmd.out" '^node manager started' ready \
        "see $demo/log/veknmd.log" "$bin/veknmd"
    echo "== API daemons: node1 ${api[node1]}, node2 ${api[node2]}, node3 ${api[node3]}"
fi

tsv=$demo/alerts.tsv
bash scripts/demo-alerts.sh >"$tsv"
"$bin/vekalert" --file "$tsv" >/dev/null
echo "== demo installation: $node1 ($(wc -l <"$tsv") alerts from node1, node2 and node3)"

echo
echo "== vekalttrace -c now --format txt2 --print -m 30 --message-width 24   (the 30 newest alerts; clocks read from the servers' API daemons)"
on_node1 "$bin/vekalttrace" -c now --format txt2 --print -m 30 --message-width 24

echo
echo "== vekalttrace -c now --since '2026/12/16 08:01:00' --until '2026/12/16 08:01:05' --format txt2 --print   (the failover minute, on the measured clocks)"
on_node1 "$bin/vekalttrace" -c now --since '2026/12/16 08:01:00' --until '2026/12/16 08:01:05' --format txt2 --print

echo
echo "== vekalttrace -c now --format html -m max -o $demo/alttrace.html   (a page for the incident report)"
on_node1 "$bin/vekalttrace" -c now --format html -m max -o "$demo/alttrace.html"
echo "   the timeline of the demo cluster: open file://$demo/alttrace.html in a browser"

echo
echo "== vekalttrace -c 0,+1500,-9h4m --format csv -o $demo/export.csv   (corrections typed in)"
on_node1 "$bin/vekalttrace" -c 0,+1500,-9h4m --format csv -o "$demo/export.csv" -m max
echo "== vekalttrace -i $demo/export.csv -c 0,+1500,-9h4m --format md --print -m 8   (the export read back)"
on_node1 "$bin/vekalttrace" -i "$demo/export.csv" -c 0,+1500,-9h4m --format md --print -m 8

if [ $machines -eq 1 ]; then
    # Times one run of a command on node1: its exit status and seconds.
    timed() {
        local start=${EPOCHREALTIME/./} rc=0 us
        on_node1 "$@" || rc=$?
        us=$((${EPOCHREALTIME/./} - start))
        printf '   (exit status %d after %d.%02d s)\n' "$rc" $((us / 1000000)) $((us % 1000000 / 10000))
    }
    echo
    echo "== node2 vanishes: its link goes down inside its namespace; nothing answers, nothing refuses"
    bash scripts/machines.sh link "$machine_state" node2 down
    echo "== vekalttrace -c 0,+1500,-9h4m --format txt2 --print -m 3 --message-width 24   (typed corrections need no clock)"
    timed "$bin/vekalttrace" -c 0,+1500,-9h4m --format txt2 --print -m 3 --message-width 24
    echo "== vekalttrace -c now --print -m 3   (waits the 3 s time-out for node2, then says so)"
    timed "$bin/vekalttrace" -c now --print -m 3
    echo "== node2 is back"
    bash scripts/machines.sh link "$machine_state" node2 up
    echo "== vekalttrace -c now --format txt2 --print -m 3 --message-width 24"
    timed "$bin/vekalttrace" -c now --format txt2 --print -m 3 --message-width 24
fi

echo
echo "== veknpsimu with the node manager running"
if [ $machines -eq 0 ]; then
    nmd_out=$demo/log/veknmd.out
else
    nmd_out=$machine_state/out/node1.veknmd
fi
for args in "-v" "-s node2" "-v" "-t" "-v"; do
    echo "\$ veknpsimu $args"
    # shellcheck disable=SC2086
    on_node1 "$bin/veknpsimu" $args
done
echo "registry cluster/npsimu: \"$(cat "$node1/registry/cluster/npsimu")\""
echo "node manager log:"
sed 's/^/  /' "$nmd_out"
