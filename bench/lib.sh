# lib.sh: shell helpers the benchmark scripts share; sourced, not run.

# A TCP port on the loopback interface that nothing listens on now.
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

wait_for() {  # wait_for <what> <command...>: retries for 60 s
  local what=$1
  shift
  for _ in $(seq 600); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  echo "bench: timed out waiting for $what" >&2
  exit 1
}
