#!/usr/bin/env bash
# Takes screenshots of the real window against a real engine under a virtual
# display with a window manager, for looking at the window (not a test).
#
#   tools/screenshots.sh [build-dir]
#   ONLY="models reasoning" tools/screenshots.sh   (some shots only)
#
# The two README shots go to docs/screenshots/; every shot, at device pixel
# ratio 1 and 2, goes to <build-dir>/screenshots/. Needs what tools/setup.sh
# installs (xvfb, xauth, openbox, xdotool, imagemagick) and a built tree
# (make build), whose generated test models serve as models.
#
# Each shot is a function `shot_<name>` run in a fresh engine and window;
# add shots by adding functions and listing them in SHOTS.
set -euo pipefail
# The window finds its fonts in the setup's cache, wherever HOME points later.
export QUORVEL_CACHE="${QUORVEL_CACHE:-$HOME/.cache/quorvel}"

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$(cd "${1:-$ROOT/build/release}" && pwd)"
EXE="$BUILD/quorvel"
MODELS="$BUILD/test-models"
OUT="$BUILD/screenshots"
DOCS="$ROOT/docs/screenshots"
# The same logical screen at both ratios: 1600 x 1000.
SCREEN_W=1600 SCREEN_H=1000
mkdir -p "$OUT" "$DOCS"
[ -x "$EXE" ] || { echo "[screenshots] build first: $EXE is missing" >&2; exit 1; }
cmake --build "$BUILD" --target quorvel-window-shots >/dev/null

