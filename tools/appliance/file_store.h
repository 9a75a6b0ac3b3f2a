// tools/appliance/file_store.h: files of the share as the store sees them. A file's bytes
// live in the store as BLOBs; the appliance keeps, per file, the BLOB tags it holds and the
// map from file ranges to BLOB ranges (extents). The file in the share stays empty but is
// sized to the end of its last extent, so listings show the file's length.
//
// Each file's map (map_file.h) is kept in <state dir>/files/ and rewritten whole after every
// change; the reference ledger (reference_ledger.h) keeps the maps' holds and doubts, and the
// order of the steps by which a removal, a rewrite and a crash give each reference back exactly
// once.
//
// A file is served as long as the end of its last record, or its share file when that is
// longer. A read answers from the record that covers its offset, and fails with EIO where no
// record does, and for a file of non-zero length whose map is missing or unreadable: such a
// file has lost where its bytes are, and zeros in their place would restore as data. A map that
// names another file is refused as an unreadable one is. Without a map a file is empty when its
// share file has length 0 or a handle has it open for writing.
//
// A reader (a handle opened for reading only) keeps the copy it opened, as a file system keeps
// an open file: it is served the map and the length the file had then, whatever removal,
// truncation or rewrite follows, and the store references of that copy are not given back
// while it is open. What such a change gives back waits, tag by tag, until no open reader keeps
// the tag. The copy it opens is the file's last committed one: while a writer that one of the
// plug-in's markers names writes the file again, that is the copy the file kept at the cut, and
// a file that such a writer made has none yet (the open answers MI_STS_ENOENT).
//
// References go back to the store without waiting on it: the give back of a tag that the store
// holds busy (a retrieve of it at work) answers MI_STS_EBUSY, and what it owes waits for
// give_back_waiting, which the appliance's own task calls until it is done. What waits is on
// disk as released maps: a stop leaves it to the next start.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tools/appliance/file_writes.h"
#include "tools/appliance/reference_ledger.h"

namespace appliance {

class FileStore {
public:
    // A record of a map: an extent, or a hole when `tag` is empty (its tag_offset is 0).
    using Extent = MapExtent;
    // A file that a read would fail on, and why.
    struct Unservable {
        std::string host_path;
        std::string problem;
    };

    // share_root: the host directory of the share; state_dir: where the maps live.
    FileStore(std::string share_root, std::string state_dir);

    // Gives one reference of the tag back to the store: 0, MI_STS_EBUSY when the store holds the
    // tag busy (the reference is given back later), or the MI status that stops the giving back.
    using GiveBack = ReferenceLedger::GiveBack;

    // Who writes which file, and what an unlink of a marker or of a written name is, follow the
    // plug-in's write protocol (inc/db2/db2_write_protocol.h), as file_writes.h keeps it: the
    // calls below ask it, do the step on disk, and tell it the event. A client is a management
    // connection, by its number; a writer is the client that made its marker, and a later
    // connection that names that marker first (claim) speaks for the same writer.

    // Opens the file at `host_path` with MI open flags (read 0x01, write 0x02, exclusive
    // 0x04, create 0x08, read-write 0x10), for `client` (none: a caller that names none). 0 and
    // a new non-zero handle, or an MI status. A handle opened for reading only keeps the file's
    // last committed copy as it is now (MI_STS_ENOENT when there is none yet). One client at a
    // time writes a file (the write protocol's rule 3: two streams reported into one map would leave a mix of both,
    // which neither writer wrote): a write open that rule refuses is MI_STS_EBUSY. A file created
    // at a marker's name is a marker made, for the file it names.
    int32_t open(const std::string &host_path, uint32_t flags, uint32_t mode, uint64_t &handle, Client client = {});
    // The client `connection` has ended: its handles are closed (as close does, with
    // `give_back`), and a writer that has no other connection left is away from now on: its
    // rewrites stay its own, and keep others out, until it comes back or finish_gone finds its
    // grace passed.
    void disconnected(uint64_t connection, const GiveBack &give_back = {});
    // `connection` names the marker at `marker` (a writer's first request on a connection that
    // replaced one that ended): from now on it speaks for the marker's writer, which is back, when
    // it is a writer's made in this run and `connection` writes nothing of its own.
    // MI_STS_EABORT when that writer is gone (its writes were finished, or are to be, as a start
    // would), so that its commit or abort never stands for what the appliance undid; else 0.
    int32_t claim(const std::string &marker, uint64_t connection);
    // Finishes, as a start would (reference_ledger.h), what the markers of writers gone show: a
    // writer is gone once `grace_ms` have passed since it went away. A directory of an image is
    // finished once no writer at work has a part in it, a log once none has a part in it; what the
    // finish releases is given back with `give_back`.
    using Unfinished = ReferenceLedger::Unfinished;
    Unfinished finish_gone(uint64_t grace_ms, const GiveBack &give_back);
    // The clock of away writers, in milliseconds (a steady clock's unless a test sets another).
    void set_clock(std::function<uint64_t()> clock) { clock_ = std::move(clock); }

