#!/usr/bin/env bash
# The test command: installs the packages, runs the threaded suites (CTest label tsan) in a
# ThreadSanitizer build, the unit and e2e labels in an AddressSanitizer and
# UndefinedBehaviorSanitizer build, then builds normally and runs every label (unit, e2e, slow).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
jobs=$(nproc)
# Tests need no debug information; leaving it out saves a good part of the build time.
flags=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG")

if [ "${KESTRAN_SKIP_TSAN:-0}" != 1 ]; then
  # Only the threaded test programs are built with the sanitizer; nothing else runs there.
  cmake -S "$top" -B "$top/build-tsan" -G Ninja "${flags[@]}" -DKESTRAN_SANITIZE=thread >/dev/null
  threaded=$(cd "$top/build-tsan" && ninja -t targets all | sed -n 's/^\([^:/]*_threaded\): .*/\1/p' | grep -v '^cmake_' | sort -u)
  [ -z "$threaded" ] || cmake --build "$top/build-tsan" -j "$jobs" --target $threaded
  (cd "$top/build-tsan" && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
     ctest --output-on-failure -j "$jobs" -L tsan --no-tests=ignore --timeout 900)
fi

if [ "${KESTRAN_SKIP_ASAN:-0}" != 1 ]; then
  # Any finding (a leak included) fails its test. Tests that cannot run under the sanitizers
  # by their nature are listed, with their reasons, in tests/sanitizer_skips.cmake.
  cmake -S "$top" -B "$top/build-asan" -G Ninja "${flags[@]}" -DKESTRAN_SANITIZE=address,undefined >/dev/null
  cmake --build "$top/build-asan" -j "$jobs"
  (cd "$top/build-asan" && ASAN_OPTIONS="halt_on_error=1 detect_leaks=1" \
     UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1" \
     ctest --output-on-failure -j "$((jobs * 2))" -L 'unit|e2e' --timeout 900)
fi

BUILD_DIR="$top/build-test" "$top/scripts/build.sh" "${flags[@]}"
cd "$top/build-test"
# Many tests wait on sockets and child processes, so run more of them than there are cores.
ctest --output-on-failure -j "$((jobs * 2))" --timeout 900
