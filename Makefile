# Front door: `make run` builds and runs velmora on the sample input, `make test` runs the suite.
BUILD   ?= build
ASAN    ?= build-asan
JOBS    ?= $(shell nproc)
THREADS ?= off
WEIGHTS ?=
IMAGE   ?=
FUZZ_SECONDS ?= 60

THREADS_FLAG := $(if $(filter on ON yes 1,$(THREADS)),ON,OFF)
CONFIG := -DCMAKE_BUILD_TYPE=Release -DVEXA_THREADS=$(THREADS_FLAG) \
          -DVEXA_WEIGHTS=$(if $(WEIGHTS),$(abspath $(WEIGHTS)),)

.PHONY: run test test-threads test-asan fuzz bench configure clean

configure:
	@mkdir -p $(BUILD)
	cmake -S . -B $(BUILD) $(CONFIG) > $(BUILD)/configure.log || (cat $(BUILD)/configure.log; exit 1)

run:
	@tools/setup run
	@$(MAKE) --no-print-directory configure
	cmake --build $(BUILD) -j$(JOBS) --target velmora velmora-prep velmora-show vexa_samples
	@tools/run-sample $(BUILD) "$(IMAGE)"

test:
	@tools/setup test
	@$(MAKE) --no-print-directory configure
	cmake --build $(BUILD) -j$(JOBS)
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)
	@$(MAKE) --no-print-directory test-threads
	@$(MAKE) --no-print-directory test-asan
	@$(MAKE) --no-print-directory fuzz

# The kernels again in the threaded build (THREADS=on): 1 and several threads must give the
# reference's bits, the whole network included.
test-threads:
	@$(MAKE) --no-print-directory configure BUILD=$(BUILD)-threads THREADS=on
	cmake --build $(BUILD)-threads -j$(JOBS) --target kernels_test
	ctest --test-dir $(BUILD)-threads --output-on-failure -j$(JOBS) -L kernels

# The whole suite again with AddressSanitizer and UndefinedBehaviorSanitizer, every report fatal
# and leak checking on. The whole network runs once there (in the velmora input matrix): tests
# labelled `network`, which run it again and again, are left out.
test-asan:
	@tools/setup test
	@mkdir -p $(ASAN)
	cmake -S . -B $(ASAN) $(CONFIG) -DVEXA_SANITIZE=ON -DVEXA_BUILD_BENCHMARKS=OFF > $(ASAN)/configure.log \
	  || (cat $(ASAN)/configure.log; exit 1)
	cmake --build $(ASAN) -j$(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --test-dir $(ASAN) --output-on-failure -j$(JOBS) -LE network

# libFuzzer targets (tests/fuzz), built with clang in build-fuzz/, each run for FUZZ_SECONDS s.
fuzz:
	@tools/setup test
	FUZZ_SECONDS=$(FUZZ_SECONDS) tests/fuzz/run.sh

bench:
	@tools/setup test
	@$(MAKE) --no-print-directory configure
	cmake --build $(BUILD) -j$(JOBS)
	@$(MAKE) --no-print-directory configure BUILD=$(BUILD)-threads THREADS=on
	cmake --build $(BUILD)-threads -j$(JOBS) --target bench_model
	@for b in $(BUILD)/bench/bench_*; do echo "== $$b"; $$b; done
	bench/memory.sh $(BUILD)
	bench/compare.py $(BUILD) --threads-build $(BUILD)-threads

clean:
	rm -rf $(BUILD) $(BUILD)-threads $(ASAN) build-fuzz
