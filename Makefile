# Everyday entry points; README.md explains each.
SHELL := /bin/bash
JOBS ?= 2

.PHONY: all deps build run test asan tsan fuzz bench bench-export bench-near bench-save bench-tls bench-backup bench-import soak flood clean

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

# Reports go to files, so a race in a server child that a test never asks
# the exit status of still fails the run.
tsan: deps
	@[ -f build-tsan/CMakeCache.txt ] || cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVALY_TSAN=ON
	cmake --build build-tsan -j$(JOBS)
	rm -rf build-tsan/tsan-reports && mkdir -p build-tsan/tsan-reports
	cd build-tsan || exit 1; status=0; \
	  TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1:log_path=$(CURDIR)/build-tsan/tsan-reports/report" \
	    ctest --output-on-failure || status=$$?; \
	  if compgen -G 'tsan-reports/report*' >/dev/null; then cat tsan-reports/report*; echo "ThreadSanitizer reports: $(CURDIR)/build-tsan/tsan-reports"; status=1; fi; \
	  exit $$status

FUZZ_SECONDS ?= 60
fuzz: deps
	FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS) bash fuzz/run.sh

soak: build
	bash bench/soak.sh

flood: build
	bash bench/flood.sh

bench-export: build
	bash bench/export.sh

bench-near: build
	bash bench/near.sh

bench-save: build
	bash bench/save.sh

bench-tls: build
	bash bench/tls.sh

bench-backup: build
	bash bench/backup.sh

bench-import: build
	bash bench/import.sh

bench: build
	@if [ -f bench/run.sh ]; then bash bench/run.sh; else echo "bench/run.sh not found"; fi

# demo/ is left alone: its database may hold edits worth keeping.
clean:
	rm -rf build build-*/
