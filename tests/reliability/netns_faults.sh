#!/usr/bin/env bash
# Faults between real hosts: three clusternode processes, each in a network namespace of its own,
# and a caller node (netcaller) in a fourth, joined by a bridge in a fifth. Everything - addresses,
# routes, firewall rules - lives inside namespaces that this script makes and deletes; nothing
# touches the host's own network. Every step has a time bound, and the whole run stops by itself.
#
# usage: netns_faults.sh <clusternode> <netcaller>
# Exit status: 0 passed, 1 failed, 77 skipped (not root, or no ip / nft, or namespaces refused).
set -uo pipefail

clusternode=$(realpath "$1")
netcaller=$(realpath "$2")
skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root to make network namespaces"
command -v ip >/dev/null || skip "no ip command (iproute2)"
command -v nft >/dev/null || skip "no nft command (nftables)"

tag=rl$$
nsb=${tag}b nsc=${tag}c
nodes=(1 2 3)
net=10.213.77
work=$(mktemp -d)
declare -A pid
caller_pid=""
status=0

cleanup() {
  for n in "${nodes[@]}"; do [ -n "${pid[$n]:-}" ] && kill -9 "${pid[$n]}" 2>/dev/null; done
  [ -n "$caller_pid" ] && kill -9 "$caller_pid" 2>/dev/null
  wait 2>/dev/null
  for ns in "$nsb" "$nsc" "${tag}n1" "${tag}n2" "${tag}n3"; do ip netns del "$ns" 2>/dev/null; done
  if [ "$status" -ne 0 ]; then
    for n in "${nodes[@]}"; do echo "--- node$n output (tail)"; tail -n 20 "$work/n$n/out.log" 2>/dev/null; done
    echo "--- caller output (tail)"; tail -n 30 "$work/caller.log" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'status=1; exit 1' INT TERM
trap '' PIPE  # a write to a caller that died fails, and is reported

step() { echo "=== $*"; }
fail() { echo "FAIL: $*"; status=1; exit 1; }

# ---- the network: a bridge namespace, one veth pair per host namespace ----
ip netns add "$nsb" 2>/dev/null || skip "cannot make network namespaces here"
ip -n "$nsb" link add br0 type bridge || fail "bridge"
ip -n "$nsb" link set br0 up
ip -n "$nsb" link set lo up
add_host() {  # namespace, last address byte
  local ns=$1 host=$2
  ip netns add "$ns" || fail "namespace $ns"
  ip -n "$nsb" link add "p$host" type veth peer name eth0 netns "$ns" || fail "veth for $ns"
  ip -n "$nsb" link set "p$host" master br0 up
  ip -n "$ns" link set lo up
  ip -n "$ns" addr add "$net.$host/24" dev eth0
  ip -n "$ns" link set eth0 up
  # The connect time limit of this test network: a dial into a partition gives up after about
  # 7 seconds instead of the default two minutes, which bounds the heal step.
  ip netns exec "$ns" sysctl -qw net.ipv4.tcp_syn_retries=2
}
for n in "${nodes[@]}"; do add_host "${tag}n$n" "$n"; done
add_host "$nsc" 100

# ---- the cluster file: node1 hosts both services, node2 and node3 the test service; the caller's
# first node (10) links to all three, its second (11) only to node2 ----
mkdir -p "$work/caller"
cat >"$work/cluster.json" <<JSON
{"NodeList": [
  {"NodeID": 1, "NodeName": "node1", "ServerAddr": "$net.1:7001", "ServiceList": ["CTest", "WSServerService"], "ClusterNode": ["node1", "node2", "node3"]},
  {"NodeID": 2, "NodeName": "node2", "ServerAddr": "$net.2:7002", "ServiceList": ["CTest"], "ClusterNode": ["node1", "node3"]},
  {"NodeID": 3, "NodeName": "node3", "ServerAddr": "$net.3:7003", "ServiceList": ["CTest"], "ClusterNode": ["node1", "node2"]},
  {"NodeID": 10, "NodeName": "callerA", "ServerAddr": "$net.100:7100", "ServiceList": [], "ClusterNode": ["node1", "node2", "node3"]},
  {"NodeID": 11, "NodeName": "callerB", "ServerAddr": "$net.100:7101", "ServiceList": [], "ClusterNode": ["node2"]}
]}
JSON

start_node() {
  local n=$1
  mkdir -p "$work/n$n/config"
  cp "$work/cluster.json" "$work/n$n/config/cluster.json"
  (cd "$work/n$n" && exec ip netns exec "${tag}n$n" "$clusternode" "NodeId=$n" >>out.log 2>&1 </dev/null) &
  pid[$n]=$!
}
for n in "${nodes[@]}"; do start_node "$n"; done

coproc CALLER { exec ip netns exec "$nsc" "$netcaller" "$work/cluster.json" 2>"$work/caller.err"; }
caller_pid=$CALLER_PID
exec {to_caller}>&"${CALLER[1]}" {from_caller}<&"${CALLER[0]}"

# Sends one command and waits (at most $2 seconds) for its answer line.
ask() {
  local cmd=$1 limit=$2 line
  echo "> $cmd" >>"$work/caller.log"
  echo "$cmd" >&"$to_caller" || fail "caller is gone (at: $cmd)"
  local deadline=$((SECONDS + limit))
  while [ "$SECONDS" -le "$deadline" ]; do
    if ! IFS= read -r -t 1 line <&"$from_caller"; then
      kill -0 "$caller_pid" 2>/dev/null || fail "caller died (at: $cmd)"
      continue
    fi
    echo "$line" >>"$work/caller.log"
    case $line in
      @ok*) answer=${line#@ok }; echo "    $cmd -> $answer"; return 0 ;;
      @fail*) fail "$cmd -> ${line#@fail }" ;;
    esac
  done
  fail "no answer within ${limit}s to: $cmd"
}
expect_clean_load() {  # the answer of load-stop; $1: error texts that may appear
  local allowed=$1 rest=$answer
  rest=${rest#*maxms=}
  local maxms=${rest%% *}
  [ "$maxms" -le "$max_call_ms" ] || fail "a call took ${maxms}ms, more than ${max_call_ms}ms"
  local texts
  texts=$(grep -o '|[^|]*|' <<<"$answer" | tr -d '|' | sort -u)
  while IFS= read -r t; do
    [ -z "$t" ] && continue
    grep -qxF "$t" <<<"$allowed" || fail "unexpected call error under load: $t"
  done <<<"$texts"
}

# A ping waits at most 5 s, after a pass pause of 2 s; a call in flight on a link that dies gets its
# answer, or its failure, within about one pass and one ping limit. Generous for a loaded machine.
max_call_ms=15000

step "caller starts"
IFS= read -r -t 30 line <&"$from_caller"
while [ "${line:-}" != "@ok ready" ]; do
  IFS= read -r -t 30 line <&"$from_caller" || fail "caller did not start"
  echo "$line" >>"$work/caller.log"
  case $line in @fail*) fail "caller: $line" ;; esac