    // Closes the handle. The close of a file's last writer gives back, with `give_back`, the
    // holds of the stream a truncation to length 0 replaced (an empty give_back drops them);
    // those it could not give back are settled at the next start. The close of a reader gives
    // back what waited for its copy.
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
    // becomes a replaced hold (see close), or, for a file a marker names, goes into the file's
    // prior with its records, unless it has one already: the cut of a rewrite, which is `client`'s
    // until its commit or abort (see remove).
    int32_t truncate(const std::string &host_path, uint64_t length, Client client = {});

    // Syncs what the share holds of an open handle's file (its length and attributes).
    int32_t sync(uint64_t handle);

    // Removes the name at `host_path` (anything but a directory) and gives back, with
    // `give_back`, the references its file's holds stand for (an empty give_back drops them).
    // The holds become unsure lines of the released map before any reference is given back, so
    // a crash leaves doubts that the next start settles; a prior's holds are left as doubts for
    // the next start. 0 once the name is gone (what could not be given back stays in the
    // released map for the next start), or the status of the step that kept the name.
    // A marker's removal that commits a rewrite (the write protocol's rule 4) drops its file's prior (a committed file
    // keeps a map, even of no bytes); the abort of rule 5 puts the prior back as the file's map (a
    // copy of no bytes too; a new file's prior is no copy, and its name goes); a marker rule 4
    // refuses to unlink is MI_STS_EBUSY.
    int32_t remove(const std::string &host_path, const GiveBack &give_back, Client client = {});

    // Gives back, with `give_back`, what waits for a tag the store held busy; whether some still
    // waits for one.
    bool give_back_waiting(const GiveBack &give_back);
    // Whether something waits for a busy tag.
    bool busy_waiting() const;
    // Released maps whose references wait, for a reader or for the store (for tests).
    size_t releases_waiting() const;

    // At start, before anything is served: settles the removals a crash cut short. A released
    // map whose file still has it was never removed: its second name goes. Any other is the
    // map of a removed file: its first name goes if it is still there, and the map waits for
    // release_removed. A map's rewrite that a crash cut before it took the map's name goes.
    void recover_removals();
    // At start, after recover_removals and before anything is served: finishes the writes and
    // deletes the plug-in's markers show cut short (reference_ledger.h). The maps of the files
    // removed wait for release_removed, the doubts for settle.
    Unfinished finish_unfinished();

    // The store's count of the tag's references, or -1 when it cannot tell.
    using CountOf = ReferenceLedger::CountOf;
    using Settled = ReferenceLedger::Settled;
    // At start, once the store is served and before anything else is: settles every unsure
    // line and every replaced hold of a file (whose writer is gone) by the store's count
    // (reference_ledger.h). Nothing is settled while a map is unreadable, or missing for a file that has a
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
    // What a reader is served: the file as it was when it was opened.
    struct Copy {
        FileMap map;
        uint64_t served = 0;   // the length it is served with
        std::string problem;   // why it cannot be served; empty when it can
    };
    struct OpenFile {
        std::string host_path;
        bool writable;   // its writer is in writes_
        Client client;   // the connection that opened it
        std::shared_ptr<const Copy> copy;   // a reader's
    };
    // A writer while one of its connections is open, or away.
    struct Writer {
        std::set<uint64_t> connections;
        uint64_t away_since = 0;   // clock_'s time when the last connection ended
    };
    using Release = ReferenceLedger::Release;

