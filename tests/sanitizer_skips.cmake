# Tests left out of the AddressSanitizer build (KESTRAN_SANITIZE=address,undefined), because
# they cannot run there by their nature. Each entry: a GoogleTest filter pattern, why, and the
# test sources that hold those tests.
# Everything else runs in that build; a test that fails there is a fault to mend, not a line
# to add here.

kestran_sanitizer_skip("DynamicLibrary.*:Seer.*:*SeerLookup.*"
  "libraries are opened with RTLD_DEEPBIND, which the sanitizer runtime refuses"
  lib_trelmoor_c/small_modules_test.cpp lib_trelmoor_c/kvparam_test.cpp lib_trelmoor_c/seer/seer_test.cpp)
kestran_sanitizer_skip("Banks.*HardShortage*:Banks.HookFailureIsOnlyLogged"
  "hard shortages come from an address-space cap, far below what the sanitizer reserves"
  lib_trelmoor_c/usebanks_test.cpp)
kestran_sanitizer_skip("Array.StackChecks"
  "a death test pushes onto a destroyed stack, so the freed memory is touched on purpose"
  lib_trelmoor_c/array_test.cpp)
kestran_sanitizer_skip("StoreFaultSession.AStoreObjectLeftBehindDoesNotStopTheNextSession"
  "an injected store fault leaves an object the API cannot destroy: a leak by design"
  lib/db2/plugin_driver_e2e_test.cpp)
kestran_sanitizer_skip("PathOptimization.AProbeWithoutSocketsLeavesNoSessionOpen"
  "uses up the file descriptors on purpose; the type checks open a pipe to probe memory, and fail"
  lib/common/pgn_path_optimization_e2e_test.cpp)
kestran_sanitizer_skip("SharedMemory.ReadOnlyMappingFaultsWhenWritten"
  "a child must die of SIGSEGV, which the sanitizer's fault handler turns into an exit"
  lib_trelmoor_c/shared_memory_test.cpp)
kestran_sanitizer_skip("Wrappers.MemoryShortageIsAnError"
  "asks for 4 EiB on purpose, which the sanitizer's allocator answers by ending the program"
  dunmere/lib/dun_wrapper_test.cpp)
kestran_sanitizer_skip("CrashHarness.Preloaded*"
  "the preloaded library comes before the sanitizer runtime in the program's library list, which the runtime refuses"
  support/crash_harness_test.cpp)
