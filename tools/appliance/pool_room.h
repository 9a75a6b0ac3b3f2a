// tools/appliance/pool_room.h: what the appliance's pool takes of its disk.
//
// A pool keeps its cluster headers in a circular log whose files grow until they hold the log's
// size, which never shrinks: at least the minimum capacity plus the low-space threshold, 2 GiB
// with the defaults, which are made for disks of terabytes. The appliance makes each new pool
// with the log's local settings sized for the disk it makes the pool on, and the pool's disk
// reserve holds the room the log's files have yet to take (dunmere/lib/dun_disk_reserve.h), so
// that the log never takes room that data needs.
//
// A start also says when the disk has no room for a backup beside the pool and its reserves:
// the start that makes a pool there refuses to serve it; a later start (whose pool holds what
// must stay restorable) serves and warns.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

typedef struct dun_settings dun_settings_t;

namespace appliance {

// The cluster header log's local settings for a pool on a disk of `disk_bytes` bytes, whose log
// entries take `entry_size` bytes. The minimum capacity and the low-space threshold are each an
// 8192nd of the disk, the critical threshold a tenth of that, the read-ahead buffer two fifths
// of the critical threshold and its least read a twentieth of the buffer: the defaults on a disk
// of 8 TiB, never above them, and never below what the settings allow (1 MiB each, the critical
// threshold below the low one by five entries, the minimum capacity above the critical one, the
// buffer at least one entry and not above the critical threshold).
struct HeaderLogSettings {
    int64_t minimum_capacity = 0;   // ClusterHeaderMinimumCapacity
    int64_t low_space = 0;          // ClusterHeaderLowSpaceThreshold
    int64_t critical_space = 0;     // ClusterHeaderCriticalSpaceThreshold
    int64_t buffer_size = 0;        // ClusterHeaderBufferSize
    int64_t min_read_size = 0;      // ClusterHeaderMinReadSize_

    // Each setting's name and value, in the order above.
    std::vector<std::pair<const char *, int64_t>> named() const;
};
HeaderLogSettings header_log_settings_for_disk(uint64_t disk_bytes, uint64_t entry_size);

// The bytes the log's files take at most with these settings while the pool holds no more
// clusters than two thirds of the minimum capacity's entries: the log's size then, its minimum
// capacity and its low-space threshold in whole entries. Beyond that many clusters the log holds
// 1.5 entries per cluster (ClusterHeaderRatio) beside the low-space threshold.
uint64_t header_log_bytes(const HeaderLogSettings &settings, uint64_t entry_size);

// Gives `settings`, the creation settings of a new pool on a disk of `disk_bytes`, the log's
// settings for that disk, but for those the appliance's configuration names (`configured`, as
// its store_pool_setting lines); returns what appliance.log says of them.
std::string choose_header_log_settings(dun_settings_t *settings, uint64_t disk_bytes,
                                       const std::vector<std::pair<std::string, std::string>> &configured);

// For a pool made before (its directory `root`, ending in "/"): gives its settings the values
// the configuration names (`configured`) for the log's settings above, which are local
// settings, so that its log, made for larger disks, stops growing beyond what its files hold at
// the open that follows (a log's size never shrinks). Returns what appliance.log says of it,
// nothing when nothing changed; throws std::runtime_error when the pool refuses a value.
std::string apply_configured_header_log_settings(const std::string &root,
                                                 const std::vector<std::pair<std::string, std::string>> &configured);

// The appliance's logs, in its directory, share the pool's disk: each of the six (appliance.log,
// requests.log, clients.log, dm_requests.log, transport.log and the store's store.log) is moved
// aside at a 2048th of the disk (at least 128 KiB, at most BoundedLog::kLimit) and keeps at most
// twice that with the file moved aside, and on a disk of up to 1.3 GiB (where the six keep at
// most 8 MiB) the appliance's disk reserve holds the room they have yet to take, so that they
// never take room that data needs.
uint64_t log_bound_for_disk(uint64_t disk_bytes);
// The size of the filesystem that holds `directory` (0 when it cannot tell).
uint64_t disk_size_of(const std::string &directory);
// Has the appliance's reserve (of `directory`) hold the room its logs have yet to take.
void hold_log_room(const std::string &directory, uint64_t bound);

// The room of the disk that holds `directory`, as a start weighs it.
struct DiskRoom {
    uint64_t disk = 0;      // the filesystem's size
    uint64_t taken = 0;     // what the pool and the reserves (its own and the appliance's) take
    uint64_t free = 0;      // what the filesystem has free beside that
    uint64_t needed = 0;    // the least room a backup takes beside the pool and its reserves
    bool reserves_whole = true;
    bool fits() const { return reserves_whole && free >= needed; }
};
// `directory` is the appliance's; its pool is open (its reserve taken). Without `count_taken`
// what the pool takes is left at 0 (a walk of its files).
DiskRoom disk_room(const std::string &directory, bool count_taken = true);
// Whether the pool's cluster bodies (below `directory`'s pool) take at least the least room a
// backup needs. A pool that holds no BLOB but whose bodies take room holds what a compaction
// gives back (clusters a delete could not compact, what a crash left), not a disk too small.
bool cluster_bodies_hold_room(const std::string &directory);
// The numbers in words: "the disk of <dir> holds 16.0 MiB; the pool and its reserves take 15.3
// MiB of it and a backup needs 0.3 MiB beside them".
std::string describe_disk_room(const std::string &directory, const DiskRoom &room);

}  // namespace appliance
