# Every target installs what it needs first, so a fresh Debian 12 machine needs only `make run` or `make test`.

# Debian packages the build, the tests and the benchmarks need; add new ones here.
PACKAGES := cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev libfmt-dev \
            libspdlog-dev binutils nlohmann-json3-dev opense-basic libzstd-dev libpng-dev zlib1g-dev \
            libzip-dev dosfstools mtools libudev-dev libevdev-dev libasound2-dev liblua5.4-dev

SUDO := $(if $(filter 0,$(shell id -u)),,sudo)
# Overridable, e.g. APT_GET="echo apt-get" to see what `make deps` would do without doing it.
APT_GET := $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get
JOBS := $(shell nproc)

# In CI (CI=true) a test whose ../shared material (ROMs, corpora) or OpenSE ROM is missing fails; elsewhere it skips.
REQUIRE_SHARED := $(if $(filter true,$(CI)),ON,OFF)
CONFIGURE := cmake -S . -G Ninja -Wno-dev -DKORVALE_REQUIRE_SHARED=$(REQUIRE_SHARED)
RELEASE := $(CONFIGURE) -B build -DCMAKE_BUILD_TYPE=Release -DKORVALE_SANITIZE=OFF
# -O1 is the optimisation the sanitizers are tuned for, and it compiles much faster than -O2.
SANITIZE := $(CONFIGURE) -B build-san -DCMAKE_BUILD_TYPE=Debug -DKORVALE_SANITIZE=ON -DKORVALE_BENCH=OFF \
            "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g" "-DCMAKE_C_FLAGS_DEBUG=-O1 -g"

# Any sanitizer report fails its test; LeakSanitizer works here, so leaks fail too.
SANITIZER_ENV := ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 \
                 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
CTEST := ctest --output-on-failure --no-tests=error -j$(JOBS)

.PHONY: all deps build build-program build-san test bench run clean fuzz

all: build

# apt-get runs only when a package is missing, and then installs just the missing ones.
deps:
	@missing=""; \
	for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}\n' "$$p" 2>/dev/null | grep -qx 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing missing packages:$$missing"; \
	  $(APT_GET) update && $(APT_GET) install -y --no-install-recommends $$missing; \
	fi

build: deps
	$(RELEASE) -DKORVALE_BENCH=OFF
	cmake --build build -j$(JOBS)

# Only the program and the core it loads at run time, which is all `make run` needs.
build-program: deps
	$(RELEASE) -DKORVALE_BENCH=OFF
	cmake --build build -j$(JOBS) --target korvale cpucore

build-san: deps
	$(SANITIZE)
	cmake --build build-san -j$(JOBS)

test: build build-san
	$(CTEST) --test-dir build
	$(SANITIZER_ENV) $(CTEST) --test-dir build-san

bench: deps
	$(RELEASE) -DKORVALE_BENCH=ON
	cmake --build build -j$(JOBS)
	@found=0; \
	for b in build/bin/*_bench; do \
	  [ -x "$$b" ] || continue; found=1; \
	  echo "== $$b"; "$$b" || exit 1; \
	done; \
	[ $$found = 1 ] || { echo "no benchmark programs in build/bin"; exit 1; }

# The demonstration run: the 48K boots the free OpenSE BASIC ROM (or the 48.rom in ROMS=folder) for three
# seconds of emulated time and writes a screenshot and a video. Its settings go to a HOME inside build/, so the
# user's own ~/.korvale is left alone. ARGS= adds options, e.g. ARGS="--keys 100:enter".
OPENSE_ROM := /usr/share/spectrum-roms/opense.rom
RUN_ROMS := $(if $(ROMS),$(abspath $(ROMS)),$(CURDIR)/build/roms)

run: build-program
	@if [ -z "$(ROMS)" ]; then mkdir -p build/roms && cp -f $(OPENSE_ROM) build/roms/48.rom; fi
	@mkdir -p build/run-home
	HOME=$(CURDIR)/build/run-home ./build/bin/korvale --machine 48k --roms-dir "$(RUN_ROMS)" \
	  --screenshot build/korvale-screenshot.png --video build/korvale-video.png --screenshot-frames 150 $(ARGS)
	@echo "screenshot: $(CURDIR)/build/korvale-screenshot.png"
	@echo "video (animated PNG, 150 frames at 50 per second): $(CURDIR)/build/korvale-video.png"

# Coverage-guided fuzzing (clang's libFuzzer) of every reader, FUZZ_SECONDS each, FUZZ_JOBS targets at a time;
# not part of `make test`. The fuzz targets are in fuzz/, their build in build-fuzz/.
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 4
FUZZ_PACKAGES := clang-16 libclang-rt-16-dev
fuzz:
	@$(MAKE) --no-print-directory deps PACKAGES="$(PACKAGES) $(FUZZ_PACKAGES)"
	CC=clang-16 CXX=clang++-16 $(CONFIGURE) -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVALE_FUZZ=ON \
	  -DKORVALE_BENCH=OFF
	cmake --build build-fuzz -j$(FUZZ_JOBS) --target fuzz_all
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_JOBS=$(FUZZ_JOBS) fuzz/run_fuzz.sh build-fuzz

clean:
	rm -rf build build-san build-fuzz
