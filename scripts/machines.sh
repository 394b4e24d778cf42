#!/usr/bin/env bash
# Three machines of a cluster on one host, for the end-to-end tests and the
# demo: each server in a network namespace of its own, with its own address,
# installation, clock and daemons.
#
#   machines.sh probe                    can the machines run here? (exit 2 and one line why not)
#   machines.sh up --bin DIR [options]   make them; prints the state directory
#   machines.sh env STATE                the state, KEY=VALUE lines
#   machines.sh exec STATE NODE CMD...   run CMD on NODE (its namespace, installation, host name)
#   machines.sh link STATE NODE down|up  take NODE off its network, or bring it back
#   machines.sh down STATE               remove everything the machines were made of
#   machines.sh sweep                    remove what machines of dead owners left behind
#   machines.sh check                    list such leftovers; exit 1 when there are any
#
# Options of up:
#   --bin DIR              the built programs (vekapid, veknmd)
#   --owner PID            the process the machines belong to (default: the caller);
#                          when it ends, a watchdog takes them down
#   --offsets A,B,C        clock offsets of node1..node3 in ms (default 250,-1500,4000)
#   --zones A,B,C          TZ of each node's daemons (default UTC,UTC,UTC)
#   --apito N              /root/alttrace/apito of the configuration (default 2)
#   --conf-extra XML       more elements for <root> of the configuration
#   --foreign-key NODE     NODE gets a cluster key of its own, not node1's
#
# Layout. Names share the prefix "vekm-OWNER-RAND", so that runs side by side
# never meet and leftovers can be told from live machines by their owner:
#   namespaces  PREFIX-n1, PREFIX-n2, PREFIX-n3 (the machines) and PREFIX-sw
#               (a switch: the bridge br0 and the ports p1..p3)
#   links       veth pairs pN (in the switch) - eth0 (in node N), made inside
#               the new namespaces; the host's own namespace is never touched
#   addresses   10.A.B.N/24 and fdXX:XXXX:XXXX::N/64 (nodad), A, B and the
#               ULA's global id random per run; vekapid on port 29101
#   files       ${TMPDIR:-/tmp}/PREFIX: state, node1..node3 (installations),
#               out/ (the daemons' output)
# The configuration names node1 and node2 by their IPv4 addresses and node3
# by its IPv6 address ([addr]:port).
#
# Each node keeps permanent neighbour entries for the others, so that a node
# taken off the network vanishes the way a machine behind a router does:
# its packets are dropped without a word, no refusal, no ICMP error, and no
# failed address resolution tells the sender either.
set -euo pipefail

PREFIX=vekm
PORT=29101
NODES=(node1 node2 node3)
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
self=$here/$(basename "${BASH_SOURCE[0]}")
top=$(dirname "$here")
tmp=${TMPDIR:-/tmp}

die() {
    echo "machines: $*" >&2
    exit 1
}

ipcmd() {
    command -v ip 2>/dev/null || { [ -x /usr/sbin/ip ] && echo /usr/sbin/ip; } || { [ -x /sbin/ip ] && echo /sbin/ip; } || true
}

# True while the process runs. A zombie has ended; only its parent has not
# looked yet. (Read by the shell itself: this runs in polling loops.)
pid_alive() {
    local stat
    [[ $1 =~ ^[0-9]+$ ]] && { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
    stat=${stat##*) }
    [ "${stat%% *}" != Z ]
}

# ---- state -----------------------------------------------------------------

load() {
    local dir=$1
    [ -f "$dir/state" ] || die "no machines at $dir"
    # shellcheck disable=SC1091
    . "$dir/state"
}

put() {
    printf '%s=%q\n' "$1" "$2" >>"$STATE_DIR/state"
}

node_index() {
    case $1 in
        node1) echo 1 ;; node2) echo 2 ;; node3) echo 3 ;;
        *) die "no machine named $1 (node1, node2, node3)" ;;
    esac
}

