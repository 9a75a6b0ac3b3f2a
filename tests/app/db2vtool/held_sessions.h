// tests/app/db2vtool/held_sessions.h: management sessions opened and held through the plug-in's
// own client, as other clients of an appliance hold theirs. Compiled apart from the tests that
// include the store library's headers: the client's log header and the store library's both name
// the LOG_LEVEL_* levels, with other values.
#pragma once

#include <memory>
#include <string>

namespace db2vtool::test {

// A session logged in to the appliance at `address` (its default share, user and password), held
// until the result goes. Throws std::runtime_error with the session's failure text.
std::shared_ptr<void> hold_management_session(const std::string &address);

}  // namespace db2vtool::test
