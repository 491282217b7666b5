#!/usr/bin/env bash
# Streams the same chat completion from our service's /v1 and from llama.cpp's
# own llama-server, both serving the same model with the same threads and
# context, in one run, and prints generation tokens/s, time to first token
# on a short prompt whose start is evaluated already, and prompt evaluation
# tokens/s on a long prompt that no cache holds, for both with their ratio
# (api_bench.cpp does the timing).
#
# usage: bench/api_bench.sh --model FILE --quorvel EXE --llama-server EXE --client EXE
#                           [--ctx N] [--tokens N] [--reps N] [--prompt-reps N]
# llama-server gets the thread count our service picks for itself: the
# processor count, at most 4.
set -euo pipefail

model="" quorvel="" server="" client=""
threads="$(nproc)"
threads=$(( threads > 4 ? 4 : threads ))
ctx=4096
tokens=128
reps=5
prompt_reps=5
while [[ $# -gt 0 ]]; do
  case "$1" in
    --model) model="$2"; shift 2 ;;
    --quorvel) quorvel="$2"; shift 2 ;;
    --llama-server) server="$2"; shift 2 ;;
    --client) client="$2"; shift 2 ;;
    --ctx) ctx="$2"; shift 2 ;;
    --tokens) tokens="$2"; shift 2 ;;
    --reps) reps="$2"; shift 2 ;;
    --prompt-reps) prompt_reps="$2"; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
for f in "$model" "$quorvel" "$server" "$client"; do
  if [[ ! -e "$f" ]]; then echo "missing: '$f'" >&2; exit 2; fi
done
model="$(cd "$(dirname "$model")" && pwd)/$(basename "$model")"

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  local p
  while :; do
    p=$(( (RANDOM % 20000) + 30000 ))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}

# Waits until GET `path` on `port` answers 200 (the client has no HTTP tool
# of its own here, so bash's /dev/tcp does).
wait_ready() {
  local port="$1" path="$2" pid="$3" name="$4" log="$5"
  for _ in $(seq 1 1200); do
    if ! kill -0 "$pid" 2>/dev/null; then echo "$name ended early:" >&2; tail -n 30 "$log" >&2; exit 1; fi
    if { exec 3<>"/dev/tcp/127.0.0.1/$port"; } 2>/dev/null; then
      printf 'GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' "$path" >&3
      if head -n1 <&3 | grep -q ' 200'; then exec 3<&-; return; fi
      exec 3<&-
    fi
    sleep 0.25
  done
  echo "$name did not come up:" >&2; tail -n 30 "$log" >&2; exit 1
}

# Our service: the model alone in its models folder, the context size and
# thread count set through its configuration.
mkdir -p "$work/models" "$work/data"
ln -s "$model" "$work/models/$(basename "$model")"
printf '{"models_dir": "%s", "context_size": %d}\n' "$work/models" "$ctx" >"$work/data/config.json"
our_port="$(free_port)"
QUORVEL_HOME="$work/data" QUORVEL_PORT="$our_port" QUORVEL_HOST="" HOME="$work" \
  "$quorvel" --server >"$work/quorvel.log" 2>&1 &
pids+=($!)
wait_ready "$our_port" /api/ping "${pids[-1]}" "our service" "$work/quorvel.log"
token="$(grep -o 'qvl-[A-Za-z0-9_-]\{43\}' "$work/data/config.json" | head -n1)"

their_port="$(free_port)"
"$server" -m "$model" -t "$threads" -tb "$threads" -c "$ctx" -np 1 -ngl 0 --no-webui \
  --host 127.0.0.1 --port "$their_port" >"$work/llama-server.log" 2>&1 &
pids+=($!)
wait_ready "$their_port" /health "${pids[-1]}" "llama-server" "$work/llama-server.log"

echo "Model $(basename "$model"), context $ctx, $threads threads each, $tokens tokens per answer," \
     "$reps answers and $prompt_reps long prompts each"
"$client" --ours "http://127.0.0.1:$our_port" --key "$token" --theirs "http://127.0.0.1:$their_port" \
  --model "$(basename "$model")" --tokens "$tokens" --reps "$reps" --prompt-reps "$prompt_reps"
