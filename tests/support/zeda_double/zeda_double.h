// tests/support/zeda_double/zeda_double.h: a file-backed double of the store client API
// (dunmere/api/zeda2.h) for tests of the plug-in's core services while the real client is
// being built, and later for fault injection. A plug-in linked with it is the test target
// libKESTRANdb2_zdouble.so, never the shipped plug-in.
//
// It answers as the real API does where the plug-in depends on it: initialise once per
// process (a second initialise gives ZEDA2_STATUS_API_ALREADY_INITIALIZED), finalise
// (refused while handles exist), the version text, the state check of every call
// (ZEDA2_STATUS_API_NOT_INITIALIZED before initialise), credentials, remote handles,
// connect and open, sessions, stores, retrieves, buffers and tags with the object states
// and status codes of the real API. Each stored BLOB is a file "<tag in hexadecimal>.blob"
// in one directory (tags of kTagLength random bytes), so that a backup and a restore in
// different processes see the same store; each connect appends "<server> <port> <virtual
// server> <security method>" to "connections.log" there.
//
// Control, in-process (this header) or, for a plug-in in another process, through the
// environment, read at the first API call of the process and again after reset():
//   ZEDA_DOUBLE_DIR      the store directory, for the store calls (default: none; a
//                        store then fails to start)
//   ZEDA_DOUBLE_PASSWORD the one store password a connect accepts (default: any)
//   <store dir>/faults   faults in the ZEDA_DOUBLE_FAULTS form, applied by the next
//                        zeda2_initialize of any process, which removes the file
//   ZEDA_DOUBLE_FAULTS   "function=status[*times],..." - the next `times` calls of the
//                        named API function (every call when "*times" is left out) fail
//                        with that status (decimal or 0x hexadecimal) before doing
//                        anything, e.g. "zeda2_connect=0x2d21900*2" for a server that
//                        is busy twice, "zeda2_connect=0x96c29ab" for a refused password.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dunmere/api/zeda2.h"

namespace zeda_double {

// The width of the double's BLOB tags, in bytes.
constexpr uint32_t kTagLength = 20;

// One successful zeda2_connect: where the handle pointed and with which credential.
struct Connection {
    std::string server;
    uint32_t port = 0;
    std::string virtual_server;
    uint32_t security_method = 0;
    std::string ca_file, certificate_file, key_file, crl_file;   // certificate credentials
};
// The connections made since the last reset, in order.
std::vector<Connection> connections();

// Sets the store directory and the accepted password in-process (as ZEDA_DOUBLE_DIR and
// ZEDA_DOUBLE_PASSWORD do for another process).
void set_directory(const std::string &directory);
void set_password(const std::string &password);

// Live objects (handles, credentials, sessions, stores, retrieves, buffers): 0 once every
// one has been destroyed.
size_t live_objects();
// Destroys every live object, as if the API had been torn down: for tests whose injected
// faults leave objects the client could no longer destroy.
void discard_objects();

// The next `times` calls of `function` (-1: all of them) fail with `status`, after
// `after` calls have passed untouched. A later fault for the same function replaces the
// earlier one.
void set_fault(const std::string &function, zeda2_error_t status, int times = -1, int after = 0);
void clear_faults();

// Calls of `function` made since the last reset, failed ones included.
unsigned calls(const std::string &function);

// Whether the API is initialised now.
bool initialized();

// The store directory ("" when none).
std::string store_directory();

// Forgets faults and counts and re-reads the environment at the next call. The API's
// initialised state is kept: a test that leaves it initialised must finalise.
void reset();

// Parses a ZEDA_DOUBLE_FAULTS text and applies it; throws std::invalid_argument naming the
// bad element.
void apply_fault_text(const std::string &text);

}  // namespace zeda_double
