// A stand-in for the Db2 vendor plug-in, for db2vtool's tests and benchmark: the seven
// vendor functions over a local directory instead of an appliance. Never installed.
//
// It answers with the plug-in's result and reason codes and keeps its calling rules (one
// session per process, a copy of the last query object handed out with the last-object
// code, an aborted write removes what it wrote), so the utility sees what it would see
// from the real plug-in.
//
// Environment:
//   STANDIN_PLUGIN_ROOT    the directory that stands for the appliance (required)
//   STANDIN_PLUGIN_TRACE   a file that gets one line per call, with what the caller passed
//   STANDIN_PLUGIN_FAULTS  comma list of faults, read at each sqluvint / sqluvdel:
//     put_short       every sqluvput takes only about a third of the buffer
//     put_zero        sqluvput takes nothing (answers 0 with 0 bytes taken)
//     put_fail        the second sqluvput of a session fails (25, 2009)
//     commit_fail     sqluvend with commit of a write session fails (17, 3002)
//     no_object       sqluvint for R, T, I and L finds nothing (6, 1007)
//     get_fail        the second sqluvget of a session fails (25, 2008)
//     delete_fail=N   the N-th sqluvdel of the process fails (26, 4000 or 4001)
//     piece_gone=N    sqluvint for I first removes piece N of each image it finds, as a delete
//                     of it beside the caller would have taken it
//
// Layout under the root:
//   images/<server>/<instance>/<dbname>/<alias>/NODE<nnnn>/type-<code>/<timestamp>/<piece>
//   logs/<server>/<instance>/<dbname>/<alias>/NODE<nnnn>/<log file name>
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include "inc/db2/db2_vendor_api.h"

// C linkage keeps the names unmangled, so a loader can find them by plain name, and default
// visibility exports them even from a library built with hidden symbols.
#define STANDIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace fs = std::filesystem;

