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
# Beside the rate, each row shows the CPU each server spent (user and system, all its threads; the
# agent's side counts its engine too) in CPU-seconds per 10,000 requests, and the ratio of the
# requests each served per CPU-second.
# METHODS and CONNECTIONS (lists) choose the rows; ACTIVE (a list, "1" by default) gives the counts
# of running downloads each server holds: the rows are measured at each count in turn, the running
# downloads added between them.
set -euo pipefail
bin=$(cd "${1:?the folder of quorvale-agent and vezazazoz}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
duration=${DURATION:-10}
rounds=${ROUNDS:-3}
methods=${METHODS:-aria2.getVersion aria2.tellActive}
connection_counts=${CONNECTIONS:-16 64}
active_counts=${ACTIVE:-1}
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
agent_pid=${pids[-1]}
endpoint="$work/agent/agent/gateway-endpoint.json"
wait_for "the agent's listener" test -s "$endpoint"
agent_port=$(sed -E 's/.*:([0-9]+)\/rpc.*/\1/' "$endpoint")
stat_body="{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"aria2.getGlobalStat\",\"params\":[\"token:$token\"]}"
agent_seeded() { rpc "$agent_port" "$stat_body" | grep -q "\"numWaiting\":\"$tasks\""; }
wait_for "the agent's $tasks tasks" agent_seeded
# The agent leaves its engine running when it is stopped by a signal: the cleanup stops it too.
engine_pid=$(pgrep -n -f "^$bin/vezazazoz" || true)
pids+=($engine_pid)
# Running downloads are added up to each count of ACTIVE before its rows; both servers may run
# every one of them at once.
unlimited="{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"aria2.changeGlobalOption\",\"params\":[\"token:$token\",{\"max-concurrent-downloads\":\"100000\"}]}"
rpc "$agent_port" "$unlimited" >/dev/null
# add_active <server> <port> <count> <address prefix> [options]: adds downloads to the server on
# <port>, each from "<prefix><n>.bin" (with the addUri options given, if any), until it runs
# <count>, then waits until it reports them all active.
declare -A running=()
add_active() {
  local server=$1 port=$2 count=$3 prefix=$4 options=${5:+,$5}
  local n=${running[$server]:-0}
  while ((n < count)); do
    n=$((n + 1))
    rpc "$port" "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"aria2.addUri\",\"params\":[\"token:$token\",[\"$prefix$n.bin\"]$options]}" >/dev/null
  done
  running[$server]=$n
  all_active() { rpc "$port" "$stat_body" | grep -q "\"numActive\":\"$n\""; }
  wait_for "$server's $n active downloads" all_active
}
# The agent's engine transfers each for an hour; aria2c waits on the silent listener for each.
add_agent_active() { add_active "the agent" "$agent_port" "$1" "https://files.example/active-"; }
# One running download also keeps the agent from quitting for want of work while nothing shows a UI.
add_agent_active 1

# ---- aria2c with the same number of paused downloads ----
aria2_port=$(free_port)
mkdir -p "$work/aria2"
start_server "$work/aria2c.stderr" aria2c --enable-rpc --rpc-listen-port="$aria2_port" --rpc-secret="$token" --no-conf \
  --quiet --dir="$work/aria2" --max-download-result=$((tasks * 2))
aria2_up() { rpc "$aria2_port" "$stat_body" | grep -q numWaiting; }
aria2_pid=${pids[-1]}
wait_for "aria2c" aria2_up
rpc "$aria2_port" "$unlimited" >/dev/null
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
add_aria2_active() {
  add_active "aria2c" "$aria2_port" "$1" "http://127.0.0.1:$silent_port/active-" '{"timeout":"600","max-tries":"1"}'
}
add_aria2_active 1

# ---- Measurements ----
cpu_ticks() {  # cpu_ticks <pid...>: user and system clock ticks of every thread of the processes
  local total=0 pid fields
  for pid in "$@"; do
    # The fields after the command's closing parenthesis; utime and stime are the 12th and 13th.
    fields=$(sed -E 's/^.*\) //' "/proc/$pid/stat")
    total=$((total + $(awk '{ print $12 + $13 }' <<<"$fields")))
  done
  echo "$total"
}
ticks_per_second=$(getconf CLK_TCK)

measure() {  # measure <port> <method> <connections> <server pids...>: "rps p50 p99 cpu-s-per-10k"
  local body="{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"$2\",\"params\":[\"token:$token\"]}"
  local port=$1 method=$2 connections=$3
  shift 3
  local out before after
  before=$(cpu_ticks "$@")
  out=$(BODY="$body" pinned "${BENCH_CLIENT_CPUS:-}" wrk -t2 -c"$connections" -d"${duration}s" --latency -s "$here/post.lua" \
    "http://127.0.0.1:$port/jsonrpc")
  after=$(cpu_ticks "$@")
  if grep -q "Non-2xx" <<<"$out"; then
    echo "bench: $method on port $port had non-2xx answers" >&2
    echo "$out" >&2
  fi
  local rps p50 p99 requests
  rps=$(awk '/Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  local cpu
  cpu=$(awk -v t=$((after - before)) -v hz="$ticks_per_second" -v n="$requests" \
    'BEGIN { if (n > 0) printf "%.4f", t / hz / n * 10000; else print 0 }')
  echo "$rps $(micros "$p50") $(micros "$p99") $cpu"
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

agent_side=("$agent_pid" $engine_pid)
# One warm-up each, so the first measurement does not pay for first-touch costs.
measure "$agent_port" aria2.getVersion 16 "${agent_side[@]}" >/dev/null
measure "$aria2_port" aria2.getVersion 16 "$aria2_pid" >/dev/null

# row <label> <conns> <agent rps> <p50 us> <p99 us> <cpu> <aria2c rps> <p50 us> <p99 us> <cpu>
row() {
  local ratio per_cpu
  ratio=$(awk -v a="$3" -v b="$7" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')
  per_cpu=$(awk -v a="$6" -v b="${10}" 'BEGIN { if (a > 0) printf "%.2f", b / a; else print "-" }')
  printf '%-24s %5s | %12.2f %9s %9s %8.4f | %12.2f %9s %9s %8.4f | %6s %6s\n' "$1" "$2" \
    "$3" "$(shown "$4")" "$(shown "$5")" "$6" "$7" "$(shown "$8")" "$(shown "$9")" "${10}" "$ratio" "$per_cpu"
}
header() {
  printf '%-24s %5s | %12s %9s %9s %8s | %12s %9s %9s %8s | %6s %6s\n' "$1" conns "agent req/s" p50 p99 cpu/10k \
    "aria2c req/s" p50 p99 cpu/10k ratio perCPU
}

table=()
echo "cpu/10k: CPU-seconds per 10,000 requests; perCPU: the agent's requests per CPU-second over aria2c's"
header "round"
for active in $active_counts; do
  add_agent_active "$active"
  add_aria2_active "$active"
  for method in $methods; do
    for connections in $connection_counts; do
      a_rps=() a_p50=() a_p99=() a_cpu=() b_rps=() b_p50=() b_p99=() b_cpu=()
      for round in $(seq "$rounds"); do
        read -r agent_rps agent_p50 agent_p99 agent_cpu < <(measure "$agent_port" "$method" "$connections" "${agent_side[@]}")
        read -r aria2_rps aria2_p50 aria2_p99 aria2_cpu < <(measure "$aria2_port" "$method" "$connections" "$aria2_pid")
        row "$round $method a$active" "$connections" "$agent_rps" "$agent_p50" "$agent_p99" "$agent_cpu" \
          "$aria2_rps" "$aria2_p50" "$aria2_p99" "$aria2_cpu"
        a_rps+=("$agent_rps") a_p50+=("$agent_p50") a_p99+=("$agent_p99") a_cpu+=("$agent_cpu")
        b_rps+=("$aria2_rps") b_p50+=("$aria2_p50") b_p99+=("$aria2_p99") b_cpu+=("$aria2_cpu")
      done
      table+=("$(row "$method a$active" "$connections" "$(median "${a_rps[@]}")" "$(median "${a_p50[@]}")" \
        "$(median "${a_p99[@]}")" "$(median "${a_cpu[@]}")" "$(median "${b_rps[@]}")" "$(median "${b_p50[@]}")" \
        "$(median "${b_p99[@]}")" "$(median "${b_cpu[@]}")")")
    done
  done
done
echo
echo "median of $rounds rounds (aN: N running downloads on each server)"
header "method"
printf '%s\n' "${table[@]}"
