#!/usr/bin/env bash
# run.sh: the server-mode agent's CPU time while one download reports progress. The stand-in
# engine reports a running transfer four times a second, and every report wakes the event hub's
# subscribers; this is the agent's cost of that, with nobody connected.
# Usage: bench/progress_cpu/run.sh <folder with quorvale-agent and vezazazoz>
# BENCH_SERVER_CPUS (the agent, one core is best) and BENCH_ENGINE_CPUS (the engine) are taskset
# lists; SECONDS_MEASURED is the length of the measurement (60), WARM_UP the seconds before it (5).
set -euo pipefail
bin=$(cd "${1:?the folder of quorvale-agent and vezazazoz}" && pwd)
measured=${SECONDS_MEASURED:-60}
warm_up=${WARM_UP:-5}
key=bench-key-1357
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }  # utime + stime of a process

mkdir -p "$work/agent" "$work/engine/downloads" "$work/home"
# A transfer that outlasts the measurement.
echo "{\"transferMs\":$(((measured + warm_up + 120) * 1000))}" >"$work/scenario.json"
port=$(free_port)
launcher=()
if [[ -n "${BENCH_SERVER_CPUS:-}" ]]; then launcher=(taskset -c "$BENCH_SERVER_CPUS"); fi
"${launcher[@]}" env QUORVALE_AGENT_DATA_DIR="$work/agent" QUORVALE_DATA_DIR="$work/engine" \
  QUORVALE_DAEMON_BIN="$bin/vezazazoz" QUORVALE_DAEMON_BIND=127.0.0.1:0 QUORVALE_BIND="127.0.0.1:$port" \
  QUORVALE_TOKEN="$key" QUORVALE_LOG_LEVEL=warn HOME="$work/home" QUORVALE_DAEMON_SCENARIO="$work/scenario.json" \
  "$bin/quorvale-agent" --server >/dev/null 2>"$work/agent.stderr" &
agent_pid=$!
pids+=($agent_pid)
base="http://127.0.0.1:$port"
setup_ready() { curl -sf --max-time 5 "$base/api/v1/setup/status" >/dev/null; }
wait_for "the agent's server routes" setup_ready
engine_pid=$(pgrep -n -f "^$bin/vezazazoz" || true)
pids+=($engine_pid)
if [[ -n "${BENCH_ENGINE_CPUS:-}" && -n "$engine_pid" ]]; then taskset -a -p -c "$BENCH_ENGINE_CPUS" "$engine_pid" >/dev/null; fi

created=$(curl -s --max-time 10 -H "Authorization: Bearer $key" -H 'Content-Type: application/json' \
  --data "{\"url\":\"https://files.example/long.bin\",\"fileName\":\"long.bin\",\"saveDir\":\"$work/engine/downloads\"}" \
  "$base/api/v1/tasks")
task=$(grep -oE '[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}' <<<"$created" | head -1)
if [[ -z "$task" ]]; then
  echo "bench: the agent created no task: $created" >&2
  exit 1
fi
downloaded() { curl -s --max-time 10 -H "Authorization: Bearer $key" "$base/api/v1/tasks/$task" | grep -oE '"downloadedBytes":[0-9]+' | cut -d: -f2; }
sleep "$warm_up"
first=$(downloaded)
sleep 1
if [[ -z "$first" || "$(downloaded)" -le "$first" ]]; then
  echo "bench: the task reports no progress" >&2
  exit 1
fi
hz=$(getconf CLK_TCK)
before=$(cpu_ticks "$agent_pid")
sleep "$measured"
after=$(cpu_ticks "$agent_pid")
awk -v t="$((after - before))" -v hz="$hz" -v s="$measured" \
  'BEGIN { printf "agent CPU with one download reporting progress: %.3f s per minute (%d ticks in %d s)\n", t / hz * 60 / s, t, s }'
