#!/usr/bin/env bash
# run.sh: requests per second and p50/p99 latency of POST /jsonrpc for aria2.getVersion and for
# aria2.tellActive with 1,000 tasks in the table, on the agent (over the stand-in engine) and on
# `aria2c --enable-rpc` in the same run, with the same load tool, bodies and connection counts.
# Each server holds 1,000 paused downloads and one that stays active (the agent's engine transfers
# for an hour; aria2c waits on a listener that never answers), so tellActive answers one status.
# Usage: bench/jsonrpc/run.sh <folder with quorvale-agent and vezazazoz>
# BENCH_SERVER_CPUS and BENCH_CLIENT_CPUS (taskset lists) pin the servers and wrk; DURATION is the
# seconds of each measurement (10). Each row is measured ROUNDS times (3), the two servers taking
# turns, and shows the median of each figure: on a shared machine one stall of the host in one
# measurement would otherwise decide a row. Every round's figures are printed above the table.
set -euo pipefail
bin=$(cd "${1:?the folder of quorvale-agent and vezazazoz}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
duration=${DURATION:-10}
rounds=${ROUNDS:-3}
token=bench-token-1234
tasks=1000
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [[ -n "${KEEP_WORK:-}" ]]; then echo "bench: kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

pinned() {  # pinned <cpus> <command...>
  local cpus=$1
  shift
  if [[ -n "$cpus" ]]; then taskset -c "$cpus" "$@"; else "$@"; fi
}

# Starts a server in the background, pinned to BENCH_SERVER_CPUS, and keeps its own pid (not a
# subshell's) so the cleanup stops it.
start_server() {  # start_server <stderr file> <command...>
  local errors=$1
  shift
  if [[ -n "${BENCH_SERVER_CPUS:-}" ]]; then
    taskset -c "$BENCH_SERVER_CPUS" "$@" >/dev/null 2>"$errors" &
  else
    "$@" >/dev/null 2>"$errors" &
  fi
  pids+=($!)
}

source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"

rpc() {  # rpc <port> <body>: the reply body
  curl -s --max-time 5 -H 'Content-Type: application/json' --data "$2" "http://127.0.0.1:$1/jsonrpc" || true
}

# ---- The agent over the stand-in engine, 1,000 paused tasks seeded by the engine ----
mkdir -p "$work/agent/agent" "$work/engine" "$work/home"
echo "{\"seedTasks\":$tasks,\"transferMs\":3600000,\"reportLoad\":true}" >"$work/scenario.json"
cat >"$work/agent/agent/agent-state.json" <<JSON
{"gateway":{"takeoverEnabled":false,"jsonrpcEnabled":true,"apiEnabled":false,"mcpEnabled":false,"corsEnabled":false,"userTokenConfigured":true},"gatewayUserToken":"$token"}
JSON
start_server "$work/agent.stderr" env QUORVALE_AGENT_DATA_DIR="$work/agent/agent" QUORVALE_DATA_DIR="$work/engine" \
  QUORVALE_DAEMON_BIN="$bin/vezazazoz" QUORVALE_DAEMON_BIND=127.0.0.1:0 QUORVALE_AGENT_BIND=127.0.0.1:0 \
  QUORVALE_LOG_LEVEL=warn HOME="$work/home" QUORVALE_DAEMON_SCENARIO="$work/scenario.json" "$bin/quorvale-agent"
endpoint="$work/agent/agent/gateway-endpoint.json"
wait_for "the agent's listener" test -s "$endpoint"
agent_port=$(sed -E 's/.*:([0-9]+)\/rpc.*/\1/' "$endpoint")
stat_body="{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"aria2.getGlobalStat\",\"params\":[\"token:$token\"]}"
agent_seeded() { rpc "$agent_port" "$stat_body" | grep -q "\"numWaiting\":\"$tasks\""; }
wait_for "the agent's $tasks tasks" agent_seeded
# The agent leaves its engine running when it is stopped by a signal: the cleanup stops it too.
pids+=($(pgrep -n -f "^$bin/vezazazoz" || true))
# One running download also keeps the agent from quitting for want of work while nothing shows a UI.
rpc "$agent_port" "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"aria2.addUri\",\"params\":[\"token:$token\",[\"https://files.example/active.bin\"]]}" >/dev/null
agent_active() { rpc "$agent_port" "$stat_body" | grep -q '"numActive":"1"'; }
wait_for "the agent's active download" agent_active

# ---- aria2c with the same number of paused downloads ----
aria2_port=$(free_port)
mkdir -p "$work/aria2"
start_server "$work/aria2c.stderr" aria2c --enable-rpc --rpc-listen-port="$aria2_port" --rpc-secret="$token" --no-conf \
  --quiet --dir="$work/aria2" --max-download-result=$((tasks * 2))
aria2_up() { rpc "$aria2_port" "$stat_body" | grep -q numWaiting; }
wait_for "aria2c" aria2_up
/usr/bin/python3 - "$aria2_port" "$token" "$tasks" <<'PY'
import json, sys, urllib.request
port, token, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
calls = [{"methodName": "aria2.addUri",
          "params": ["token:" + token, ["http://127.0.0.1:9/seed-%d" % i], {"pause": "true"}]} for i in range(count)]
body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "system.multicall", "params": [calls]}).encode()
request = urllib.request.Request("http://127.0.0.1:%s/jsonrpc" % port, body, {"Content-Type": "application/json"})
reply = json.load(urllib.request.urlopen(request, timeout=30))
failed = [entry for entry in reply["result"] if not isinstance(entry, list)]
if failed:
    sys.exit("bench: aria2c refused a seeded download: %r" % failed[0])
