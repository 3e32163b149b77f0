# make run   install what is missing, build, run the integration test
# make test  install what is missing, build, run every test through ctest
# make test-windows  install what is missing, cross-build with mingw-w64 into
#            build-win, run the tests under Wine (scripts/test-windows)
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build run test clean

all: build

deps:
	@scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	$(BUILD_DIR)/tests/sync_post_commit

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) $(CTEST_FLAGS)

clean:
	rm -rf $(BUILD_DIR)

.PHONY: test-windows

test-windows:
	scripts/test-windows build-win
