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
//   3. the manifest goes by ReplicateBLOBV2 from A's file area into B's, as replica.manifest,
//      replacing the one of the run before whole;
//   4. B adopts it at once: the run asks B through the store's Tunnel to B's adoption socket,
//      <B dir>/server/replica.sock, and reports what B answers.
// B adopts the manifest (also at each start, for a manifest it received while it could not
// answer) whatever it adopted before. A file of the manifest B has no map of is made, sized as
// the manifest says, with the map and holds; a file whose map, holds or size differ from the
// manifest's is replaced by the manifest's, and the references of its old holds go back to B's
// store; a file as the manifest says is left alone. A file naming a tag B's store lacks is
// logged and left for a later run. B's store then holds, for every tag an adoption touched, one
// reference per hold of B's files (and of the files left for a later run): what is short is
// added, and of the old holds given back none that a file still needs.
//
// Deletions are not carried: a file removed from A keeps its copy and references on B. A
// replica is a copy, not a mirror.
//
// Manifest lines ("kestran-replica-manifest 1" first, "end" last; a manifest without its end
// line was cut short and is not adopted):
//   file <size> <path in the share, '%'-escaped>
//   hold <TAG>                                   once per hold, as in the map
//   extent <file offset> <length> <TAG> <BLOB offset>
//   hole <file offset> <length>                  a range left without data, as in the map
//
// The adoption socket takes one line, "adopt", and answers one line: "current <c> of <n> files,
// <a> adopted now" when B holds <c> of the manifest's <n> files as it says, or "not adopted:
// <problem>".
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tools/appliance/config.h"
#include "tools/appliance/file_store.h"
#include "tools/appliance/state_names.h"

namespace appliance {

class ApplianceServices;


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

// What an adoption of the manifest came to.
struct AdoptionResult {
    size_t files = 0;      // in the manifest
    size_t current = 0;    // on this appliance as the manifest says, now
    size_t adopted = 0;    // made or replaced by this adoption
    std::string problem;   // the manifest or the store could not be used; or what B answered
    bool complete() const { return problem.empty() && current == files; }
    // The answer line of the adoption socket, without its line end.
    std::string text() const;
};
// The answer line read back; false for a line that is neither answer.
bool parse_adoption(const std::string &line, AdoptionResult &result);

struct ReplicationSummary {
    size_t files = 0;              // in the manifest
    size_t blobs = 0;              // listed on the source
    uint64_t pushes = 0;           // references pushed
    uint64_t blobs_pushed = 0;     // BLOBs that had at least one
    uint64_t bytes_sent = 0;       // what the source sent for them ("Actual Tx (bytes)")
    AdoptionResult adoption;       // what the target answered
};

// Copies the appliance of `directory` (serving its store at `source_address`) to the one
// serving at `target_address`, both on virtual server "hybrid-dedupe-no-encrypt" with the
// SHA-None password of `config`, and has the target adopt the copy. Throws std::runtime_error
// naming the step that failed; what was copied before stays, and a run again completes it.
// The target's answer is in the summary (one the run could not get is its problem).
ReplicationSummary replicate_appliance(const std::string &directory, const Config &config,
                                       const std::string &source_address, const std::string &target_address);

// Adopts the manifest in the appliance's file area (see above). Problems are logged and
// reported, never thrown; without a manifest there is nothing to adopt (problem "no manifest").
// One adoption runs at a time.
AdoptionResult adopt_replica_manifest(ApplianceServices &appliance);

// The adoption socket, served while the store is: one thread answers one request at a time.
class ReplicaAdoptionService {
public:
    explicit ReplicaAdoptionService(ApplianceServices &appliance) : appliance_(appliance) {}
    ~ReplicaAdoptionService() { stop(); }
    ReplicaAdoptionService(const ReplicaAdoptionService &) = delete;
    ReplicaAdoptionService &operator=(const ReplicaAdoptionService &) = delete;

    // Listens at `path` (a socket left there before is replaced); throws std::runtime_error.
    void start(const std::string &path);
    void stop();

private:
    void run();
    void answer(int connection);

    ApplianceServices &appliance_;
    std::string path_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace appliance