    // The copy a reader of the file at `host_path` (its share file `size` bytes long) opens: its
    // last committed copy, the one a start now would leave. While a writer that a marker names
    // writes the file again, that is the prior kept at the cut, not the stream written so far.
    // 0, or MI_STS_ENOENT for a file that such a writer made, or whose prior is a new file's:
    // nothing of it is committed yet. The caller holds mutex_.
    int32_t committed_copy(const std::string &host_path, uint64_t size, Copy &copy) const;
    // Why the map of the file cannot say where its bytes are: it is unreadable, or missing
    // while the file has a length (`size`, its share file's) and no writer. Empty otherwise,
    // with what the map says in `map` and the length the file is served with in `served` (0
    // without a map). The caller holds mutex_.
    std::string map_problem(const std::string &host_path, uint64_t size, FileMap &map, uint64_t &served) const;
    // The rewrite of the file at `file` committed: its prior goes, and it keeps a map. The caller
    // holds mutex_.
    void commit_rewrite(const std::string &file, const GiveBack &give_back);
    OpenFile *find(uint64_t handle);
    // The tags a copy keeps while it is read: its holds and what its records name.
    static std::set<std::string> copy_tags(const Copy &copy);
    // Takes a handle out of open_, and a reader's tags out of read_tags_; the caller holds mutex_.
    void forget_handle(std::map<uint64_t, OpenFile>::iterator it);
    // Closes a handle: out of open_, its writer's close told, and the replaced holds of a file
    // whose last writer it was owed. The caller holds mutex_.
    void close_locked(std::map<uint64_t, OpenFile>::iterator it, const GiveBack &give_back);
    // The writer `client` acts for (none for none), counted as one of its connections.
    Client writer_of(const Client &client);
    // Remembers a gone writer's marker as finished for its late claim; the caller holds mutex_.
    void remember_finished(const std::string &marker);
    // Finishes one directory's markers of gone writers (finish_gone); the caller holds mutex_.
    void finish_directory(const std::string &directory, const std::vector<std::string> &markers,
                          const GiveBack &give_back, Unfinished &done);
    // The references of a released map are owed from now on; the caller holds mutex_ and gives
    // them back with give_back_owed once it has let it go. An empty give_back drops them.
    void owe(const std::string &released, MapCounts known, const GiveBack &give_back);
    // Gives back what is owed of the tags no reader keeps, outside mutex_; whether some waits for
    // a busy tag.
    bool give_back_owed(const GiveBack &give_back);

    std::string share_root_;
    ReferenceLedger ledger_;   // under mutex_, but for release
    mutable std::mutex mutex_;
    uint64_t next_handle_ = 0x5000;
    std::map<uint64_t, OpenFile> open_;
    FileWrites writes_;   // under mutex_
    std::map<uint64_t, Writer> writers_;          // by writer, those with a party in writes_
    std::map<uint64_t, uint64_t> writer_of_;      // connection -> writer, where a claim made them differ
    // Markers whose writers finish_gone finished, or that another writer removed once their own
    // was gone, recently: a late claim of one answers MI_STS_EABORT rather than finding nothing.
    std::set<std::string> finished_markers_;
    std::deque<std::string> finished_order_;
    std::function<uint64_t()> clock_;
    // The tags the copies of open readers keep, with the number of readers keeping each.
    MapCounts read_tags_;
    uint64_t readers_closed_ = 0;   // readers closed so far: what waited for them may go
    // Released maps whose references are owed, not claimed by a give back at work.
    std::vector<Release> owed_;
    bool busy_ = false;   // some of owed_ waits for a tag the store held busy
};

}  // namespace appliance
