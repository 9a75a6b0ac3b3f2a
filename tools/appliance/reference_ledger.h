// tools/appliance/reference_ledger.h: the references of the share's files in the store, kept in
// the files' maps (map_file.h), and the order of the steps that give each back exactly once,
// whatever a crash cuts. The file store (file_store.h) calls it under its lock.
//
// Each file's map is kept in <state dir>/files/<encoded share path>.map, rewritten whole after
// every change. Each hold line stands for one reference of the tag in the store.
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
// What is answered is on disk: a new file's name (its directory synced), its map, and the
// length the share shows. A removal takes the name away before any reference: the map first
// gets a second name in <state dir>/files/released/ ("<run>-<n>~<map name>"), then the file's
// name goes (its directory synced), then the map's first name; the released map's holds then
// all become unsure lines before their references are given back, and the released map goes
// last. So a crash leaves either the file with its map, or no file and a released map, whose
// holds and doubts the next start gives back (recover_removals, settle, release). A dropped
// hold and the replaced holds of a closed file leave their map as unsure lines of a released
// map of their own first. A released map is read for its holds whatever file it names. Giving
// a released map's references back may wait between its steps (begin_release, give_back,
// end_release), for a reader that keeps the copy or for a tag the store holds busy: from the
// first step on its holds are unsure lines, so a stop meanwhile leaves them to the next start.
//
// A file written again keeps its last committed copy until the new one commits. When a writer
// that one of the plug-in's markers names (inc/db2/db2_marker.h; made through open in this run)
// cuts the file to length 0, what the file holds, its holds and its records, goes first into
// <state dir>/files/<encoded share path>.prior, a map of the same form (empty for a new file;
// a committed copy of no bytes says it is one), and the map goes on with the new stream
// (keep_prior). A commit leaves the file a map, so that a copy of no bytes is told from a new
// file. At the new copy's commit (rule 4 of inc/db2/db2_write_protocol.h; file_writes.h tells which removal
// of a marker is one) the prior's holds become doubts of a released map of their own and go back,
// and the prior goes (drop_prior); at an abort (rule 5) the prior becomes the map again
// (restore_prior). A removal of the file takes its prior along, its holds as doubts that the
// next start settles.
//
// At start, before anything is served, the appliance finishes what a writer or a delete of the
// plug-in cut short (finish_unfinished), by the markers, which hide objects from every lookup:
//   - a file that a marker names and that has a prior was being written: the prior becomes its
//     map again (the new stream's holds become doubts), or, when the prior is a new file's, the
//     file goes;
//   - a file that a marker names without a prior was not yet touched by its writer: it stays
//     when its map is of the current version (its last committed copy), and goes otherwise
//     (a new file cut before its stream began, or one an older appliance began to rewrite);
//   - a file with a prior that no marker names was committed: its prior goes as at the commit,
//     its holds as doubts;
//   - in an image's directory the pieces stay whole or all go, with the emptied directory, as
//     the write protocol's rules 6 and 7 have it (finish_entries);
//   - then the markers go. A log directory stays for the lookups that walk it.
// What goes is removed as a removal does, but without giving anything back yet; never a file a
// lookup lists.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "tools/appliance/map_file.h"

namespace appliance {

// Whether a prior keeps a committed copy, one of no bytes too, rather than a new file's nothing.
bool prior_keeps_a_copy(const FileMap &prior);

class ReferenceLedger {
public:
    // Gives one reference of the tag back to the store: 0, or the MI status that stops the
    // giving back.
    using GiveBack = std::function<int32_t(const std::string &tag)>;
    // The store's count of the tag's references, or -1 when it cannot tell.
    using CountOf = std::function<int64_t(const std::string &tag)>;
    struct Unfinished {
        std::vector<std::string> removed;    // host paths of the files removed
        std::vector<std::string> restored;   // those whose rewrite was undone: their last copy
        std::vector<std::string> left;       // those left hidden, with the reason: an unreadable prior
    };
    struct Settled {
        size_t tags = 0;          // tags whose doubts were settled
        uint64_t given_back = 0;  // references the store still counted for them
        std::string problem;      // why some doubts, or all, wait for the next start
    };
    struct Entry {
        std::string name;
        struct stat st;
    };

    // share_root: the host directory of the share; state_dir: where the maps live.
    ReferenceLedger(std::string share_root, std::string state_dir);

