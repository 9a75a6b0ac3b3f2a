// tools/appliance/file_store.h: files of the share as the store sees them. A file's bytes
// live in the store as BLOBs; the appliance keeps, per file, the BLOB tags it holds and the
// map from file ranges to BLOB ranges (extents). The file in the share stays empty but is
// sized to the end of its last extent, so listings show the file's length.
//
// Each file's map is kept on disk in <state dir>/files/<encoded share path>.map, rewritten
// whole (temporary file, rename, directory synced) after every change:
//   map 4
//   file <share path>
//   hold <TAG>
//   unsure <TAG>
//   replaced <TAG>
//   extent <file offset> <length> <TAG> <BLOB offset>
//   hole <file offset> <length>
//   end <CRC>
// Tags are upper-case hexadecimal. A file holding a tag n times repeats its hold line n times;
// each hold stands for one reference of the tag in the store. Extents and holes (the records)
// follow in file order and never overlap. A hole is a range left without data on purpose and
// reads as zeros: the gap before a range reported beyond the end of the records, the range a
// truncation adds. The last line closes the map: CRC is the CRC-32 of every byte before it, as
// eight lower-case hexadecimal digits, so a map cut short or changed is told from a whole one.
// "map <n>" names the format's version: a reader refuses a version, or within its version a
// record, that it does not know, so a later kind of record comes with a version of its own.
// Version 3 added the unsure and replaced lines, version 4 the file line: the share path of the
// file the map belongs to (bytes below '!' or above '~', and '%', written as %XX), inside what
// the end line covers. A map whose file line names another file than the one it is read for
// (a map copied or written to the wrong name) is refused as a damaged one is; released maps are
// read for their holds alone. Maps of versions 2 and 3 read as before, and are written as
// version 4 at their next change. Maps written before versions have no first line, no holes and
// no end line; they read as written, and what their extents do not cover is no hole.
//
// References are given back exactly once, whatever a crash cuts, by keeping the doubt on disk.
// An unsure line is a reference the store may or may not count: a hold taken before the
// writer's store commit (a report of the tag confirms it, and it becomes a hold), a hold
// dropped (the store may have counted it all the same), or a hold being given back. A
// replaced line is a hold of a stream that a truncation to length 0 replaced: it goes back
// when the last writer closes the file, once the new stream is whole. The next start, before
// anything is served, settles every doubt by the store's own count: for a tag, the store counts
// the holds of every map plus the doubts it did count, so it gives back the count less the
// holds (never more than the doubts) and drops the doubt lines (settle). A crash in between
// leaves a count the next start reads again.
//
// A file is served as long as the end of its last record, or its share file when that is
// longer. A read answers from the record that covers its offset, and fails with EIO where no
// record does, and for a file of non-zero length whose map is missing or unreadable: such a
// file has lost where its bytes are, and zeros in their place would restore as data. Without
// a map a file is empty when its share file has length 0 or a handle has it open for writing.
//
// What is answered is on disk: a new file's name (its directory synced), its map, and the
// length the share shows. A removal takes the name away before any reference: the map first
// gets a second name in <state dir>/files/released/ ("<run>-<n>~<map name>"), then the file's
// name goes (its directory synced), then the map's first name; the released map's holds then
// all become unsure lines before their references are given back, and the released map goes
// last. So a crash leaves either the file with its map, or no file and a released map, whose
// holds and doubts the next start gives back (recover_removals, settle, release_removed). A
// dropped hold and the replaced holds of a closed file leave their map as unsure lines of a
// released map of their own first.
//
// A file written again keeps its last committed copy until the new one commits. When a writer
// that one of the plug-in's markers names (inc/db2/db2_marker.h; made through open in this run)
// cuts the file to length 0, what the file holds, its holds and its records, goes first into
// <state dir>/files/<encoded share path>.prior, a map of the same form (empty for a new file),
// and the map goes on with the new stream. The removal of the last marker that names the file
// is the new copy's commit: the prior's holds then become doubts of a released map of their own
// and go back, and the prior goes. A removal of the file takes its prior along, its holds as
// doubts that the next start settles.
//
// At start, before anything is served, the appliance finishes what a writer or a delete of the
// plug-in cut short (finish_unfinished), by the markers, which hide objects from every lookup:
//   - a file that a marker names and that has a prior was being written: the prior becomes its
//     map again (the new stream's holds become doubts), or, when the prior is empty, the file
//     goes;
//   - a file that a marker names without a prior was not yet touched by its writer: it stays
//     when its map is of the current version (its last committed copy), and goes otherwise
//     (a new file cut before its stream began, or one an older appliance began to rewrite);
//   - a file with a prior that no marker names was committed: its prior goes as at the commit,
//     its holds as doubts;
//   - in an image's directory, where a marker hides every piece, the pieces stay only when no
//     piece is to go and every marker names a piece there (a delete's marker names the piece
//     it removes first); otherwise every piece goes, and the emptied directory;
//   - then the markers go. A log directory stays for the lookups that walk it.
// What goes is removed as remove does, but without giving anything back yet; never a file a
// lookup lists.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace appliance {

