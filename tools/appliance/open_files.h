// tools/appliance/open_files.h: the appliance's share of the process's open-file limit.
//
// Every connection a service holds is a descriptor, and a management or data-mover endpoint hands
// the kernel one poll entry for each of its connection slots: an endpoint set up for more
// connections than the limit allows has every poll refused (EINVAL), and then answers no one.
// At start the soft limit is raised as far as the hard one allows, and each service's connection
// slots are sized to what the limit leaves once the descriptors already open and those the
// pool keeps for its own files (kPoolDescriptors) are set aside: each service first gets the
// least it serves with (its clients, the connections still authenticating, a few waiting), and
// what is left is shared out in proportion to what each would take beyond that. A limit that
// leaves less than the least is refused, naming the numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/appliance/config.h"

namespace appliance {

// What each service would take, and the least it serves with. Management: its authenticated
// clients, connections still authenticating (at least as many as the store has places for) and
// spare slots, which they share. Store: its clients, those
// authenticating, and the connections its master queues for a place. Data mover: its
// connections, spare slots for newcomers while an idle one is made to go, and connections it
// keeps waiting for a slot when every one is taken.
constexpr int kManagementClients = 16;
constexpr int kManagementSpareMost = 1024;
constexpr int kManagementSpareLeast = 16;
constexpr uint32_t kStoreQueuedLeast = 16;
constexpr int kDataMoverConnections = 16;
constexpr int kDataMoverSpareMost = 16;
constexpr int kDataMoverSpareLeast = 4;
constexpr uint32_t kDataMoverWaitingLeast = 4;
constexpr uint32_t kDataMoverWaitingMost = 128;

// The pool's own files (index, cluster headers and table, BLOB index, journals, lock file, the
// bodies of clusters being written or read): about 40 while four backups run; kept with room to
// spare for scrubs, compaction and verification.
constexpr uint64_t kPoolDescriptors = 256;

struct OpenFileLimit {
    uint64_t before = 0;   // the soft limit the process started with
    uint64_t now = 0;      // the soft limit now
    uint64_t hard = 0;     // RLIM_INFINITY as UINT64_MAX
};

// Raises the soft limit of open files to the hard one (to the system's ceiling when the hard
// one is unlimited); a refusal leaves it as it was.
OpenFileLimit raise_open_file_limit();
// The descriptors this process has open now.
uint64_t open_descriptors();

// Connection slots of each service.
struct ConnectionSlots {
    int management = 0;     // connections of each management endpoint (one per address served)
    uint32_t store_clients = 0;          // the store's client limit (store_max_clients)
    uint32_t store_authenticating = 0;   // store connections that may be authenticating at once
    uint32_t store_queued = 0;           // store connections queued for a place, at most
    int data_mover = 0;     // data-mover connections (0: not served)
    uint32_t data_mover_waiting = 0;     // data-mover connections waiting for a slot, at most
    uint64_t available = 0;   // descriptors the limit left for connections
};

// The slots for the services `config` asks for, management on `addresses` addresses, within a
// soft limit of `limit` descriptors of which `in_use` are open. Throws std::runtime_error when
// the limit leaves fewer than the least the services serve with.
ConnectionSlots plan_connection_slots(const Config &config, size_t addresses, uint64_t limit, uint64_t in_use);

// The numbers as appliance.log gives them.
std::string describe_open_files(const OpenFileLimit &limit, uint64_t in_use, const ConnectionSlots &slots,
                                size_t addresses);

}  // namespace appliance