    // The share path of a host path ("/" and what follows the share's root).
    std::string share_path_of(const std::string &host_path) const;
    std::string map_path(const std::string &host_path) const;
    std::string prior_path(const std::string &host_path) const;
    // Visits every directory of the share, the share's root first, with its entries.
    void walk_share(const std::function<void(const std::string &directory, const std::vector<Entry> &)> &visit) const;

    // The file's map, which must be its own. A missing map reads as an empty one; false for an
    // unreadable map or another file's.
    bool load(const std::string &host_path, FileMap &map) const;
    MapRead read(const std::string &host_path, FileMap &map, std::string &problem) const;
    MapRead read_prior(const std::string &host_path, FileMap &prior) const;
    // Writes the file's map, then grows the share's file to the end of its records; a file that
    // is gone gets no map (MI_STS_ENOENT).
    int32_t save(const std::string &host_path, const FileMap &map) const;

    // Writes `doubts` as the unsure lines of a released map of their own, named in `released`.
    int32_t release_doubts(const std::string &host_path, const MapCounts &doubts, std::string &released);
    // A released map whose references are being given back, in steps that may be far apart
    // (begin_release, give_back, end_release): a reference may have to wait for a reader or for
    // the store.
    struct Release {
        std::string path;   // the released map
        MapCounts owed;     // references the store is known to count, not given back yet
        MapCounts given;    // those given back
    };
    // The first step: every hold and replaced hold of the released map becomes an unsure line,
    // so that a crash from here on leaves them to the next start, which gives back only what the
    // store still counts; they are owed, with `known`, the unsure lines it came with that the
    // store is known to count.
    int32_t begin_release(const std::string &released, MapCounts known, Release &release) const;
    // Gives back what the release owes of the tags `may` allows, until one give back fails: 0, or
    // that failure's status (the reference it was for stays owed).
    int32_t give_back(Release &release, const GiveBack &give_back,
                      const std::function<bool(const std::string &tag)> &may) const;
    // The last step: what was given back leaves the map's unsure lines, and the map goes once none
    // is left; what is still owed stays a doubt for the next start.
    int32_t end_release(const Release &release) const;
    // The three steps at once: gives back the references of a released map, its holds and
    // replaced holds and the references `known` of its unsure lines that the store is known to
    // count. Doubts beyond those stay for the next start. An empty give_back drops them all.
    // Outside the file store's lock: nothing else reaches a released map.
    int32_t release(const std::string &released, const GiveBack &give_back, MapCounts known = {}) const;
    // The first half of a removal: the name goes, its map stays in `released` ("" without a map);
    // a prior's holds are left as doubts.
    int32_t remove_name(const std::string &host_path, std::string &released);

    // At the start of a marked writer's stream: the file's holds and records go into its prior,
    // unless it has one (an earlier writer's stream was never committed). Whether it did.
    int32_t keep_prior(const std::string &host_path, const FileMap &map, bool &kept) const;
    // Takes back a prior that keep_prior just kept, for a truncation that failed.
    void forget_prior(const std::string &host_path) const;
    // The commit of the file's rewrite: its prior goes, its holds into `released` as doubts
    // (their references go back through release with `known`).
    int32_t drop_prior(const std::string &host_path, std::string &released, MapCounts &known);
    // The same on a disk without a block left: the prior's map is renamed into the released maps.
    int32_t drop_prior_by_rename(const std::string &host_path, std::string &released, MapCounts &known);
    // The prior becomes the file's map again and the file shows its length: the holds of the
    // stream that was being written go into `released` as doubts, those the store is known to
    // count (its sure holds) into `known`. The writer's abort, and a start after a cut.
    int32_t restore_prior(const std::string &host_path, const FileMap &prior, std::string &released,
                          MapCounts &known);
    // The same without a new block: the stream's map (its holds when `holds`) becomes the released
    // map `released` by a link, and the prior takes the map's name.
    int32_t restore_prior_by_renames(const std::string &host_path, bool holds, std::string &released);
    // The share's file shows the restored copy's `length`, and the prior goes.
    int32_t show_restored_copy(const std::string &host_path, uint64_t length) const;