# ---- probe -----------------------------------------------------------------

cmd_probe() {
    if [ "$(id -u)" -ne 0 ]; then
        echo "machines: needs root (network namespaces)"
        exit 2
    fi
    local ip
    ip=$(ipcmd)
    if [ -z "$ip" ]; then
        echo "machines: needs ip from iproute2 (scripts/setup.sh installs it)"
        exit 2
    fi
    # Named like the machines, so that a probe cut short is swept as theirs are.
    local ns=$PREFIX-$$-0-probe err
    if ! err=$("$ip" netns add "$ns" 2>&1); then
        echo "machines: cannot make a network namespace: ${err//$'\n'/ }"
        exit 2
    fi
    if ! err=$("$ip" -n "$ns" link add p0 type veth peer name e0 2>&1 &&
               "$ip" -n "$ns" link add b0 type bridge 2>&1); then
        "$ip" netns del "$ns" 2>/dev/null || true
        echo "machines: cannot make veth pairs or bridges: ${err//$'\n'/ }"
        exit 2
    fi
    "$ip" netns del "$ns"
    echo "machines: can run"
}

# ---- up --------------------------------------------------------------------

cmd_up() {
    local bin="" owner=$PPID offsets=250,-1500,4000 zones=UTC,UTC,UTC apito=2 extra="" foreign=""
    while [ $# -gt 0 ]; do
        case $1 in
            --bin) bin=$2; shift 2 ;;
            --owner) owner=$2; shift 2 ;;
            --offsets) offsets=$2; shift 2 ;;
            --zones) zones=$2; shift 2 ;;
            --apito) apito=$2; shift 2 ;;
            --conf-extra) extra=$2; shift 2 ;;
            --foreign-key) foreign=$2; node_index "$foreign" >/dev/null; shift 2 ;;
            *) die "up: unknown option $1" ;;
        esac
    done
    [ -x "$bin/vekapid" ] && [ -x "$bin/veknmd" ] || die "up: --bin must name the built programs (vekapid, veknmd)"
    [[ $owner =~ ^[0-9]+$ ]] && pid_alive "$owner" || die "up: owner $owner is not a running process"
    IP=$(ipcmd)
    [ -n "$IP" ] || die "up: ip (iproute2) is missing"
    local off zone
    IFS=, read -r -a off <<<"$offsets"
    IFS=, read -r -a zone <<<"$zones"
    [ ${#off[@]} -eq 3 ] && [ ${#zone[@]} -eq 3 ] || die "up: --offsets and --zones need three values"

    cmd_sweep

    # Random numbers for the names and the networks (od: no bash $RANDOM,
    # whose seed is the pid and the time, both shared by runs side by side).
    local r
    r=($(od -An -N8 -tu1 /dev/urandom))
    local id
    id=$owner-$(printf '%02x%02x%02x' "${r[0]}" "${r[1]}" "${r[2]}")
    local net4="10.$((r[3] % 254 + 1)).${r[4]}"
    local net6
    net6=$(printf 'fd%02x:%02x%02x:%02x%02x' "${r[5]}" "${r[6]}" "${r[7]}" "${r[0]}" "${r[1]}")
    STATE_DIR=$tmp/$PREFIX-$id
    mkdir -m 0755 "$STATE_DIR" || die "up: cannot make $STATE_DIR"
    mkdir "$STATE_DIR/out"
    : >"$STATE_DIR/state"
    # From here on, a failure or an interrupt takes down what was made so far.
    trap 'bash "$self" down "$STATE_DIR" >/dev/null 2>&1 || true' EXIT
    trap 'exit 130' INT TERM
    put ID "$id"
    put OWNER "$owner"
    put STATE_DIR "$STATE_DIR"
    put IP "$IP"
    put BIN "$bin"
    put HUB "$PREFIX-$id-sw"
    put NET4 "$net4.0/24"
    put NET6 "$net6::/64"
    put PORT "$PORT"
    put APITO "$apito"

    # The network, in one batch of ip commands per namespace. Each node's
    # link address is fixed (02:76:6b:.., locally administered), so that the
    # others' neighbour entries can be written before the links exist.
    local hub=$PREFIX-$id-sw i j n ns
    for i in 1 2 3; do
        n=node$i
        put "${n}_NS" "$PREFIX-$id-n$i"
        put "${n}_ADDR4" "$net4.$i"
        put "${n}_ADDR6" "$net6::$i"
        put "${n}_INSTALL" "$STATE_DIR/$n"
        put "${n}_OFFSET" "${off[$((i - 1))]}"
        put "${n}_TZ" "${zone[$((i - 1))]}"
    done
    local mac=(-) lan
    lan=$(printf '02:76:6b:%02x:%02x' "${r[5]}" "${r[6]}")
    mac+=("$lan:01" "$lan:02" "$lan:03")
    printf 'netns add %s\n' "$hub" "$PREFIX-$id-n1" "$PREFIX-$id-n2" "$PREFIX-$id-n3" | "$IP" -batch -
    {
        echo "link add br0 type bridge"
        echo "link set br0 up"
        for i in 1 2 3; do
            echo "link add p$i type veth peer name eth0 address ${mac[$i]} netns $PREFIX-$id-n$i"
            echo "link set p$i master br0"
            echo "link set p$i up"
        done
    } | "$IP" -n "$hub" -batch -
    for i in 1 2 3; do
        ns=$PREFIX-$id-n$i
        # Keep the IPv6 address while the link is down, as IPv4 does, so
        # that a node brought back answers at once.
        # (/proc/sys/net is the namespace's of the process that opens it.)
        "$IP" netns exec "$ns" sh -c 'for c in all eth0; do
            echo 1 >/proc/sys/net/ipv6/conf/$c/keep_addr_on_down; done'
        {
            echo "link set lo up"
            echo "address add $net4.$i/24 dev eth0"
            echo "address add $net6::$i/64 dev eth0 nodad"
            echo "link set eth0 up"
            # Every node knows the others' link addresses for good (see above).
            for j in 1 2 3; do
                [ "$i" -eq "$j" ] && continue
                echo "neighbour replace $net4.$j lladdr ${mac[$j]} dev eth0 nud permanent"
                echo "neighbour replace $net6::$j lladdr ${mac[$j]} dev eth0 nud permanent"
            done
        } | "$IP" -n "$ns" -batch -
    done

    # One installation per machine, the same configuration on each.
    local conf
    conf=$(cat <<EOF
<?xml version="1.0"?>
<root>
  <alttrace><apito>$apito</apito></alttrace>
$extra
  <server name="node1"><priority>0</priority><api>$net4.1:$PORT</api></server>
  <server name="node2"><priority>1</priority><api>$net4.2:$PORT</api></server>
  <server name="node3"><priority>2</priority><api>[$net6::3]:$PORT</api></server>
</root>
EOF
)
    local inst
    for n in "${NODES[@]}"; do
        inst=$STATE_DIR/$n
        # The modes of an installation: the cluster state owner-only.
        install -d -m 0755 "$inst" "$inst/etc" "$inst/etc/policy" "$inst/log"
        install -d -m 0700 "$inst/alert" "$inst/registry" "$inst/run"
        cp "$top"/etc/policy/*.xml "$inst/etc/policy/"
        printf '%s\n' "$conf" >"$inst/etc/vek.conf"
    done
    # The cluster key: made on node1 by vekapid --genkey, copied to the
    # others with its mode, as an administrator does; a foreign node makes
    # one of its own.
    VEK_INSTALL_PATH=$STATE_DIR/node1 "$bin/vekapid" --genkey >/dev/null
    for n in node2 node3; do
        if [ "$n" = "$foreign" ]; then
            VEK_INSTALL_PATH=$STATE_DIR/$n "$bin/vekapid" --genkey >/dev/null
        else
            cp -p "$STATE_DIR/node1/etc/vek.key" "$STATE_DIR/$n/etc/vek.key"
        fi
    done

    # A watchdog takes the machines down when their owner ends, however it
    # ends (a failed assertion, an interrupt, a kill).
    setsid bash "$self" watch "$STATE_DIR" </dev/null >/dev/null 2>&1 &
    put WATCHDOG "$!"

    # The daemons of each machine, in its namespace, bound to its address.
    local listen pid
    for i in 1 2 3; do
        n=node$i
        ns=$PREFIX-$id-n$i
        inst=$STATE_DIR/$n
        if [ "$i" -eq 3 ]; then listen="[$net6::3]:$PORT"; else listen="$net4.$i:$PORT"; fi
        put "${n}_API" "$listen"
        VEK_INSTALL_PATH=$inst VEK_HOSTNAME=$n TZ=${zone[$((i - 1))]} \
            setsid "$IP" netns exec "$ns" "$bin/vekapid" --name "$n" --listen "$listen" \
            --offset-ms "${off[$((i - 1))]}" </dev/null >"$STATE_DIR/out/$n.vekapid" 2>&1 &
        put "${n}_APID" "$!"
        VEK_INSTALL_PATH=$inst VEK_HOSTNAME=$n TZ=${zone[$((i - 1))]} \
            setsid "$IP" netns exec "$ns" "$bin/veknmd" </dev/null >"$STATE_DIR/out/$n.veknmd" 2>&1 &
        put "${n}_NMD" "$!"
    done
    load "$STATE_DIR"
    local waited
    for n in "${NODES[@]}"; do
        waited=0
        until grep -q '^listening on ' "$STATE_DIR/out/$n.vekapid" 2>/dev/null; do
            pid=${n}_APID
            pid_alive "${!pid}" || die "up: vekapid of $n ended: $(cat "$STATE_DIR/out/$n.vekapid")"
            [ $waited -lt 200 ] || die "up: vekapid of $n did not start listening"
            sleep 0.05
            waited=$((waited + 1))
        done
    done
    trap - EXIT INT TERM
    echo "$STATE_DIR"
}

# ---- use -------------------------------------------------------------------

cmd_env() {
    load "$1"
    cat "$1/state"
}

cmd_exec() {
    local dir=$1 node=$2
    shift 2
    load "$dir"
    node_index "$node" >/dev/null
    local ns=${node}_NS inst=${node}_INSTALL
    VEK_INSTALL_PATH=${!inst} VEK_HOSTNAME=$node exec "$IP" netns exec "${!ns}" "$@"
}

cmd_link() {
    local dir=$1 node=$2 how=$3
    load "$dir"
    node_index "$node" >/dev/null
    local ns=${node}_NS
    case $how in
        down|up) "$IP" -n "${!ns}" link set eth0 "$how" ;;
        *) die "link: down or up, not $how" ;;
    esac
}

# ---- down ------------------------------------------------------------------

cmd_down() {
    local dir=$1
    [ -f "$dir/state" ] || { rm -rf "$dir"; return 0; }
    load "$dir"
    # The watchdog itself runs down when the owner is gone: it must not end
    # the run it is.
    if [ "${WATCHDOG:-}" != "$$" ] && pid_alive "${WATCHDOG:-}"; then
        kill -TERM "$WATCHDOG" 2>/dev/null || true
    fi
    remove_namespaces "$PREFIX-$ID-"
    rm -rf "$dir"
}

# Removes the namespaces whose names begin with a prefix. What runs in them
# (the daemons, and a command of a test that was interrupted) is ended first,
# by the pids the namespaces hold, so that no process of another namespace
# is ever signalled: SIGTERM to all at once, SIGKILL to those still running
# after two seconds.
remove_namespaces() {
    local pre=$1 ns p k
    local names=() pids=()
    for ns in $("$IP" netns list 2>/dev/null | awk '{ print $1 }'); do
        [[ $ns == "$pre"* ]] || continue
        names+=("$ns")
        for p in $("$IP" netns pids "$ns" 2>/dev/null); do
            pids+=("$p")
        done
    done
    [ ${#names[@]} -gt 0 ] || return 0
    if [ ${#pids[@]} -gt 0 ]; then
        kill -TERM "${pids[@]}" 2>/dev/null || true
        for k in $(seq 1 40); do
            local left=()
            for p in "${pids[@]}"; do
                if pid_alive "$p"; then left+=("$p"); fi
            done
            [ ${#left[@]} -gt 0 ] || break
            sleep 0.05
        done
        for p in "${pids[@]}"; do
            if pid_alive "$p"; then kill -KILL "$p" 2>/dev/null || true; fi
        done
    fi
    printf 'netns del %s\n' "${names[@]}" | "$IP" -force -batch - 2>/dev/null || true
}

cmd_watch() {
    local dir=$1
    load "$dir"
    while pid_alive "$OWNER" && [ -d "$dir" ]; do
        sleep 0.5
    done
    [ -d "$dir" ] && exec bash "$self" down "$dir"
    exit 0
}

# ---- leftovers -------------------------------------------------------------

# The ids (OWNER-RAND) of machines whose owner has ended, from the
# namespaces and the state directories.
dead_ids() {
    local IP
    IP=$(ipcmd)
    {
        if [ -n "$IP" ]; then "$IP" netns list 2>/dev/null | awk '{ print $1 }'; fi
        for d in "$tmp/$PREFIX"-*; do
            if [ -e "$d" ]; then basename "$d"; fi
        done
    } | sed -n "s/^$PREFIX-\([0-9][0-9]*-[0-9a-f][0-9a-f]*\)\(-.*\)\{0,1\}\$/\1/p" | sort -u |
        while read -r id; do
            if ! pid_alive "${id%%-*}"; then echo "$id"; fi
        done
}

cmd_sweep() {
    local id
    IP=$(ipcmd)
    for id in $(dead_ids); do
        if [ -f "$tmp/$PREFIX-$id/state" ]; then
            bash "$self" down "$tmp/$PREFIX-$id" || true
        fi
        if [ -n "$IP" ]; then remove_namespaces "$PREFIX-$id-"; fi
        rm -rf "${tmp:?}/$PREFIX-$id"
    done
}

cmd_check() {
    # A watchdog needs a moment after its owner ended.
    local left k
    for k in $(seq 1 50); do
        left=$(dead_ids)
        [ -z "$left" ] && break
        sleep 0.1
    done
    if [ -n "$left" ]; then
        echo "machines: left behind by ended owners: $(echo $left)" >&2
        local IP
        IP=$(ipcmd)
        [ -n "$IP" ] && "$IP" netns list | grep "^$PREFIX-" >&2 || true
        exit 1
    fi
    echo "machines: nothing left behind"
}

cmd=${1:-}
[ $# -gt 0 ] && shift
case $cmd in
    probe) cmd_probe ;;
    up) cmd_up "$@" ;;
    env) [ $# -eq 1 ] || die "usage: env STATE"; cmd_env "$1" ;;
    exec) [ $# -ge 3 ] || die "usage: exec STATE NODE CMD..."; cmd_exec "$@" ;;
    link) [ $# -eq 3 ] || die "usage: link STATE NODE down|up"; cmd_link "$@" ;;
    down) [ $# -eq 1 ] || die "usage: down STATE"; IP=$(ipcmd); cmd_down "$1" ;;
    watch) [ $# -eq 1 ] || die "usage: watch STATE"; IP=$(ipcmd); cmd_watch "$1" ;;
    sweep) cmd_sweep ;;
    check) cmd_check ;;
    *) sed -n '2,/^$/{s/^# \{0,1\}//;p}' "$self" >&2; exit 2 ;;
esac
