# The two commands of the README: `make run` and `make test`.
# Both install what is missing first (scripts/install-deps), then build.
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja
CTEST := ctest --output-on-failure --no-tests=error -j$(JOBS)

.PHONY: deps configure build program run test test-main test-asan test-tsan bench idle-cpu package clean

deps:
	@scripts/install-deps

configure: deps
	cmake -S . -B build $(CMAKE_GEN)

# Everything: the program, the package's files and every test program.
build: configure
	cmake --build build -j$(JOBS)

# The program alone, and what it is built from: no test program.
program: configure
	cmake --build build -j$(JOBS) --target zevizar-ivovadid

run: program
	./build/zevizar-ivovadid

# Three stages, each run even when an earlier one failed: main (the whole
# suite), asan (the core's tests under ASan+UBSan) and tsan (the concurrent
# ones under TSan). Each stage's result is printed at the end; the status is
# non-zero when any failed.
TEST_STAGES := main asan tsan
STAGE_main := every test, in build/
STAGE_asan := the core's tests under ASan+UBSan, in build-asan/
STAGE_tsan := the concurrent tests under TSan, in build-tsan/
test: deps
	@failed=0; summary=""; \
	$(foreach s,$(TEST_STAGES),\
	  if $(MAKE) --no-print-directory test-$(s); then result=passed; else result=FAILED; failed=1; fi; \
	  summary="$$summary  $(s) ($(or $(STAGE_$(s)),$(s))): $$result\n";) \
	printf '\nmake test, stage by stage:\n%b' "$$summary"; \
	exit $$failed

test-main: build
	cd build && $(CTEST)

test-asan: deps
	cmake -S . -B build-asan $(CMAKE_GEN) -DZI_CORE_ONLY=ON -DZI_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug
	cmake --build build-asan -j$(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j$(JOBS) -L core

test-tsan: deps
	cmake -S . -B build-tsan $(CMAKE_GEN) -DZI_CORE_ONLY=ON -DZI_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug
	cmake --build build-tsan -j$(JOBS)
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp" \
	  setarch $$(uname -m) -R ctest --output-on-failure -j$(JOBS) -L tsan

# Every benchmark program, each printing its figures beside their floors
# (about 10 minutes); catalogues they generate are kept in build-bench.
bench: deps
	cmake -S . -B build-bench $(CMAKE_GEN) -DZI_CORE_ONLY=ON -DZI_BENCH=ON -DCMAKE_BUILD_TYPE=Release
	cmake --build build-bench -j$(JOBS)
	@for b in build-bench/bench/bench_*; do [ -x "$$b" ] && "$$b" || true; done

# CPU of the running program when nothing happens, on a private desktop
# (about 15 minutes); see bench/idle-cpu.
idle-cpu: program
	cmake -S . -B build-bench $(CMAKE_GEN) -DZI_CORE_ONLY=ON -DZI_BENCH=ON -DCMAKE_BUILD_TYPE=Release
	cmake --build build-bench -j$(JOBS) --target make-catalogue
	bench/idle-cpu

# The Debian package (packaging/), built from the program already built.
package: build
	cd build && cpack

clean:
	rm -rf build build-asan build-tsan build-bench
