# Convenience targets; the real build is the CMake project.
BUILD := build/release

.PHONY: demo test check docs wheels build clean

build:
	scripts/install-system-deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $$(nproc)

# Installs the project into .venv/tool (again only when its sources changed)
# and cleans a synthetic night with the quarn command; writes docs/demo.png.
demo:
	scripts/setup-tool-venv
	@printf '\n== make demo: a synthetic night cleaned with quarn clean ==\n'
	.venv/tool/bin/python examples/demo_night.py

# Every stage from scratch, then a table of the stages.
test:
	scripts/test-all

# A quick pass: the native suites and tests/python on one Python 3.
check:
	scripts/check

# The documentation site into build/docs (Sphinx, warnings as errors).
docs:
	scripts/build-docs

# Binary manylinux2014 wheels (glibc 2.17 and later) into dist/: one for
# every installed CPython 3 from 3.8 up (module and quarn package) and one
# for 2.7 (module).
wheels:
	scripts/build-wheels

clean:
	rm -rf build
