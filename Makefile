# make run   install what is missing, build, run the integration test
# make test  install what is missing, build, run every test through ctest
#            except the slow remote ones (label remote-slow)
# make test-remote-slow  the slow remote tests: a server that never answers,
#            two homes syncing one agent, large pushes cut short (about 90 s)
# make bench install what is missing, build build-bench (Release), run the
#            benchmarks; the summary table goes to /tmp/bench_table.md
# make fuzz  install what is missing, build build-fuzz (clang 19, ASan+UBSan,
#            libFuzzer), run each fuzz target FUZZ_SECONDS (default 15) seconds
# make test-windows  install what is missing, cross-build with mingw-w64 into
#            build-win, run the tests under Wine (scripts/test-windows) against
#            Git for Windows 2.55, built once from ../shared/git-for-windows
#            (scripts/build-git-windows)
# make test-loaded  the tests labelled loaded with one busy process per core
#            beside them (scripts/with-cpu-burner): a slow machine
# make test-windows-loaded  make test-windows with the same busy processes
# make build-clang / test-clang  as build / test, with clang 19, in build-clang
# make build-windows-clang  cross-build the library, command and tests with
#            clang 19 for the mingw-w64 target into build-win-clang (not run)
# make package-windows  the ZIP of the Windows install folder, from build-win
#            (build-win/package/qel-<version>-windows-x86_64.zip), checked
# make test-git-latest  make test's suite in build-git-latest against today's
#            git, built natively from GIT_LATEST_SOURCE into the cache
#            (scripts/build-git-latest) and put first on PATH
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# The C++ compiler, when not CMake's default; DEPS are packages it needs.
CXX_COMPILER ?=
DEPS ?=
CLANG_VERSION ?= 19

.PHONY: all deps configure build run test test-loaded test-remote-slow soak clean

all: build

deps:
	@scripts/install-deps $(DEPS)

configure: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  $(if $(CXX_COMPILER),-DCMAKE_CXX_COMPILER=$(CXX_COMPILER)) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	$(BUILD_DIR)/tests/sync_post_commit

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) -LE 'remote-slow|soak' $(CTEST_FLAGS)

# The three black-hole tests only wait on time limits: four at a time, so that
# they wait side by side while the others run.
test-remote-slow: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j 4 -L remote-slow $(CTEST_FLAGS)

# The tests labelled loaded (everything that runs git under a time limit)
# on a machine whose every core is busy: whatever depends on speed must hold
# there too.
test-loaded: build
	scripts/with-cpu-burner ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) -L loaded $(CTEST_FLAGS)

# The soak of the sync: three processes, two homes, one agent, a few hundred
# commits with every kind of conflict (QEL_SOAK_ROUNDS per process, 100).
soak: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -V -L soak $(CTEST_FLAGS)

clean:
	rm -rf $(BUILD_DIR)

# The same build with clang (its sanitizer runtimes come with libclang-rt);
# BUILD_DIR, BUILD_TYPE and CMAKE_FLAGS still apply, e.g. CI's sanitizer builds.
.PHONY: build-clang test-clang
build-clang test-clang: CXX_COMPILER = clang++-$(CLANG_VERSION)
build-clang test-clang: DEPS = clang-$(CLANG_VERSION) libclang-rt-$(CLANG_VERSION)-dev
build-clang test-clang: BUILD_DIR = build-clang
build-clang: build
test-clang: test

.PHONY: bench fuzz

# The fuzz builds' compiler: clang, with libFuzzer built in; FUZZ_CXX=g++
# builds with g++ and libFuzzer's runtime instead (fuzz/CMakeLists.txt).
FUZZ_CXX ?= clang++-$(CLANG_VERSION)
FUZZ_DEPS = clang-$(CLANG_VERSION) libclang-rt-$(CLANG_VERSION)-dev

bench:
	@scripts/install-deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_BENCH=ON -DQEL_BUILD_TESTS=OFF
	cmake --build build-bench -j $(JOBS) --target qel_bench
	build-bench/bench/qel_bench $(BENCH_FLAGS)

fuzz:
	@scripts/install-deps $(FUZZ_DEPS)
	cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
	  -DQEL_SANITIZE=address,undefined -DQEL_BUILD_FUZZ=ON -DQEL_BUILD_TESTS=OFF
	cmake --build build-fuzz -j $(JOBS) --target qel_fuzz
	fuzz/run build-fuzz $(or $(FUZZ_SECONDS),15) $(FUZZ_TARGETS)

# make fuzz-long  one target for FUZZ_RUNS executions (default 10 million)
#                 in FUZZ_JOBS processes, built -O2 with UBSan only; the
#                 executions of all processes are summed in the summary line.
fuzz-long:
	@scripts/install-deps $(FUZZ_DEPS)
	cmake -S . -B build-fuzz-long -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-g -O2" \
	  -DQEL_SANITIZE=undefined -DQEL_BUILD_FUZZ=ON -DQEL_BUILD_TESTS=OFF
	cmake --build build-fuzz-long -j $(JOBS) --target $(or $(FUZZ_TARGET),settings_fuzz)
	fuzz/run-long build-fuzz-long $(or $(FUZZ_TARGET),settings_fuzz) $(or $(FUZZ_RUNS),10000000) $(or $(FUZZ_JOBS),1)

.PHONY: test-git-latest

# The Git for Windows source archive (upstream git plus the Windows patches)
# and its SHA256SUMS; scripts/build-git-latest builds it for Linux once.
GIT_LATEST_SOURCE ?= $(abspath $(CURDIR)/../shared/git-for-windows)

# git finds its helpers (git-remote-http, git-http-backend, upload-pack) in
# its own exec path, so PATH alone makes every git the tests run this one.
test-git-latest:
	@built=$$(QEL_GIT_SOURCE_DIR='$(GIT_LATEST_SOURCE)' QEL_BUILD_JOBS=4 scripts/build-git-latest) && \
	  bin=$$(printf '%s\n' "$$built" | tail -n 1) && test -x "$$bin/git" && \
	  echo "test-git-latest: $$(PATH="$$bin:$$PATH" git --version) from $$bin" && \
	  PATH="$$bin:$$PATH" $(MAKE) test BUILD_DIR=build-git-latest

.PHONY: fuzz-long test-windows test-windows-loaded build-windows-clang package-windows

test-windows:
	scripts/test-windows build-win

# The burners run from the start: through the cross build as well.
test-windows-loaded:
	scripts/with-cpu-burner scripts/test-windows build-win

# The second compiler for the Windows target: compiled, warnings as errors,
# not run (the Wine run uses build-win, built by mingw-w64 GCC).
build-windows-clang:
	@scripts/install-deps clang-$(CLANG_VERSION) lld-$(CLANG_VERSION) g++-mingw-w64-x86-64-posix googletest
	cmake --preset windows-clang -DQEL_CLANG_VERSION=$(CLANG_VERSION) $(CMAKE_FLAGS)
	cmake --build --preset windows-clang -j $(JOBS)

# The Windows install folder as a ZIP (cmake/package.cmake), from build-win
# as make test-windows leaves it (configured with the windows preset when
# there is none yet), then checked for the command, headers, library and
# CMake package.  scripts/test-windows also runs qel.exe from it under Wine.
package-windows:
	@scripts/install-deps g++-mingw-w64-x86-64-posix
	@test -f build-win/CMakeCache.txt || cmake --preset windows
	cmake --build build-win -j $(JOBS)
	cd build-win && cpack --config CPackConfig.cmake
	scripts/check-windows-package build-win/package/qel-$$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-win/CMakeCache.txt)-windows-x86_64.zip
