// tools/appliance/open_files.cpp: raising the open-file limit and sharing it out.
#include "tools/appliance/open_files.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "dunmere/lib/dun_server.h"
#include "lib_trelmoor_c/server_admission.h"

namespace appliance {

namespace {

// Used when the kernel's own figure can't be read or is zero.
constexpr uint64_t kDefaultCeiling = 1048576;

// RLIM_INFINITY becomes the largest uint64_t, so an unlimited value compares above every real
// limit and std::min picks the other operand. describe_open_files prints that same value as
// "unlimited".
uint64_t of_rlim(rlim_t value) { return value == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(value); }

// The most any process may open (fs.nr_open).
uint64_t system_ceiling() {
    std::ifstream in("/proc/sys/fs/nr_open");
    uint64_t ceiling = 0;
    if (in >> ceiling && ceiling > 0) return ceiling;
    return kDefaultCeiling;
}

// One service's slots: the least it serves with, and how many more it would take.
struct Want {
    // Counts the endpoint's listening socket as well as its connections, so one is taken off again
    // when slots are derived from given.
    uint64_t least;
    uint64_t more;
    uint64_t given = 0;
};

}  // namespace

// Raises only the soft limit, which needs no privilege up to the hard limit. When getrlimit fails
// the result keeps its defaults; when setrlimit fails, now stays equal to before, so callers can
// plan with now in either case.
OpenFileLimit raise_open_file_limit() {
    OpenFileLimit result;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return result;
    result.before = result.now = of_rlim(limit.rlim_cur);
    result.hard = of_rlim(limit.rlim_max);
    // The kernel refuses a descriptor limit above fs.nr_open, even where the hard limit is
    // unlimited, so the target is capped by both.
    const uint64_t target = std::min(result.hard, system_ceiling());
    if (target > result.now) {
        rlimit raised = limit;
        raised.rlim_cur = static_cast<rlim_t>(target);
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) result.now = target;
    }
    return result;
}