class FileStore {
public:
    // A record of a map: an extent, or a hole when `tag` is empty (its tag_offset is 0).
    struct Extent {
        uint64_t offset;
        uint64_t length;
        std::string tag;
        uint64_t tag_offset;
    };
    // A file that a read would fail on, and why.
    struct Unservable {
        std::string host_path;
        std::string problem;
    };

    // share_root: the host directory of the share; state_dir: where the maps live.
    FileStore(std::string share_root, std::string state_dir);

    // Opens the file at `host_path` with MI open flags (read 0x01, write 0x02, exclusive
    // 0x04, create 0x08, read-write 0x10). 0 and a new non-zero handle, or an MI status.
    int32_t open(const std::string &host_path, uint32_t flags, uint32_t mode, uint64_t &handle);
    // Gives one reference of the tag back to the store: 0, or the MI status that stops the
    // giving back.
    using GiveBack = std::function<int32_t(const std::string &tag)>;
    // Closes the handle. The close of a file's last writer gives back, with `give_back`, the
    // holds of the stream a truncation to length 0 replaced (an empty give_back drops them);
    // those it could not give back are settled at the next start.
    int32_t close(uint64_t handle, const GiveBack &give_back = {});
    // 0 for an open handle, MI_STS_EINVAL otherwise.
    int32_t check(uint64_t handle) const;

    // One more hold of the tag, unsure until a report of the tag confirms it.
    int32_t hold(uint64_t handle, const std::string &tag);
    // One hold less (an unsure one first); a tag this file does not hold is MI_STS_ENOENT.
    // Whether the store counted the reference is not known: it is settled at the next start.
    int32_t drop(uint64_t handle, const std::string &tag);
    // Records [offset, offset + length) as held by the tag from tag_offset on; the tag must
    // be held by the file (MI_STS_EINVAL otherwise), and an unsure hold of it becomes sure.
    // Later reports override earlier ranges; a range beyond the end of the records leaves a
    // hole before it.
    int32_t report(uint64_t handle, uint64_t offset, const std::string &tag, uint64_t tag_offset,
                   uint64_t length);
    // The extent that holds `offset`: its tag ("" for a hole), the BLOB offset of `offset`
    // and the bytes available from there. Length 0 at or beyond the end of the file. EIO when
    // the file cannot serve the offset (see above), with the reason in `problem`.
    int32_t extent(uint64_t handle, uint64_t offset, std::string &tag, uint64_t &blob_offset,
                   uint64_t &length, std::string *problem = nullptr);

    // The host path of an open handle; MI_STS_EINVAL for an unknown handle.
    int32_t path_of(uint64_t handle, std::string &host_path) const;
    // Cuts the file at `host_path` to `length`, dropping the records, or their parts, from
    // `length` on, or extends it with a hole. A link is never followed. At length 0 every hold
    // becomes a replaced hold (see close), or, for a writer a marker names, goes into the file's
    // prior with its records, unless it has one already.
    int32_t truncate(const std::string &host_path, uint64_t length);

