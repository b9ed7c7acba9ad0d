BUILD ?= build
# Where `make install` puts the versioned tree, the launcher and the desktop entry.
PREFIX ?= $(HOME)/.local
JOBS ?= $(shell nproc)
# Another web-interface dist to embed instead of web/ (an absolute path).
WEB_DIST ?=
CMAKE_FLAGS := -DCMAKE_BUILD_TYPE=Release $(if $(WEB_DIST),-DTEVARO_WEB_DIST=$(WEB_DIST))

.PHONY: all deps deps-test configure build build-tests run test bench clean install

all: build

# The packages the shell builds with; deps-test adds the test toolchain (GoogleTest,
# cpp-httplib, Xvfb, WebDriver, ...).
deps:
	./scripts/install-deps.sh build
deps-test:
	./scripts/install-deps.sh build test

configure: deps
	cmake -S . -B "$(BUILD)" -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build "$(BUILD)" -j $(JOBS)

# Only the shell itself: the tests, fakes and benchmarks are not built.
run: configure
	cmake --build "$(BUILD)" -j $(JOBS) --target tevaro
	./scripts/run.sh "$(BUILD)/tevaro"

# Everything, tests, fakes and benchmarks included.
build-tests: deps-test
	cmake -S . -B "$(BUILD)" -G Ninja $(CMAKE_FLAGS) -DTEVARO_TESTS=ON
	cmake --build "$(BUILD)" -j $(JOBS)

test: build-tests
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: build-tests
	./bench/run-bench.sh $(BUILD)

install: configure
	cmake --build "$(BUILD)" -j $(JOBS) --target tevaro
	cmake --install "$(BUILD)" --prefix "$(PREFIX)"

clean:
	rm -rf "$(BUILD)"
include cmake/sanitize.mk  # make fuzz; make test also runs the sanitized build
