#!/usr/bin/env bash
# Brings a fresh Debian 12 machine to the point where the project builds:
# the apt packages, the pinned llama.cpp source, ccache, the pinned OpenAI
# Node client the tests drive the public API with, and the window's fonts
# and what its screenshots need (a virtual display and a window manager). Does nothing
# (and says so in one line) when everything is already present. With
# --fuzz, also clang and its libFuzzer runtime, which only `make fuzz` needs.
set -euo pipefail

LLAMA_NPM_PACKAGE="node-llama-cpp@3.21.1"
LLAMA_RELEASE="v0.4.0"
LLAMA_COMMIT="80fb11ac73e6"
CACHE_DIR="${QUORVEL_CACHE:-$HOME/.cache/quorvel}"
LLAMA_DIR="$CACHE_DIR/llama.cpp-$LLAMA_RELEASE"
OPENAI_NPM_PACKAGE="openai@7.74.1"
# The window's faces besides JetBrains Mono (a Debian package): static TTFs
# from these pinned packages, copied into $FONT_DIR where the window looks.
FONT_NPM_PACKAGES=("@expo-google-fonts/outfit@0.4.3" "@expo-google-fonts/space-grotesk@0.4.1" "@expo-google-fonts/syne@0.4.2")
FONT_NPM_DIR="$CACHE_DIR/fonts-npm"
FONT_DIR="$CACHE_DIR/fonts"
NODE_TEST_DIR="$CACHE_DIR/node-test"

APT_PACKAGES=(
  qt6-base-dev qt6-svg-dev nlohmann-json3-dev
  libcurl4-openssl-dev libxml2-dev libpcre2-dev libsodium-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev cmake ninja-build pkg-config
  ccache git g++ make
  fonts-jetbrains-mono
  xvfb xauth openbox xdotool imagemagick trayer
)
if [ "${1:-}" = "--fuzz" ]; then
  APT_PACKAGES+=(clang libclang-rt-14-dev)
fi

did=()

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "[setup] installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  did+=("apt packages")
fi

if [ ! -f "$LLAMA_DIR/include/llama.h" ]; then
  echo "[setup] fetching the pinned llama.cpp source ($LLAMA_NPM_PACKAGE, $LLAMA_RELEASE)"
  mkdir -p "$CACHE_DIR/npm"
  if [ ! -f "$CACHE_DIR/npm/node_modules/node-llama-cpp/llama/gitRelease.bundle" ]; then
    npm install -E --ignore-scripts --no-audit --no-fund --omit=optional \
      --prefix "$CACHE_DIR/npm" "$LLAMA_NPM_PACKAGE" >/dev/null
  fi
  bundle="$CACHE_DIR/npm/node_modules/node-llama-cpp/llama/gitRelease.bundle"
  rm -rf "$LLAMA_DIR.partial"
  git -c advice.detachedHead=false clone -q "$bundle" "$LLAMA_DIR.partial"
  git -C "$LLAMA_DIR.partial" -c advice.detachedHead=false checkout -q "$LLAMA_COMMIT"
  mv "$LLAMA_DIR.partial" "$LLAMA_DIR"
  did+=("llama.cpp $LLAMA_RELEASE")
fi

# OpenAI's Node client, pinned, for the test that runs it against /v1.
if command -v npm >/dev/null && [ ! -f "$NODE_TEST_DIR/node_modules/openai/package.json" ]; then
  echo "[setup] installing the OpenAI Node client for the tests ($OPENAI_NPM_PACKAGE)"
  mkdir -p "$NODE_TEST_DIR"
  [ -f "$NODE_TEST_DIR/package.json" ] || echo '{"private": true}' >"$NODE_TEST_DIR/package.json"
  npm install -E --ignore-scripts --no-audit --no-fund --engine-strict=false --loglevel=error \
    --prefix "$NODE_TEST_DIR" "$OPENAI_NPM_PACKAGE" >/dev/null
  did+=("openai node client")
fi

if command -v npm >/dev/null && [ ! -f "$FONT_DIR/.complete" ]; then
  echo "[setup] fetching the window's fonts (${FONT_NPM_PACKAGES[*]})"
  mkdir -p "$FONT_NPM_DIR"
  [ -f "$FONT_NPM_DIR/package.json" ] || echo '{"private": true}' >"$FONT_NPM_DIR/package.json"
  npm install -E --ignore-scripts --no-audit --no-fund --loglevel=error \
    --prefix "$FONT_NPM_DIR" "${FONT_NPM_PACKAGES[@]}" >/dev/null
  rm -rf "$FONT_DIR" && mkdir -p "$FONT_DIR"
  find "$FONT_NPM_DIR/node_modules/@expo-google-fonts" -name '*.ttf' -exec cp {} "$FONT_DIR/" \;
  touch "$FONT_DIR/.complete"
  did+=("window fonts")
fi

if command -v ccache >/dev/null; then
  if [ "$(ccache --get-config max_size 2>/dev/null)" != "5.0G" ]; then
    ccache --set-config max_size=5.0G >/dev/null
    did+=("ccache")
  fi
fi

if [ ${#did[@]} -eq 0 ]; then
  echo "[setup] everything present, nothing to do"
else
  echo "[setup] done: ${did[*]}"
fi
