// tools/appliance/replicate.h: one appliance's store and files copied to a second appliance.
//
// A replication runs as a store client of the source appliance (A), with A's directory, while
// both serve their stores:
//   1. the maps of A's committed files go into one manifest, <A dir>/store_files/replica.manifest
//      (a file in a directory that holds a writer's ".partial" marker is not committed yet, nor
//      is any other file of that directory: an image is whole only once no piece is marked);
//   2. each BLOB A lists gets as many references on B as it has on A: A pushes it once per
//      reference B lacks (the first push carries the data, the others only count), so a run
//      again over an unchanged store pushes nothing and never counts twice;
//   3. the manifest goes by ReplicateBLOBV2 from A's file area into B's, as replica.manifest.
// At its next start with the store served, B adopts each file of the manifest it has no map of
// yet and whose tags its store holds: the file is made, sized as the manifest says, with the
// map and holds. A file naming a tag B lacks is logged and left for a later run.
//
// Deletions are not carried: a file removed from A keeps its copy and references on B.
//
// Manifest lines ("kestran-replica-manifest 1" first, "end" last; a manifest without its end
// line was cut short and is not adopted):
//   file <size> <path in the share, '%'-escaped>
//   hold <TAG>                                   once per hold, as in the map
//   extent <file offset> <length> <TAG> <BLOB offset>
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/appliance/config.h"
#include "tools/appliance/file_store.h"

namespace appliance {

class Appliance;

inline constexpr const char *kReplicaManifestName = "replica.manifest";

struct ManifestFile {
    std::string path;   // relative to the share, '/' between components
    uint64_t size = 0;
    std::map<std::string, uint32_t> held;
    std::vector<FileStore::Extent> extents;
};

// The committed files under `share_root` with the maps `files` keeps of them, in path order.
std::vector<ManifestFile> collect_committed_files(const std::string &share_root, const FileStore &files);
std::string manifest_text(const std::vector<ManifestFile> &files);
// false with the problem for a manifest that is malformed or cut short; a path that is
// absolute, empty or has a "." or ".." component is malformed.
bool parse_manifest(const std::string &text, std::vector<ManifestFile> &files, std::string &problem);

struct ReplicationSummary {
    size_t files = 0;              // in the manifest
    size_t blobs = 0;              // listed on the source
    uint64_t pushes = 0;           // references pushed
    uint64_t blobs_pushed = 0;     // BLOBs that had at least one
    uint64_t bytes_sent = 0;       // what the source sent for them ("Actual Tx (bytes)")
};

// Copies the appliance of `directory` (serving its store at `source_address`) to the one
// serving at `target_address`, both on virtual server "hybrid-dedupe-no-encrypt" with the
// SHA-None password of `config`. Throws std::runtime_error naming the step that failed; what
// was copied before stays, and a run again completes it.
ReplicationSummary replicate_appliance(const std::string &directory, const Config &config,
                                       const std::string &source_address, const std::string &target_address);

// Adopts the manifest in the appliance's file area (see above); the files adopted. Problems
// are logged, never thrown.
size_t adopt_replica_manifest(Appliance &appliance);

}  // namespace appliance
