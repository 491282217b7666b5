# Thin targets over the CMake presets. `make run` and `make test` bring a
# fresh Debian 12 machine up to date first (tools/setup.sh).

export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true
export CCACHE_SLOPPINESS := include_file_mtime,include_file_ctime,time_macros

.PHONY: all setup configure build run test sanitize clean

all: build

setup:
	@bash tools/setup.sh

configure: setup
	@cmake --preset release >/dev/null

build: configure
	@cmake --build --preset release

run: build
	./build/release/quorvel --server

test: build
	@ctest --preset release

sanitize: setup
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan
	@ctest --preset asan

clean:
	rm -rf build
