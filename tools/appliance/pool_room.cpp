// tools/appliance/pool_room.cpp: what the appliance's pool takes of its disk.
#include "tools/appliance/pool_room.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <sys/stat.h>
#include <sys/statvfs.h>

#include "dunmere/lib/dun_cluster_body_tree_path.h"
#include "dunmere/lib/dun_cluster_header_log.h"
#include "dunmere/lib/dun_disk_reserve.h"
#include "dunmere/lib/dun_dunmere_layout.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_states.h"
#include "lib_trelmoor_c/errstack.h"
#include "tools/appliance/bounded_log.h"
#include "tools/appliance/state_names.h"

namespace appliance {

namespace {

// Fits a pool and the logs beside it to the disk they share. For a new pool the header log's sizes
// are worked out from the disk and entry sizes, set, and read back for the report; for an existing
// one the configured values are checked together and then written to its settings file. Room is
// measured by adding up the blocks files take and asking the filesystem what is free, and is
// weighed against one least backup size. No state is kept between calls.
constexpr uint64_t kMiB = 1u << 20;
// The least each of the log's sizes may be.
constexpr uint64_t kLeast = kMiB;
// Entries of the low-space threshold above the critical one: the grades of rewriting between
// them each get one.
constexpr uint64_t kGradeEntries = 5;
// What a backup of a few bytes took on a new pool beside the pool and its reserves (its cluster
// body, its BLOB's index and journal entries, the appliance's map of the file): about 0.1 MiB.
constexpr uint64_t kLeastBackupRoom = 256u << 10;
// The most room the appliance's reserve holds for its logs: theirs on a disk of up to 1.3 GiB.
constexpr uint64_t kMostLogRoomHeld = 8 * kMiB;

// Rounds up to whole entries: 1000 bytes in entries of 300 give 1299 / 300 = 4. The entry size
// must not be 0, which callers see to by raising it to at least 1.
uint64_t entries_up(uint64_t bytes, uint64_t entry_size) { return (bytes + entry_size - 1) / entry_size; }

std::string mib(uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f MiB", static_cast<double>(bytes) / kMiB);
    return text;
}

// The bytes the files below `path` (or the file) take on disk; without `directories`, only
// what its regular files take.
uint64_t allocated_bytes(const std::string &path, bool directories = true) {
    struct stat st {};
    // lstat takes a symbolic link for itself rather than for what it points to. A path that does
    // not exist counts as 0, as a log not yet written does.
    if (::lstat(path.c_str(), &st) != 0) return 0;
    const auto counted = [&]() -> uint64_t {
        // st_blocks counts units of 512 bytes whatever the filesystem's block size, so a sparse
        // file counts for what it has allocated, not for its length. The lambda sees `st` by
        // reference: each lstat below changes what it counts.
        return directories || S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
    };
    uint64_t bytes = counted();
    if (!S_ISDIR(st.st_mode)) return bytes;
    std::error_code ec;
    // The error_code forms keep the walk from throwing: a failed step ends it, and the sum so far
    // is returned.
    for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (::lstat(it->path().c_str(), &st) == 0) bytes += counted();
    }
    return bytes;
}

}  // namespace

uint64_t log_bound_for_disk(uint64_t disk_bytes) {
    // A disk of 1 GiB gives 512 KiB; one of 100 MiB would give about 51 KiB and is raised to 128
    // KiB, as is a size of 0 from disk_size_of.
    return std::clamp<uint64_t>(disk_bytes / 2048, 128u << 10, BoundedLog::kLimit);
}

uint64_t disk_size_of(const std::string &directory) {
    struct statvfs st {};
    return ::statvfs(directory.c_str(), &st) == 0 ? static_cast<uint64_t>(st.f_blocks) * st.f_frsize : 0;
}

void hold_log_room(const std::string &directory, uint64_t bound) {
    uint64_t taken = 0;
    uint64_t most = 0;
    for (const char *name :
         {kApplianceLogName, kRequestsLogName, kClientsLogName, kDmRequestsLogName, kTransportLogName, kStoreLogName}) {
        const std::string path = directory + "/" + name;
        taken += allocated_bytes(path) + allocated_bytes(path + ".1");
        // With a bound of 512 KiB the six logs come to 6 MiB at most; if they take 2 MiB now, 4
        // MiB are held. A bound of 1 MiB gives 12 MiB, above the 8 MiB limit, so the room is 0.
        // The comparison with `taken` below keeps the unsigned subtraction from wrapping.
        most += 2 * bound;
    }
    // The logs of a larger disk, a small share of it, are not held: holding them would take their
    // room from data long before they need it.
    const uint64_t room = most <= kMostLogRoomHeld && most > taken ? most - taken : 0;
    dun_disk_reserve_set_growth((directory + "/" + kApplianceLogName).c_str(), room);
}

