// The eight actions of db2vtool, each as a sequence of vendor sessions: queries listed, objects
// uploaded and downloaded, deletes after the prompt, and the run that picks the action.
#include "app/db2vtool/actions.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <iostream>
#include <sstream>

#include <sys/resource.h>
#include <unistd.h>

#include "app/db2vtool/plugin_library.h"
#include "app/db2vtool/plugin_log.h"
#include "app/db2vtool/restore_target.h"
#include "inc/common/com_util.h"
#include "inc/db2/db2_options.h"
#include "inc/db2/db2_path.h"

namespace db2vtool {

namespace {

// The reason code of a call whose options or log could not be set up.
constexpr int32_t kLogSetupFailed = -1001;

// A character array of a record the plug-in filled; never read past its end, even when
// the plug-in left no terminating zero.
template <size_t N>
std::string field(const char (&array)[N]) {
    return std::string(array, strnlen(array, N));
}

bool same_record(const db2VendorQueryInfo &a, const db2VendorQueryInfo &b) {
    return a.type == b.type && a.dbPartitionNum == b.dbPartitionNum && a.sequenceNum == b.sequenceNum &&
           field(a.db2Instance) == field(b.db2Instance) && field(a.dbname) == field(b.dbname) &&
           field(a.dbalias) == field(b.dbalias) && field(a.timestamp) == field(b.timestamp) &&
           field(a.filename) == field(b.filename) && field(a.owner) == field(b.owner);
}

// The name a delete of a listed object gives for one of the names it was given. A query record
// keeps only the first bytes of an instance, a database name and an alias (the plug-in cuts what
// is longer), so the listed name is a whole name only when it is shorter than that. The name
// given, unless it is a pattern, is the one the query matched in full; for a pattern, the listed
// name (escaped: a name stored before writes refused pattern characters is taken as itself),
// and where it may have been cut, every name that begins with it.
template <size_t N>
std::string delete_name(const std::string &given, const char (&listed)[N]) {
    if (!given.empty() && given.find_first_of(db2::kPatternCharacters) == std::string::npos) return given;
    const std::string name = field(listed);
    return db2::pattern_of_name(name) + (name.size() < N - 1 ? "" : "*");
}

// A session named after a query record, for the delete of that record's object: with the names
// the run was given where they name the record's object whole, so that an object stored under a
// name longer than a query lists is found by its delete.
SessionNames record_names(const db2VendorQueryInfo &record, const UtilityOptions &o) {
    SessionNames names;
    names.partition = static_cast<uint16_t>(record.dbPartitionNum);
    names.dbname = delete_name(o.dbname, record.dbname);
    names.alias = delete_name(o.alias, record.dbalias);
    names.instance = delete_name(o.instance, record.db2Instance);
    names.owner = field(record.owner);
    names.server = o.server;
    return names;
}

bool make_directory(const std::string &path) {
    std::error_code ec;
    if (path.empty())
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
    else
        std::filesystem::create_directories(path, ec);
    if (ec) {
        std::cerr << "Error: could not create local directory: " << ec.message() << std::endl;
        return false;
    }
    return true;
}

// The directory a restore writes into, made; the copies a killed restore of this user left
// there go before anything else is asked, so that a restore that fails before it writes still
// takes them away.
bool make_restore_directory(const std::string &path) {
    if (!make_directory(path)) return false;
    clear_partial_restores(path);
    return true;
}

int query_logs(const PluginLibrary &library, const UtilityOptions &o) {
    VendorSession session(library, session_names(o));
    session.start(plugin_options(o), VENDOR_QUERY_LOGS, o.type, log_file_name(o), o.timestamp, 0);
    std::cout << string_format("%-8s    %-8s    %s\n", "dbName", "dbAlias", "filename");
    for (const auto &r : collect_query_results(session))
        std::cout << string_format("%-8s    %-8s    %s\n", field(r.dbname).c_str(), field(r.dbalias).c_str(),
                                   field(r.filename).c_str());
    session.end();
    return 0;
}

int query_images(const PluginLibrary &library, const UtilityOptions &o) {
    VendorSession session(library, session_names(o));
    session.start(plugin_options(o), VENDOR_QUERY_IMAGES, o.type, o.filename, o.timestamp, 0);
    std::cout << string_format("%-8s    %-8s    %-14s    %s\n", "dbName", "dbAlias", "timestamp", "#files");
    for (const auto &r : collect_query_results(session))
        std::cout << string_format("%-8s    %-8s    %-14s    %i\n", field(r.dbname).c_str(),
                                   field(r.dbalias).c_str(), field(r.timestamp).c_str(),
                                   static_cast<int>(static_cast<uint16_t>(r.sequenceNum)));
    session.end();
    return 0;
}

// A backup that names no local file would store nothing and say it succeeded.
void require_local_file(const UtilityOptions &o) {
    if (o.local_files.empty()) throw std::out_of_range("No local file to back up: name one with --localfile.");
}

int backup_logs(const PluginLibrary &library, const UtilityOptions &o) {
    require_local_file(o);
    const std::string &local = o.local_files.front();
    const std::string name = log_file_name(o);
    std::cout << local << " will be backed up as " << name << ".\n" << std::flush;
    LocalFile file(local);   // a file that cannot be read sends nothing
    VendorSession session(library, session_names(o));
    session.start(plugin_options(o), VENDOR_ARCHIVE_LOG, o.type, name, o.timestamp, 0);
    session.upload(file);
    session.end();   // a failed commit throws: the log is not stored
    std::cout << "Wrote file " << local << "\n";
    return 0;
}

// The pieces a query lists for the image at the options' timestamp; 0 when none is listed, a
// query that finds no image at all included.
int listed_pieces(const PluginLibrary &library, const UtilityOptions &o) {
    VendorSession query(library, session_names(o));
    try {
        query.start(plugin_options(o), VENDOR_QUERY_IMAGES, o.type, o.filename, o.timestamp, 0);
    } catch (const db2::api_error &e) {
        if (e.api_rc() == SQLUV_OBJ_NOT_FOUND) return 0;
        throw;
    }
    int pieces = 0;
    for (const auto &r : collect_query_results(query))
        if (field(r.timestamp) == o.timestamp) pieces = std::max(pieces, static_cast<int>(static_cast<uint16_t>(r.sequenceNum)));
    query.end();
    return pieces;
}

// Shell patterns that together match the three-digit piece names above `count` (1 to 999).
std::vector<std::string> pieces_above(int count) {
    const std::string digits = string_format("%03d", count);
    std::vector<std::string> patterns;
    for (size_t place = 3; place-- > 0;) {
        if (digits[place] == '9') continue;
        std::string pattern = digits.substr(0, place) + "[" + std::string(1, static_cast<char>(digits[place] + 1)) + "-9]";
        for (size_t rest = place + 1; rest < 3; ++rest) pattern += "[0-9]";
        patterns.push_back(pattern);
    }
    return patterns;
}

// A backup of a timestamp that is stored writes its pieces over the stored ones; pieces of the
// earlier backup numbered above this one's count would restore beside them as one image. The
// plug-in cannot tell them apart; the utility knows the count. A delete of several pieces hides
// the image until they are gone (inc/db2/db2_write_protocol.h, rule 7).
void remove_pieces_above(const PluginLibrary &library, const UtilityOptions &o, int count) {
    // An image that is not listed at all after this backup committed its pieces is hidden by a
    // marker: one a killed writer of an earlier backup left on a piece above the count, which the
    // appliance's next start would settle by putting that piece's copy back beside these. Such
    // pieces are removed all the same, with their markers.
    const int listed = listed_pieces(library, o);
    if (listed == count) return;
    // Fewer pieces than this backup committed: a delete of the image, or another backup of it
    // that failed and removed its own, took some beside it. What is left would restore as an
    // image of fewer pieces: the caller removes it.
    if (listed != 0 && listed < count) {
        throw std::runtime_error(string_format("The image with timestamp %s has %d pieces, not the %d written: a "
                                               "delete or another backup of it beside took some.",
                                               o.timestamp.c_str(), listed, count));
    }
    for (const std::string &pattern : pieces_above(count)) {
        VendorSession session(library, session_names(o));
        session.delete_pieces(plugin_options(o), o.type, o.filename, o.timestamp, pattern);
    }
    const int left = listed_pieces(library, o);
    if (left != count) {
        throw std::runtime_error(string_format("The image with timestamp %s still has %d pieces, not the %d written: the "
                                               "pieces above %d of an earlier backup could not be removed.",
                                               o.timestamp.c_str(), left, count, count));
    }
}

// Room for `files` more descriptors: an image may have up to 999 pieces, each held open from
// the start of its backup. The soft limit goes up to the hard one at most; beyond, the open
// that fails says so.
void make_room_for(size_t files) {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    const rlim_t wanted = static_cast<rlim_t>(files) + 64;
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted) return;
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

int backup_images(const PluginLibrary &library, const UtilityOptions &o) {
    require_local_file(o);
    // Every file is opened before the first piece is sent: one that cannot be read sends nothing.
    make_room_for(o.local_files.size());
    std::vector<std::unique_ptr<LocalFile>> files;
    for (const auto &local : o.local_files) files.push_back(std::make_unique<LocalFile>(local));
    VendorSession session(library, session_names(o));
    int piece = 0, committed = 0;
    // The pieces committed before a failure would restore as an image of fewer pieces, reported
    // whole: the image goes. The piece that failed was aborted, which kept the copy it was to
    // replace; so when the first piece fails, a stored image stays as it was. Any other piece's
    // abort left the image marked unfinished, so that a cut anywhere in its removal leaves it gone
    // whole (inc/db2/db2_write_protocol.h, rules 7 and 8). So does a backup whose pieces all
    // committed and whose image then does not show them (a delete of it beside took some).
    const auto remove_written = [&] {
        if (committed == 0) return;
        session.abort();
        std::cerr << "Removing the image with timestamp " << o.timestamp << ": " << committed
                  << (committed == 1 ? " piece was" : " pieces were") << " written before the failure.\n";
        if (!session.delete_images(plugin_options(o), o.type, o.filename, o.timestamp))
            std::cerr << "Failure, Unable to delete image with timestamp " << o.timestamp << ".\n";
    };
    try {
        for (const auto &file : files) {
            ++piece;
            // Each line out as it happens: what a backup killed half way had begun or written.
            std::cout << file->path() << " will be backed up as " << piece << ".\n" << std::flush;
            session.start(plugin_options(o), VENDOR_BACKUP_IMAGE, o.type, o.filename, o.timestamp, piece);
            session.upload(*file);
            session.end();
            ++committed;
            std::cout << "Wrote file " << file->path() << " as " << piece << ".\n" << std::flush;
        }
        remove_pieces_above(library, o, piece);
    } catch (const std::exception &e) {
        std::cerr << "ERROR: " << e.what() << "\n";   // the cause first, then what it undoes
        // The run's first failure, whether a plug-in call or the utility itself failed: what the
        // plug-in logs while the image is removed is its consequence, never quoted as the cause.
        plugin_calls_failed();
        remove_written();
        return 1;
    } catch (...) {
        remove_written();
        throw;
    }
    return 0;
}

int restore_logs(const PluginLibrary &library, const UtilityOptions &o) {
    if (!make_restore_directory(o.directory)) return 1;
    const std::string name = log_file_name(o);
    VendorSession session(library, session_names(o));
    session.start(plugin_options(o), VENDOR_RETRIEVE_LOG, o.type, name, o.timestamp, 0);
    session.download(o.directory + "/" + name);
    std::cout << "Restored log file " << name << std::endl;
    session.end();
    return 0;
}

int restore_images(const PluginLibrary &library, const UtilityOptions &o) {
    if (!make_restore_directory(o.directory)) return 1;
    std::cout << "Restoring image with timestamp: " << o.timestamp << "\n";
    VendorSession session(library, session_names(o));
    int count = 0;
    int piece = 1;
    do {
        session.start(plugin_options(o), VENDOR_RESTORE_IMAGE, o.type, o.filename, o.timestamp, piece);
        const Vendor_info *info = session.vendor_info().vendor_session;
        if (!info) throw std::runtime_error("The plugin returned no session record.");
        count = info->num_objects_in_backup;
        session.download(o.directory + "/" + string_format("%d", piece));
        std::cout << "Restored file " << piece << ", Remaining files: " << count - piece << "." << std::endl;
        session.end();
    } while (++piece <= count);
    std::cout << "\n" << count << " files successfully restored.\n"
              << "Files can be found in directory '" << o.directory << "'\n";
    return 0;
}

// Lists with one query session, ended before the first delete; then each object is
// deleted in a session of its own, after the prompt unless --force was given.
template <typename Describe, typename Delete>
int delete_listed(const PluginLibrary &library, const UtilityOptions &o, int query_action,
                  const std::string &query_name, Describe describe, Delete remove) {
    std::vector<db2VendorQueryInfo> records;
    {
        VendorSession query(library, session_names(o));
        query.start(plugin_options(o), query_action, o.type, query_name, o.timestamp, 0);
        records = collect_query_results(query);
        query.end();
    }
    for (const auto &record : records) {
        std::cout << describe(record);
        if (o.prompt) {
            Confirmation answer = ask_confirmation("Really delete?", std::cin, std::cout, std::cerr);
            if (answer != CONFIRM_YES) {
                std::cout << "File " << field(record.filename) << " not deleted.\n";
                if (answer == CONFIRM_CANCEL) {
                    std::cout << "Stopping...";
                    return 0;
                }
                continue;
            }
        }
        std::cout << "Deleting...\n";
        VendorSession session(library, record_names(record, o));
        if (!remove(session, record)) return 1;
    }
    return 0;
}

int delete_logs(const PluginLibrary &library, const UtilityOptions &o) {
    return delete_listed(
        library, o, VENDOR_QUERY_LOGS, log_file_name(o),
        [](const db2VendorQueryInfo &r) {
            return string_format("DB: %s Alias: %s Log: %s\n", field(r.dbname).c_str(), field(r.dbalias).c_str(),
                                 field(r.filename).c_str());
        },
        [&o](VendorSession &session, const db2VendorQueryInfo &r) {
            const std::string name = field(r.filename);
            if (!session.delete_logs(plugin_options(o), name)) {
                std::cerr << "Failure, Unable to delete log " << name << ".\n";
                return false;
            }
            std::cout << "Success, deleted log " << name << ".\n";
            return true;
        });
}

int delete_images(const PluginLibrary &library, const UtilityOptions &o) {
    return delete_listed(
        library, o, VENDOR_QUERY_IMAGES, o.filename,
        [](const db2VendorQueryInfo &r) {
            return string_format("DB: %s Alias: %s Timestamp: %s\n", field(r.dbname).c_str(),
                                 field(r.dbalias).c_str(), field(r.timestamp).c_str());
        },
        [&o](VendorSession &session, const db2VendorQueryInfo &r) {
            const std::string timestamp = field(r.timestamp);
            if (!session.delete_images(plugin_options(o), "*", field(r.filename), timestamp)) {
                std::cerr << "Failure, Unable to delete image with timestamp " << timestamp << ".\n";
                return false;
            }
            std::cout << "Success, deleted image with timestamp " << timestamp << ".\n";
            return true;
        });
}

int run_action(const PluginLibrary &library, const UtilityOptions &o) {
    const bool images = o.target == TARGET_IMAGES;
    switch (o.action) {
    case ACTION_QUERY: return images ? query_images(library, o) : query_logs(library, o);
    case ACTION_DELETE: return images ? delete_images(library, o) : delete_logs(library, o);
    case ACTION_RESTORE: return images ? restore_images(library, o) : restore_logs(library, o);
    case ACTION_BACKUP: return images ? backup_images(library, o) : backup_logs(library, o);
    }
    return 1;
}

}  // namespace

SessionNames session_names(const UtilityOptions &o) {
    SessionNames names;
    names.partition = o.partition;
    names.dbname = o.dbname;
    names.alias = o.alias;
    names.instance = o.instance;
    names.owner = o.owner;
    names.server = o.server;
    return names;
}

SessionRequest first_session(const UtilityOptions &o) {
    const bool images = o.target == TARGET_IMAGES;
    switch (o.action) {
    case ACTION_QUERY:
    case ACTION_DELETE:   // deletes start with the query that lists what to delete
        return images ? SessionRequest{VENDOR_QUERY_IMAGES, o.filename, 0}
                      : SessionRequest{VENDOR_QUERY_LOGS, log_file_name(o), 0};
    case ACTION_RESTORE:
        return images ? SessionRequest{VENDOR_RESTORE_IMAGE, o.filename, 1}
                      : SessionRequest{VENDOR_RETRIEVE_LOG, log_file_name(o), 0};
    case ACTION_BACKUP:
        return images ? SessionRequest{VENDOR_BACKUP_IMAGE, o.filename, 1}
                      : SessionRequest{VENDOR_ARCHIVE_LOG, log_file_name(o), 0};
    }
    throw std::logic_error("Invalid action");
}

std::vector<db2VendorQueryInfo> collect_query_results(VendorSession &session) {
    std::vector<db2VendorQueryInfo> records;
    for (;;) {
        db2VendorQueryInfo record;
        std::memset(&record, 0, sizeof record);
        int code = session.next_object(record);
        if (code == SQLUV_MORE_DATA) {
            records.push_back(record);
            continue;
        }
        // The last-object code comes with a record (a repeat of the one before, from a
        // plug-in that hands its last object out twice) or with none at all.
        const bool filled = record.filename[0] != '\0';
        const bool repeat = !records.empty() && same_record(record, records.back());
        if (filled && !repeat) records.push_back(record);
        return records;
    }
}

Confirmation ask_confirmation(const std::string &question, std::istream &in, std::ostream &out,
                              std::ostream &err) {
    for (;;) {
        out << question << " (yes/NO/cancel): " << std::flush;
        std::string line, word;
        if (std::getline(in, line)) std::istringstream(line) >> word;   // end of input: no answer
        const std::string answer = string_toupper(word);
        if (answer == "YES") return CONFIRM_YES;
        if (answer == "NO" || answer.empty()) return CONFIRM_NO;
        if (answer == "CANCEL") return CONFIRM_CANCEL;
        err << "Invalid response '" << word << "'. Please answer 'yes', 'no' or 'cancel'\n";
    }
}

namespace {

// What an operator does about a pool out of space, for the action that met it: a backup or a
// delete needs room for what it writes; a restore or a query only for the pool's own small
// files, and the images it reads must stay.
const char *out_of_space_advice(int action) {
    switch (action) {
    case ACTION_RESTORE:
        return "The appliance's pool is out of space: make room on its disk (nothing stored is lost; keep the images "
               "and logs to restore), then run the restore again.\n";
    case ACTION_QUERY:
        return "The appliance's pool is out of space: make room on its disk, then run the query again.\n";
    case ACTION_DELETE:
        return "The appliance's pool is out of space: make room on its disk, then run the delete again.\n";
    default: return "The appliance's pool is out of space: make room there, then run the backup again.\n";
    }
}

// The vendor API carries no reason text: the plug-in's reason for a failure is in its log. The
// first error of the call that failed is often the cause, the last what it led to. A plug-in that
// could not set its log up has none: then what stands in the way is found here, where the plug-in
// looked for it. (The same reason comes from options the plug-in could not use, which its log
// says.)
void show_logged_error(const UtilityOptions &o) {
    if (plugin_calls_failed_reason() == kLogSetupFailed) {
        const std::string text = plugin_options(o);
        const std::string problem =
            db2::log_setup_problem(db2::Options(text.data(), static_cast<uint16_t>(text.size())));
        if (!problem.empty()) {
            std::cerr << problem << "\n";
            return;
        }
    }
    const LoggedErrors errors = plugin_calls_errors(::getpid());
    if (errors.first.empty()) return;
    // The one cause an operator acts on without reading further: said plainly first. A disk too
    // small for a pool that holds nothing is not made right by deletes.
    if (errors.first.find(kApplianceDiskTooSmall) != std::string::npos ||
        errors.last.find(kApplianceDiskTooSmall) != std::string::npos) {
        std::cerr << "The appliance's disk is too small for its pool, which holds nothing: no backup fits beside the "
                     "pool and its reserves (the appliance's log names the sizes). Give the appliance a larger disk, "
                     "then run the "
                  << (o.target == TARGET_LOGS ? "archive" : "backup") << " again.\n";
    } else if (errors.first.find(kApplianceOutOfSpace) != std::string::npos ||
        errors.last.find(kApplianceOutOfSpace) != std::string::npos) {
        std::cerr << out_of_space_advice(o.action);
    }
    const std::string &path = plugin_calls_log();
    if (errors.last.empty())
        std::cerr << "The plug-in's log " << path << " says:\n" << errors.first;
    else
        std::cerr << "The plug-in's log " << path << " first says:\n" << errors.first << "and last:\n" << errors.last;
}

// Where the plug-in will log, for the failure's report; a configuration that cannot be read
// leaves nothing watched.
void watch_plugin_log(const UtilityOptions &o) {
    try {
        plugin_calls_watch(plugin_log_path(plugin_options(o)));
    } catch (const std::exception &) {
    }
}

}  // namespace

int run(int argc, char **argv) {
    std::cout << "\n";
    const UtilityOptions options = UtilityOptions::parse(argc, argv);
    int status = 1;
    bool loaded = false;
    try {
        PluginLibrary library(options.library_path);
        loaded = true;
        watch_plugin_log(options);
        db2Uint32 version = 0;
        library.db2VendorQueryApiVersion(&version);
        if (options.action == ACTION_UNKNOWN) {
            std::cerr << "Invalid Action " << options.action_word << std::endl;
            print_usage(options.program_name, std::cerr);
        } else if (options.target == TARGET_UNKNOWN) {
            std::cerr << "Invalid target " << options.target_word << std::endl;
            print_usage(options.program_name, std::cerr);
        } else {
            status = run_action(library, options);
        }
    } catch (const std::exception &e) {
        std::cerr << "ERROR: " << e.what() << "\n";
        status = 1;
    } catch (...) {
        std::cerr << "FAILURE: A severe error occured.\n";
        status = 1;
    }
    if (status != 0 && loaded) show_logged_error(options);
    std::cout << "\n" << std::flush;
    return status;
}

}  // namespace db2vtool