    // Syncs what the share holds of an open handle's file (its length and attributes).
    int32_t sync(uint64_t handle);

    // Removes the name at `host_path` (anything but a directory) and gives back, with
    // `give_back`, the references its file's holds stand for (an empty give_back drops them).
    // The holds become unsure lines of the released map before any reference is given back, so
    // a crash leaves doubts that the next start settles; a prior's holds are left as doubts for
    // the next start. 0 once the name is gone (what could not be given back stays in the
    // released map for the next start), or the status of the step that kept the name. The
    // removal of a marker made in this run that was the last to name its file commits the
    // file's rewrite (see above).
    int32_t remove(const std::string &host_path, const GiveBack &give_back);

    // At start, before anything is served: settles the removals a crash cut short. A released
    // map whose file still has it was never removed: its second name goes. Any other is the
    // map of a removed file: its first name goes if it is still there, and the map waits for
    // release_removed. A map's rewrite that a crash cut before it took the map's name goes.
    void recover_removals();
    // At start, after recover_removals and before anything is served: finishes the writes and
    // deletes the plug-in's markers show cut short (see above). The maps of the files removed
    // wait for release_removed, the doubts for settle.
    struct Unfinished {
        std::vector<std::string> removed;    // host paths of the files removed
        std::vector<std::string> restored;   // those whose rewrite was undone: their last copy
        std::vector<std::string> left;       // those left hidden, with the reason: an unreadable prior
    };
    Unfinished finish_unfinished();

    // The store's count of the tag's references, or -1 when it cannot tell.
    using CountOf = std::function<int64_t(const std::string &tag)>;
    struct Settled {
        size_t tags = 0;          // tags whose doubts were settled
        uint64_t given_back = 0;  // references the store still counted for them
        std::string problem;      // why some doubts, or all, wait for the next start
    };
    // At start, once the store is served and before anything else is: settles every unsure
    // line and every replaced hold of a file (whose writer is gone) by the store's count (see
    // above). Nothing is settled while a map is unreadable, or missing for a file that has a
    // length: the holds it had are not known.
    Settled settle(const CountOf &count, const GiveBack &give_back);
    // Gives back the holds of the released maps that recover_removals and finish_unfinished
    // kept, then removes them; a map whose references could not all be given back stays for
    // the next start. The number of maps released whole.
    size_t release_removed(const GiveBack &give_back);

    // At start: every regular file of the share that a read would fail on, in no set order.
    std::vector<Unservable> unservable_files() const;

    // Whether the file has a map on disk.
    bool has_map(const std::string &host_path) const;
    // Takes over a map made by another appliance for a file this one has no map of: makes the
    // file (and its directories) sized `size`, then writes the holds and records as its map.
    // 0, MI_STS_EEXIST when the file has a map already, or the MI status of the failure. With
    // `replaced`, a file that has a map is sized and given the new map instead, and `replaced`
    // receives the holds of the old one (whose references the caller gives back; its unsure
    // holds wait for the next start's settling).
    int32_t adopt(const std::string &host_path, uint64_t size, const std::map<std::string, uint32_t> &held,
                  const std::vector<Extent> &extents, std::map<std::string, uint32_t> *replaced = nullptr);

    size_t open_files() const;
    // What the map on disk says (for tests and tools): its records, holes included.
    std::vector<Extent> extents_of(const std::string &host_path) const;
    std::vector<std::string> tags_of(const std::string &host_path) const;
    // Each tag the file holds, with the number of its holds, unsure and replaced ones and those
    // of its prior counted.
    std::map<std::string, uint32_t> holds_of(const std::string &host_path) const;
    // Whether the file keeps a prior copy (being written again).
    bool has_prior(const std::string &host_path) const;

private:
    using Counts = std::map<std::string, uint32_t>;   // tag -> lines
    struct Map {
        Counts held;
        Counts unsure;
        Counts replaced;
        std::map<uint64_t, Extent> extents;   // the records by file offset, never overlapping
        uint32_t version = 0;                  // as read: 0 before versions
        uint64_t end() const;                  // the end of the last record
    };
    // Foreign: a whole map that names another file.
    enum class MapRead { Missing, Read, Unreadable, Foreign };
    struct OpenFile {
        std::string host_path;
        bool writable;
    };

