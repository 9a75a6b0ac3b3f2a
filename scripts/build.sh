#!/usr/bin/env bash
# Configures and builds the project into build/ (or $BUILD_DIR). Extra arguments go to cmake.
# KESTRAN_TARGETS, when set, names the targets to build (default: everything).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
cmake -S "$top" -B "$build" -G Ninja "$@" >/dev/null
targets=()
[ -z "${KESTRAN_TARGETS:-}" ] || read -r -a targets <<<"$KESTRAN_TARGETS"
cmake --build "$build" -j "$(nproc)" ${targets[@]:+--target "${targets[@]}"}
