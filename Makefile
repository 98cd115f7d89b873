# The project's commands. `make run` and `make test` set up everything on a fresh Debian machine.
.PHONY: run test bench deps fuzz clean

JOBS ?= $(shell nproc)
ARGS ?=

deps:
	@bash scripts/install-deps.sh

build/release/build.ninja: | deps
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DTALVO_TESTS=OFF -DTALVO_BENCH=ON

build/debug/build.ninja: | deps
	cmake -S . -B build/debug -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTALVO_SANITIZE=ON -DTALVO_UNITY_BUILD=ON

run: deps build/release/build.ninja
	cmake --build build/release --target talvo -j $(JOBS)
	./build/release/talvo --data ./data $(ARGS)

test: deps build/debug/build.ninja
	cmake --build build/debug -j $(JOBS)
	cd build/debug && ctest --output-on-failure -j $(JOBS)
	JOBS=$(JOBS) bash scripts/check-examples.sh

bench: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS)
	@for b in build/release/*_bench; do echo "== $$b"; $$b; done

# libFuzzer targets, built with clang; run one with e.g. build/fuzz/document_fuzz -max_total_time=300
fuzz: deps
	CC=clang-16 CXX=clang++-16 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVO_TESTS=OFF -DTALVO_FUZZ=ON
	cmake --build build/fuzz -j $(JOBS)

clean:
	rm -rf build
