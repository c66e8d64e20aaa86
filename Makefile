# Everyday entry points; README.md explains each.
SHELL := /bin/bash
JOBS ?= 2

.PHONY: all deps build run test asan bench clean

all: build

deps:
	bash scripts/install-deps.sh

build: deps
	@[ -f build/CMakeCache.txt ] || cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
	cmake --build build -j$(JOBS)

run: build
	bash scripts/prepare-demo.sh demo
	cd demo && ../build/norvaly

test: build
	cd build && ctest --output-on-failure
	@if [ -f tests/browser/run.sh ]; then bash tests/browser/run.sh; fi

# A separate tree, so switching between the two never forces a full rebuild.
asan: deps
	@[ -f build-asan/CMakeCache.txt ] || cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DNORVALY_SANITIZE=ON
	cmake --build build-asan -j$(JOBS)
	cd build-asan && UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure

bench: build
	@if [ -f bench/run.sh ]; then bash bench/run.sh; else echo "bench/run.sh not found"; fi

# demo/ is left alone: its database may hold edits worth keeping.
clean:
	rm -rf build build-*/
