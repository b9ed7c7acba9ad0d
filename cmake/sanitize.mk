# Sanitized checks and fuzzing, included by the Makefile.
#   make test   also builds the unit tests, fakes and corpus replays with AddressSanitizer and
#               UndefinedBehaviorSanitizer in $(ASAN_BUILD) and runs them (not the end-to-end
#               test, which needs the real web view).
#   make fuzz   builds the libFuzzer targets with clang in $(FUZZ_BUILD) and runs each for
#               FUZZ_SECONDS; FUZZ_JOBS targets at a time, FUZZ_TARGETS to pick some.
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 1
FUZZ_CC ?= clang-19
FUZZ_CXX ?= clang++-19

.PHONY: test-sanitized fuzz deps-fuzz clean-sanitized

test: test-sanitized
clean: clean-sanitized

test-sanitized: deps-test
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTEVARO_SANITIZE=ON -DTEVARO_TESTS=ON \
	  $(if $(WEB_DIST),-DTEVARO_WEB_DIST=$(WEB_DIST))
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target sanitized_checks
	cd $(ASAN_BUILD) && LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp \
	  ctest --output-on-failure -j $(JOBS) -LE e2e

fuzz: deps-fuzz
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTEVARO_FUZZ=ON \
	  -DCMAKE_C_COMPILER=$(FUZZ_CC) -DCMAKE_CXX_COMPILER=$(FUZZ_CXX)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_programs
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_JOBS=$(FUZZ_JOBS) ./fuzz/run.sh $(FUZZ_BUILD)

deps-fuzz:
	./scripts/install-deps.sh build fuzz

clean-sanitized:
	rm -rf $(ASAN_BUILD) $(FUZZ_BUILD)
