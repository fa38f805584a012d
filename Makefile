# SPDX-License-Identifier: MIT
# Front door: `make demo` and `make check`. The real build is CMake (presets
# host, release and armhf in CMakePresets.json).

JOBS ?= $(shell nproc)
MAKEFLAGS += --no-print-directory

.PHONY: all deps demo-deps build host release armhf armhf-noasm demo check clean knob-kernel-test fuzz fuzz-build install

all: build

deps:
	@sh tools/install-deps.sh all

demo-deps:
	@sh tools/install-deps.sh demo

build: host release armhf armhf-noasm

host:
	cmake --preset host >/dev/null
	cmake --build --preset host -j $(JOBS)

release:
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

armhf:
	cmake --preset armhf >/dev/null
	cmake --build --preset armhf -j $(JOBS)

# The device build with the LZMA loop's C steps, which the armhf tests run too.
armhf-noasm:
	cmake --preset armhf-noasm >/dev/null
	cmake --build --preset armhf-noasm -j $(JOBS)

# The optimised host quelmar, the armhf stub, quelmar-pack (which then packs
# with that stub) and the documentation, below $(DESTDIR)$(PREFIX). The two
# builds are INSTALL_BUILD/release and INSTALL_BUILD/armhf (default build/,
# the presets' own); tests/install gives a directory of its own, so that
# it rebuilds nothing other tests read meanwhile.
PREFIX ?= /usr/local
INSTALL_BUILD ?= build

install:
	cmake --preset release -B '$(INSTALL_BUILD)/release' \
		-DQUELMAR_ARMHF_BINARY='$(abspath $(INSTALL_BUILD))/armhf/quelmar' >/dev/null
	cmake --build '$(INSTALL_BUILD)/release' -j $(JOBS)
	cmake --preset armhf -B '$(INSTALL_BUILD)/armhf' >/dev/null
	cmake --build '$(INSTALL_BUILD)/armhf' -j $(JOBS)
	DESTDIR='$(DESTDIR)' cmake --install '$(INSTALL_BUILD)/release' --prefix '$(PREFIX)'

# Lists the bundled sample with the optimised host build, then extracts it
# into a fresh temporary directory and shows the tree it made.
demo: demo-deps release
	build/release/quelmar l demo/sample.7z
	@out=$$(mktemp -d) && cd "$$out" && \
	echo "cd $$out && $(CURDIR)/build/release/quelmar x $(CURDIR)/demo/sample.7z" && \
	$(CURDIR)/build/release/quelmar x $(CURDIR)/demo/sample.7z && \
	echo && echo "Extracted tree in $$out:" && \
	find . -mindepth 1 | sort | xargs ls -ld

check: deps build fuzz-build
	ctest --test-dir build/host --output-on-failure -j $(JOBS)
	python3 fuzz/run_fuzz.py --total-seconds $(FUZZ_CHECK_SECONDS)

# libFuzzer targets (fuzz/README.md), built with clang into build/fuzz.
# make fuzz runs each for FUZZ_SECONDS; make check for about a minute in all.
FUZZ_SECONDS ?= 300
FUZZ_CHECK_SECONDS ?= 60

fuzz-build:
	cmake -S fuzz -B build/fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
	cmake --build build/fuzz -j $(JOBS)

fuzz: deps fuzz-build
	python3 fuzz/run_fuzz.py --seconds $(FUZZ_SECONDS)

# tarvi_knob in Debian's ARM and x86-64 kernels under qemu-system; also run
# by check (CTest test knob_kernel). Downloads are kept in build/knob-kernel.
knob-kernel-test: deps
	python3 drivers/knob/test/kernel/kernel_test.py drivers/knob build/knob-kernel

clean:
	rm -rf build
