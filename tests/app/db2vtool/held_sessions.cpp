// tests/app/db2vtool/held_sessions.cpp: management sessions held through the plug-in's client.
#include "tests/app/db2vtool/held_sessions.h"

#include "inc/common/pgn_mi_session.h"
#include "tests/support/running_appliance.h"

namespace db2vtool::test {

// Hides the client's session type behind a void pointer, so that callers can hold a session
// without including the client's headers.
std::shared_ptr<void> hold_management_session(const std::string &address) {
    using kestran::test::RunningAppliance;
    // The control block made here remembers the real type, so dropping the last void pointer still
    // runs the MISession destructor.
    return std::make_shared<pgn::MISession>(address, RunningAppliance::kShare, RunningAppliance::kUser,
                                            RunningAppliance::kPassword, false, "", "a session that holds");
}

}  // namespace db2vtool::test