    struct Entry {
        std::string name;
        struct stat st;
    };
    // Visits every directory of the share, the share's root first, with its entries.
    void walk_share(const std::function<void(const std::string &directory, const std::vector<Entry> &)> &visit) const;
    // The share path of a host path ("/" and what follows the share's root).
    std::string share_path_of(const std::string &host_path) const;
    std::string map_path(const std::string &host_path) const;
    std::string prior_path(const std::string &host_path) const;
    // The host path of the file a map's name ("<name>.map" or "<name>.prior") stands for.
    std::string host_path_of_map(const std::string &map_name) const;
    // The share path of the file a map file (in the maps' directory, or a released map's
    // "<run>-<n>~<name>.map") belongs to.
    std::string file_of_map(const std::string &map_file) const;
    // A missing map reads as an empty one; false for an unreadable map or another file's.
    bool load(const std::string &host_path, Map &map) const;
    bool load_map(const std::string &map_file, Map &map) const;
    // `file`: the share path the map must name when it names one; empty to take any (released
    // maps). A problem of Foreign is the share path the map names.
    MapRead read_map(const std::string &map_file, Map &map, std::string &problem, const std::string &file = {}) const;
    // Why the map of the file cannot say where its bytes are: it is unreadable, or missing
    // while the file has a length (`size`, its share file's) and no writer. Empty otherwise,
    // with what the map says in `map` and the length the file is served with in `served` (0
    // without a map). The caller holds mutex_.
    std::string map_problem(const std::string &host_path, uint64_t size, Map &map, uint64_t &served) const;
    int32_t save(const std::string &host_path, const Map &map) const;
    // Writes the map whole under `map_file`, naming the file its name stands for.
    int32_t write_map(const std::string &map_file, const Map &map) const;
    // The markers made in this run that name the file at `host_path`: whether any is left.
    bool marked(const std::string &host_path) const;
    // At the start of a marked writer's stream: the file's holds and records go into its prior,
    // unless it has one (an earlier writer's stream was never committed). Whether it did; the
    // caller holds mutex_.
    int32_t keep_prior(const std::string &host_path, const Map &map, bool &kept);
    // The commit of the file's rewrite: its prior goes, its holds into `released` as doubts
    // (their references go back through release with `known`). The caller holds mutex_.
    int32_t drop_prior(const std::string &host_path, std::string &released, Counts &known);
    // At start: the prior becomes the file's map again, the holds of the stream that was being
    // written doubts. The caller holds mutex_.
    int32_t restore_prior(const std::string &host_path, const Map &prior);
    // A new name in released_dir_ for a map of the file at `host_path`. The caller holds mutex_.
    std::string released_name(const std::string &host_path);
    // Writes `doubts` as the unsure lines of a released map of their own. The caller holds
    // mutex_.
    int32_t release_doubts(const std::string &host_path, const Counts &doubts, std::string &released);
    // The first half of remove: the name goes, its map stays in `released` ("" without a map).
    // The caller holds mutex_.
    int32_t remove_name(const std::string &host_path, std::string &released);
    // Gives back the references of a released map: its holds and replaced holds, and the
    // references `known` of its unsure lines that the store is known to count. Doubts beyond
    // those stay for the next start.
    int32_t release(const std::string &released, const GiveBack &give_back, Counts known = {});
    OpenFile *find(uint64_t handle);

    std::string share_root_;
    std::string maps_dir_;
    std::string released_dir_;
    std::string run_;   // tells this run's released maps from those of earlier runs
    mutable std::mutex mutex_;
    uint64_t next_handle_ = 0x5000;
    uint64_t released_count_ = 0;
    std::map<uint64_t, OpenFile> open_;
    std::vector<std::string> pending_;   // released maps of earlier runs and of finish_unfinished
    // The markers made through open in this run, by the host path of the file each names.
    std::map<std::string, std::set<std::string>> markers_;
};

}  // namespace appliance
