# Front door: `make demo` and `make check`. The real build is CMake (presets
# host, release and armhf in CMakePresets.json).

JOBS ?= $(shell nproc)
MAKEFLAGS += --no-print-directory
DEMO_DIR := build/demo

.PHONY: all deps demo-deps build host release armhf demo check clean

all: build

deps:
	@sh tools/install-deps.sh all

demo-deps:
	@sh tools/install-deps.sh demo

build: host release armhf

host:
	cmake --preset host >/dev/null
	cmake --build --preset host -j $(JOBS)

release:
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

armhf:
	cmake --preset armhf >/dev/null
	cmake --build --preset armhf -j $(JOBS)

# Lists and extracts the bundled sample with the optimised host build.
demo: demo-deps release
	@rm -rf $(DEMO_DIR) && mkdir -p $(DEMO_DIR)
	build/release/quelmar l demo/sample.7z
	cd $(DEMO_DIR) && ../release/quelmar x ../../demo/sample.7z
	@echo
	@echo "Extracted tree in $(DEMO_DIR):"
	@cd $(DEMO_DIR) && find . -mindepth 1 | sort | while read -r p; do ls -ld "$$p"; done

check: deps build
	ctest --test-dir build/host --output-on-failure -j $(JOBS)

clean:
	rm -rf build
