# Front door: `make run` builds and runs velmora on the sample input, `make test` runs the suite.
# WEIGHTS, THREADS and the other settings are remembered per build directory (CMake's cache):
# WEIGHTS=default goes back to the generated untrained weights. Relative paths are taken from
# the directory make was started in.
MAKEFLAGS += --no-print-directory
ORIGIN  := $(or $(PWD),$(CURDIR))
THREADS ?= off
THREADS_ON := $(filter on ON yes 1,$(THREADS))
BUILD   ?= $(if $(THREADS_ON),build-threads,build)
JOBS    ?= $(shell nproc)
FUZZ_SECONDS ?= 60
PREFIX  ?= /usr/local

# A path as the user meant it: absolute, or relative to where make was started.
from_origin = $(if $(filter /%,$(1)),$(1),$(ORIGIN)/$(1))
WEIGHTS_PATH := $(if $(filter-out default,$(WEIGHTS)),$(call from_origin,$(WEIGHTS)))
IMAGE_PATH := $(if $(IMAGE),$(call from_origin,$(IMAGE)))

CONFIG := -DCMAKE_BUILD_TYPE=Release -DVEXA_THREADS=$(if $(THREADS_ON),ON,OFF) \
          $(if $(filter default,$(WEIGHTS)),-DVEXA_WEIGHTS=) \
          $(if $(WEIGHTS_PATH),-DVEXA_WEIGHTS=$(WEIGHTS_PATH)) \
          $(if $(filter command line environment,$(origin PREFIX)),-DCMAKE_INSTALL_PREFIX=$(PREFIX))

.PHONY: run test fuzz bench configure install clean

configure:
	@if [ -n "$(WEIGHTS_PATH)" ] && [ ! -r "$(WEIGHTS_PATH)" ]; then \
	  echo "Error: WEIGHTS file $(WEIGHTS_PATH) does not exist or cannot be read." >&2; exit 2; fi
	@if [ -n "$(IMAGE_PATH)" ] && [ ! -r "$(IMAGE_PATH)" ]; then \
	  echo "Error: IMAGE file $(IMAGE_PATH) does not exist or cannot be read." >&2; exit 2; fi
	@mkdir -p $(BUILD)
	@cmake -S . -B $(BUILD) $(CONFIG) > $(BUILD)/configure.log 2>&1 || (cat $(BUILD)/configure.log; exit 1)
	@w="$$(sed -n 's/^VEXA_WEIGHTS:FILEPATH=//p' $(BUILD)/CMakeCache.txt)"; \
	  echo "weights: $${w:-the generated untrained weights (WEIGHTS=path/model.onnx embeds a trained model)}"

run:
	@tools/setup run
	@$(MAKE) configure
	@cmake --build $(BUILD) -j$(JOBS) --target velmora velmora-prep velmora-show vexa_samples
	@tools/run-sample $(BUILD) "$(IMAGE_PATH)"

test:
	@tools/setup test
	@$(MAKE) configure
	@tools/test-suite $(BUILD) $(JOBS) $(FUZZ_SECONDS)

# libFuzzer targets (tests/fuzz), built with clang in build-fuzz/, each run for FUZZ_SECONDS s.
fuzz:
	@tools/setup test
	@FUZZ_SECONDS=$(FUZZ_SECONDS) tests/fuzz/run.sh

bench:
	@tools/setup test
	@$(MAKE) configure
	@cmake --build $(BUILD) -j$(JOBS)
	@$(MAKE) configure BUILD=$(BUILD)-threads THREADS=on
	@cmake --build $(BUILD)-threads -j$(JOBS) --target bench_model
	@for b in $(BUILD)/bench/bench_*; do echo "== $$b"; $$b; done
	@bench/memory.sh $(BUILD)
	@bench/classify.sh $(BUILD)
	@bench/compare.py $(BUILD) --threads-build $(BUILD)-threads

install:
	@tools/setup run
	@$(MAKE) configure
	@cmake --build $(BUILD) -j$(JOBS)
	@cmake --install $(BUILD)

clean:
	rm -rf build build-threads build-asan build-fuzz $(BUILD) dense.out tools/ort/node_modules
