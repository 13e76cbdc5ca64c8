#!/usr/bin/env bash
# run.sh: a large finished file fetched through the agent's server-mode task-file route, beside the
# same file fetched straight from the stand-in engine's own /files/tasks/<id> in the same run.
# Usage: bench/files/run.sh <folder with quorvale-agent and vezazazoz>
# BENCH_SERVER_CPUS (the agent), BENCH_ENGINE_CPUS (the engine) and BENCH_CLIENT_CPUS (curl) are
# taskset lists; SIZE_MB is the file's size (200), RUNS the fetches of each kind (3).
set -euo pipefail
bin=$(cd "${1:?the folder of quorvale-agent and vezazazoz}" && pwd)
size_mb=${SIZE_MB:-200}
runs=${RUNS:-3}
key=bench-key-2468
credential=bench-engine-credential
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

pinned() {  # pinned <cpus> <command...>
  local cpus=$1
  shift
  if [[ -n "$cpus" ]]; then taskset -c "$cpus" "$@"; else "$@"; fi
}
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
mkdir -p "$work/agent" "$work/engine/downloads" "$work/home"
echo "{\"transferMs\":50,\"httpCredential\":\"$credential\"}" >"$work/scenario.json"
port=$(free_port)
# The engine the agent starts inherits the agent's pinning; it gets its own cores below. The agent
# is started without a shell function between, so that $! is its own pid and the cleanup stops it.
launcher=()
if [[ -n "${BENCH_SERVER_CPUS:-}" ]]; then launcher=(taskset -c "$BENCH_SERVER_CPUS"); fi
"${launcher[@]}" env QUORVALE_AGENT_DATA_DIR="$work/agent" QUORVALE_DATA_DIR="$work/engine" \
  QUORVALE_DAEMON_BIN="$bin/vezazazoz" QUORVALE_DAEMON_BIND=127.0.0.1:0 QUORVALE_BIND="127.0.0.1:$port" \
  QUORVALE_TOKEN="$key" QUORVALE_LOG_LEVEL=warn HOME="$work/home" QUORVALE_DAEMON_SCENARIO="$work/scenario.json" \
  "$bin/quorvale-agent" --server >/dev/null 2>"$work/agent.stderr" &
pids+=($!)
base="http://127.0.0.1:$port"
setup_ready() { curl -sf --max-time 5 "$base/api/v1/setup/status" >/dev/null; }
wait_for "the agent's server routes" setup_ready
engine_pid=$(pgrep -n -f "^$bin/vezazazoz" || true)
pids+=($engine_pid)
if [[ -n "${BENCH_ENGINE_CPUS:-}" && -n "$engine_pid" ]]; then taskset -a -p -c "$BENCH_ENGINE_CPUS" "$engine_pid" >/dev/null; fi
endpoint=$(find "$work" -name daemon-endpoint.json | head -1)
engine_port=$(grep -oE '127\.0\.0\.1:[0-9]+' "$endpoint" | head -1 | cut -d: -f2)

# One task, which the engine finishes at once, leaving its own file at saveDir/fileName.
created=$(curl -s --max-time 10 -H "Authorization: Bearer $key" -H 'Content-Type: application/json' \
  --data "{\"url\":\"https://files.example/large.bin\",\"fileName\":\"large.bin\",\"saveDir\":\"$work/engine/downloads\"}" \
  "$base/api/v1/tasks")
task=$(grep -oE '[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}' <<<"$created" | head -1)
if [[ -z "$task" ]]; then
  echo "bench: the agent created no task: $created" >&2
  exit 1
fi
agent_url="$base/api/web/files/tasks/$task"
engine_url="http://127.0.0.1:$engine_port/files/tasks/$task"
finished() { [[ $(curl -s -o /dev/null -w '%{http_code}' -I -H "Authorization: Bearer $key" "$agent_url") == 200 ]]; }
wait_for "the finished task" finished
# The engine's file is replaced by SIZE_MB of random bytes, which both routes then serve.
file="$work/engine/downloads/large.bin"
if [[ ! -f "$file" ]]; then
  echo "bench: the engine left no file at $file" >&2
  exit 1
fi
head -c "$((size_mb * 1024 * 1024))" /dev/urandom >"$file"

fetch() {  # fetch <url> <credential>: bytes per second of one whole fetch
  pinned "${BENCH_CLIENT_CPUS:-}" curl -s -o /dev/null --max-time 300 -H "Authorization: Bearer $2" \
    -w '%{speed_download} %{size_download}\n' "$1"
}
best() {  # best <url> <credential>: the fastest of RUNS fetches in MB/s, checking every byte came
  local top=0 speed size
  for _ in $(seq "$runs"); do
    read -r speed size < <(fetch "$1" "$2")
    if [[ "$size" != "$((size_mb * 1024 * 1024))" ]]; then
      echo "bench: $1 sent $size bytes" >&2
      exit 1
    fi
    top=$(awk -v a="$top" -v b="$speed" 'BEGIN { print (b > a) ? b : a }')
  done
  awk -v s="$top" 'BEGIN { printf "%.1f", s / 1e6 }'
}
agent_peak_before=$(awk '/VmHWM/ {print $2}' "/proc/$(pgrep -n -f "^$bin/quorvale-agent")/status")
through_agent=$(best "$agent_url" "$key")
straight=$(best "$engine_url" "$credential")
agent_peak_after=$(awk '/VmHWM/ {print $2}' "/proc/$(pgrep -n -f "^$bin/quorvale-agent")/status")
ratio=$(awk -v a="$through_agent" -v b="$straight" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')
printf '%-22s %14s %14s %7s %18s\n' file "agent MB/s" "engine MB/s" ratio "agent peak RSS"
printf '%-22s %14s %14s %7s %18s\n' "${size_mb} MB task file" "$through_agent" "$straight" "$ratio" \
  "${agent_peak_before} -> ${agent_peak_after} KiB"