namespace {

constexpr const char *DEFAULT_SERVER = "standin-host";

struct Faults {
    bool put_short = false;
    bool put_zero = false;
    bool put_fail = false;
    bool commit_fail = false;
    bool no_object = false;
    bool get_fail = false;
    int delete_fail = 0;
    int piece_gone = 0;
};

// Splits the list at its commas and ignores items it does not know. An unset variable gives one
// empty item and so no faults. The offsets 12 and 11 are the lengths of "delete_fail=" and
// "piece_gone=", so "delete_fail=3" hands "3" to atoi.
Faults read_faults() {
    Faults f;
    const char *env = std::getenv("STANDIN_PLUGIN_FAULTS");
    std::string list = env ? env : "";
    size_t start = 0;
    // With <= a trailing comma still ends cleanly: start then equals the list's size, substr gives
    // an empty item, and no further comma is found.
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (item == "put_short") f.put_short = true;
        else if (item == "put_zero") f.put_zero = true;
        else if (item == "put_fail") f.put_fail = true;
        else if (item == "commit_fail") f.commit_fail = true;
        else if (item == "no_object") f.no_object = true;
        else if (item == "get_fail") f.get_fail = true;
        else if (item.rfind("delete_fail=", 0) == 0) f.delete_fail = std::atoi(item.c_str() + 12);
        else if (item.rfind("piece_gone=", 0) == 0) f.piece_gone = std::atoi(item.c_str() + 11);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return f;
}

void trace(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Opens, appends and closes for each line, so a line is in the file once the call returns, even if
// the process dies later. A trace that cannot be opened is dropped without changing the vendor
// function's answer.
void trace(const char *format, ...) {
    const char *path = std::getenv("STANDIN_PLUGIN_TRACE");
    if (!path || !*path) return;
    FILE *f = std::fopen(path, "a");
    if (!f) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(f, format, args);
    va_end(args);
    std::fputc('\n', f);
    std::fclose(f);
}

// The reason travels in the caller's record and the result is the return value, so a function can
// fill both and leave in one statement. A null record is allowed because the argument checks
// answer through here too.
int answer(Return_code *rc, int result, int reason) {
    if (rc) {
        rc->return_code = reason;
        std::memset(rc->description, 0, sizeof rc->description);
    }
    return result;
}

std::string str(const char *p) { return p ? p : ""; }

// What one DB2_info names, with the defaults the plug-in applies.
struct Names {
    char action = 0;
    // The server is held twice: as given, for the trace, and with the default filled in, for the
    // paths. A test can thus see that the caller passed no server.
    std::string server_given, server, instance, dbname, alias, type, timestamp, filename, sequence, owner;
    unsigned node = 0;
    bool valid = true;   // false when a name would leave its directory level

    explicit Names(const DB2_info &info) {
        action = info.action ? info.action[0] : 0;
        server_given = str(info.server_id);
        server = server_given.empty() ? DEFAULT_SERVER : server_given;
        instance = str(info.db2instance);
        dbname = str(info.dbname);
        alias = str(info.alias);
        type = str(info.type);
        timestamp = str(info.timestamp);
        filename = str(info.filename);
        sequence = str(info.sequence);
        owner = str(info.owner);
        // Through 16 bits, a partition number of -1 becomes 65535 and not a ten-digit value.
        node = static_cast<uint16_t>(info.nodeNum);
        // Names that can become path components are checked. The sequence is not among them
        // because it is used only as a number when writing and as a pattern against entry names
        // when deleting.
        for (const std::string *s : {&server, &instance, &dbname, &alias, &type, &timestamp, &filename})
            if (s->find('/') != std::string::npos || *s == "." || *s == "..") valid = false;
    }

    // Four digits are the least width, not the limit: 3 gives NODE0003 and 12345 gives NODE12345.
    // Writers and lookups both build the name here, so they agree on it.
    std::string node_dir() const {
        char text[16];
        std::snprintf(text, sizeof text, "NODE%04u", node);
        return text;
    }

    // "type-<code>" of a hexadecimal type text; "type-*" for any.
    bool type_dir(std::string &out, bool any_allowed) const {
        if (type.empty() || type == "*") {
            if (!any_allowed) return false;
            out = "type-*";
            return true;
        }
        char *end = nullptr;
        errno = 0;
        // Going through a number gives one directory for the different spellings of a code: "0A"
        // and "a" both become type-a. Text left after the digits, or a value too large, makes the
        // type invalid.
        unsigned long code = std::strtoul(type.c_str(), &end, 16);
        if (errno || *end) return false;
        char text[32];
        std::snprintf(text, sizeof text, "type-%lx", code);
        out = text;
        return true;
    }

    void log_call(const char *function) const {
        trace("%s action=%c server=%s instance=%s dbname=%s alias=%s node=%u type=%s timestamp=%s "
              "sequence=%s filename=%s owner=%s",
              function, action ? action : '?', server_given.c_str(), instance.c_str(), dbname.c_str(), alias.c_str(),
              node, type.c_str(), timestamp.c_str(), sequence.c_str(), filename.c_str(), owner.c_str());
    }
};

std::string root() {
    const char *r = std::getenv("STANDIN_PLUGIN_ROOT");
    return r ? r : "";
}

// Depth-first walk matching level d below `base` against patterns[d]; results sorted.
void walk(const fs::path &dir, const std::vector<std::string> &patterns, size_t level,
          std::vector<fs::path> &out) {
    // A directory that is missing or unreadable yields no entries and no exception, so a lookup
    // under a root that holds nothing yet simply finds nothing.
    std::error_code ec;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(it->path());
    // Directory iteration has no defined order; sorting makes the results repeatable.
    std::sort(entries.begin(), entries.end());
    for (const auto &entry : entries) {
        // Names from the caller are matched as patterns, so a * or ? within them can select
        // several entries. The pattern list must not be empty, since patterns[level] is read at
        // level 0 already.
        if (fnmatch(patterns[level].c_str(), entry.filename().c_str(), 0) != 0) continue;
        // At the last pattern a file or a directory is a result; above it only directories are
        // entered.
        if (level + 1 == patterns.size())
            out.push_back(entry);
        else if (std::error_code ec; fs::is_directory(entry, ec))
            walk(entry, patterns, level + 1, out);
    }
}

std::vector<fs::path> find(const fs::path &base, const std::vector<std::string> &patterns) {
    std::vector<fs::path> out;
    walk(base, patterns, 0, out);
    return out;
}

// Patterns for the five levels that images and logs share. The database name is left open, so
// lookups are narrowed by alias and not by n.dbname; an empty instance or alias matches all, while
// the partition is matched by its exact directory name.
std::vector<std::string> common_patterns(const Names &n) {
    return {n.server, n.instance.empty() ? "*" : n.instance, "*", n.alias.empty() ? "*" : n.alias, n.node_dir()};
}

// Timestamp directories of the images a lookup names.
bool image_lookup(const Names &n, std::vector<fs::path> &dirs) {
    std::string type;
    // False means that the type text is not a number, whereas a lookup that matches nothing
    // returns true with dirs empty. Callers answer the two cases with different codes.
    if (!n.type_dir(type, true)) return false;
    auto patterns = common_patterns(n);
    patterns.push_back(type);
    // Fewer than 14 characters are a prefix: "2024" becomes "2024*" and finds the images of that
    // year, and an empty timestamp becomes "*". With 14 or more the text is matched as given.
    patterns.push_back(n.timestamp.size() < 14 ? n.timestamp + "*" : n.timestamp);
    dirs = find(fs::path(root()) / "images", patterns);
    return true;
}

// With file_level the results are log files; without it the walk stops one level higher and gives
// the NODE directories.
std::vector<fs::path> log_lookup(const Names &n, bool file_level) {
    auto patterns = common_patterns(n);
    if (file_level) patterns.push_back(n.filename.empty() ? "*" : n.filename);
    return find(fs::path(root()) / "logs", patterns);
}

// An error ends the count, so a directory that has vanished counts as 0 and its callers treat it
// as an image without pieces.
size_t count_entries(const fs::path &dir) {
    std::error_code ec;
    size_t n = 0;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
}

// Cuts a name that does not fit to size - 1 characters and always ends it with a zero byte.
void copy_field(char *dst, size_t size, const std::string &src) {
    std::snprintf(dst, size, "%s", src.c_str());
}

// Fills a query record from a stored path, as the plug-in reads its names back.
void fill_record(db2VendorQueryInfo &r, const Names &n, const fs::path &path, bool image) {
    // .../<instance>/<dbname>/<alias>/NODE<nnnn>/...
    fs::path node_dir = image ? path.parent_path().parent_path() : path.parent_path();
    fs::path alias_dir = node_dir.parent_path();
    fs::path db_dir = alias_dir.parent_path();
    fs::path inst_dir = db_dir.parent_path();
    copy_field(r.db2Instance, sizeof r.db2Instance, inst_dir.filename());
    copy_field(r.dbname, sizeof r.dbname, db_dir.filename());
    copy_field(r.dbalias, sizeof r.dbalias, alias_dir.filename());
    // Skips the four letters of NODE: NODE0003 gives 3.
    r.dbPartitionNum = static_cast<SQL_PDB_NODE_TYPE>(std::atoi(node_dir.filename().c_str() + 4));
    if (image) {
        std::string type = path.parent_path().filename();
        // Skips the five characters of "type-" and reads the rest in base 16, the reverse of
        // type_dir.
        r.type = static_cast<db2Uint32>(std::strtoul(type.c_str() + 5, nullptr, 16));
        copy_field(r.timestamp, sizeof r.timestamp, path.filename());
        // For an image this is the number of pieces stored, not the number of one piece.
        r.sequenceNum = static_cast<db2Uint16>(count_entries(path));
    } else {
        copy_field(r.filename, sizeof r.filename, path.filename());
    }
    (void)n;
}

bool parse_log_name(const std::string &name, long &chain, long &seq) {
    // The pattern fixes the length and the separators, which makes the substr offsets below valid,
    // but its ? also accepts letters. The end pointers reject those. C0000001_S0000012.LOG gives
    // chain 1 and sequence 12; base 10 keeps the leading zeros from meaning octal.
    if (fnmatch("C???????_S???????.LOG", name.c_str(), 0) != 0) return false;
    const std::string chain_text = name.substr(1, 7), seq_text = name.substr(10, 7);
    char *chain_end = nullptr, *seq_end = nullptr;
    chain = std::strtol(chain_text.c_str(), &chain_end, 10);
    seq = std::strtol(seq_text.c_str(), &seq_end, 10);
    return *chain_end == 0 && *seq_end == 0;
}

// What one sqluvint opens and sqluvend destroys. The names and faults are fixed when it starts,
// and state decides which of the later calls are accepted. A write or read session works through
// fd and offset; a query session has no file and hands out results.
struct Session {
    Names names;
    char action;
    int state = 0;   // 1 W, 2 R (no piece yet), 3 R piece open, 4 A, 6 T, 7 I, 8 L
    Faults faults;
    Vendor_info info{};
    std::string vendor_id = "standin", version = "1", release = "0", level = "0";
    int fd = -1;
    fs::path object;      // the file written or read
    fs::path image_dir;   // restore: the chosen image
    std::vector<db2VendorQueryInfo> results;   // handed out from the back
    // Next position in the file, used by sqluvput and sqluvget with pwrite and pread; the
    // descriptor's own position is not used.
    long offset = 0;
    int puts = 0;
    int gets = 0;

    Session(const DB2_info &db2, const Faults &f) : names(db2), action(names.action), faults(f) {
        // These pointers lead into the session's own strings, so a Session must stay where it was
        // built: a copy or a move would leave info pointing into the old object.
        info.vendor_id = vendor_id.data();
        info.version = version.data();
        info.release = release.data();
        info.level = level.data();
        info.server_id = names.server.data();
    }
    // Closes the file of a session that is dropped after a failed start. sqluvend sets fd to -1
    // before it deletes the session, so nothing is closed twice.
    ~Session() {
        if (fd >= 0) ::close(fd);
    }

    // An unfinished write leaves nothing behind: the file, and its image directory when
    // that is left empty.
    void discard_written() {
        if (fd >= 0) ::close(fd);
        fd = -1;
        // Errors are ignored here: the caller has its answer chosen already, and a file that is
        // gone needs no removal.
        std::error_code ec;
        fs::remove(object, ec);
        if (state == 1) fs::remove(object.parent_path(), ec);   // only removes an empty directory
    }
};

// The session now open, or null. init_session sets it once a start has succeeded and sqluvend
// clears it; while it is set, another sqluvint or a sqluvdel is refused.
Session *live = nullptr;
// Counts the deletes of the process that passed the argument checks, for delete_fail=N.
int deletes = 0;

int open_for_write(Session &s, const fs::path &path, Return_code *rc) {
    std::error_code ec;
    // The error is not looked at because open fails as well when the directory is not there, and
    // that failure is answered.
    fs::create_directories(path.parent_path(), ec);
    s.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (s.fd < 0) return answer(rc, 11, 1005);
    s.object = path;
    return 0;
}

// Checks what the action needs, opens or looks up its object, and sets state last. On failure
// state stays 0 and the caller drops the session. A 0 from here carries no answer in rc;
// init_session fills that in.
int start_session(Session &s, Return_code *rc) {
    const Names &n = s.names;
    const bool lookup = s.action == 'R' || s.action == 'T' || s.action == 'I' || s.action == 'L';
    if (lookup && s.faults.no_object) return answer(rc, 6, 1007);
    switch (s.action) {
    case 'W': {
        std::string type;
        char *end = nullptr;
        // The comparison of end with the start of the text catches a sequence without digits. The
        // range 1 to 999 keeps the file names at three digits: "7" is stored as 007, the name
        // sqluvget builds for object number 6.
        long piece = std::strtol(n.sequence.c_str(), &end, 10);
        if (n.instance.empty() || n.dbname.empty() || n.alias.empty() || !n.type_dir(type, false) ||
            n.timestamp.size() != 14 || end == n.sequence.c_str() || piece < 1 || piece > 999)
            return answer(rc, 2, 1003);
        char name[8];
        std::snprintf(name, sizeof name, "%03ld", piece);
        fs::path path = fs::path(root()) / "images" / n.server / n.instance / n.dbname / n.alias / n.node_dir() /
                        type / n.timestamp / name;
        if (int r = open_for_write(s, path, rc)) return r;
        s.state = 1;
        return 0;
    }
    case 'A': {
        if (n.instance.empty() || n.dbname.empty() || n.alias.empty() || n.filename.empty())
            return answer(rc, 2, 1003);
        fs::path path =
            fs::path(root()) / "logs" / n.server / n.instance / n.dbname / n.alias / n.node_dir() / n.filename;
        if (int r = open_for_write(s, path, rc)) return r;
        s.state = 4;
        return 0;
    }
    case 'R': {
        std::vector<fs::path> dirs;
        if (!image_lookup(n, dirs)) return answer(rc, 11, 1007);
        if (dirs.empty()) return answer(rc, 6, 1008);
        // the newest image: timestamps sort as text
        auto newest = std::max_element(dirs.begin(), dirs.end(), [](const fs::path &a, const fs::path &b) {
            return a.filename() < b.filename();
        });
        // An image directory without pieces is answered like no image at all.
        size_t pieces = count_entries(*newest);
        if (pieces == 0) return answer(rc, 6, 1008);
        s.image_dir = *newest;
        s.info.num_objects_in_backup = static_cast<sqlint32>(pieces);
        // No file is open yet: the first sqluvget names the piece to read, while the caller learns
        // here how many there are.
        s.state = 2;
        return 0;
    }
    case 'T': {
        auto logs = log_lookup(n, true);
        if (logs.empty()) return answer(rc, 6, 1008);
        // A retrieve must name exactly one log; a pattern or an open name that matches several is
        // refused, not resolved by picking one.
        if (logs.size() > 1) return answer(rc, 11, 1007);
        s.fd = ::open(logs[0].c_str(), O_RDONLY | O_CLOEXEC);
        if (s.fd < 0) return answer(rc, 11, 1005);
        s.object = logs[0];
        s.info.num_objects_in_backup = 1;
        s.state = 6;
        return 0;
    }
    case 'I': {
        std::vector<fs::path> dirs;
        if (!image_lookup(n, dirs)) return answer(rc, 11, 6001);
        // The walk sorts by whole path, so images of several databases or types come grouped by
        // directory; this puts them in order of time across all of them.
        std::sort(dirs.begin(), dirs.end(),
                  [](const fs::path &a, const fs::path &b) { return a.filename() < b.filename(); });
        // Oldest first, with a copy of the oldest in front: taken from the back, newest
        // first, and the copy comes last.
        for (const auto &d : dirs) {
            if (s.faults.piece_gone > 0) {
                char piece[8];
                std::snprintf(piece, sizeof piece, "%03d", s.faults.piece_gone);
                std::error_code ec;
                fs::remove(d / piece, ec);
            }
            // Checked after the piece was removed, so an image whose only piece is gone is not
            // listed.
            if (count_entries(d) == 0) continue;
            db2VendorQueryInfo r;
            std::memset(&r, 0, sizeof r);
            fill_record(r, n, d, true);
            s.results.push_back(r);
        }
        if (s.results.empty()) return answer(rc, 6, 1007);
        // Two images, January and February, become January, January, February. Taken from the
        // back, they come out as February, January and then the copy of January with the
        // last-object code.
        s.results.insert(s.results.begin(), s.results.front());
        // The count includes the copy, so it is one more than the number of images found.
        s.info.num_objects_in_backup = static_cast<sqlint32>(s.results.size());
        s.state = 7;
        return 0;
    }
    case 'L': {
        auto dirs = log_lookup(n, false);
        // Sequences are compared within one node directory, so a request that matches none or
        // several is refused.
        if (dirs.size() != 1) return answer(rc, 11, 6001);
        // The request names a chain and a lowest sequence, or leaves either open; with no
        // chain, the highest chain that holds the requested sequence is listed.
        long want_chain = 0, want_seq = 0;
        bool any_chain = true;
        if (fnmatch("C???????_S???????.LOG", n.filename.c_str(), 0) == 0) {
            std::string c = n.filename.substr(1, 7), q = n.filename.substr(10, 7);
            if (q.find('?') == std::string::npos) want_seq = std::atol(q.c_str());
            if (c.find('?') == std::string::npos) {
                want_chain = std::atol(c.c_str());
                any_chain = false;
            }
        }
        struct Log { long chain, seq; fs::path path; };
        std::vector<Log> logs;
        long highest = 0;
        std::vector<fs::path> files = find(dirs[0], {"*"});
        for (const auto &f : files) {
            long chain, seq;
            if (!parse_log_name(f.filename(), chain, seq)) continue;
            // Only a file with exactly the requested sequence makes its chain a candidate. If
            // chain 1 holds 5 and 6 and chain 2 holds only 7, a request from 5 selects chain 1.
            if (chain > highest && seq == want_seq) highest = chain;
            if ((any_chain || chain == want_chain) && seq >= want_seq) logs.push_back({chain, seq, f});
        }
        // The highest chain is known only after all files were seen, so logs of other chains are
        // collected first and dropped here.
        if (any_chain)
            std::erase_if(logs, [highest](const Log &l) { return l.chain != highest; });
        // Highest first, with a copy of the highest in front: handed out ascending.
        std::sort(logs.begin(), logs.end(), [](const Log &a, const Log &b) {
            return a.chain != b.chain ? a.chain > b.chain : a.seq > b.seq;
        });
        for (const auto &l : logs) {
            db2VendorQueryInfo r;
            std::memset(&r, 0, sizeof r);
            fill_record(r, n, l.path, false);
            s.results.push_back(r);
        }
        if (s.results.empty()) return answer(rc, 6, 1007);
        // Sequences 5, 6 and 7 are sorted as 7, 6, 5 and become 7, 7, 6, 5; from the back they
        // come out as 5, 6, 7 and the copy of 7.
        s.results.insert(s.results.begin(), s.results.front());
        s.info.num_objects_in_backup = static_cast<sqlint32>(s.results.size());
        s.state = 8;
        return 0;
    }
    default:
        return answer(rc, 4, 1010);
    }
}

}  // namespace

STANDIN_EXPORT void db2VendorQueryApiVersion(db2Uint32 *version) {
    if (version) *version = 8020000;
}

namespace {
int init_session(Init_input *in, Init_output *out, Return_code *rc) {
    if (!in || !out || !rc || !in->DB2_session) return answer(rc, 11, 5002);
    if (root().empty()) return answer(rc, 11, -1001);
    if (live) return answer(rc, 2, 1003);
    const DB2_info &db2 = *in->DB2_session;
    if (!db2.action) return answer(rc, 4, 1010);
    // The options are taken by their length, as they need not end in a zero byte; the trace line
    // prints them up to the first one.
    std::string options(in->options ? static_cast<const char *>(in->options) : "", in->options ? in->size_options : 0);
    // Faults are read anew for each session, so a test can change them between two sessions of one
    // process. Until release below, any early return destroys the session and closes its file.
    auto s = std::make_unique<Session>(db2, read_faults());
    // Traced before the names are judged, so a refused call is in the trace as well.
    s->names.log_call("sqluvint");
    trace("options=%s", options.c_str());
    if (!s->names.valid) return answer(rc, 2, 1003);
    if (int r = start_session(*s, rc)) return r;
    // From here the session belongs to the caller's handle and lives until sqluvend deletes it.
    // The output is filled only on this path, and its vendor_session points into the session.
    live = s.release();
    out->vendor_session = &live->info;
    out->pVendorCB = live;
    return answer(rc, 0, 0);
}
}  // namespace

// Nothing may throw across the C boundary: any exception is an unexpected failure.
STANDIN_EXPORT int sqluvint(Init_input *in, Init_output *out, Return_code *rc) {
    try {
        return init_session(in, out, rc);
    } catch (...) {
        return answer(rc, 11, 1100);
    }
}

STANDIN_EXPORT int sqluvput(void *handle, Data *data, Return_code *rc) {
    if (!live) return answer(rc, 12, -5001);
    if (!handle || !data || !rc) return answer(rc, 12, 5002);
    auto *s = static_cast<Session *>(handle);
    if (s->state != 1 && s->state != 4) return answer(rc, 4, 5003);
    if (s->fd < 0) return answer(rc, 20, 2007);
    ++s->puts;
    trace("sqluvput %d", data->buff_size);
    // Only the second call fails: the counter has already moved on, so a third would go through.
    if (s->faults.put_fail && s->puts == 2) return answer(rc, 25, 2009);
    int take = data->buff_size;
    if (s->faults.put_zero) take = 0;
    // A buffer of 4096 bytes gives 4096 / 3 + 1 = 1366 taken. The + 1 keeps small buffers moving,
    // so a caller that sends the rest again always gets to the end: 2 gives 1.
    if (s->faults.put_short && take > 1) take = take / 3 + 1;
    const char *p = static_cast<const char *>(data->dataptr);
    for (int done = 0; done < take;) {
        // Writes at a position counted from offset, which moves only after the whole amount is
        // written; a put that fails halfway leaves offset where it was.
        ssize_t n = ::pwrite(s->fd, p + done, static_cast<size_t>(take - done), s->offset + done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return answer(rc, 25, 2009);
        done += static_cast<int>(n);
    }
    s->offset += take;
    // Success does not mean that the whole buffer was taken: the caller must read this count and
    // send what is left.
    data->actual_buff_size = take;
    return answer(rc, 0, 0);
}

STANDIN_EXPORT int sqluvget(void *handle, Data *data, Return_code *rc) {
    if (!live) return answer(rc, 12, -5001);
    if (!handle || !data || !rc) return answer(rc, 12, 5002);
    auto *s = static_cast<Session *>(handle);
    trace("sqluvget obj_num=%d", data->obj_num);
    // Query sessions pass this test but have no open file, so they end at the descriptor check
    // below with 20 and 2007.
    if (s->state == 0 || s->state == 1 || s->state == 4) return answer(rc, 4, 5003);
    if (s->state == 2) {
        if (s->fd >= 0) return answer(rc, 4, 2004);
        char name[16];
        // Object numbers start at 0 and piece files at 001, so object 0 opens 001.
        std::snprintf(name, sizeof name, "%03d", data->obj_num + 1);
        s->object = s->image_dir / name;
        s->fd = ::open(s->object.c_str(), O_RDONLY | O_CLOEXEC);
        if (s->fd < 0) return answer(rc, 20, 1005);
        // Set only once the file is open; after a failed open the session can still be asked for
        // another piece. From now on obj_num is not looked at, so one session reads one piece.
        s->state = 3;
        s->offset = 0;
    }
    if (s->fd < 0) return answer(rc, 20, 2007);
    ++s->gets;
    if (s->faults.get_fail && s->gets == 2) return answer(rc, 25, 2008);
    ssize_t n;
    do n = ::pread(s->fd, data->dataptr, static_cast<size_t>(data->buff_size), s->offset);
    while (n < 0 && errno == EINTR);
    if (n < 0) return answer(rc, 25, 2008);
    s->offset += n;
    data->actual_buff_size = static_cast<sqlint32>(n);
    // Data is answered with 21 even when it is the last of the file; the end shows only in a
    // further call that reads 0 bytes and gets 23.
    return answer(rc, n > 0 ? 21 : 23, 0);
}

STANDIN_EXPORT int sqluvend(sqlint32 action, void *handle, Init_output *out, Return_code *rc) {
    const int failure = action == SQLUV_COMMIT ? 17 : 29;
    trace("sqluvend %s", action == SQLUV_COMMIT ? "commit" : action == SQLUV_ABORT ? "abort" : "other");
    if (!handle) return answer(rc, failure, 3001);
    auto *s = static_cast<Session *>(handle);
    // The pointer leads into the session deleted below, so the caller must not keep it.
    if (out) out->vendor_session = nullptr;
    int result = answer(rc, 0, 0);
    const bool writing = s->state == 1 || s->state == 4;
    // Any action other than commit drops a write. A session that only read or queried has nothing
    // to remove and just closes its file.
    if (writing && action != SQLUV_COMMIT) {
        s->discard_written();
    } else if (writing && s->faults.commit_fail) {
        s->discard_written();
        result = answer(rc, 17, 3002);
    } else if (s->fd >= 0 && ::close(s->fd) != 0) {
        // The descriptor counts as released even though close reported an error, so the destructor
        // must not close that number again.
        s->fd = -1;
        result = answer(rc, failure, 3003);
    } else {
        s->fd = -1;
    }
    if (live == s) live = nullptr;
    // The session ends whatever the result, a failed commit included: the handle is invalid after
    // this call, and a new sqluvint can follow.
    delete s;
    return result;
}

namespace {
int delete_objects(Init_input *in, Return_code *rc) {
    if (!in || !rc || !in->DB2_session) return answer(rc, 26, 5002);
    if (root().empty()) return answer(rc, 26, -1001);
    if (live) return answer(rc, 26, 1003);
    const DB2_info &db2 = *in->DB2_session;
    if (!db2.action) return answer(rc, 26, 5002);
    Names n(db2);
    n.log_call("sqluvdel");
    if (!n.valid) return answer(rc, 26, 1003);
    const Faults faults = read_faults();
    // The count starts at 1, so the default of 0 makes no call fail.
    const bool fail_this = ++deletes == faults.delete_fail;
    std::error_code ec;
    if (n.action == 'M') {
        std::vector<fs::path> dirs;
        if (!image_lookup(n, dirs)) return answer(rc, 26, 1100);
        // The injected failure comes before anything is removed and looks to the caller like an
        // image that was not found.
        if (dirs.empty() || fail_this) return answer(rc, 26, 4000);
        const std::string piece = n.sequence.empty() ? "*" : n.sequence;
        for (const auto &dir : dirs) {
            for (const auto &p : find(dir, {piece}))
                if (!fs::remove(p, ec)) return answer(rc, 26, 1100);
            // Removes an empty directory only, so the pieces have to go first.
            if (!fs::remove(dir, ec)) return answer(rc, 26, 1100);
        }
        return answer(rc, 0, 0);
    }
    if (n.action == 'O') {
        // An empty file name matches every log in the matching node directories.
        auto logs = log_lookup(n, true);
        if (logs.empty() || fail_this) return answer(rc, 26, 4001);
        for (const auto &p : logs)
            if (!fs::remove(p, ec)) return answer(rc, 26, 1100);
        return answer(rc, 0, 0);
    }
    return answer(rc, 26, 1010);
}
}  // namespace

STANDIN_EXPORT int sqluvdel(Init_input *in, Init_output *, Return_code *rc) {
    try {
        return delete_objects(in, rc);
    } catch (...) {
        return answer(rc, 26, 1100);
    }
}

#ifndef STANDIN_WITHOUT_GET_NEXT_OBJ
STANDIN_EXPORT int db2VendorGetNextObj(void *handle, db2VendorQueryInfo *info, Return_code *rc) {
    if (!live) return answer(rc, 12, -5001);
    if (!handle || !info || !rc) return answer(rc, 12, 5002);
    auto *s = static_cast<Session *>(handle);
    if (s->state != 7 && s->state != 8) return answer(rc, 30, 6001);
    // The list is already used up: the last-object code again, with the caller's record left as it
    // was.
    if (s->results.empty()) return answer(rc, 14, 0);
    // Fields one by one: the caller's record may be laid out with other tail lengths.
    const db2VendorQueryInfo &r = s->results.back();
    info->type = r.type;
    info->dbPartitionNum = r.dbPartitionNum;
    info->sequenceNum = r.sequenceNum;
    std::memcpy(info->db2Instance, r.db2Instance, sizeof r.db2Instance);
    std::memcpy(info->dbname, r.dbname, sizeof r.dbname);
    std::memcpy(info->dbalias, r.dbalias, sizeof r.dbalias);
    std::memcpy(info->timestamp, r.timestamp, sizeof r.timestamp);
    std::memcpy(info->filename, r.filename, sizeof r.filename);
    // After the copying, since r refers to the element that is removed here.
    s->results.pop_back();
    // The last record itself comes with 14, those before it with 21. As it repeats an object
    // already handed out, a caller that stops at 14 without using the record misses none.
    return answer(rc, s->results.empty() ? 14 : 21, 0);
}
#endif

#undef STANDIN_EXPORT