// Counts the entries of /proc/self/fd, skipping "." and "..". Returns 0 when the directory can't
// be opened, which a caller can't tell from a true count of none.
uint64_t open_descriptors() {
    uint64_t count = 0;
    DIR *dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return 0;
    while (const dirent *entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    return count > 0 ? count - 1 : 0;   // less the directory's own descriptor
}

// Gives each service its least, then shares out the rest. The limit must cover in_use, the pool's
// reserve and all the leasts, otherwise it throws. Descriptors in in_use are set aside on top of
// the slots, so a service socket already open by then would be counted twice.
ConnectionSlots plan_connection_slots(const Config &config, size_t addresses, uint64_t limit, uint64_t in_use) {
    ConnectionSlots slots;
    const uint64_t set_aside = in_use + kPoolDescriptors;
    // Clamped at 0, because the unsigned subtraction would wrap to a huge number of free
    // descriptors.
    slots.available = limit > set_aside ? limit - set_aside : 0;
    // Each endpoint's listening socket is a descriptor of its own.
    Want management{kManagementClients + DUN_SERVER_UNAUTHENTICATED_LIMIT + kManagementSpareLeast + 1,
                    kManagementSpareMost - kManagementSpareLeast};
    Want store{config.store_max_clients + DUN_SERVER_UNAUTHENTICATED_LIMIT + kStoreQueuedLeast + 1,
               SERVER_QUEUED_MAX - kStoreQueuedLeast};
    Want data_mover{kDataMoverConnections + kDataMoverSpareLeast + kDataMoverWaitingLeast + 1,
                    kDataMoverSpareMost - kDataMoverSpareLeast + kDataMoverWaitingMost - kDataMoverWaitingLeast};
    // A service that is off asks for nothing, so it drops out of both sums and its share comes to
    // 0.
    if (!config.store) store = Want{0, 0};
    if (config.dm_port == 0) data_mover = Want{0, 0};
    // Management has one endpoint per address; the store and the data mover are counted once.
    const uint64_t least = management.least * addresses + store.least + data_mover.least;
    // Exactly enough passes: with 300 set aside and a least of 700, a limit of 1000 leaves 700 and
    // is accepted, while 999 throws and names 1000.
    if (slots.available < least) {
        // The limit to set comes first: the rest says where the descriptors go.
        const unsigned long long needed = set_aside + least;
        char text[512];
        std::snprintf(text, sizeof text,
                      "the open-file limit of %llu is too small: raise the limit to at least %llu (ulimit -n %llu). "
                      "Of the %llu, %llu descriptors are open and %llu are kept for the pool's files, which leaves "
                      "%llu for connections where the services need at least %llu",
                      static_cast<unsigned long long>(limit), needed, needed, static_cast<unsigned long long>(limit),
                      static_cast<unsigned long long>(in_use), static_cast<unsigned long long>(kPoolDescriptors),
                      static_cast<unsigned long long>(slots.available), static_cast<unsigned long long>(least));
        throw std::runtime_error(text);
    }
    // What is left beyond the least goes to each in proportion to what it would take more.
    const uint64_t spare = slots.available - least;
    const uint64_t wanted = management.more * addresses + store.more + data_mover.more;
    // With spare 100 and wanted 400, a service that would take 200 more gets 50. Fractions are
    // dropped, so the shares stay within the spare. The first branch also covers wanted being 0,
    // which avoids a division by zero, and long double keeps the product from overflowing 64 bits.
    // Management's share is per address.
    for (Want *want : {&management, &store, &data_mover}) {
        want->given = want->least + (wanted <= spare ? want->more
                                                     : static_cast<uint64_t>(static_cast<long double>(want->more) *
                                                                             spare / wanted));
    }
    slots.management = static_cast<int>(management.given - 1);
    if (config.store) {
        slots.store_clients = config.store_max_clients;
        slots.store_authenticating = DUN_SERVER_UNAUTHENTICATED_LIMIT;
        // given is never below least, so this is at least kStoreQueuedLeast, and it reaches
        // SERVER_QUEUED_MAX when the spare covers every wish.
        slots.store_queued =
            static_cast<uint32_t>(store.given - 1 - config.store_max_clients - DUN_SERVER_UNAUTHENTICATED_LIMIT);
    }
    if (config.dm_port != 0) {
        // The waiting take their share of what the data mover is given beyond its least.
        const uint64_t beyond = data_mover.given - data_mover.least;
        // Must stay the same sum as data_mover's more above: only then does a full grant bring the
        // waiting to exactly kDataMoverWaitingMost.
        const uint64_t more = kDataMoverSpareMost - kDataMoverSpareLeast + kDataMoverWaitingMost - kDataMoverWaitingLeast;
        slots.data_mover_waiting = static_cast<uint32_t>(
            kDataMoverWaitingLeast + beyond * (kDataMoverWaitingMost - kDataMoverWaitingLeast) / more);
        // Takes the remainder, so what the division above rounds off is not lost: if beyond is 30
        // and the waiting's range is 10 of 40, 7 go to the waiting and 23 here.
        slots.data_mover = static_cast<int>(data_mover.given - 1 - slots.data_mover_waiting);
    }
    return slots;
}

std::string describe_open_files(const OpenFileLimit &limit, uint64_t in_use, const ConnectionSlots &slots,
                                size_t addresses) {
    auto number = [](uint64_t n) { return n == UINT64_MAX ? std::string("unlimited") : std::to_string(n); };
    std::string text = "open files: limit " + number(limit.now) + " (was " + number(limit.before) + ", hard limit " +
                       number(limit.hard) + "), " + std::to_string(in_use) + " open, " +
                       std::to_string(kPoolDescriptors) + " kept for the pool, " + std::to_string(slots.available) +
                       " for connections; connection slots: management " + std::to_string(slots.management) +
                       (addresses > 1 ? " on each of " + std::to_string(addresses) + " addresses" : "");
    // A service with no slots is left out of the text altogether.
    if (slots.store_clients + slots.store_authenticating + slots.store_queued != 0) {
        text += ", store " + std::to_string(slots.store_clients) + " clients + " +
                std::to_string(slots.store_authenticating) + " authenticating + " +
                std::to_string(slots.store_queued) + " queued";
    }
    if (slots.data_mover != 0) {
        text += ", data mover " + std::to_string(slots.data_mover) + " + " + std::to_string(slots.data_mover_waiting) +
                " waiting";
    }
    return text;
}

}  // namespace appliance
