// inc/common/pgn_path_optimization.h: path optimisation of the management session. An
// appliance answers on several addresses; apo_mi_session opens the session at the
// configured (primary) address, asks the appliance for all its addresses and their
// ratings, probes the better ones and moves the session to the best one that answers and
// proves to be the same appliance (MI_IDENTITY). Every failure keeps the primary session.
//
// The process-wide settings (PATH_OPTIMIZATION_BLACKLIST, PATH_OPTIMIZATION_PROBE_TIMEOUT_MS)
// are set while the configuration file is read and only read afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dm/inc/dm.h"
#include "inc/common/mi_xdr.h"

struct ost_mi_client;
typedef struct ost_mi_client ost_mi_client_t;

// Replaces the blacklist with the comma-separated entries of `text` (white space trimmed).
// A list that holds "*" among several entries becomes "*" alone: optimisation is off.
void apo_set_blacklist(const char *text);
// True when `address` equals an entry exactly.
bool apo_is_blacklisted(const std::string &address);
// The entries joined with ", ".
std::string apo_blacklist_text();
// Parses a positive decimal time-out in milliseconds; other texts are logged and ignored.
void apo_set_probe_timeout(const char *text);
// The low 32 bits of the time-out (1000 by default).
uint32_t apo_probe_timeout_ms();

// A server identifier as upper-case hexadecimal, "<empty ID>" when empty.
std::string apo_identity_text(const std::vector<unsigned char> &identifier);

// The order of candidates: higher preference first, then lower cost, then (when `tie` is
// not empty) the address equal to `tie`. Not stable: rows equal in all three keep no order.
class apo_candidate_before {
public:
    explicit apo_candidate_before(std::string tie = std::string()) : tie_(std::move(tie)) {}
    bool operator()(const mi_server_address &x, const mi_server_address &y) const;

private:
    std::string tie_;
};

// Starts a non-blocking connect to port 10002 of every candidate at once and waits in one
// poll loop, at most the probe time-out after the last connect started. The addresses that
// connected, best first. Throws std::system_error ("Error creating socket") when a socket
// cannot be created.
std::vector<std::string> apo_probe_addresses(const mi_server_address *candidates, size_t count);

// A drop-in for ost_mi_session with the same arguments and result. It returns exactly one
// open session (the primary's or a better one's) or null when the primary cannot be opened;
// every other session it opened has been shut down, also when it throws (only when a probe
// socket cannot be created). *errp is set by whichever sessions fail to open.
ost_mi_client_t *apo_mi_session(const char *host, int port, void *user, dm_log_callback_t log,
                                const char *tls_dir, bool require_tls, int *errp);
