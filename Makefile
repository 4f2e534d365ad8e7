# The two commands of the README: `make run` and `make test`.
BUILD_DIR ?= build
TSAN_DIR ?= build-tsan
FUZZ_DIR ?= build-fuzz
WINDOWS_DIR ?= build-win
FUZZ_SECONDS ?= 60
JOBS ?= $(shell nproc)
MAKEFLAGS += --no-print-directory
CMAKE_FLAGS ?=

.PHONY: all setup setup-package setup-test setup-windows configure build run test package demo demo-batch screenshot tsan fuzz windows windows-build test-windows screenshot-windows format clean

all: build

# What building and running the window need.
setup:
	@sh tools/setup.sh run

# What making and checking the Debian packages adds.
setup-package:
	@sh tools/setup.sh package

# What the tests and the other developer targets add.
setup-test:
	@sh tools/setup.sh test $(BUILD_DIR)

# What the Windows executables are built from and tried with.
setup-windows:
	@sh tools/setup.sh windows

configure: setup
	@cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	cd $(BUILD_DIR) && ./pellmore

# Each test runs in a network namespace of its own (tools/netns-run); no root.
# The Windows executables' tests under Wine run too once the libraries of the
# Windows build are in their cache (tools/windows-deps.sh, about an hour on a
# fresh machine); PELLMORE_WINDOWS=1 builds them first.
PELLMORE_WINDOWS ?=
test: setup-test
	@$(MAKE) build
	@cd $(BUILD_DIR) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j $(JOBS)
	@if [ "$(PELLMORE_WINDOWS)" = 1 ] || tools/windows-deps.sh --is-complete 2>/dev/null; then \
		$(MAKE) test-windows; \
	else \
		echo "make test: the Windows tests did not run: the libraries of the Windows build are not built" \
			"(make test-windows, or PELLMORE_WINDOWS=1 make test, builds them first: about an hour)"; \
	fi

# The Windows executables and their tests (tests/windows), run under Wine in
# network namespaces of their own against the Linux build's simulated devices.
test-windows: setup-test setup-windows
	@$(MAKE) build
	@$(MAKE) windows-build
	@cmake --build $(WINDOWS_DIR) -j $(JOBS)
	@cd $(WINDOWS_DIR) && ctest --output-on-failure -j $(JOBS)

# The Debian packages, build/pellmore_<version>_amd64.deb and
# build/pellmore-tools_<version>_amd64.deb (packaging/), made by CPack. A build
# that trusts the development key is refused before it is built, unless
# PELLMORE_DEV_KEY=1 asks for one; its packages are then marked
# <version>~devkey. See the README's Install section for one's own key.
PELLMORE_DEV_KEY ?=
package: setup-package
	@$(MAKE) configure
	@PELLMORE_DEV_KEY=$(PELLMORE_DEV_KEY) cmake -DCPACK_CONFIG=$(BUILD_DIR)/CPackConfig.cmake -P packaging/devkeycheck.cmake
	@$(MAKE) build
	@cd $(BUILD_DIR) && PELLMORE_DEV_KEY=$(PELLMORE_DEV_KEY) cpack >/dev/null && ls -1 "$$(pwd)"/pellmore*_amd64.deb

# The window against simulated devices on loopback; see "Try it without devices".
# The devices live in a network namespace of their own, next to any TFTP server
# of the machine.
demo: setup-test
	@$(MAKE) build
	@tools/netns-run sh tools/demo.sh

# A picture of the window mid-run for the README, taken on a virtual display,
# with the simulated devices in a network namespace of their own.
# The same devices upgraded from the terminal by pellmore-batch.
demo-batch: setup-test
	@$(MAKE) build
	@tools/netns-run sh tools/demo.sh --batch

screenshot: setup-test
	@$(MAKE) build
	@tools/netns-run xvfb-run -a -s "-screen 0 1280x800x24" sh tools/demo.sh --screenshot docs/screenshot.png

# The concurrency tests of the job record, the worker, the TCP hand-over, the SNMP reader and the
# watch of rebooting devices under ThreadSanitizer.
tsan: setup-test
	@cmake -S . -B $(TSAN_DIR) -DPELLMORE_TSAN=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
	@cmake --build $(TSAN_DIR) -j $(JOBS) --target test_jobstate test_upgradethread test_runengine test_tcpupgrade test_snmpreader test_provenupgrades test_icmpecho
	@cd $(TSAN_DIR) && TSAN_OPTIONS="halt_on_error=1 suppressions=$(CURDIR)/tests/tsan.supp" ctest --output-on-failure -R '^test_(jobstate|upgradethread|runengine|tcpupgrade|snmpreader|provenupgrades|icmpecho)$$'

# Arbitrary bytes through the package check (clang, libFuzzer, ASan, UBSan), from
# seeds of valid and broken packages; the corpus it grows stays in fuzz-corpus/.
fuzz: setup-test
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -DPELLMORE_FUZZ=ON >/dev/null
	@cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_packagecheck pellmore-sign
	@sh tests/package/fuzz-seeds.sh $(FUZZ_DIR)/tools/pellmore-sign $(FUZZ_DIR)/fuzz-seeds
	@mkdir -p fuzz-corpus/packagecheck
	@$(FUZZ_DIR)/tests/package/fuzz_packagecheck -max_total_time=$(FUZZ_SECONDS) -max_len=8192 \
		-print_final_stats=1 fuzz-corpus/packagecheck $(FUZZ_DIR)/fuzz-seeds

# 64-bit Windows executables, build-win/pellmore-batch.exe and build-win/Pellmore.exe,
# cross-compiled with MinGW-w64 and linked statically. The libraries they link
# are built once from Debian's sources by tools/windows-deps.sh, into a cache
# outside the clone (about an hour, niced; --print-dir names the folder).
# Then the portable zip and the installer, build-win/pellmore-<version>-win64.zip
# and .exe (packaging/windows.cmake); as for `make package`, a build that trusts
# the development key is packed only when PELLMORE_DEV_KEY=1 asks for it.
windows: setup-windows
	@$(MAKE) windows-build
	@PELLMORE_DEV_KEY=$(PELLMORE_DEV_KEY) cmake -DCPACK_CONFIG=$(WINDOWS_DIR)/CPackConfig.cmake -P packaging/devkeycheck.cmake
	@cd $(WINDOWS_DIR) && PELLMORE_DEV_KEY=$(PELLMORE_DEV_KEY) cpack >/dev/null
	@ls -1 "$$(pwd)"/$(WINDOWS_DIR)/*.exe "$$(pwd)"/$(WINDOWS_DIR)/pellmore-*-win64.zip

# The window under Wine halfway through a run, for the README.
screenshot-windows: setup-test setup-windows
	@$(MAKE) build
	@$(MAKE) windows-build
	@WIN_BUILD_DIR=$(WINDOWS_DIR) BUILD_DIR=$(BUILD_DIR) sh tools/windows/screenshot.sh docs/screenshot-windows.png

windows-build:
	@nice -n 19 tools/windows-deps.sh >/dev/null
	@cmake -S . -B $(WINDOWS_DIR) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64.cmake \
		-DPELLMORE_WINDOWS_DEPS="$$(tools/windows-deps.sh --print-dir)" -DCMAKE_BUILD_TYPE=Release \
		-DPELLMORE_LINUX_BUILD=$(CURDIR)/$(BUILD_DIR) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(WINDOWS_DIR) -j $(JOBS) --target pellmore-batch pellmore

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD_DIR) $(TSAN_DIR) $(FUZZ_DIR) $(WINDOWS_DIR)
