# The two commands of the README: `make run` and `make test`.
# Both install what is missing first (scripts/install-deps), then build.
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja
CTEST := ctest --output-on-failure --no-tests=error -j$(JOBS)

.PHONY: deps build run test test-main test-asan test-tsan bench idle-cpu package clean

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B build $(CMAKE_GEN)
	cmake --build build -j$(JOBS)

run: build
	./build/zevizar-ivovadid

# The whole suite, then the core's tests again under ASan+UBSan and the
# engine's under TSan.
test: build test-main test-asan test-tsan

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
# (about 6 minutes); see bench/idle-cpu.
idle-cpu: build
	cmake -S . -B build-bench $(CMAKE_GEN) -DZI_CORE_ONLY=ON -DZI_BENCH=ON -DCMAKE_BUILD_TYPE=Release
	cmake --build build-bench -j$(JOBS) --target make-catalogue
	bench/idle-cpu

# The Debian package (packaging/), built from the program already built.
package: build
	cd build && cpack

clean:
	rm -rf build build-asan build-tsan build-bench
