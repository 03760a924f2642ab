# Convenience targets; the real build is the CMake project.
BUILD := build/release

.PHONY: demo test build clean

build:
	scripts/install-system-deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $$(nproc)

# Installs the project into .venv/tool and cleans a synthetic night with the
# quarn command; writes docs/demo.png.
demo:
	scripts/setup-tool-venv
	.venv/tool/bin/python examples/demo_night.py

test:
	scripts/test-all

clean:
	rm -rf build