PY
aria2_seeded() { rpc "$aria2_port" "$stat_body" | grep -q "\"numWaiting\":\"$tasks\""; }
wait_for "aria2c's $tasks downloads" aria2_seeded
silent_port=$(free_port)
/usr/bin/python3 -c '
import socket, sys
server = socket.socket()
server.bind(("127.0.0.1", int(sys.argv[1])))
server.listen()
held = []
while True:
    held.append(server.accept()[0])
' "$silent_port" &
pids+=($!)
silent_up() { /usr/bin/python3 -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1]))).close()' "$silent_port" 2>/dev/null; }
wait_for "the silent listener" silent_up
rpc "$aria2_port" "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"aria2.addUri\",\"params\":[\"token:$token\",[\"http://127.0.0.1:$silent_port/active.bin\"],{\"timeout\":\"600\",\"max-tries\":\"1\"}]}" >/dev/null
aria2_active() { rpc "$aria2_port" "$stat_body" | grep -q '"numActive":"1"'; }
wait_for "aria2c's active download" aria2_active

# ---- Measurements ----
measure() {  # measure <port> <method> <connections>: "rps p50 p99"
  local body="{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"$2\",\"params\":[\"token:$token\"]}"
  local out
  out=$(BODY="$body" pinned "${BENCH_CLIENT_CPUS:-}" wrk -t2 -c"$3" -d"${duration}s" --latency -s "$here/post.lua" \
    "http://127.0.0.1:$1/jsonrpc")
  if grep -q "Non-2xx" <<<"$out"; then
    echo "bench: $2 on port $1 had non-2xx answers" >&2
    echo "$out" >&2
  fi
  local rps p50 p99
  rps=$(awk '/Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  echo "$rps $(micros "$p50") $(micros "$p99")"
}

micros() {  # micros <wrk duration such as 312.00us, 1.41ms or 1.02s>: microseconds
  awk -v d="$1" 'BEGIN {
    n = d + 0
    if (d ~ /us$/) print n; else if (d ~ /ms$/) print n * 1000; else if (d ~ /s$/) print n * 1000000; else print n
  }'
}

median() {  # median <numbers...>
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

shown() {  # shown <microseconds>: as wrk writes it
  awk -v u="$1" 'BEGIN { if (u < 1000) printf "%.2fus", u; else printf "%.2fms", u / 1000 }'
}

# One warm-up each, so the first measurement does not pay for first-touch costs.
measure "$agent_port" aria2.getVersion 16 >/dev/null
measure "$aria2_port" aria2.getVersion 16 >/dev/null

row() {  # row <method> <conns> <agent rps> <p50 us> <p99 us> <aria2c rps> <p50 us> <p99 us>
  local ratio
  ratio=$(awk -v a="$3" -v b="$6" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')
  printf '%-18s %5s | %12.2f %9s %9s | %12.2f %9s %9s | %6s\n' "$1" "$2" \
    "$3" "$(shown "$4")" "$(shown "$5")" "$6" "$(shown "$7")" "$(shown "$8")" "$ratio"
}
header() { printf '%-18s %5s | %12s %9s %9s | %12s %9s %9s | %6s\n' "$1" conns "agent req/s" p50 p99 "aria2c req/s" p50 p99 ratio; }

table=()
header "round"
for method in aria2.getVersion aria2.tellActive; do
  for connections in 16 64; do
    a_rps=() a_p50=() a_p99=() b_rps=() b_p50=() b_p99=()
    for round in $(seq "$rounds"); do
      read -r agent_rps agent_p50 agent_p99 < <(measure "$agent_port" "$method" "$connections")
      read -r aria2_rps aria2_p50 aria2_p99 < <(measure "$aria2_port" "$method" "$connections")
      row "$round $method" "$connections" "$agent_rps" "$agent_p50" "$agent_p99" "$aria2_rps" "$aria2_p50" "$aria2_p99"
      a_rps+=("$agent_rps") a_p50+=("$agent_p50") a_p99+=("$agent_p99")
      b_rps+=("$aria2_rps") b_p50+=("$aria2_p50") b_p99+=("$aria2_p99")
    done
    table+=("$(row "$method" "$connections" "$(median "${a_rps[@]}")" "$(median "${a_p50[@]}")" \
      "$(median "${a_p99[@]}")" "$(median "${b_rps[@]}")" "$(median "${b_p50[@]}")" "$(median "${b_p99[@]}")")")
  done
done
echo
echo "median of $rounds rounds"
header "method"
printf '%s\n' "${table[@]}"
