// tools/appliance/file_writes.h: who writes each file of the share, as the plug-in's write
// protocol has it (inc/db2/db2_write_protocol.h): one record per file being written, in one of
// a few named states, changed by one function per event of the protocol. The file store
// (file_store.h) asks it who may write and whether an unlink is a commit or an abort, does what
// that asks on disk (reference_ledger.h), and then tells it the event happened. Everything here
// lives in memory, for the run: a start has none of it, and finishes what the markers on disk
// show instead.
//
// A party of a write is a writer (by the number the file store gives it: a management
// connection's, or that of the connection a writer first came on, when its writer came back on
// another) or none named (a caller of this process). A writer is present while one of its
// connections is open; away once the last has ended, until it comes back on another or the file
// store's grace for it passes; then gone. A party is at work while its writer is named and
// present or away: only such a party keeps others out, or owns a rewrite. A writer that is away
// holds no handle (its connection's end closed them), so that a rewrite of its own is closed.
//
// The states of a file's record (no record: no handle has it open for writing and no marker
// made in this run names it):
//   written   handles have it open for writing; no marker of this run names it.
//   marked    markers of this run name it; no rewrite: its marked writer has not cut it yet, or
//             the last rewrite ended (its commit, its abort, the name's removal).
//   cut       a marked writer cut it to length 0 and holds it open, its client at work: the
//             rewrite is that client's until its commit or abort (the file keeps the copy
//             committed before, its prior, until then).
//   closed    the same, once the rewriting client holds no handle of it: the rewrite lasts until
//             its commit or abort, past the close.
//   orphaned  a rewrite whose writer is gone (or none was named) before its commit or abort: it is
//             nobody's, and another marked writer may cut the file anew, or the file store
//             finishes it as a start would (file_store.h).
//
// The transitions: an event in a state, and the state it leaves (- : unchanged; none: the record
// goes, having neither a writer handle nor a marker left; n/a: the event means nothing to the
// protocol in that state, and changes nothing):
//
//   event                           | none    | written  | marked  | cut      | closed   | orphaned
//   --------------------------------+---------+----------+---------+----------+----------+---------
//   write open by c        (busy 1) | written | -        | -       | -        | cut 2    | -
//   marker made                     | marked  | marked   | -       | -        | -        | -
//   cut to length 0 by c            | n/a     | n/a      | cut 3   | cut 3    | cut 3    | cut 3
//   close of a writer handle        | n/a     | - / none | -       | closed 4 | -        | -
//   marker unlink by c     (busy 5) | n/a     | n/a      |         |          |          |
//       its commit 6                |         |          | marked 7| marked 7 | marked 7 | marked 7
//       else forgotten              |         |          | -       | -        | -        | -
//   name unlink by c: its abort 8   | n/a     | n/a      | n/a     | marked   | marked   | n/a
//       its abort again 10          | n/a     | n/a      | -       | n/a      | n/a      | n/a
//       else a removal              | n/a     | -        | -       | marked   | marked   | marked
//   c away (its connections ended)  | n/a     | -        | -       | -        | -        | -
//   c back (on another connection)  | n/a     | -        | -       | -        | -        | -
//   c gone                          | n/a     | -        | -       | orphaned 9| orphaned 9| -
//   finished (by the file store)    | n/a     | n/a      | none 11 | n/a      | n/a      | none 11
//   start                           | every record is gone: the markers on disk rule (the ledger)
//
//   1 refused (MI_STS_EBUSY; MI_STS_EAGAIN where every such client is away) while another client
//     at work holds the file open for writing, has
//     a marker of it (its write has begun, cut or not; away, it may come back within its grace
//     and go on), or has the rewrite; and, for a piece of an image, while another client at work
//     has a marker of its image that names no piece (a removal of some of its pieces).
//   2 when c is the rewriting client; unchanged otherwise.
//   3 or closed, or orphaned, by the cutting client's standing: cut while it holds the file open
//     and is at work, closed while it holds no handle of it, orphaned when it names no client.
//   4 once the rewriting client's last handle of it closes; unchanged otherwise.
//   5 refused (MI_STS_EBUSY): a marker whose maker is at work (present, or away with a rewrite of
//     the file of its own), unlinked by another client at work that has a marker of its own on
//     the same file (its commit taking the marker for a dead writer's): that writer's stream must
//     stay marked until it commits or aborts.
//   6 the unlink of the last marker that names the file, or of the rewriting client's own marker
//     while it is at work: the rewrite is committed (the file's prior goes).
//   7 or written, or none, when no marker is left.
//   8 the rewriting client's own unlink of the name while it is at work and the file keeps a prior
//     copy: the prior is put back, and the name stays.
//   9 when c is the rewriting client; unchanged otherwise.
//  10 the unlink of the name by the writer whose abort ended the last rewrite, while a marker of
//     that writer still names the file: the same abort sent again (its answer was lost with its
//     connection), which must not remove the prior the first one put back. Nothing changes.
//  11 once no party of the record is at work (a marker whose writer is gone): what the markers
//     show is finished on disk, and the record goes with them.
//
// A read open is no event here: it changes no record. While a marker of this run names the file
// (marked, cut, closed, orphaned), the file store serves a reader the file's last committed copy,
// the prior kept at the cut (file_store.h).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace appliance {

