BUILD ?= build
# Where `make install` puts the versioned tree, the launcher and the desktop entry.
PREFIX ?= $(HOME)/.local
JOBS ?= $(shell nproc)
# Another web-interface dist to embed instead of web/ (an absolute path).
WEB_DIST ?=
CMAKE_FLAGS := -DCMAKE_BUILD_TYPE=Release $(if $(WEB_DIST),-DTEVARO_WEB_DIST=$(WEB_DIST))

.PHONY: all deps build run test bench clean install

all: build

deps:
	./scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./scripts/run.sh $(BUILD)/tevaro

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: build
	./bench/run-bench.sh $(BUILD)

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD)
include cmake/sanitize.mk  # make fuzz; make test also runs the sanitized build
