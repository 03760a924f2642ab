# Convenience targets; the real build is the CMake project.
BUILD := build/release

.PHONY: demo test build clean

build:
	scripts/install-system-deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $$(nproc)

demo: build
	$(BUILD)/examples/quarn_demo

test:
	scripts/test-all

clean:
	rm -rf build
