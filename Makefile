# Everything starts from a bare checkout: the first target that needs the
# virtual environment creates it, installs the pinned dependencies and builds.

PYTHON3 ?= python3
# The board builds with its own interpreter and pins: see README.
REQUIREMENTS ?= requirements.txt
VENV    := .venv
PY      := $(VENV)/bin/python
DEPS    := $(VENV)/.deps-installed
BUILD   ?= build/release
# Limits a build to some modules, e.g. TARGETS="kx_logger kx_container".
TARGETS ?=
SANBUILD := build/sanitize
# Workers of the suite, on the host and under emulation: one per core. Each
# test has its own folder, ports, ptys and servers, so they run side by side.
TEST_JOBS ?= $(shell nproc)
CMAKE   := $(VENV)/bin/cmake
# The board's interpreter, for `make test-py37` and `make wheel-board`:
# found by itself (tools/board/find_python.sh) unless given.
ifeq ($(origin PYTHON37),undefined)
PYTHON37 := $(shell tools/board/find_python.sh 3.7)
endif
VENV37  := .venv37
DEPS37  := $(VENV37)/.deps-installed
BUILD37 := build/py37

# The type stubs, checked against the built modules, and an application's use
# of the recorder's types under mypy --strict; every shipped Python file must
# run on the box's Python 3.7.
STUBBED  = $(patsubst libs/%.pyi,libs.%,$(wildcard libs/*.pyi))
SHIPPED_PY = $(shell find libs -name '*.py' -o -name '*.pyi')

.PHONY: all build demo test check-stubs test-py37 sanitize bench clean wheel-board test-wheel test-aarch64 python37 \
	test-services fleet-demo board-prepare deps board-tools

all: build

deps: $(DEPS)
board-tools: $(BOARD_TOOLS)

$(DEPS): $(REQUIREMENTS)
	$(PYTHON3) -m venv $(VENV)
	$(PY) -m pip install --quiet --upgrade pip
	$(PY) -m pip install --quiet -r $(REQUIREMENTS)
	touch $@

$(DEPS37): requirements-py37.txt | python37
	$(PYTHON37) -m venv $(VENV37)
	$(VENV37)/bin/python -m pip install --quiet --upgrade pip
	$(VENV37)/bin/python -m pip install --quiet -r requirements-py37.txt
	touch $@

# $(1): build directory, $(2): extra CMake arguments
define cmake_build
	$(CMAKE) -S . -B $(1) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
		-DPython_EXECUTABLE=$(abspath $(PY)) $(2) > /dev/null
	$(CMAKE) --build $(1) $(if $(TARGETS),--target $(TARGETS))
endef

build: $(DEPS)
	$(call cmake_build,$(BUILD),)

demo: build
	$(PY) demo/demo.py

test: build test-services
	$(PY) -m pytest -q -n $(TEST_JOBS)
	$(MAKE) --no-print-directory check-stubs

# Run from a scratch directory: the modules log when imported, mypy caches.
check-stubs: build
	tmp=$$(mktemp -d) && cd "$$tmp" && PYTHONPATH=$(CURDIR) MYPYPATH=$(CURDIR) ROOT_PATH="$$tmp" \
		$(abspath $(PY)) $(CURDIR)/tests/stubtest_with_simulators.py \
		--allowlist $(CURDIR)/tests/stubtest_allowlist.txt $(STUBBED) && \
		MYPYPATH=$(CURDIR) $(abspath $(PY)) -m mypy --strict --no-incremental $(CURDIR)/tests/typed_recorder_use.py; \
		status=$$?; rm -rf "$$tmp"; exit $$status
	$(VENV)/bin/vermin --quiet --no-tips --violations --eval-annotations -t=3.7- $(SHIPPED_PY)

# The suite on a local Python 3.7 with a virtual environment and build
# directory of its own; the modules' file names carry the interpreter tag, so
# they sit in libs/ beside those of the everyday build.
test-py37: VENV := $(VENV37)
test-py37: PY := $(VENV37)/bin/python
test-py37: CMAKE := $(VENV37)/bin/cmake
test-py37: $(DEPS37)
	$(call cmake_build,$(BUILD37),)
	$(PY) -m pytest -q -n $(TEST_JOBS)

python37:
	@if [ -z "$(PYTHON37)" ]; then \
		echo "No CPython 3.7 found on this machine (looked on PATH, in pyenv's versions, /usr/local/bin, /usr/bin)."; \
		echo "Install one (e.g. pyenv install 3.7.16) or name it: make $(MAKECMDGOALS) PYTHON37=/path/to/python3.7"; \
		exit 1; \
	fi

# The host wheel as a user builds and installs it (README): built into dist/
# by $(PYTHON3) whatever pybind11 it has, installed into a fresh virtual
# environment outside the checkout and used from an unrelated folder.
test-wheel:
	$(PYTHON3) tools/test_wheel.py $(PYTHON3)

# The board: aarch64 builds with zig (tools/board/zig-c++), installed from
# requirements-board.txt into .venv.
BOARD_TOOLS := $(VENV)/.board-tools-installed
$(BOARD_TOOLS): requirements-board.txt $(DEPS)
	$(PY) -m pip install --quiet -r requirements-board.txt
	touch $@

# The wheel for the box (CPython 3.7, aarch64) in dist/, checked for what the
# box can load.
wheel-board: $(BOARD_TOOLS) | python37
	tools/board/wheel.sh $(PYTHON37)

# The whole suite on aarch64 under emulation, in a cached Debian arm64 root.
test-aarch64: $(BOARD_TOOLS)
	tools/board/test_aarch64.sh -n $(TEST_JOBS)

# What the suite under emulation needs and the host's tests do not: the root
# and the cross build, made ahead (CI makes them while the host's tests run).
board-prepare: $(BOARD_TOOLS)
	tools/board/test_aarch64.sh --prepare

# The sanitized modules replace the normal ones in libs/ while the tests run;
# removing them afterwards makes the next build put the normal ones back.
sanitize: $(DEPS)
	rm -f libs/*.so libs/usbcam_reset
	$(call cmake_build,$(SANBUILD),-DKX_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo)
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	KX_SANITIZED=1 $(PY) -m pytest -q -p no:cacheprovider; \
	status=$$?; rm -f libs/*.so libs/usbcam_reset; $(MAKE) --no-print-directory build; exit $$status

# The outside programs the status server's tests talk to (Debian's chromium,
# prometheus and promtool), installed where missing; CI runs it first.
test-services:
	tools/install_test_services.sh

# Simulated boxes, each with its status server, scraped by a real Prometheus;
# one box's camera is unplugged and its alert fires (BOXES=N for more boxes).
BOXES ?= 8
fleet-demo: build test-services
	$(PY) bench/fleet_demo.py --boxes $(BOXES)

bench: build
	$(PY) bench/bench_container.py
	$(PY) bench/bench_basler.py
	$(PY) bench/bench_alliedvision.py
	$(PY) bench/bench_gps.py
	$(PY) bench/bench_record.py
	$(PY) bench/bench_replay.py
	$(PY) bench/bench_status.py

clean:
	rm -rf build libs/*.so libs/usbcam_reset
