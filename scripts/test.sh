#!/usr/bin/env bash
# The test command: installs the packages, then
#   1. builds the threaded test programs with ThreadSanitizer (tree build-tsan, label tsan);
#   2. builds plainly (optimised, build-test) what cannot run under the sanitizers (label
#      nosan) and the crash loops, large-data tests and fuzz runs (label slow), the fuzz runs
#      through the harnesses' own driver (tests/fuzz/CMakeLists.txt);
#   3. builds everything but the slow test programs with clang, AddressSanitizer,
#      UndefinedBehaviorSanitizer and libFuzzer's coverage (build-asan); the benchmarks'
#      sources are compiled there too (not built: bench/CMakeLists.txt). Beside this build, the
#      tests of the first two trees run, one tree after the other: they wait on sockets, child
#      processes and the disk much of the time, and the build takes up what they leave;
#   4. runs the unit and e2e labels in build-asan, and each fuzz harness (label fuzz) for a few
#      seconds on the same libraries, as soon as that tree is built: beside the tests of the
#      first two trees if they still run.
# Every test runs at least once; each stage's wall and CPU time is printed at the end, and the
# tests beside the build print their output once they and the last stage are done.
# KESTRAN_SKIP_TSAN=1, KESTRAN_SKIP_ASAN=1 or KESTRAN_SKIP_PLAIN=1 leave a stage out.
# KESTRAN_CCACHE=1 compiles through ccache: worth it where the cache already holds most of the
# objects (another checkout of nearly the same sources); from an empty cache, as in CI, it
# makes every compile dearer, so by default the trees go without.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
# One compile more than there are cores keeps them busy while a job waits on the disk or links.
build_jobs=$((jobs + 1))
# Tests need no debug information; leaving it out saves a good part of the build time. Test
# trees fail on any compiler warning.
flags=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG"
       -DKESTRAN_WERROR=ON)
if [ "${KESTRAN_CCACHE:-0}" = 1 ]; then flags+=(-DKESTRAN_CCACHE=ON); else flags+=(-DKESTRAN_CCACHE=OFF); fi
# Every tree is built with clang, which compiles our code in about three quarters of GCC's time
# (and reads precompiled headers only as far as a source needs them); the sanitized trees at
# -O1: the checks are the same, the instrumented code compiles a third faster than at -O2, and
# clang's ThreadSanitizer also runs the threaded tests faster than GCC's.
clang=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
clang_O1=("${clang[@]}" "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELEASE=-O1 -DNDEBUG")

timings=$(mktemp)
# stage NAME COMMAND...: runs the command, noting its wall time and the CPU time it and its
# children used (stages may run side by side: each counts its own).
stage() {
  local name=$1
  shift
  (
    start=$(date +%s.%N)
    me=$BASHPID
    status=0
    "$@" || status=$?
    end=$(date +%s.%N)
    cpu=$(awk '{ print $14 + $15 + $16 + $17 }' "/proc/$me/stat")
    awk -v n="$name" -v s="$start" -v e="$end" -v c="$cpu" -v hz="$(getconf CLK_TCK)" \
      'BEGIN { printf "%8.1f s wall %8.1f s CPU   %s\n", e - s, c / hz, n }' >>"$timings"
    exit $status
  )
}
counts=$(mktemp)
# The longest CTest tests of each tree: where the next minutes of the budget would come from.
longest=$(mktemp)
report() {
  if [ -s "$counts" ]; then
    echo
    echo "== Tests run (a suite runs as one CTest test and names the number of its tests)"
    cat "$counts"
  fi
  if [ -s "$longest" ]; then
    echo
    echo "== Longest CTest tests (seconds)"
    cat "$longest"
  fi
  echo
  echo "== Stage times ($jobs cores)"
  cat "$timings"
  awk -v w="$(awk -v s="$started" -v e="$(date +%s.%N)" 'BEGIN { print e - s }')" '{ c += $4 }
    END { printf "%8.1f s wall %8.1f s CPU   total\n", w, c }' "$timings"
}
# run_ctest TREE WHAT CTEST-ARGUMENTS...: runs CTest in a tree and notes how many CTest tests
# and GoogleTest tests passed.
run_ctest() {
  local tree=$1 what=$2 log
  shift 2
  log="$tree/ctest-$(echo "$what" | tr -c 'a-z0-9\n' '-').log"
  local status=0
  (cd "$tree" && ctest --output-on-failure "$@") 2>&1 | tee "$log" || status=$?
  awk -v what="$what" '/ Passed / { n++; if (match($0, /\[[0-9]+\] /)) g += substr($0, RSTART + 1, RLENGTH - 3); else g++ }
    END { printf "%-26s %5d CTest tests passed, %5d tests in them\n", what, n, g }' "$log" >>"$counts"
  awk '/ Test +#[0-9]+: .* sec$/ { name = $0; sub(/^.* Test +#[0-9]+: /, "", name)
      sub(/ \.+[ *].*$/, "", name); print $(NF - 1), name }' "$log" | sort -rn | awk 'NR <= 8' |
    awk -v what="$what" '{ s = $1; sub(/^[^ ]+ /, ""); printf "%-26s %7.1f  %s\n", what, s, $0 }' >>"$longest"
  return $status
}
started=$(date +%s.%N)
beside=      # the tests running beside the AddressSanitizer build: their process and output
beside_log=$(mktemp)
trap '[ -z "$beside" ] || kill -- -"$beside" 2>/dev/null || true
  report; rm -f "$timings" "$counts" "$longest" "$beside_log"' EXIT

