#!/usr/bin/env bash
# Takes screenshots of the real window against a real engine under a virtual
# display with a window manager, for looking at the window (not a test).
#
#   tools/screenshots.sh [build-dir]
#
# The two README shots go to docs/screenshots/; every shot, at device pixel
# ratio 1 and 2, goes to <build-dir>/screenshots/. Needs what tools/setup.sh
# installs (xvfb, xauth, openbox, xdotool, imagemagick) and a built tree
# (make build), whose generated test models serve as models.
#
# Each shot is a function `shot_<name>` run in a fresh engine and window;
# add shots by adding functions and listing them in SHOTS.
set -euo pipefail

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

SHOTS=(first_start engine_unreachable)

mkdir -p "$WORK/ui-home"
for scale in 1 2; do
  display_up "$scale"
  for shot in "${SHOTS[@]}"; do "shot_$shot" "$scale"; done
  display_down
done
