#!/usr/bin/env bash
# Builds llama.cpp's own llama-bench and llama-server from the same pinned
# source and with the same code options as the program's build (static,
# x86-64-v3 without native tuning, OpenMP, Release: -O3, which the program's
# build also gives llama.cpp whatever its own build type), so that a
# comparison measures our code and not a compiler switch. Nothing is
# downloaded: the prebuilt web UI, OpenSSL and every fetch stay off.
#
# usage: bench/llama_tools.sh [build folder]   (default: build/bench-llama)
# Prints the two executables' paths on its last two lines.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cache="${QUORVEL_CACHE:-$HOME/.cache/quorvel}"
llama_dir="${QUORVEL_LLAMA_DIR:-$cache/llama.cpp-v0.4.0}"
out="${1:-$repo/build/bench-llama}"
jobs="${BENCH_JOBS:-2}"
build_type="${BENCH_BUILD_TYPE:-Release}"

if [[ ! -f "$llama_dir/include/llama.h" ]]; then
  echo "llama.cpp source not found at $llama_dir; run tools/setup.sh" >&2
  exit 1
fi

export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$repo}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"

cmake -S "$llama_dir" -B "$out" -G Ninja \
  -DCMAKE_BUILD_TYPE="$build_type" \
  -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
  -DBUILD_SHARED_LIBS=OFF \
  -DGGML_NATIVE=OFF -DGGML_AVX=ON -DGGML_AVX2=ON -DGGML_FMA=ON -DGGML_F16C=ON -DGGML_BMI2=ON \
  -DGGML_OPENMP=ON \
  -DLLAMA_BUILD_COMMON=ON -DLLAMA_BUILD_TOOLS=ON -DLLAMA_BUILD_SERVER=ON \
  -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_EXAMPLES=OFF -DLLAMA_BUILD_APP=OFF \
  -DLLAMA_BUILD_UI=OFF -DLLAMA_USE_PREBUILT_UI=OFF \
  -DLLAMA_OPENSSL=OFF -DLLAMA_LLGUIDANCE=OFF -DLLAMA_ALL_WARNINGS=OFF \
  >/dev/null

cmake --build "$out" --target llama-bench llama-server -j "$jobs"

echo "$out/bin/llama-bench"
echo "$out/bin/llama-server"