// A client of the management service by its connection's number; empty: a caller that names no
// client.
using Client = std::optional<uint64_t>;

class FileWrites {
public:
    enum class State { written, marked, cut, closed, orphaned };

    enum class Standing { present, away, gone };
    // A party of a write: the writer that opened a handle, made a marker or cut the file.
    struct Party {
        Client client;
        Standing standing = Standing::present;
        bool at_work() const { return client.has_value() && standing != Standing::gone; }
        bool is(const Client &other) const { return client.has_value() && other.has_value() && *client == *other; }
    };
    struct Record {
        State state = State::written;
        std::map<uint64_t, Party> writers;      // its handles open for writing
        std::map<std::string, Party> markers;   // the markers made in this run that name it, by host path
        std::optional<Party> rewriter;          // whose rewrite it is, from the cut on
        Client aborted_by;                      // whose abort ended the last rewrite, while its marker stays
        Client made_by;                         // whose exclusive open made the file, while the record lives
    };

    // What an unlink of a marker is.
    enum class MarkerUnlink {
        other,     // no marker made in this run: nothing to the protocol
        refused,   // another writer's, still at work: MI_STS_EBUSY
        commit,    // commits the rewrite of the file it names
        forget,    // one marker less
    };

    // The questions the file store asks before an event's step on disk.
    // Whether `client`'s write open of `file` must wait (MI_STS_EBUSY); and whether it must for a
    // party that is present, not only for writers away that may come back within their grace
    // (the open is then answered MI_STS_EAGAIN: the writer asks again until it is let in).
    bool busy(const std::string &file, const Client &client) const;
    bool busy_while_present(const std::string &file, const Client &client) const;
    // Whether `client`'s exclusive open made `file` (while its record lives): the same open asked
    // again, its first answer lost with its connection, is answered as the one that made it.
    bool made_by(const std::string &file, const Client &client) const;
    // Whether a marker of this run names `file`: its cut to length 0 is then a rewrite.
    bool marked(const std::string &file) const;
    MarkerUnlink marker_unlink(const std::string &marker, const Client &client) const;
    // Whether `client`'s unlink of `file` is its abort: the rewrite is its own and at work. (The
    // file store puts the prior back only when the file keeps one.)
    bool aborts(const std::string &file, const Client &client) const;
    // Whether `client`'s unlink of `file` is its abort sent again (10): answered, nothing done.
    bool repeats_abort(const std::string &file, const Client &client) const;
    // Whether some handle has `file` open for writing, its client at work or not.
    bool has_writers(const std::string &file) const;
    // Whether `client` is a party of some record.
    bool has_party(uint64_t client) const;
    // The markers made in this run whose maker is gone, by host path.
    std::vector<std::string> gone_markers() const;
    // Whether a party at work has a part in `file`'s record (a handle, a marker, its rewrite).
    bool at_work_on(const std::string &file) const;
    // The same for a record of any file in `directory` (a host path without its last "/").
    bool at_work_in(const std::string &directory) const;
    // The maker of the marker at `marker`, when it was made in this run.
    std::optional<Party> maker_of(const std::string &marker) const;

    // The events, each once its step on disk is done.
    // For writing; `made`: by an exclusive open that made the file.
    void opened(const std::string &file, uint64_t handle, const Client &client, bool made = false);
    void marker_made(const std::string &marker, const Client &client);
    void cut(const std::string &file, const Client &client);   // to length 0, while marked
    void closed(const std::string &file, uint64_t handle);     // a handle open for writing
    void marker_unlinked(const std::string &marker, const Client &client);
    // By the rewriter's abort (`abort`), or a removal.
    void name_unlinked(const std::string &file, bool abort = false, const Client &client = {});
    void away(uint64_t client);
    void back(uint64_t client);
    void gone(uint64_t client);
    // What the markers of `file` showed is finished on disk: the record goes (11).
    void finished(const std::string &file);
    void started() const;

    // The record of `file`, none when it has none (for tests).
    const Record *record(const std::string &file) const;
    // Why `record`'s fields disagree with its state; empty when they agree.
    static std::string disagreement(const Record &record);
    static const char *state_name(State state);
    // The host path of the file a marker at `host_path` names; empty for any other name.
    static std::string marked_file(const std::string &host_path);

private:
    Record *find(const std::string &file);
    // busy, counting only the parties present with `present_only`.
    bool blocked(const std::string &file, const Client &client, bool present_only) const;
    // The parties of `client` take `standing` (an event named `event`).
    void change_standing(uint64_t client, Standing standing, const char *event);
    // After an event: the record goes when nothing is left of it, and otherwise must agree with
    // its state; a disagreement is a fault of this machine, and ends the process.
    void settle(const std::string &file, const char *event);

    std::map<std::string, Record> records_;
};

}  // namespace appliance