std::vector<std::pair<const char *, int64_t>> HeaderLogSettings::named() const {
    return {{"ClusterHeaderMinimumCapacity", minimum_capacity},
            {"ClusterHeaderLowSpaceThreshold", low_space},
            {"ClusterHeaderCriticalSpaceThreshold", critical_space},
            {"ClusterHeaderBufferSize", buffer_size},
            {"ClusterHeaderMinReadSize_", min_read_size}};
}

// The critical threshold comes first because the other sizes are held against it. A 16 GiB disk
// with entries of 1024 bytes has a share of 2 MiB: critical is raised from 0.2 to 1 MiB, low and
// minimum are 2 MiB, the buffer is raised from 0.4 to 1 MiB, and the least read is a twentieth of
// that, 52428 bytes.
HeaderLogSettings header_log_settings_for_disk(uint64_t disk_bytes, uint64_t entry_size) {
    const uint64_t s = std::max<uint64_t>(entry_size, 1);
    const uint64_t share = disk_bytes / 8192;
    // The defaults: 1 GiB, 1 GiB, 100 MiB, 40 MiB and 2 MiB.
    const uint64_t critical = std::max({std::min<uint64_t>(share / 10, 100 * kMiB), kLeast, s});
    const uint64_t low = std::max(std::min<uint64_t>(share, 1024 * kMiB), (entries_up(critical, s) + kGradeEntries) * s);
    const uint64_t minimum = std::max(std::min<uint64_t>(share, 1024 * kMiB), critical + s);
    // The outer min cannot push the buffer below one entry or 1 MiB, since the critical threshold
    // is itself at least both.
    const uint64_t buffer = std::min(std::max({std::min<uint64_t>(critical * 2 / 5, 40 * kMiB), kLeast, s}), critical);
    HeaderLogSettings settings;
    settings.minimum_capacity = static_cast<int64_t>(minimum);
    settings.low_space = static_cast<int64_t>(low);
    settings.critical_space = static_cast<int64_t>(critical);
    settings.buffer_size = static_cast<int64_t>(buffer);
    settings.min_read_size = static_cast<int64_t>(std::min<uint64_t>(buffer / 20, 2 * kMiB));
    return settings;
}

uint64_t header_log_bytes(const HeaderLogSettings &settings, uint64_t entry_size) {
    const uint64_t s = std::max<uint64_t>(entry_size, 1);
    // The capacity is rounded down and the threshold up, each to whole entries: 1000 bytes of both
    // with entries of 300 give 3 + 4 entries, 2100 bytes.
    return (static_cast<uint64_t>(settings.minimum_capacity) / s +
            entries_up(static_cast<uint64_t>(settings.low_space), s)) *
           s;
}

std::string choose_header_log_settings(dun_settings_t *settings, uint64_t disk_bytes,
                                       const std::vector<std::pair<std::string, std::string>> &configured) {
    dun_states_t *states = dun_states_create();
    const uint64_t entry_size = dun_cluster_header_log_entry_size(settings, states);
    dun_states_destroy(states);
    const HeaderLogSettings chosen = header_log_settings_for_disk(disk_bytes, entry_size);
    std::string said;
    for (const auto &[name, value] : chosen.named()) {
        const bool named = std::any_of(configured.begin(), configured.end(),
                                       [&, n = name](const auto &line) { return line.first == n; });
        // A configured setting is not written here: what `settings` already holds for it stands.
        // The report reads every value back, so it tells the one in force rather than the one
        // chosen.
        if (!named) dun_settings_set_integer(settings, static_cast<uint64_t>(dun_settings_find_id(name)), value);
        said += std::string(said.empty() ? "" : ", ") + name + " " +
                std::to_string(dun_settings_get_integer(settings, static_cast<uint64_t>(dun_settings_find_id(name)))) +
                (named ? " (configured)" : "");
    }
    HeaderLogSettings made;
    made.minimum_capacity = dun_settings_get_integer(settings, DUN_SETTING_ClusterHeaderMinimumCapacity);
    made.low_space = dun_settings_get_integer(settings, DUN_SETTING_ClusterHeaderLowSpaceThreshold);
    return "the pool is made for a disk of " + mib(disk_bytes) + ": its cluster header log takes " +
           mib(header_log_bytes(made, entry_size)) + " (entries of " + std::to_string(entry_size) + " bytes; " +
           said + ")";
}

