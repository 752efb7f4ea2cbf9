# make                installs what is missing and builds everything (the same as make build)
# make help           prints these lines: each target and what it does
# make deps           installs the packages the build needs (scripts/packages.txt), nothing more
# make configure      installs what is missing and configures BUILD_DIR (build) for Ninja
# make build          installs what is missing and builds everything into BUILD_DIR
# make run            installs what is missing, builds, and runs the server and the file service ('q' stops both)
# make test           installs what is missing, builds, runs the whole suite (WERROR=1: warnings are errors)
# make check-scripts  every shell script of the project through bash -n and shellcheck
# make check-format   every C and C++ source against .clang-format (scripts/check-format --fix formats them)
# make check-abi      builds, then compares both shared libraries' ABI with the baseline in abi/ (abidiff)
# make install        builds and installs into PREFIX (/usr/local): programs, libraries, headers, pkg-config, CMake package, systemd units
# make uninstall      removes what the last make install wrote (its manifest in BUILD_DIR) and the directories it made; keeps a changed /opt/ryl/libryl.ini and system user ryl
# make asan           the same suite under AddressSanitizer and UndefinedBehaviorSanitizer
# make tsan           the same suite under ThreadSanitizer
# make thread-safety  installs clang and builds everything with its lock analysis, warnings as errors
# make fuzz           installs clang, builds the fuzz targets with libFuzzer and runs each for FUZZ_SECONDS (FUZZ_JOBS at a time; 0: all at once)
# make bench          the benchmarks
# make soak           the soak: SOAK_SECONDS (300) of mixed load after a third of that forwarded (~405 s)
# make clean          removes the build directories (build, build-asan, build-tsan, build-clang, build-fuzz)
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# Most tests wait on sockets and timers rather than the CPU.
CTEST_JOBS ?= $(shell echo $$(( $$(nproc) * 2 )))
CMAKE_FLAGS ?=
# WERROR=1 makes every warning an error (CI does). A variable of its own
# because asan and tsan set CMAKE_FLAGS themselves; it reaches them, and
# CMAKE_FLAGS, coming after it, still overrides it.
WERROR ?= 0
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 0
FUZZ_BUILD_DIR ?= build-fuzz

SOAK_SECONDS ?= 300

.PHONY: help deps check-scripts configure build run test install uninstall asan tsan thread-safety fuzz bench soak clean

# Plain make builds; deps, the first rule, only installs the packages.
.DEFAULT_GOAL := build

# The lines at the top of this file, one per target.
help:
	@sed -n 's/^# \(make\( \|$$\)\)/\1/p' $(firstword $(MAKEFILE_LIST))

deps:
	@scripts/install-deps

# Every shell script parses and passes shellcheck (CI runs it first).
check-scripts: deps
	scripts/check-scripts

# Added symbols pass; anything else that differs from abi/ fails (CI runs
# it after the suite, on the same build).
.PHONY: check-format
# Every C and C++ source follows .clang-format (CI runs it after the scripts).
check-format: deps
	scripts/check-format

.PHONY: check-abi
check-abi: build
	scripts/check-abi $(BUILD_DIR)

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DRYL_WERROR=$(if $(filter 1,$(WERROR)),ON,OFF) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Only the two programs it starts, not the tests and benchmarks.
run: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target rylserver nimbrel_service
	scripts/run-platform $(BUILD_DIR)

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(CTEST_JOBS)

# Into DESTDIR/PREFIX (default /usr/local). With PREFIX /, /usr or /usr/local
# also /opt/ryl/libryl.ini unless one is there, then ldconfig and systemd's
# daemon-reload (neither with DESTDIR); cmake/RylInstallTime.cmake does it.
PREFIX ?= /usr/local
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR) --prefix $(PREFIX)

# What that install wrote, as BUILD_DIR/install_manifest.txt lists it, under
# the DESTDIR the install was given; /opt/ryl/libryl.ini and the system user
# ryl only when they are as the install left them. Builds nothing.
uninstall:
	DESTDIR="$(DESTDIR)" scripts/uninstall $(BUILD_DIR)

asan:
	$(MAKE) test BUILD_DIR=build-asan CMAKE_FLAGS=-DRYL_SANITIZE=address,undefined

tsan:
	$(MAKE) test BUILD_DIR=build-tsan CMAKE_FLAGS=-DRYL_SANITIZE=thread

# Compiles only (the suite runs in the other builds): clang checks every
# RYL_GUARDED_BY and RYL_REQUIRES. clang comes from the fuzzing list.
thread-safety:
	@scripts/install-deps
	@scripts/install-deps fuzz/packages.txt
	cmake -S . -B build-clang -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRYL_THREAD_SAFETY=ON \
	  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DBUILD_TESTING=OFF \
	  -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
	cmake --build build-clang -j $(JOBS)

fuzz:
	@scripts/install-deps
	@scripts/install-deps fuzz/packages.txt
	cmake -S . -B $(FUZZ_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRYL_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DBUILD_TESTING=OFF \
	  -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
	cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS)
	FUZZ_JOBS=$(FUZZ_JOBS) fuzz/run-fuzz $(FUZZ_BUILD_DIR) $(FUZZ_SECONDS)

bench: build
	@scripts/install-deps bench/packages.txt
	for b in router_bench wisp_bench nimbrel_ops_bench; do $(BUILD_DIR)/bench/$$b; done
	bench/run_file_service_bench $(BUILD_DIR)
	bench/run_upload_bench $(BUILD_DIR)
	bench/run_task_server_bench $(BUILD_DIR)
	bench/run_platform_bench $(BUILD_DIR)
	bench/run_sweep_bench $(BUILD_DIR)

# The soak of the suite for minutes instead of seconds, run directly in the
# sandbox: the suite's per-test time limit would cut it short.
soak: build
	SOAK_SECONDS=$(SOAK_SECONDS) scripts/sandbox --keep $(CURDIR) --keep $(abspath $(BUILD_DIR)) \
	  --adapter 10.77.0.2/24 --mac 02:00:00:00:77:02 --path $(CURDIR)/tests/support/bin -- \
	  $(abspath $(BUILD_DIR))/tests/soak/soak_test

clean:
	rm -rf build build-asan build-tsan build-clang build-fuzz
