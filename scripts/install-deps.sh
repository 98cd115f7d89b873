#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: when everything is present it prints nothing and touches nothing.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config ccache make
  clang-16 libclang-rt-16-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libfmt-dev
  libzstd-dev liblz4-dev zstd lz4
  libssl-dev zlib1g-dev
  libarchive-dev libbz2-dev liblzma-dev
  libpoppler-cpp-dev
  libre2-dev
  libicu-dev
  libstemmer-dev
  libhowardhinnant-date-dev
  libtbb-dev
  libcli11-dev
  libedit-dev
  libjemalloc-dev
  libisal-dev
  libsqlite3-dev libhnswlib-dev
  bible-kjv
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
