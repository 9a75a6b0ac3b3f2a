// lib/db2/db2_context_lookup.cpp: image and log lookups, queries and deletes. Each walks
// the share's directory tree from "/db2-0-0-3" one pattern per level, through the
// session's management connection.
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "inc/common/com_util.h"
#include "inc/common/log.h"
#include "inc/common/pgn_directory.h"
#include "inc/common/pgn_directory_ops.h"
#include "inc/common/pgn_file.h"
#include "inc/common/pgn_log.h"
#include "inc/common/pgn_mi_session.h"
#include "inc/common/com_util.h"
#include "inc/db2/db2_context.h"
#include "inc/db2/db2_image_cut.h"

namespace db2 {

namespace {

constexpr size_t kTimestampDigits = 14;
constexpr size_t kLogNumberDigits = 7;

std::string walk_root() { return "/" + path_version(0); }

// Reads a number like std::stol; the standard exceptions ("stol") carry the failure.
int64_t to_number(const std::string &text) { return std::stol(text); }

std::string_view parent_of(std::string_view path) {
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// What an image directory holds: its pieces, and whether a writer is at work there (or
// died at work there): then a marker sits beside its piece. `state` tells this listing from a
// later one of a directory that changed meanwhile: the directory's own times and each entry's
// name, inode, length and times.
struct ImagePieces {
    size_t pieces = 0;
    bool marked = false;
    std::string state;
    // An image is a directory of pieces that no writer left marked.
    bool complete() const { return pieces > 0 && !marked; }
};

// The part of an entry's attributes that a write of it changes.
std::string entry_state(std::string_view name, const struct stat &st) {
    return string_format("%.*s %lu %ld %ld.%09ld %ld.%09ld;", static_cast<int>(name.size()), name.data(),
                         static_cast<unsigned long>(st.st_ino), static_cast<long>(st.st_size),
                         static_cast<long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec,
                         static_cast<long>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec);
}

// Takes the entries a deletion removes: those the pattern names, and the markers of the
// objects it names (left by a writer that died, or of one still writing).
bool object_or_its_marker(std::string_view pattern, std::string_view name) {
    if (fnmatch_matcher(pattern, name)) return true;
    std::string_view object = object_name_of(name);
    return !object.empty() && fnmatch_matcher(pattern, object);
}

// The entries of a walk that are objects without a marker among the entries: markers and
// the objects they mark are dropped, the rest keep their order.
std::vector<std::string> unmarked_objects(std::vector<std::string> entries) {
    std::set<std::string, std::less<>> marked;
    for (const std::string &entry : entries) {
        std::string_view object = object_name_of(leaf_of(entry));
        if (!object.empty()) marked.insert(std::string(parent_of(entry)) + "/" + std::string(object));
    }
    std::erase_if(entries, [&marked](const std::string &entry) {
        return is_marker_name(leaf_of(entry)) || marked.count(entry) != 0;
    });
    return entries;
}

// The database name in a path that a walk from the version component found: the component
// after the server identifier and the instance.
std::string_view database_of(std::string_view path) {
    size_t at = 0;
    for (int component = 0; component < 4; ++component) {
        at = path.find('/', at);
        if (at == std::string_view::npos) return {};
        ++at;
    }
    return path.substr(at, path.find('/', at) - at);
}

// A walk for logs takes any database name, so that a database restored under another name finds
// its logs by its alias. Where it finds the logs (or log directories) of several databases under
// one alias, it keeps those of the database name the call gives, when that names one of them: a
// query that must find one log directory, a retrieve that must find one log, and the delete of a
// log a query listed then act on that database alone. Otherwise the walk's results stay as found.
void keep_named_database(std::vector<std::string> &found, const std::string &dbname, const char *fn) {
    if (found.size() < 2 || dbname.empty()) return;
    std::set<std::string_view> databases;
    for (const std::string &path : found) databases.insert(database_of(path));
    if (databases.size() < 2) return;
    std::vector<std::string> named;
    for (const std::string &path : found)
        if (fnmatch_matcher(dbname, database_of(path))) named.push_back(path);
    if (named.empty()) return;
    PGN_LOG(LOG_LEVEL_DEBUG, "%s: the logs of %zu databases match; keeping those of database '%s'.\n", fn,
            databases.size(), dbname.c_str());
    found = std::move(named);
}

}  // namespace

bool fnmatch_matcher(std::string_view pattern, std::string_view name) {
    return ::fnmatch(std::string(pattern).c_str(), std::string(name).c_str(), 0) == 0;
}

namespace {

// Opens a directory of a walk. An open that finds its session's connection broken reconnects
// the context and is sent once more, as the other requests of a lookup are: a lookup that is a
// commit's or an abort's first request must not fail only because the connection dropped while
// the session was idle.
int open_walked(Context &context, pgn::directory_handle &directory) {
    int code = directory.open();
    if (code != EIO || !directory.session || pgn_mi_is_connected(*directory.session)) return code;
    PGN_LOG(LOG_LEVEL_DEBUG, "Context::scan_path: the connection broke before opening %s. Reconnecting.\n",
            directory.path.c_str());
    if (!context.reconnect(directory.session) || !context.may_resend()) return code;
    return directory.open();
}

// The walk of scan_path; with `root_may_be_gone`, a root whose open finds no such directory
// gives nothing instead of an error. With `states`, the state (entry_state) of each entry found
// and, first, of the root itself.
std::optional<std::vector<std::string>> walk(Context &context, const std::string &root,
                                             const std::vector<std::string> &patterns, const PathMatcher &matcher,
                                             bool root_may_be_gone, std::string *states = nullptr) {
    PGN_LOG(LOG_LEVEL_TRACE, "ENTER %s: \n", "scan_path");
    if (patterns.empty()) throw std::runtime_error("No patterns to compare against");
    // The open directories, deepest last. Unwinding destroys them, which closes each.
    std::vector<std::unique_ptr<pgn::directory_handle>> stack;
    stack.push_back(std::make_unique<pgn::directory_handle>(&context, root));
    if (int code = open_walked(context, *stack.back())) {
        if (root_may_be_gone && code == ENOENT) return std::nullopt;
        throw std::runtime_error("Unable to open base directory " + root + ": " + pgn_strerror(code));
    }
    std::vector<std::string> found;
    while (!stack.empty()) {
        pgn::directory_handle &top = *stack.back();
        const char *name = nullptr;
        struct stat attributes {};
        uint64_t next = 0;
        if (int code = top.read(&name, &attributes, &next)) {
            throw std::runtime_error("Error reading directory " + top.path + ": " + pgn_strerror(code));
        }
        if (name == nullptr) {
            top.close();
            stack.pop_back();
            continue;
        }
        const std::string &pattern = patterns[stack.size() - 1];
        PGN_LOG(LOG_LEVEL_TRACE, "Context::scan_path: Comparing found file %s to pattern %s\n", name,
                pattern.c_str());
        if (states != nullptr && stack.size() == 1 && std::strcmp(name, ".") == 0)
            *states = entry_state(name, attributes) + *states;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        if (!matcher(pattern, name)) continue;
        std::string entry = top.path + "/" + name;
        PGN_LOG(LOG_LEVEL_TRACE, "Context::scan_path: path %s matches.\n", entry.c_str());
        if (stack.size() == patterns.size()) {
            found.push_back(entry);
            if (states != nullptr) *states += entry_state(name, attributes);
        } else if (S_ISDIR(attributes.st_mode)) {
            PGN_LOG(LOG_LEVEL_TRACE, "Context::scan_path: opening path %s\n", entry.c_str());
            stack.push_back(std::make_unique<pgn::directory_handle>(&context, entry));
            if (open_walked(context, *stack.back()) != 0) {
                throw std::runtime_error("Unable to open directory '" + entry + "'.");
            }
        }
    }
    PGN_LOG(LOG_LEVEL_TRACE, "EXIT %s: rc %d ret.size() == %ld\n", "scan_path", 0,
            static_cast<long>(found.size()));
    return found;
}

}  // namespace

std::vector<std::string> Context::scan_path(const std::string &root,
                                            const std::vector<std::string> &patterns,
                                            const PathMatcher &matcher) {
    return *walk(*this, root, patterns, matcher, false);
}

std::optional<std::vector<std::string>> Context::scan_path_if_present(const std::string &root,
                                                                      const std::vector<std::string> &patterns,
                                                                      const PathMatcher &matcher) {
    return walk(*this, root, patterns, matcher, true);
}

std::vector<std::string> Context::scan_path(const std::string &root,
                                            const std::vector<std::string> &patterns) {
    PGN_LOG(LOG_LEVEL_DEBUG, "Context::scan_path: Using fnmatch\n");
    return scan_path(root, patterns, fnmatch_matcher);
}

int64_t get_timestamp(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        throw std::runtime_error("Error attempting to get timestamp from " + path);
    }
    try {
        return to_number(path.substr(slash + 1, kTimestampDigits));
    } catch (const std::logic_error &e) {
        throw std::runtime_error("Error attempting to get timestamp from " + path + ": " + e.what());
    }
}

namespace {

// Compares two timestamps with `newer_first`; a failure names the comparator and both.
bool compare_timestamps(const char *comparator, const std::string &a, const std::string &b,
                        bool newer_first) {
    try {
        int64_t ta = get_timestamp(a);
        int64_t tb = get_timestamp(b);
        return newer_first ? ta > tb : ta < tb;
    } catch (const std::exception &e) {
        throw std::runtime_error(std::string(comparator) +
                                 ": Got an error attempting to sort backups " + a + " and " + b +
                                 ": " + e.what());
    }
}

}  // namespace

bool backup_comp(const std::string &a, const std::string &b) {
    return compare_timestamps("backup_comp", a, b, true);
}

bool image_comp(const std::string &a, const std::string &b) {
    return compare_timestamps("image_comp", a, b, false);
}

namespace {

// An image directory's pieces, and whether it holds a marker. A directory a delete beside
// removed after the walk that listed it is no image: it has no pieces.
ImagePieces image_pieces(Context &context, const std::string &image) {
    ImagePieces pieces;
    PGN_LOG(LOG_LEVEL_DEBUG, "Context::scan_path: Using fnmatch\n");
    const std::optional<std::vector<std::string>> entries = walk(context, image, {"*"}, fnmatch_matcher, true, &pieces.state);
    if (!entries) {
        PGN_LOG(LOG_LEVEL_INFO, "Context::image_pieces: %s is gone, deleted since it was listed\n", image.c_str());
        return pieces;
    }
    for (const std::string &entry : *entries) {
        if (is_marker_name(leaf_of(entry)))
            pieces.marked = true;
        else
            ++pieces.pieces;
    }
    return pieces;
}

}  // namespace

int Context::find_backups() {
    std::vector<std::string> patterns;
    path.set_search_patterns(patterns, PATH_KIND_IMAGE);
    std::vector<std::string> images = scan_path(walk_root(), patterns);
    if (images.empty()) return 0;
    if (images.size() >= 2) {
        PGN_LOG(LOG_LEVEL_WARNING,
                "Context::find_backups: Multiple matching backups detected, attempting to use most "
                "recent.\n");
        std::sort(images.begin(), images.end(), backup_comp);
    }
    // The most recent complete image: one still being written (or deleted), or left marked by a
    // writer that has not yet come back, is no image to restore now.
    std::string unfinished;
    for (const std::string &image : images) {
        const ImagePieces pieces = image_pieces(*this, image);
        if (!pieces.complete()) {
            PGN_LOG(LOG_LEVEL_INFO, "Context::find_backups: Skipping unfinished backup %s\n", image.c_str());
            if (pieces.marked && unfinished.empty()) unfinished = image;
            continue;
        }
        if (images.size() >= 2)
            PGN_LOG(LOG_LEVEL_WARNING, "Context::find_backups: Continuing with backup %s\n", image.c_str());
        object_dir = image;
        image_state = pieces.state;
        return static_cast<int>(pieces.pieces);
    }
    // Its pieces may be half this backup's and half an earlier one's until the write has ended:
    // saying that, rather than that nothing matches, tells the caller to try again.
    if (!unfinished.empty()) throw WriteUnderWay(unfinished);
    object_dir = images.front();
    return 0;
}

std::string Context::image_state_now() {
    const ImagePieces pieces = image_pieces(*this, object_dir);
    return pieces.marked ? std::string() : pieces.state;
}

WriteUnderWay::WriteUnderWay(const std::string &object)
    : std::runtime_error("A backup, archive or delete of " + object +
                         " is under way: its pieces are not one backup's until it has ended.") {}

int Context::query_images() {
    std::vector<std::string> patterns;
    path.set_search_patterns(patterns, PATH_KIND_IMAGE);
    std::vector<std::string> images = scan_path(walk_root(), patterns);
    if (images.empty()) return 0;
    std::sort(images.begin(), images.end(), image_comp);
    std::string unfinished;
    for (const std::string &image : images) {
        const ImagePieces pieces = image_pieces(*this, image);
        // The name its last piece would have: how many pieces the image has.
        if (pieces.complete()) query_results.push_back(image + string_format("/%03zu", pieces.pieces));
        else if (pieces.marked && unfinished.empty()) unfinished = image;
    }
    // Only marked images match: a write or delete of them is under way, which a caller (a
    // delete by this query's records, say) is told rather than that nothing matches.
    if (query_results.empty() && !unfinished.empty()) throw WriteUnderWay(unfinished);
    // The oldest entry once more at the front: handed out last, with "no more objects".
    if (!query_results.empty()) query_results.insert(query_results.begin(), query_results.front());
    return static_cast<int>(query_results.size());
}

std::pair<int64_t, int64_t> logname_to_pair(std::string_view name) {
    size_t marker = name.rfind("_S");
    if (marker == std::string_view::npos || marker < kLogNumberDigits) {
        throw std::out_of_range("basic_string_view::substr: no " + std::to_string(kLogNumberDigits) +
                                "-character chain before \"_S\" in '" + std::string(name) + "'");
    }
    std::string chain(name.substr(marker - kLogNumberDigits, kLogNumberDigits));
    std::string sequence(name.substr(marker + 2, kLogNumberDigits));
    try {
        return {to_number(chain), to_number(sequence)};
    } catch (const std::logic_error &e) {
        throw std::runtime_error("logname_to_pair: Error converting log file name " + std::string(name) +
                                 " to value pair ('" + chain + "', '" + sequence + "'): " + e.what());
    }
}

bool log_name_comp(const std::string &a, const std::string &b) {
    return logname_to_pair(a) > logname_to_pair(b);
}

bool Log_Query_Filter::operator()(std::string_view, std::string_view name) {
    auto [chain, seq] = logname_to_pair(name);
    PGN_LOG(LOG_LEVEL_TRACE,
            "Log_Query_Filter (operator()): pattern_chain %ld, string_chain %ld, highest_chain %ld, "
            "pattern_seq %ld, string_seq %ld\n",
            pattern_chain, chain, highest_chain, pattern_seq, seq);
    if (chain > highest_chain && seq == pattern_seq) {
        PGN_LOG(LOG_LEVEL_TRACE,
                "Log_Query_Filter (operator()): setting highest_chain (%ld) with new value %ld",
                highest_chain, chain);
        highest_chain = chain;
    }
    return (any_chain || chain == pattern_chain) && seq >= pattern_seq;
}

int Context::find_log() {
    std::vector<std::string> patterns;
    path.set_search_patterns(patterns, PATH_KIND_LOG);
    // The walk takes the logs' markers along: a log that has one is being archived again (or
    // for the first time), or was left by an archive whose writer has not come back. Where no
    // other log matches it is taken all the same: the appliance serves a reader a log's last
    // committed copy, and answers that it has none for a log never committed (open_log).
    const std::vector<std::string> entries = scan_path(walk_root(), patterns, object_or_its_marker);
    std::vector<std::string> logs = unmarked_objects(entries);
    keep_named_database(logs, path.dbname, "Context::find_log");
    std::set<std::string> marked;
    for (const std::string &entry : entries) {
        const std::string_view object = object_name_of(leaf_of(entry));
        if (!object.empty()) marked.insert(std::string(parent_of(entry)) + "/" + std::string(object));
    }
    std::vector<std::string> being_written;
    for (const std::string &entry : entries)
        if (marked.count(entry) != 0) being_written.push_back(entry);
    keep_named_database(being_written, path.dbname, "Context::find_log");
    if (logs.size() == 1) {
        object_path = logs.front();
        return 1;
    }
    if (logs.empty() && being_written.size() == 1) {
        object_path = being_written.front();
        object_marked = true;
        return 1;
    }
    return -static_cast<int>(logs.size());
}

int Context::query_logs() {
    Log_Query_Filter filter;
    const std::string &request = path.filename;
    if (::fnmatch("C???????_S???????.LOG", request.c_str(), 0) == 0) {
        std::string chain = request.substr(1, kLogNumberDigits);
        std::string sequence = request.substr(10, kLogNumberDigits);
        try {
            if (sequence.find('?') == std::string::npos) filter.pattern_seq = to_number(sequence);
            if (chain.find('?') == std::string::npos) {
                filter.pattern_chain = to_number(chain);
                filter.any_chain = false;
            }
        } catch (const std::logic_error &e) {
            throw std::runtime_error(string_format("Unable to convert '%s' to chain/sequence pair: %s",
                                                   request.c_str(), e.what()));
        }
    }
    PGN_LOG(LOG_LEVEL_TRACE, "Log_Query_Filter: matching files to C %ld, S %ld\n", filter.pattern_chain,
            filter.pattern_seq);
    std::vector<std::string> patterns;
    path.set_search_patterns(patterns, PATH_KIND_LOG);
    patterns.pop_back();
    std::vector<std::string> directories = scan_path(walk_root(), patterns);
    keep_named_database(directories, path.dbname, "Context::query_logs");
    if (directories.size() != 1) {
        throw std::runtime_error("Context::query_images: got " + std::to_string(directories.size()) +
                                 " matching log directories.");
    }
    // Every entry is walked, markers with them; a log that has a marker (still being
    // archived, or left by an archive that died) is not offered to the filter at all. The
    // others go to it in walk order, and the highest chain it saw is read afterwards.
    const auto everything = [](std::string_view, std::string_view) { return true; };
    query_results.clear();
    const std::vector<std::string> entries = scan_path(directories.front(), {request}, everything);
    for (std::string &log : unmarked_objects(entries))
        if (filter(request, leaf_of(log))) query_results.push_back(std::move(log));
    // Only logs being archived (or left by an archive not yet finished) match: that is the
    // answer, rather than that nothing matches.
    if (query_results.empty()) {
        Log_Query_Filter marked_filter = filter;
        for (const std::string &entry : entries) {
            const std::string_view object = object_name_of(leaf_of(entry));
            if (!object.empty() && fnmatch_matcher(request, object) && marked_filter(request, object))
                throw WriteUnderWay(std::string(parent_of(entry)) + "/" + std::string(object));
        }
    }
    PGN_LOG(LOG_LEVEL_TRACE, "Context::query_logs: got %ld logs before filtering.\n",
            static_cast<long>(query_results.size()));
    std::sort(query_results.begin(), query_results.end(), log_name_comp);
    if (filter.any_chain) {
        PGN_LOG(LOG_LEVEL_TRACE, "Filtering out logs whose chain numbers don't match %ld\n",
                filter.highest_chain);
        auto not_highest_chain = [&filter](const std::string &log) {
            PGN_LOG(LOG_LEVEL_DEBUG, "Context::query_logs: next log: %s\n", log.c_str());
            int64_t chain = logname_to_pair(log).first;
            PGN_LOG(LOG_LEVEL_TRACE,
                    "Context::query_logs: highest_chain %ld, pattern_chain %ld, other_chain %ld\n",
                    filter.highest_chain, filter.pattern_chain, chain);
            return chain != filter.highest_chain;
        };
        query_results.erase(std::remove_if(query_results.begin(), query_results.end(), not_highest_chain),
                            query_results.end());
    }
    // The highest log once more at the front: handed out last, with "no more objects".
    if (!query_results.empty()) query_results.insert(query_results.begin(), query_results.front());
    return static_cast<int>(query_results.size());
}

bool Context::delete_backups() {
    PGN_LOG(LOG_LEVEL_TRACE, "ENTER %s: \n", "delete_backups");
    std::vector<std::string> patterns;
    path.set_search_patterns(patterns, PATH_KIND_IMAGE);
    std::vector<std::string> images = scan_path(walk_root(), patterns);
    if (images.empty()) return false;
    const std::string piece_pattern = path.sequence.empty() ? "*" : path.sequence;
    for (const std::string &image : images) {
        PGN_LOG(LOG_LEVEL_DEBUG, "Context::delete_backups: Deleting backup %s\n", image.c_str());
        std::vector<std::string> entries = scan_path(image, {piece_pattern}, object_or_its_marker);
        // The pieces go first, in walk order, then the markers the walk took along: a marker
        // goes only once what it hides is gone. While they go, the image is marked as
        // image_delete_cut has it (inc/db2/db2_write_protocol.h, rule 7): cut anywhere, the
        // image is whole, or the appliance's next start, or a later delete, removes what is left.
        const auto is_piece = [](const std::string &entry) { return !is_marker_name(leaf_of(entry)); };
        const auto markers = std::stable_partition(entries.begin(), entries.end(), is_piece);
        const ImageCut cut = image_delete_cut(image, {entries.begin(), markers},
                                              static_cast<size_t>(entries.end() - markers), piece_pattern == "*");
        if (image_cut_mark(*this, cut) != 0) throw std::runtime_error("Unable to create marker " + cut.marker);
        // An entry already gone was taken by another remover beside this one (another delete, or
        // the appliance finishing what a writer that died left): what this delete wants of it.
        for (const std::string &piece : entries) {
            if (const int code = pgn::unlink(*this, piece); code != 0 && code != -ENOENT)
                throw std::runtime_error("Unable to delete file " + piece);
        }
        if (image_cut_unmark(*this, cut) != 0) throw std::runtime_error("Unable to delete file " + cut.marker);
        if (pgn::rmdir(*this, image) != 0) throw std::runtime_error("Unable to delete directory " + image);
    }
    PGN_LOG(LOG_LEVEL_TRACE, "EXIT %s: rc %d \n", "delete_backups", 0);
    return true;
}

bool Context::delete_logs() {
    PGN_LOG(LOG_LEVEL_TRACE, "ENTER %s: \n", "delete_logs");
    std::vector<std::string> patterns;
    path.set_search_patterns(patterns, PATH_KIND_LOG);
    std::vector<std::string> logs = scan_path(walk_root(), patterns, object_or_its_marker);
    keep_named_database(logs, path.dbname, "Context::delete_logs");
    for (const std::string &log : logs) {
        PGN_LOG(LOG_LEVEL_DEBUG, "Context::delete_backups: Deleting log %s\n", log.c_str());
        if (const int code = pgn::unlink(*this, log); code != 0 && code != -ENOENT)
            throw std::runtime_error("Unable to delete file " + log);
    }
    if (logs.empty()) return false;
    PGN_LOG(LOG_LEVEL_TRACE, "EXIT %s: rc %d \n", "delete_logs", 0);
    return true;
}

}  // namespace db2