    // At start, before anything is served: settles the removals a crash cut short. A released
    // map whose file still has it was never removed: its second name goes. Any other is the
    // map of a removed file: its first name goes if it is still there, and the map waits for
    // take_pending. A map's rewrite that a crash cut before it took the map's name goes.
    void recover_removals();
    // At start, after recover_removals: finishes the writes and deletes the markers show cut
    // short (see above). The maps of the files removed wait for take_pending, the doubts for
    // settle.
    Unfinished finish_unfinished();
    // What a finish gives back, as it comes: a released map (empty: none) and the references of
    // its unsure lines the store is known to count; `removal` for a file's or a marker's.
    using Released = std::function<void(const std::string &released, MapCounts known, bool removal)>;
    // While the appliance serves: finishes what markers in `directory` show, as the start does,
    // once their writers are gone. `only` (host paths), when given, chooses the markers, and only
    // the files they name are settled (a log directory's, whose logs are apart); without it every
    // marker and file of the directory is (an image's, which stays whole or goes whole). What it
    // releases goes to `released`. False when a step of it failed (a full disk, say): its markers
    // stay, and it is tried again.
    bool finish_markers(const std::string &directory, const std::set<std::string> *only, Unfinished &done,
                        const Released &released);
    // At start, once the store is served: settles every unsure line and every replaced hold of a
    // file (whose writer is gone) by the store's count. Nothing is settled while a map is
    // unreadable, or missing for a file that has a length: the holds it had are not known.
    Settled settle(const CountOf &count, const GiveBack &give_back);
    // The released maps that recover_removals and finish_unfinished kept, for release.
    std::vector<std::string> take_pending();

private:
    // The host path of the file a map's name ("<name>.map" or "<name>.prior") stands for; for a
    // fitted name, the one the file line of the map at `map_file` names (empty when unreadable).
    std::string host_path_of_map(const std::string &map_file, const std::string &map_name) const;
    // The share path of the file a map file (in the maps' directory, or a released map's
    // "<run>-<n>~<name>.map") belongs to.
    std::string file_of_map(const std::string &map_file) const;
    // Writes the map whole under `map_file`, naming the file its name stands for.
    int32_t write_map(const std::string &map_file, const FileMap &map) const;
    // A new name in released_dir_ for a map of the file at `host_path`.
    std::string released_name(const std::string &host_path);
    // What the start does with a file of the share (finish_unfinished).
    enum class Fate { keep, commit, restore, remove };
    struct FileFate {
        std::string path;
        Fate fate;
        FileMap prior;   // the last committed copy the file kept
    };
    // The fate of the file at file.path by whether a marker names it and whether it has a prior;
    // false when its prior is unreadable (which copy it kept is not known).
    bool fate_of(bool marked, bool has_prior, FileFate &file) const;
    // Finishes what the markers of one directory of the share show cut short (those of `only`,
    // when given; see finish_markers); `has_prior` says which files keep a prior. False when a step
    // failed and left markers to finish.
    bool finish_entries(const std::string &directory, const std::vector<Entry> &entries,
                        const std::function<bool(const std::string &path)> &has_prior,
                        const std::set<std::string> *only, Unfinished &done, const Released &released);
    // A rewrite found committed: its prior goes, its holds as doubts.
    void commit_prior(const std::string &host_path, Unfinished &done, const Released &released);
    // The entries of a directory, each with its lstat; none when it cannot be listed.
    static std::vector<Entry> entries_of(const std::string &directory);

    // A map with doubts, which settle rewrites once they are settled.
    struct Doubtful {
        std::string path;
        bool released;   // a released map, whose replaced holds are holds to give back
        FileMap map;
    };
    // Counts the holds and doubts of every map, and lists the maps with doubts; why the count
    // cannot be known (an unreadable map), empty otherwise.
    std::string count_maps(MapCounts &holds, MapCounts &doubts, std::vector<Doubtful> &doubtful) const;
    // A file of the share that has a length and no map, whose holds are not known; empty if none.
    std::string missing_map() const;
    // The settled doubts leave their maps; a crash before they all have is settled again.
    void drop_settled(std::vector<Doubtful> &doubtful, const std::set<std::string> &done) const;

    std::string share_root_;
    std::string maps_dir_;
    std::string released_dir_;
    std::string run_;   // tells this run's released maps from those of earlier runs
    uint64_t released_count_ = 0;
    std::vector<std::string> pending_;   // released maps of earlier runs and of finish_unfinished
};

}  // namespace appliance