WORK="$(mktemp -d)"
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# A virtual display of its own, with openbox to move and place windows.
display_up() {
  local scale="$1" n
  for n in $(seq 90 140); do [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || break; done
  export DISPLAY=":$n"
  Xvfb "$DISPLAY" -screen 0 "$((SCREEN_W * scale))x$((SCREEN_H * scale))x24" -nolisten tcp >"$WORK/xvfb.log" 2>&1 &
  XVFB_PID=$!
  PIDS+=("$XVFB_PID")
  for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
  openbox >"$WORK/openbox.log" 2>&1 &
  OPENBOX_PID=$!
  PIDS+=("$OPENBOX_PID")
  sleep 0.5
}

display_down() {
  kill "$OPENBOX_PID" "$XVFB_PID" 2>/dev/null || true
  wait "$OPENBOX_PID" "$XVFB_PID" 2>/dev/null || true
}

# The engine on a free port with a data folder of its own; the models named
# as arguments (file names under the build's test models) are put into its
# models folder. Sets ENGINE_URL and ENGINE_HOME.
engine_up() {
  local port; port="$(free_port)"
  ENGINE_HOME="$(mktemp -d "$WORK/home.XXXX")"
  mkdir -p "$ENGINE_HOME/models"
  for m in "$@"; do cp "$MODELS/$m" "$ENGINE_HOME/models/"; done
  # A shot may put more into the data folder first (ENGINE_STAGE names a
  # function that gets the folder).
  [ -z "${ENGINE_STAGE:-}" ] || "$ENGINE_STAGE" "$ENGINE_HOME"
  QUORVEL_HOME="$ENGINE_HOME" QUORVEL_PORT="$port" HOME="$ENGINE_HOME" "$EXE" --server >"$ENGINE_HOME/server.out" 2>&1 &
  ENGINE_PID=$!
  PIDS+=("$ENGINE_PID")
  ENGINE_URL="http://127.0.0.1:$port"
  for _ in $(seq 100); do curl -fs "$ENGINE_URL/api/ping" >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "[screenshots] the engine did not come up" >&2; cat "$ENGINE_HOME/server.out" >&2; return 1
}

engine_down() { kill "$ENGINE_PID" 2>/dev/null || true; wait "$ENGINE_PID" 2>/dev/null || true; }

# The window against `url` at a scale factor. Sets WINDOW_PID.
window_up() {
  local url="$1" scale="${2:-1}"
  HOME="$WORK/ui-home" QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR="$scale" "$EXE" --ui --url "$url" >"$WORK/ui.out" 2>&1 &
  WINDOW_PID=$!
  PIDS+=("$WINDOW_PID")
  for _ in $(seq 100); do xdotool search --name "Quorvel Inference" >/dev/null 2>&1 && break; sleep 0.1; done
}

window_down() { kill "$WINDOW_PID" 2>/dev/null || true; wait "$WINDOW_PID" 2>/dev/null || true; }

# Saves the screen as <name>@<scale>x.png in the build folder, and in docs
# when `docs` is given.
snap() {
  local name="$1" scale="$2" docs="${3:-}"
  import -window root "$OUT/$name@${scale}x.png"
  [ -z "$docs" ] || [ "$scale" != 1 ] || cp "$OUT/$name@${scale}x.png" "$DOCS/$name.png"
  echo "[screenshots] $OUT/$name@${scale}x.png"
}

# ---- shots -------------------------------------------------------------------

# First start: the engine is up, its models folder is empty.
shot_first_start() {
  local scale="$1"
  engine_up
  window_up "$ENGINE_URL" "$scale"
  sleep 3
  snap first-start "$scale" docs
  window_down; engine_down
}

# Nothing answers at the window's address.
shot_engine_unreachable() {
  local scale="$1"
  window_up "http://127.0.0.1:$(free_port)" "$scale"
  sleep 2.5
  snap engine-unreachable "$scale" docs
  window_down
}

# A model file named `name` under the models folder of `home`, made from a
# generated model and grown with a sparse tail to `gib` GiB, so the list shows
# real-looking names and sizes.
model_file() {
  local home="$1" name="$2" gib="$3" source="${4:-tiny-dense.gguf}"
  mkdir -p "$(dirname "$home/models/$name")"
  cp "$MODELS/$source" "$home/models/$name"
  truncate -s "$(python3 -c "print(int($gib * 1024**3))")" "$home/models/$name"
}

# Model files of several families, in sub-folders and with quantisation tags.
stage_models() {
  local home="$1"
  printf '{\n  "models_dir": "%s"\n}\n' "$home/models" >"$home/config.json"
  model_file "$home" "Llama-3.2-3B-Instruct-Q4_K_M.gguf" 1.88
  model_file "$home" "Llama-3.1-8B-Instruct-Q6_K.gguf" 6.14
  model_file "$home" "Qwen3-4B-Instruct-Q4_K_M.gguf" 2.33
  model_file "$home" "Qwen2.5-Coder-7B-Instruct-Q3_K_M.gguf" 3.55
  model_file "$home" "gemma-3-4b-it-Q4_0.gguf" 2.36
  model_file "$home" "Mistral-7B-Instruct-v0.3-IQ4_XS.gguf" 3.91
  model_file "$home" "phi-2.Q8_0.gguf" 2.96
  model_file "$home" "embeddings/nomic-embed-text-v1.5.f16.gguf" 0.26
  model_file "$home" "mamba-370m-hf.gguf" 0.74 unknown-arch.gguf
}

# The models, and saved chats written in the chat store's own format (the
# test models' own text is random, so real-looking replies come from here).
stage_models_and_chats() {
  stage_models "$1"
  mkdir -p "$1/chats"
  local chat
  for chat in "$ROOT"/tools/screenshot_chats/*.json; do
    cp "$chat" "$1/chats/$(python3 -c "import json,sys; print(json.load(open(sys.argv[1]))['id'])" "$chat").json"
  done
}

# The window put into a scene by quorvel-window-shots (same start-up as
# --ui); waits until the scene is set.
scene_up() {
  local scale="$1"; shift
  rm -f "$WORK/ready"
  HOME="$WORK/ui-home" QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR="$scale" \
    "$BUILD/tools/quorvel-window-shots" --url "$ENGINE_URL" --ready "$WORK/ready" "$@" >"$WORK/ui.out" 2>&1 &
  WINDOW_PID=$!
  PIDS+=("$WINDOW_PID")
  for _ in $(seq 600); do [ -e "$WORK/ready" ] && return 0; sleep 0.1; done
  echo "[screenshots] the scene was not ready" >&2; cat "$WORK/ui.out" >&2; return 1
}

api() { curl -fs -H 'Content-Type: application/json' -d "$2" "$ENGINE_URL$1" >/dev/null; }

# The models list by family: a Qwen model loaded (its family open), one
# model checked and found not to run.
shot_models() {
  local scale="$1"
  ENGINE_STAGE=stage_models engine_up
  api /api/load '{"model": "Qwen3-4B-Instruct-Q4_K_M.gguf"}'
  api /api/model_check '{"model": "mamba-370m-hf.gguf"}' || true
  scene_up "$scale" --models-open
  snap models-by-family "$scale" docs
  window_down; engine_down
}

# A saved conversation opened through the engine, both reasoning blocks
# unfolded.
shot_reasoning() {
  local scale="$1"
  ENGINE_STAGE=stage_models_and_chats engine_up
  api /api/load '{"model": "Qwen3-4B-Instruct-Q4_K_M.gguf"}'
  scene_up "$scale" --models-open --chat 5f0c2a9e41b84d7e9a3c6b1d2e7f8a90 --open-think 1 --open-think 2
  snap conversation-reasoning "$scale" docs
  window_down; engine_down
}

# A long saved answer with a list and code.
shot_long_answer() {
  local scale="$1"
  ENGINE_STAGE=stage_models_and_chats engine_up
  api /api/load '{"model": "Qwen3-4B-Instruct-Q4_K_M.gguf"}'
  scene_up "$scale" --chat 9b7e4d21c6a34f5f8e0d1a2b3c4d5e6f
  snap conversation-long-answer "$scale" docs
  window_down; engine_down
}

# Short replies (the chat's own max_tokens), so a streamed turn leaves the
# saved conversation above it in view.
stage_short_replies() {
  stage_models_and_chats "$1"
  python3 - "$1/chats/5f0c2a9e41b84d7e9a3c6b1d2e7f8a90.json" <<'PY'
import json, sys
chat = json.load(open(sys.argv[1], encoding="utf-8"))
chat["gen"] = {"max_tokens": 64}
json.dump(chat, open(sys.argv[1], "w", encoding="utf-8"), ensure_ascii=False, indent=2)
PY
}

# The saved conversation with its reasoning unfolded, and one more turn
# streamed live from the test model (its words are random: the model has
# random weights).
shot_streamed() {
  local scale="$1"
  ENGINE_STAGE=stage_short_replies engine_up
  api /api/load '{"model": "Qwen3-4B-Instruct-Q4_K_M.gguf"}'
  scene_up "$scale" --chat 5f0c2a9e41b84d7e9a3c6b1d2e7f8a90 --open-think 1 --open-think 2 --send "And 401?"
  snap conversation-streamed "$scale"
  window_down; engine_down
}

SHOTS=(first_start engine_unreachable models reasoning long_answer streamed)
# ONLY="models streamed" takes just those.
[ -z "${ONLY:-}" ] || read -r -a SHOTS <<<"$ONLY"

mkdir -p "$WORK/ui-home"
for scale in 1 2; do
  display_up "$scale"
  for shot in "${SHOTS[@]}"; do "shot_$shot" "$scale"; done
  display_down
done
