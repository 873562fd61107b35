# make run:  install dependencies, build the release binary, start the agent on port 3000.
# make test: install dependencies, build with ASan+UBSan, run every test.
JOBS ?= $(shell nproc)
ORVO_HOME ?= $(CURDIR)/var
export ORVO_HOME

.PHONY: deps run build ui demo test tsan bench fuzz chaos windows-deps windows-smoke clean

deps:
	scripts/install-deps

build: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

# The kiosk UI: TypeScript sources in ui/, built into ui/dist, which the agent serves.
ui: deps
	@if command -v npm >/dev/null; then \
	  cd ui && npm ci --no-audit --no-fund && npm run build; \
	else \
	  echo "npm not found: the kiosk UI is not built"; \
	fi

run: build ui
	mkdir -p "$(ORVO_HOME)"
	ORVO_UI_DIR="$${ORVO_UI_DIR:-$(CURDIR)/ui/dist}" build/release/src/app/orvo-agent run

# The demo stack: the real agent on port 3000 with the fake cloud and the fake
# T2med server beside it, so every screen of the kiosk UI can be tried.
demo: deps ui
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS) --target orvo-agent orvo-demo-stack
	build/asan/demo/orvo-demo-stack build/asan/src/app/orvo-agent build/demo

test: deps ui
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

tsan: deps
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS) --target orvo_concurrency_tests
	ctest --preset tsan -j $(JOBS) -L concurrency

# The soak under faults: the ASan agent beside the fake cloud, the fake APS and
# pcscd's virtual reader for CHAOS_SECONDS of faults drawn from CHAOS_SEED
# (random when empty; the seed is printed). It builds in the tree of make test,
# so after make test nothing is left to build (.ci/run runs it for 120 s).
CHAOS_SECONDS ?= 600
CHAOS_SEED ?=
chaos:
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS) --target orvo-agent chaos_soak
	build/asan/tests/chaos/chaos_soak --seconds $(CHAOS_SECONDS) $(if $(CHAOS_SEED),--seed $(CHAOS_SEED))

bench:
	ORVO_WITH_BENCH=1 scripts/install-deps
	cmake --preset bench
	cmake --build --preset bench -j $(JOBS)
	bench/run-all

fuzz:
	ORVO_WITH_FUZZ=1 scripts/install-deps
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)

# The static Windows libraries, built from Debian's source packages into a
# cache (see README, "Windows"); prints the prefix to give the toolchain.
windows-deps:
	scripts/build-windows-deps

# A static Windows program linking all of them, run under Wine.
windows-smoke:
	scripts/windows-smoke/run

clean:
	rm -rf build
