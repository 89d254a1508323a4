# Lumo Q7L OS Update — top-level commands.
#   make          configure and build (build/); installs nothing
#   make deps     install what building and `make test` need (scripts/install-deps.sh)
#   make test     install what is missing, build, run every test, then the fuzz smoke run
#   make demo     install what is missing, build, update the emulated instrument
#                 (window when a display is present)
#   make demo-usb the same through libusb: the instrument on a virtual USB bus (lumo-virtual)
#   make test-sanitize / test-tsan   the suite under AddressSanitizer+UBSan / ThreadSanitizer
#   make fuzz-long   a fuzzing campaign (FUZZ_RUNS executions of every target)
#   make soak        500 consecutive updates in one process, resources checked
#   make bench    run every benchmark; fails when one fails
#   make package       the Debian package, build/lumo-update_<version>_<arch>.deb
#   make test-package  check the package, install it on this machine, use it, purge it
# CMAKE_FLAGS goes to every configure step (.ci/run: -DLUMO_WERROR=ON).
#   make windows       lumo-update.exe/.com and lumo-image.exe for 64-bit Windows (build-win/windows/)
#   make test-windows  the tests cross-built for Windows and run under Wine
#   make windows-installer  build-win/lumo-update-setup-<version>.exe (NSIS)
#   make windows-screenshot the Windows window mid-update under Wine (docs/)
# The targets that need more than building (tests, fuzzing, packaging, the
# Windows build) install their own packages first; `make deps-all` installs
# every group at once.
JOBS ?= 2
BUILD ?= build
CMAKE_FLAGS ?=

.PHONY: all deps deps-demo deps-fuzz deps-windows deps-package deps-all configure build test test-unit fuzz-build fuzz-smoke fuzz-long soak test-sanitize test-tsan demo demo-usb bench package test-package clean windows test-windows windows-installer windows-screenshot

all: build

# Package groups of scripts/install-deps.sh; `deps` is what `make test` needs.
deps:
	@scripts/install-deps.sh test fuzz
deps-demo:
	@scripts/install-deps.sh demo
deps-fuzz:
	@scripts/install-deps.sh fuzz
deps-windows:
	@scripts/install-deps.sh windows
deps-package:
	@scripts/install-deps.sh package
deps-all:
	@scripts/install-deps.sh all

configure:
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: configure
	@cmake --build $(BUILD) -j$(JOBS)

# The packages first, then the build: on a fresh machine there is no cmake
# before them.
test: deps
	@$(MAKE) --no-print-directory build
	@cd $(BUILD) && ctest --output-on-failure -j$(JOBS)
	@$(MAKE) --no-print-directory fuzz-smoke

test-unit: build
	@cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

# Every fuzz target built with clang + libFuzzer.
fuzz-build: deps-fuzz
	@CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Debug \
	  -DLUMO_FUZZ=ON -DLUMO_BUILD_TESTS=OFF -DLUMO_BUILD_BENCH=OFF -DLUMO_BUILD_GUI=OFF $(CMAKE_FLAGS)
	@cmake --build build-fuzz -j$(JOBS)

# Each target for a few seconds (part of make test).
fuzz-smoke: fuzz-build
	@FUZZ_SECONDS=10 FUZZ_RUNS=0 scripts/fuzz-run.sh build-fuzz

# A campaign: each target for FUZZ_RUNS executions (or FUZZ_SECONDS seconds
# with FUZZ_RUNS=0), growing a corpus kept in build-fuzz/corpus-long.
FUZZ_RUNS ?= 10000000
FUZZ_SECONDS ?= 3600
fuzz-long: fuzz-build
	@FUZZ_RUNS=$(FUZZ_RUNS) FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_CORPUS=build-fuzz/corpus-long \
	  scripts/fuzz-run.sh build-fuzz

test-sanitize: deps
	@cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DLUMO_SANITIZE=address $(CMAKE_FLAGS)
	@cmake --build build-asan -j$(JOBS)
	@cd build-asan && ASAN_OPTIONS=detect_leaks=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0 \
	  ctest --output-on-failure -j$(JOBS)

test-tsan: deps
	@cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DLUMO_SANITIZE=thread -DLUMO_BUILD_GUI=OFF $(CMAKE_FLAGS)
	@cmake --build build-tsan -j$(JOBS)
	@cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --output-on-failure -j$(JOBS) -L transport

# 500 consecutive updates in one process; resident memory, descriptors and
# threads must stay flat (LUMO_SOAK_UPDATES=N for another count).
soak: build
	@$(BUILD)/tests/e2e/update_soak

demo: deps-demo
	@$(MAKE) --no-print-directory build
	@scripts/demo.sh $(BUILD)

# The unmodified program reaches the emulated instrument through libusb, on
# a umockdev bus served by tools/lumo-virtual.
demo-usb: deps-demo
	@$(MAKE) --no-print-directory build
	@scripts/demo-usb.sh $(BUILD)

# Every benchmark in turn; the first that fails (or none built) fails the target.
bench: build
	@found=0; for b in $(BUILD)/bench/*_bench; do \
	  [ -x "$$b" ] || continue; found=1; \
	  "$$b" || { echo "bench: $$(basename "$$b") FAILED" >&2; exit 1; }; \
	done; \
	[ "$$found" = 1 ] || { echo "bench: no benchmark found in $(BUILD)/bench" >&2; exit 1; }

# Built from a copy of the tree under $(BUILD)/package/; tests are not built.
package: deps-package
	@JOBS=$(JOBS) scripts/build-package.sh $(BUILD)

# lintian, desktop-file-validate, appstreamcli; then installs the package with
# apt, runs the installed program, and purges it again (needs root or sudo).
test-package: package
	@scripts/test-package.sh $(BUILD)

# Cross-built with MinGW-w64; the Windows libraries (wxMSW and what it needs)
# are built once per machine into a cache outside the clone by
# scripts/windows-deps.sh (25-30 minutes on two cores the first time).
windows: deps-windows
	@JOBS=$(JOBS) scripts/windows-build.sh build-win

# Built, then installed, started and uninstalled under Wine in a throwaway
# Wine prefix.
windows-installer: windows
	@scripts/windows-installer.sh build-win
	@scripts/test-windows-installer.sh build-win/lumo-update-setup-$$(sed -n 's/^project(LumoOSUpdate VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt).exe

# The window under Wine on Xvfb, photographed while it sends an image to an
# emulated instrument: docs/window-updating-windows.png.
windows-screenshot: windows
	@scripts/install-deps.sh test
	@scripts/windows-screenshot.sh build-win

test-windows: deps-windows
	@JOBS=$(JOBS) scripts/test-windows.sh build-win-test

clean:
	rm -rf $(BUILD) build-fuzz build-asan build-tsan build-win build-win-test
