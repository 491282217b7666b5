#!/usr/bin/env bash
# Runs the window start-up benchmark ten times under a virtual display with
# openbox and prints each run and the medians.
#   bench/window_start.sh [build-dir]
set -euo pipefail
# The window finds its fonts in the setup's cache, wherever HOME points later.
export QUORVEL_CACHE="${QUORVEL_CACHE:-$HOME/.cache/quorvel}"
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$(cd "${1:-$ROOT/build/release}" && pwd)"
cmake --build "$BUILD" --target window_start_bench >/dev/null
WORK="$(mktemp -d)"
for n in $(seq 90 140); do [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || break; done
export DISPLAY=":$n"
Xvfb "$DISPLAY" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 & XVFB=$!
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
openbox >/dev/null 2>&1 & OPENBOX=$!
trap 'kill $OPENBOX $XVFB 2>/dev/null; wait $OPENBOX $XVFB 2>/dev/null; rm -rf "$WORK"' EXIT
sleep 0.5
for _ in $(seq 10); do
  XDG_RUNTIME_DIR="$WORK" HOME="$WORK" QT_QPA_PLATFORM=xcb "$BUILD/window_start_bench" | tee -a "$WORK/runs"
done
median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
echo "median: $(awk '{print $3}' "$WORK/runs" | median) ms since process start, $(awk '{print $8}' "$WORK/runs" | median) ms since main"
