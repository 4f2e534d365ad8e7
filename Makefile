# The two commands of the README: `make run` and `make test`.
BUILD_DIR ?= build
TSAN_DIR ?= build-tsan
JOBS ?= $(shell nproc)
MAKEFLAGS += --no-print-directory
CMAKE_FLAGS ?=

.PHONY: all setup configure build run test demo screenshot tsan format clean

all: build

setup:
	@sh tools/setup.sh

configure: setup
	@cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	cd $(BUILD_DIR) && ./pellmore

test: build
	@cd $(BUILD_DIR) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j $(JOBS)

# The window against simulated devices on loopback; see "Try it without devices".
demo: build
	@sh tools/demo.sh

# A picture of the window mid-run for the README, taken on a virtual display.
screenshot: build
	@xvfb-run -a -s "-screen 0 1280x800x24" sh tools/demo.sh --screenshot docs/screenshot.png

# The job record's and the worker's concurrency tests under ThreadSanitizer.
tsan: setup
	@cmake -S . -B $(TSAN_DIR) -DPELLMORE_TSAN=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
	@cmake --build $(TSAN_DIR) -j $(JOBS) --target test_jobstate test_upgradethread
	@cd $(TSAN_DIR) && TSAN_OPTIONS="halt_on_error=1 suppressions=$(CURDIR)/tests/tsan.supp" ctest --output-on-failure -R '^test_(jobstate|upgradethread)$$'

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD_DIR) $(TSAN_DIR)
