# Front door of the project. Every target first makes sure the machine has what the project needs.
#   make check                          build target and host, run every test (the README's test command)
#   make demo                           build the demo image and boot it in QEMU, both roads
#   make image KERNEL=raw IMAGE=out     an image from any kernel binary
#   make tools                          host tools into build/tools/
#   make bench                          decoder benchmarks: host against liblzma, then the boot in QEMU
#   make fuzz                           longer fuzz runs of the decoder and of every outside input
# CTest labels pick one area:  make check LABEL=decoder   (one label, by its whole name; a name that labels no
#                                                        test in any build is refused with the labels there are)

SHELL := /bin/bash
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja
LABEL ?=
# Where the set-up puts what it builds from (libfdt's sources, the benchmark's input). Every step reads it from
# here: the set-up script, each CMake build and the scripts those builds run.
export TOVAK_DEPS ?= /opt/tovak-deps
DEPS_PATH := $(BUILD)/tovak-deps.path
# A value as one shell word, exactly as given: quotes, spaces, `$`, `;` and `*` included.
shell_word = '$(subst ','\'',$(1))'
CTEST_FLAGS := --output-on-failure -j $(JOBS) $(if $(LABEL),-L $(call shell_word,^$(value LABEL)$$))

.PHONY: all deps FORCE configure target host native check tools bench fuzz demo image clean

all: target host native

deps:
	@bash scripts/install-deps.sh

# Changes only when TOVAK_DEPS does, so that a build configured for another folder is configured anew.
$(DEPS_PATH): FORCE
	@mkdir -p $(BUILD)
	@echo '$(TOVAK_DEPS)' | cmp -s - $@ || echo '$(TOVAK_DEPS)' > $@

# The target build's settings; make image configures its own build with them.
TARGET_CMAKE := $(CMAKE_GEN) -DTOVAK_BUILD=target -DTOVAK_DEPS=$(TOVAK_DEPS) \
    -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/arm-none-eabi.cmake -DCMAKE_BUILD_TYPE=Release
$(BUILD)/target/build.ninja: $(DEPS_PATH) | deps
	cmake -S . -B $(BUILD)/target $(TARGET_CMAKE)

$(BUILD)/host/build.ninja: $(DEPS_PATH) | deps
	cmake $(CMAKE_GEN) -S . -B $(BUILD)/host -DTOVAK_BUILD=host -DTOVAK_DEPS=$(TOVAK_DEPS) -DCMAKE_BUILD_TYPE=Debug

$(BUILD)/native/build.ninja: $(DEPS_PATH) | deps
	cmake $(CMAKE_GEN) -S . -B $(BUILD)/native -DTOVAK_BUILD=native -DTOVAK_DEPS=$(TOVAK_DEPS) -DCMAKE_BUILD_TYPE=Release \
	    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTOVAK_TOOLS_DIR=$(CURDIR)/$(BUILD)/tools

target: deps $(BUILD)/target/build.ninja
	cmake --build $(BUILD)/target -j $(JOBS)

host: deps $(BUILD)/host/build.ninja
	cmake --build $(BUILD)/host -j $(JOBS)

native: deps $(BUILD)/native/build.ninja
	cmake --build $(BUILD)/native -j $(JOBS)

tools: native

check: target host native
	@$(if $(LABEL),bash scripts/check-label.sh $(BUILD) $(call shell_word,$(value LABEL)))
	ctest --test-dir $(BUILD)/host $(CTEST_FLAGS)
	ctest --test-dir $(BUILD)/native $(CTEST_FLAGS)
	ctest --test-dir $(BUILD)/target $(CTEST_FLAGS)

bench: native target
	cmake --build $(BUILD)/native --target bench-run
	cmake --build $(BUILD)/target --target bench-boot

fuzz: native
	cmake --build $(BUILD)/native --target fuzz-long

# A build of its own in $(BUILD)/image: the target build and its cache are not touched. KERNEL and IMAGE go to
# the script as one shell word each, exactly as given (spaces, quotes, `$`, `;` and `*` included).
image: deps
	@bash scripts/make-image.sh $(call shell_word,$(value KERNEL)) $(call shell_word,$(value IMAGE)) \
	    $(BUILD)/image $(TARGET_CMAKE)

demo: target
	@bash scripts/demo.sh $(BUILD)

clean:
	rm -rf $(BUILD)