done

step "links come up"
ask "links A up 1,2,3 15000" 20
ask "links B up 2 15000" 20

step "calls route by node name and by service"
for n in "${nodes[@]}"; do ask "call A node$n.CTest.RPC_LogTicker2 200" 30; done
ask "call B CTest.RPC_LogTicker2 200" 30
ask "call A CTest.RPC_LogTicker2 1 Call: CTest.RPC_LogTicker2 find 3 nodes." 10
ask "call A nosuch.CTest.RPC_LogTicker2 1 Call: nosuch.CTest.RPC_LogTicker2 fail." 10
ask "call A node1.CTest.RPC_Nope 1 rpc: can't find method CTest.RPC_Nope" 10

step "node2 killed: links drop within one ping limit, calls to it fail at once, the others go on"
ask "load-start A 16 node1.CTest.RPC_LogTicker2,node3.CTest.RPC_LogTicker2" 10
kill -9 "${pid[2]}"
wait "${pid[2]}" 2>/dev/null
ask "links A down 2 7000" 10
ask "links B down 2 7000" 10
ask "call A node2.CTest.RPC_LogTicker2 5 Call: NodeId 2 is not find." 10
ask "call B CTest.RPC_LogTicker2 5 Call: NodeId 2 is not find." 10
ask "call A node1.CTest.RPC_LogTicker2 100" 30
ask "call A node3.CTest.RPC_LogTicker2 100" 30

step "node2 restarted: its links come back within two passes"
start_node 2
ask "links A up 2 8000" 10
ask "links B up 2 8000" 10
ask "call A node2.CTest.RPC_LogTicker2 100" 30
ask "load-stop" 30
expect_clean_load ""

step "node3 partitioned: pings time out, links drop, no call hangs; healed: links come back"
ask "load-start A 16 node1.CTest.RPC_LogTicker2,node2.CTest.RPC_LogTicker2,node3.CTest.RPC_LogTicker2" 10
ip netns exec "${tag}n3" nft -f - <<'NFT' || fail "nft rules"
table inet partition {
  chain input { type filter hook input priority 0; policy drop; iif "lo" accept; }
  chain output { type filter hook output priority 0; policy drop; oif "lo" accept; }
}
NFT
ask "links A down 3 12000" 15
ask "call A node3.CTest.RPC_LogTicker2 3 Call: NodeId 3 is not find." 10
ask "call A node1.CTest.RPC_LogTicker2 100" 30
ask "call A node2.CTest.RPC_LogTicker2 100" 30
ip netns exec "${tag}n3" nft delete table inet partition || fail "nft heal"
ask "links A up 1,2,3 25000" 30
ask "call A node3.CTest.RPC_LogTicker2 100" 30
ask "load-stop" 30
expect_clean_load "connection is shut down
unexpected EOF
Call: NodeId 3 is not find."

step "every node is still serving"
for n in "${nodes[@]}"; do
  kill -0 "${pid[$n]}" 2>/dev/null || fail "node$n has died"
  ask "call A node$n.CTest.RPC_LogTicker2 100" 30
done
echo "quit" >&"$to_caller"
echo "PASS"
exit 0
