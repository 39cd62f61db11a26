# Front door: `make run` builds and runs velmora on the sample input, `make test` runs the suite.
BUILD   ?= build
ASAN    ?= build-asan
JOBS    ?= $(shell nproc)
THREADS ?= off
WEIGHTS ?=
IMAGE   ?=

THREADS_FLAG := $(if $(filter on ON yes 1,$(THREADS)),ON,OFF)
CONFIG := -DCMAKE_BUILD_TYPE=Release -DVEXA_THREADS=$(THREADS_FLAG) \
          -DVEXA_WEIGHTS=$(if $(WEIGHTS),$(abspath $(WEIGHTS)),)

.PHONY: run test bench configure clean

configure:
	@mkdir -p $(BUILD)
	cmake -S . -B $(BUILD) $(CONFIG) > $(BUILD)/configure.log || (cat $(BUILD)/configure.log; exit 1)

run:
	@tools/setup run
	@$(MAKE) --no-print-directory configure
	cmake --build $(BUILD) -j$(JOBS)
	@tools/run-sample $(BUILD) "$(IMAGE)"

test:
	@tools/setup test
	@$(MAKE) --no-print-directory configure
	cmake --build $(BUILD) -j$(JOBS)
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)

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
	rm -rf $(BUILD) $(BUILD)-threads $(ASAN)