std::string apply_configured_header_log_settings(const std::string &root,
                                                 const std::vector<std::pair<std::string, std::string>> &configured) {
    std::vector<std::pair<uint64_t, int64_t>> named;
    // A default object serves here for its names; its zero values are not used. Configured lines
    // for other settings are passed over, and a name given twice is applied twice, so its last
    // value stands.
    for (const auto &[name, value] : HeaderLogSettings{}.named()) {
        for (const auto &line : configured) {
            if (line.first != name) continue;
            const auto id = static_cast<uint64_t>(dun_settings_find_id(name));
            int64_t number = 0;
            // Every value is parsed before the pool's file is read, so a bad one throws with
            // nothing changed.
            if (errstack_t *error = dun_settings_parse_value(id, line.second.c_str(), &number)) {
                es_destroy(error);
                throw std::runtime_error("store_pool_setting " + line.first + ": \"" + line.second + "\" is no value");
            }
            named.emplace_back(id, number);
        }
    }
    if (named.empty()) return {};
    const std::string path = root + DUN_DUNMERE_SETTINGS_FILE;
    dun_settings_t *settings = dun_settings_create();
    dun_states_t *states = dun_states_create();
    // From here failures of the store's calls are gathered in `problem` and thrown at the end,
    // after the settings and states are destroyed.
    std::string problem;
    std::string said;
    if (errstack_t *error = dun_settings_read_file(nullptr, nullptr, settings, path.c_str())) {
        problem = "cannot read " + path + ": " + es_text(error, ES_LAYOUT_ONE_LINE);
        es_destroy(error);
    }
    for (const auto &[id, value] : named) {
        // A value the file already has is skipped; if all are, `said` stays empty and the file is
        // not rewritten. The old value must go into `said` before the new one is set.
        if (!problem.empty() || dun_settings_get_integer(settings, id) == value) continue;
        said += std::string(said.empty() ? "" : ", ") + dun_settings_get_name(id) + " " +
                std::to_string(dun_settings_get_integer(settings, id)) + " to " + std::to_string(value);
        dun_settings_set_integer(settings, id, value);
    }
    // Every setting as the pool's open reads them back, which refuses the file whole: a value
    // out of step with one not named (a least read above a lowered buffer) keeps the file as it is.
    errstack_t *refused = nullptr;
    if (problem.empty()) refused = dun_settings_verify_all(settings, nullptr);
    if (problem.empty() && refused == nullptr) refused = dun_cluster_header_log_check_settings(settings, states);
    if (problem.empty() && refused == nullptr && !said.empty()) {
        refused = dun_settings_write_file(nullptr, nullptr, settings, path.c_str());
    }
    if (refused != nullptr) {
        problem = "the pool " + root + " keeps its cluster header log's settings: " + es_text(refused, ES_LAYOUT_ONE_LINE);
        es_destroy(refused);
    }
    dun_states_destroy(states);
    dun_settings_destroy(settings);
    if (!problem.empty()) throw std::runtime_error(problem);
    return said.empty() ? std::string() : "the pool's cluster header log settings changed as configured: " + said;
}

DiskRoom disk_room(const std::string &directory, bool count_taken) {
    DiskRoom room;
    struct statvfs st {};
    if (::statvfs(directory.c_str(), &st) == 0) {
        room.disk = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
        // f_bavail leaves out blocks kept for privileged users, so `free` is what an ordinary
        // process can take. If statvfs fails, both sizes stay 0 and fits() is false.
        room.free = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    }
    const std::string pool = directory + "/" + kPoolDirectoryName;
    if (count_taken) room.taken = allocated_bytes(pool) + allocated_bytes(directory + "/" + kApplianceDiskReserve);
    room.needed = kLeastBackupRoom;
    room.reserves_whole =
        !dun_disk_reserve_short((pool + "/").c_str()) && !dun_disk_reserve_short((directory + "/").c_str());
    return room;
}

bool cluster_bodies_hold_room(const std::string &directory) {
    const std::string bodies = directory + "/" + kPoolDirectoryName + "/" + DUN_DUNMERE_CLUSTERS + "/" +
                               DUN_CLUSTER_BODY_TREE_DIRECTORY;
    // The directories' own blocks are left out, so a tree of empty directories does not pass for
    // stored data.
    return allocated_bytes(bodies, false) >= kLeastBackupRoom;
}

std::string describe_disk_room(const std::string &directory, const DiskRoom &room) {
    return "the disk of " + directory + " holds " + mib(room.disk) + "; the pool and its reserves take " +
           mib(room.taken) + (room.reserves_whole ? "" : " (their reserves not whole)") + " and " + mib(room.free) +
           " is free, where a backup needs at least " + mib(room.needed);
}

}  // namespace appliance
