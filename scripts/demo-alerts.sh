#!/usr/bin/env bash
# Prints the demo cluster's alerts as vekalert --file reads them (server,
# module, event id, type, time, message; TAB-separated), in the order the
# alert service received them: routine checks of three servers, then a
# failover story, each time in the clock of the server that raised it.
# scripts/demo.sh and the browser tests both tell this story.
set -euo pipefail

# How far each server's clock is off the true time, in ms, and its zone:
# node2 runs 1.5 s late, node3 keeps Tokyo time and runs 4 minutes early.
declare -A skew=([node1]=0 [node2]=-1500 [node3]=240000)
declare -A zone=([node1]=UTC [node2]=UTC [node3]=Asia/Tokyo)

# Sets stime to the wall-clock time string a server shows for a true time
# (epoch ms); printf's own time format, without a process per alert.
server_time() {
    local srv=$1 ms=$(($2 + ${skew[$1]})) clock
    TZ=${zone[$srv]} printf -v clock '%(%Y/%m/%d %H:%M:%S)T' $((ms / 1000))
    printf -v stime '%s.%03d' "$clock" $((ms % 1000))
}

# A failover story, told by the three servers in their own clocks, in the
# order the alert service received it (server, module, event id, type,
# true offset from the start in ms, message).
story=(
    "node1|vekhb|1101|3|0|Heartbeat with node2 established."
    "node2|veknm|2201|3|120|Node manager started monitoring resources."
    "node3|vekhb|1101|3|450|Heartbeat with node1 established."
    "node2|vekdisk|3105|2|61000|Disk latency on /data above 500 ms."
    "node2|vekdisk|3106|1|61900|I/O error on /data (EIO). Resource group \"db\" degraded."
    "node1|vekhb|1102|2|62300|Heartbeat from node2 late by 1200 ms."
    "node2|veknm|2210|1|62400|Resource \"db\" failed. Stopping resource group."
    "node1|veknm|2220|3|62800|Takeover of resource group \"db\" started."
    "node3|vekhb|1102|2|62950|Heartbeat from node2 late by 1400 ms."
    "node1|veknm|2221|3|64100|Resource group \"db\" online on node1."
    "node2|vekdisk|3110|3|90000|Disk /data recovered after controller reset."
    "node3|vekalert|4001|3|91000|Daily alert summary sent."
)
start_ms=$(( $(TZ=UTC date -d '2026/12/16 08:00:00' +%s) * 1000 ))
stime=""
# Routine checks before the story, which the alert service received first.
for i in $(seq 1 100); do
    for srv in node1 node2 node3; do
        server_time "$srv" $((start_ms - 600000 + i * 6000))
        printf '%s\tvekmon\t5001\t3\t%s\tPeriodic check %d passed.\n' "$srv" "$stime" "$i"
    done
done
for line in "${story[@]}"; do
    IFS='|' read -r srv mod ev type off msg <<<"$line"
    server_time "$srv" $((start_ms + off))
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$srv" "$mod" "$ev" "$type" "$stime" "$msg"
done
