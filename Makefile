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

# make compile ONNX=path/model.onnx [NAME=name] [SCALE=unit|xception|imagenet|raw|ink] [LABELS=file]
#   [INPUT_SHAPE="input=1,3,224,224 ..."] [KEEP_OUTPUTS=1] [EXACT_ROUNDING=1] [SEPARATE_RELU=1]
ONNX_PATH := $(if $(ONNX),$(call from_origin,$(ONNX)))
MODEL_NAME := $(or $(NAME),$(basename $(notdir $(ONNX))))
MODEL_DIR := $(abspath $(BUILD))/models/$(MODEL_NAME)
MODEL_OPTIONS := $(if $(SCALE),SCALE;$(SCALE);)$(if $(LABELS),LABELS;$(call from_origin,$(LABELS));)$(if \
  $(filter 1 on ON yes,$(KEEP_OUTPUTS)),KEEP_OUTPUTS;)$(if $(filter 1 on ON yes,$(EXACT_ROUNDING)),EXACT_ROUNDING;)$(if \
  $(filter 1 on ON yes,$(SEPARATE_RELU)),SEPARATE_RELU;)$(if \
  $(INPUT_SHAPE),INPUT_SHAPE;$(subst $(eval) ,;,$(strip $(INPUT_SHAPE))))

.PHONY: run test fuzz bench configure install clean compile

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
	@cmake --build $(BUILD) -j$(JOBS) --target vexa_run_programs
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
	@cmake --build $(BUILD) -j$(JOBS) --target bench_compiled resnet18_224
	@$(MAKE) configure BUILD=$(BUILD)-threads THREADS=on
	@cmake --build $(BUILD)-threads -j$(JOBS) --target bench_model bench_compiled
	@for b in $(BUILD)/bench/bench_*; do echo "== $$b"; $$b; done
	@bench/memory.sh $(BUILD) | tee $(BUILD)/bench-memory.txt
	@bench/compare.py $(BUILD) --threads-build $(BUILD)-threads | tee $(BUILD)/bench-velmora.md
	@{ echo "Command: \`bench/compare.py $(BUILD) --threads-build $(BUILD)-threads\`"; echo; \
	  sed 's/^/    /' $(BUILD)/bench-memory.txt; } >> $(BUILD)/bench-velmora.md
	@bench/classify.sh $(BUILD) | tee $(BUILD)/bench-classify.md
	@bench/compiled.py $(BUILD) --threads-build $(BUILD)-threads | tee $(BUILD)/bench-compiled.md
	@{ echo; echo "Command: \`bench/compiled.py $(BUILD) --threads-build $(BUILD)-threads\`"; } >> $(BUILD)/bench-compiled.md
	@bench/write-report $(BUILD)/bench-velmora.md $(BUILD)/bench-classify.md $(BUILD)/bench-compiled.md > docs/benchmarks.md
	@echo "wrote docs/benchmarks.md"

install:
	@tools/setup run
	@$(MAKE) configure
	@cmake --build $(BUILD) -j$(JOBS)
	@cmake --install $(BUILD)

compile:
	@if [ -z "$(ONNX)" ]; then echo "Error: give the model: make compile ONNX=path/model.onnx [NAME=name]" >&2; exit 2; fi
	@if [ ! -r "$(ONNX_PATH)" ]; then echo "Error: ONNX file $(ONNX_PATH) does not exist or cannot be read." >&2; exit 2; fi
	@if ! printf '%s' '$(MODEL_NAME)' | grep -Eqx '[A-Za-z0-9_][A-Za-z0-9_.-]*'; then \
	  echo "Error: NAME '$(MODEL_NAME)' may hold letters, digits, '_', '-' and '.' only (no path)." >&2; exit 2; fi
	@/usr/bin/python3 tools/vexa-compile "$(ONNX_PATH)" --name '$(MODEL_NAME)' \
	  $(foreach s,$(INPUT_SHAPE),--input-shape '$(s)') > /dev/null
	@mkdir -p "$(MODEL_DIR)"
	@cmake -S cmake/compile -B "$(MODEL_DIR)" -DVEXA_MODEL_NAME='$(MODEL_NAME)' -DVEXA_MODEL_ONNX="$(ONNX_PATH)" \
	  -DVEXA_MODEL_OPTIONS='$(MODEL_OPTIONS)' -DVEXA_THREADS=$(if $(THREADS_ON),ON,OFF) \
	  > "$(MODEL_DIR)/configure.log" 2>&1 || (cat "$(MODEL_DIR)/configure.log"; exit 1)
	@cmake --build "$(MODEL_DIR)" -j$(JOBS)
	@echo "$(MODEL_DIR)/$(MODEL_NAME)"

clean:
	rm -rf build build-threads build-asan build-fuzz $(BUILD) dense.out tools/ort/node_modules
