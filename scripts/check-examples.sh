#!/usr/bin/env bash
# Builds examples/ against talvo both ways a program can take it, and runs the example each time:
#   0. a configure only: through add_subdirectory with no build type, the library still gets its
#      optimisation, and the parent gets the library and its helper only (no shell, no tests);
#   1. through add_subdirectory of this source tree, as a program's Release build (CMake's
#      -O3 -DNDEBUG) with the shell too and every warning an error: this is the check that a
#      release build of the engine and the shell prints no warning (g++ 12 finds more at -O3
#      than at the -O2 of `make run`, and what a program building the library sees is -O3);
#   2. through find_package, after `cmake --install` of that same build into a temporary prefix
#      (only the example compiles), and through pkg-config against the same prefix.
# `make test` runs it after the test suite. The first build stays in build/examples, so later
# runs rebuild only what changed.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/examples"
jobs=${JOBS:-$(nproc)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

say() { echo "check-examples: $*"; }
fail() { echo "check-examples: FAILED: $*" >&2; exit 1; }

# Runs the example on a fresh folder and checks what it printed.
run_example() {
  local program=$1 name=$2 out
  out=$("$program" "$work/data-$name") || fail "$name: the example exited with status $?"
  grep -q '^inserted 3 orders, first id 1$' <<<"$out" || fail "$name: no insert line in: $out"
  grep -q '^big order: {"_id":3,' <<<"$out" || fail "$name: find gave: $out"
  grep -q '^customer: {"_id":"ada","spent":57,"orders":2}$' <<<"$out" || fail "$name: aggregate gave: $out"
  grep -q '^shipped: 1$' <<<"$out" || fail "$name: the transaction gave: $out"
  grep -q '^refused as expected: ' <<<"$out" || fail "$name: a bad document was not refused: $out"
  say "$name: the example ran"
}

# 0. add_subdirectory with no build type: configured only, the compile commands are read.
cmake -S "$root/examples" -B "$work/no-build-type" -G Ninja -DTALVO_SOURCE="$root" \
  >"$work/configure0.log" || { cat "$work/configure0.log"; fail "configure (no build type)"; }
commands=$(ninja -C "$work/no-build-type" -t commands orders)
grep -q -- '-O2 .*-c [^ ]*/src/engine/database\.cc$' <<<"$commands" ||
  fail "with no build type the library is compiled without -O2: $(grep 'src/engine/database\.cc' <<<"$commands")"
grep 'examples/orders\.cc$' <<<"$commands" | grep -q -- ' -O' &&
  fail "with no build type the caller's own program got an optimisation flag from talvo"
targets=$(ninja -C "$work/no-build-type" -t targets all)
grep -q '^talvo/talvo:' <<<"$targets" && fail "add_subdirectory defines the shell program as well"
say "no build type: the library is optimised, the program is left alone, no shell"

# 1. add_subdirectory, as a Release build with warnings as errors. The engine and the shell are
# compiled as a unity build (their files in batches): about half the time of one file at a time.
# Should a batch not compile (two files' local helpers of one name), the check says so and builds
# file by file instead: the unity build is only its speed. A warning fails the check either way.
configure_add_subdirectory() {
  cmake -S "$root/examples" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS_RELEASE="-O3 -DNDEBUG" -DCMAKE_UNITY_BUILD="$1" \
    -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DTALVO_SHELL=ON -DTALVO_SOURCE="$root" \
    -DTALVO_INSTALL=ON -DCMAKE_INSTALL_PREFIX="$work/unused" >"$work/configure.log" ||
    { cat "$work/configure.log"; fail "configure (add_subdirectory)"; }
}
# Fails the check when the build stopped on a warning (every compile line carries -Werror, so
# the diagnostic's own tag is what tells).
warned() {
  if grep -q -- '\[-Werror=' "$work/build.log"; then
    grep -B8 -A4 -- '\[-Werror=' "$work/build.log" | head -60 >&2
    fail "the release build of the engine and the shell warns (above)"
  fi
}
configure_add_subdirectory ON
if ! cmake --build "$build" -j "$jobs" >"$work/build.log" 2>&1; then
  warned
  grep -m 5 'error:' "$work/build.log" >&2 || tail -20 "$work/build.log" >&2
  say "the unity build failed (above); building the library file by file"
  configure_add_subdirectory OFF
  if ! cmake --build "$build" -j "$jobs" >"$work/build.log" 2>&1; then
    warned
    tail -50 "$work/build.log"
    fail "build (add_subdirectory)"
  fi
fi
[[ -x "$build/talvo/talvo" ]] || fail "the shell program was not built"
run_example "$build/orders" add_subdirectory

# 2. cmake --install, then find_package.
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "install"; }
archive=$(find "$prefix" -name libtalvo.a | head -n 1)
[[ -n "$archive" ]] || fail "no libtalvo.a under the prefix"
[[ $(head -c 7 "$archive") == '!<arch>' ]] || fail "$archive is not a normal archive"
[[ -x "$prefix/libexec/talvo/talvo-extract" ]] || fail "the helper is not in libexec/talvo"
headers=$(cd "$prefix/include" && find . -type f | sort | tr '\n' ' ')
[[ "$headers" == "./talvo/error.h ./talvo/talvo.h " ]] || fail "installed headers: $headers"
cmake -S "$root/examples" -B "$work/installed" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$prefix" >"$work/configure2.log" || { cat "$work/configure2.log"; fail "configure (find_package)"; }
cmake --build "$work/installed" -j "$jobs" >"$work/build2.log" || { cat "$work/build2.log"; fail "build (find_package)"; }
grep -q 'talvo_engine\|src/engine' "$work/build2.log" && fail "the find_package build compiled the library"
run_example "$work/installed/orders" find_package

# 3. pkg-config against the same prefix (the library is static: --static brings its dependencies).
export PKG_CONFIG_PATH="$(dirname "$archive")/pkgconfig"
helper=$(pkg-config --variable=extract_program talvo)
[[ -x "$helper" ]] || fail "pkg-config names the helper $helper, which is not there"
# shellcheck disable=SC2046
g++ -O2 -o "$work/orders-pc" "$root/examples/orders.cc" $(pkg-config --cflags talvo) \
  -DTALVO_EXTRACT_PROGRAM_PATH="\"$helper\"" $(pkg-config --libs --static talvo) ||
  fail "compile with pkg-config"
run_example "$work/orders-pc" pkg-config
