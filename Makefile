# Thin targets over the CMake presets. `make run` and `make test` bring a
# fresh Debian 12 machine up to date first (tools/setup.sh).

export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true
export CCACHE_SLOPPINESS := include_file_mtime,include_file_ctime,time_macros

.PHONY: all setup configure build run test soak bench package sanitize fuzz clean

all: build

setup:
	@bash tools/setup.sh

configure: setup
	@cmake --preset release >/dev/null

build: configure
	@cmake --build --preset release

# With a display: the launcher (engine, window and tray icon); without one,
# the engine service alone.
run: build
	@if [ -n "$${DISPLAY}$${WAYLAND_DISPLAY}" ]; then ./build/release/quorvel; else ./build/release/quorvel --server; fi

test: build
	@ctest --preset release

# The crash-safety and load tests of `make test` in their long form: the
# engine killed SOAK_KILLS times while it writes, and SOAK_CLIENTS clients
# making SOAK_REQUESTS requests each; each prints its figures.
SOAK_KILLS ?= 300
SOAK_CLIENTS ?= 32
SOAK_REQUESTS ?= 25
soak: build
	@QUORVEL_SOAK_KILLS=$(SOAK_KILLS) QUORVEL_SOAK_CLIENTS=$(SOAK_CLIENTS) QUORVEL_SOAK_REQUESTS=$(SOAK_REQUESTS) \
	  QUORVEL_SOAK_BOUND_S=1800 ./build/release/tests/robustness_tests

# Our backend and /v1 against llama.cpp's own llama-bench and llama-server,
# built from the same source with the same options, on a generated ~300M
# model; also the role-switch memory, the stream filters' cost and the time
# of moving a chat in a long chat list, and the conversation's cost per
# streamed piece early and late in a long answer.
bench: configure
	@cmake --build --preset release --target bench bench_role_switch stream_filters_bench
	@./build/release/stream_filters_bench
	@cmake --build --preset release --target bench_chat_move
	@cmake --build --preset release --target reply_view_bench
	@./build/release/reply_view_bench

# The Debian package of the program (build/release/quorvel-inference_*.deb);
# `sudo apt install ./build/release/quorvel-inference_*.deb` installs it.
package: build
	@cd build/release && cpack -G DEB

sanitize: setup
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan
	@ctest --preset asan

# Every fuzz target (fuzz/targets/) built with clang, libFuzzer and the
# sanitizers in build/fuzz, then run FUZZ_SECONDS each, one after another
# (fuzz/run.sh). The committed inputs also run in `make test`, without clang.
FUZZ_SECONDS ?= 600
FUZZ_TARGETS ?= $(sort $(basename $(notdir $(wildcard fuzz/targets/*.cpp))))

fuzz:
	@bash tools/setup.sh --fuzz
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz
	@bash fuzz/run.sh $(FUZZ_SECONDS) $(FUZZ_TARGETS)

clean:
	rm -rf build