stage "packages" "$top/scripts/install-deps.sh"

configure() { cmake -S "$top" -B "$1" -G Ninja "${flags[@]}" "${@:2}" >/dev/null; }

skip_tsan=${KESTRAN_SKIP_TSAN:-0}
skip_asan=${KESTRAN_SKIP_ASAN:-0}
skip_plain=${KESTRAN_SKIP_PLAIN:-0}

if [ "$skip_tsan" != 1 ]; then
  stage "tsan: configure" configure "$top/build-tsan" "${clang_O1[@]}" -DKESTRAN_SANITIZE=thread
  # Only the threaded test programs are built with this sanitizer; nothing else runs there.
  threaded=$(cd "$top/build-tsan" && ninja -t targets all | sed -n 's/^\([^:/]*_threaded\): .*/\1/p' | grep -v '^cmake_' | sort -u)
  if [ -n "$threaded" ]; then
    stage "tsan: build" cmake --build "$top/build-tsan" -j "$build_jobs" --target $threaded
  fi
fi
tsan_tests() {
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    run_ctest "$top/build-tsan" "tsan" -j "$jobs" -L tsan --no-tests=ignore --timeout 1800
}

if [ "$skip_plain" != 1 ]; then
  # Only the programs with tests to run here are built: the slow ones, and those holding tests
  # the sanitizers cannot run.
  stage "plain: configure" configure "$top/build-test" "${clang[@]}" -DKESTRAN_UNSANITIZED_ONLY=ON
  stage "plain: build" cmake --build "$top/build-test" -j "$build_jobs"
fi
plain_tests() {
  run_ctest "$top/build-test" "plain: slow, nosan" -j "$((jobs * 2))" -L 'slow|nosan' --timeout 1800
}

# The tests of both trees, beside the AddressSanitizer build (in a process group of their own,
# so that a failed build stops them too).
beside_tests() {
  if [ "$skip_tsan" != 1 ]; then stage "tsan: tests (tsan)" tsan_tests; fi
  if [ "$skip_plain" != 1 ]; then stage "plain: tests (slow, nosan)" plain_tests; fi
}
set -m
beside_tests >"$beside_log" 2>&1 &
beside=$!
set +m

if [ "$skip_asan" != 1 ]; then
  # Any finding (a leak included) fails its test. Tests that cannot run under the sanitizers
  # by their nature are listed, with their reasons, in tests/sanitizer_skips.cmake.
  # The fuzz harnesses need libFuzzer (clang's), and with every object built for it too they
  # link the libraries the tests use instead of a copy of their own.
  # The benchmarks' sources are compiled there (KESTRAN_BENCH_CHECK), so that they stay free of
  # errors and warnings; no tree builds the benchmarks themselves.
  stage "asan: configure" configure "$top/build-asan" "${clang_O1[@]}" \
    -DKESTRAN_SANITIZE=address,undefined -DKESTRAN_FUZZ_INSTRUMENTED=ON -DKESTRAN_BENCH_CHECK=ON
  stage "asan: build" cmake --build "$top/build-asan" -j "$build_jobs"
fi

# The AddressSanitizer tree's tests start as soon as it is built, beside those of the other
# trees that still run: both wait on sockets and child processes much of the time.
asan_status=0
if [ "$skip_asan" != 1 ]; then
  asan_tests() {
    # Many tests wait on sockets and child processes, so run more of them than there are cores.
    ASAN_OPTIONS="halt_on_error=1 detect_leaks=1" UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1" \
      run_ctest "$top/build-asan" "asan: unit, e2e, fuzz" -j "$((jobs * 2))" -L 'unit|e2e|fuzz' --timeout 1800
  }
  stage "asan: tests (unit, e2e, fuzz)" asan_tests || asan_status=$?
fi

beside_status=0
wait "$beside" || beside_status=$?
beside=
echo
echo "== The tests that ran beside the AddressSanitizer build and tests"
cat "$beside_log"
[ "$beside_status" = 0 ] || exit "$beside_status"
exit "$asan_status"
