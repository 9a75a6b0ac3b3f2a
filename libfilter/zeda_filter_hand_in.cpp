// libfilter/zeda_filter_hand_in.cpp: hands the filter library to the store library as the
// program that links this object loads. It serves a program whose own code does not start
// the store library and may not name it: the Db2 plug-in, whose calls reach the store only
// through the store client API, and that API's own tests. A program with a start of its own
// (the test appliance, a test, a benchmark) calls dun_filter_set_library there instead.
#include "dunmere/lib/dun_filter_registrar.h"
#include "libfilter/zeda_filter.h"

namespace {

// Before any call can start the store library: the registrar's slot is constant-initialised,
// so this assignment cannot be undone by another unit's start-up.
struct ZedaFilterHandIn {
    ZedaFilterHandIn() { dun_filter_set_library(zeda_filter_register_all); }
} zeda_filter_hand_in;

}  // namespace
