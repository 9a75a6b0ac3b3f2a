#!/usr/bin/env bash
# Configures and builds the project into build/ (or $BUILD_DIR). Extra arguments go to cmake.
# KESTRAN_TARGETS, when set, names the targets to build (default: everything).
# The build uses clang, as the test trees do (scripts/test.sh), so that the warnings they fail
# on are those of this build too; CC and CXX, when set, choose the compilers instead.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
compilers=()
if [ -z "${CC:-}${CXX:-}" ] && command -v clang++ >/dev/null; then
  compilers=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
fi
cmake -S "$top" -B "$build" -G Ninja "${compilers[@]}" "$@" >/dev/null
targets=()
[ -z "${KESTRAN_TARGETS:-}" ] || read -r -a targets <<<"$KESTRAN_TARGETS"
cmake --build "$build" -j "$(nproc)" ${targets[@]:+--target "${targets[@]}"}
