// lib/db2/db2_options.cpp: vendor options text and the adapter's configuration reader.
#include "inc/db2/db2_options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include "inc/common/com_util.h"
#include "inc/common/config_lines.h"
#include "inc/common/log.h"
#include "inc/common/pgn_config_dirs.h"
#include "inc/common/pgn_log_directory.h"
#include "inc/db2/db2_product.h"

namespace db2 {

namespace {

// The deleter lets File close the stream on every return path of read_config_file. unique_ptr
// skips its deleter for a null pointer, so a failed open never reaches fclose.
struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// A failed open gives an empty File, and read_config_file then words the reason from errno, so
// nothing that may change errno belongs between the open and that message.
File open_for_reading(const std::string &path) { return File(config_file_open(path.c_str())); }

// Where a key of the file was given, and the line whose value the options took.
struct KeyLines {
    std::vector<size_t> lines;
    size_t used = 0;
};

}  // namespace

std::string default_enc_private_key_file() { return install_dir() + "KESTRANPasswordPrivate.pem"; }
std::string default_enc_public_key_file() { return install_dir() + "KESTRANPasswordPublic.pem"; }

// The order carries the precedence: vendor options first, then the file for what is still empty,
// then the built-in defaults. Problems do not stop construction; they wait in errors and warnings
// until log_errors has a log to write them to.
Options::Options(const void *options, uint16_t length) {
    parse_pair(static_cast<const char *>(options), length);
    if (config_path.empty()) config_path = default_config_path();
    // The result is not looked at, because the log directory must be settled even after a failed
    // read so that the queued errors have somewhere to go. The call may also rewrite config_path
    // to the path it tried last.
    read_config_file(config_path);
    // Must be taken before the fallback below fills log_directory, or a default would pass for a
    // configured directory in log_directory_form_problem and log_directory_error.
    log_directory_configured = !log_directory.empty();
    if (!log_directory_configured) {
        const char *home = std::getenv("HOME");
        std::string base = home ? home : "";
        // A home of "/" counts as not set, as does a missing or empty HOME, and the log goes below
        // /tmp.
        if (base.empty() || base == "/") {
            errors.push(string_format(
                "Unable to determine home directory, got '%s'. Defaulting to /tmp\n",
                base.c_str()));
            base = "/tmp";
            log_directory_in_tmp = true;
        } else if (std::string problem = pgn_log_directory_problem(base + user_log_dir_suffix()); !problem.empty()) {
            // A home that cannot hold the log (a service account's home that does not exist, one
            // the user may not write) is served as one that is not set: below /tmp.
            home_log_directory = base + user_log_dir_suffix();
            home_log_directory_problem = problem;
            base = "/tmp";
            log_directory_in_tmp = true;
            warnings.push(string_format("The log directory '%s' cannot be used: %s. Logging to '%s' instead; "
                                        "LOG_DIRECTORY names another directory.\n",
                                        home_log_directory.c_str(), problem.c_str(),
                                        (base + user_log_dir_suffix()).c_str()));
        }
        log_directory = base + user_log_dir_suffix();
    }
    // Filled only after the file was read: apply_key keeps a member that is not empty, so an
    // earlier default would shut out the file's own setting.
    if (enc_private_key_file.empty()) enc_private_key_file = default_enc_private_key_file();
    if (enc_public_key_file.empty()) enc_public_key_file = default_enc_public_key_file();
}

Options::~Options() = default;

// Splits the text at commas into "@path" and "key=value" elements; a bad element is reported and
// the rest still read. "A=1,,B=2" has an empty element 2, while the trailing comma of "A=1," adds
// none, since nothing is left to loop on.
void Options::parse_pair(const char *text, size_t length) {
    if (text == nullptr || length == 0) return;
    // The copy is bounded by length, so the text needs no terminating NUL.
    std::string rest(text, length);
    // Elements are named by their position in messages, never by their text: a password
    // holding a comma is cut into elements, and its tail must not reach the log.
    size_t position = 0;
    while (!rest.empty()) {
        ++position;
        std::string element;
        size_t comma = rest.find(',');
        if (comma == std::string::npos) {
            // The swap leaves rest empty, which ends the loop after this last element.
            element.swap(rest);
        } else {
            element = rest.substr(0, comma);
            rest.erase(0, comma + 1);
        }
        if (element.empty()) {
            // The rest is still read, so that the log can be set up to say so.
            unusable = string_format("Element %zu of the vendor options is empty.", position);
            errors.push(unusable + " The call fails.\n");
            continue;
        }
        // Only remembered here; the constructor opens the file once all elements are read, so its
        // place in the text does not matter and the last one given wins.
        if (element[0] == '@') {
            config_path = element.substr(1);
            continue;
        }
        // Splits at the first '=', so a value may hold more of them: "PASSWORD=a=b" gives "a=b".
        size_t eq = element.find('=');
        if (eq == std::string::npos) {
            errors.push(string_format(
                "Error: Expected to read a value in the form \"key=value\", got element %zu of "
                "the vendor options.\n",
                position));
            continue;
        }
        std::string key = element.substr(0, eq);
        std::string value = element.substr(eq + 1);
        string_trim(key);
        string_trim(value);
        set(key, value, true);
    }
}

void Options::set(const std::string &key, const std::string &value, bool overwrite) {
    apply_key(key, value, overwrite);
}

// Shared by both sources: overwrite is true for vendor options, where the last value wins, and
// false for the file. The result tells read_config_file whether the value was stored, passed over
// for an earlier one, or the key is not handled here.
Options::Applied Options::apply_key(const std::string &key, const std::string &value, bool overwrite) {
    auto apply = [&](std::string &member, const std::string &v) {
        // An empty member means "not set", so an empty value is taken but leaves the key open for
        // a later line or for a default.
        if (overwrite || member.empty()) {
            member = v;
            return Applied::Taken;
        }
        return Applied::Kept;
    };
    if (key == "REMOTE") {
        // The host alone decides whether REMOTE is already set; host and share are then replaced
        // together, never mixed from two sources.
        if (!overwrite && !host.empty()) return Applied::Kept;
        std::string left, right;
        bool colon = string_split_at(value.c_str(), ':', left, right);
        host = left;
        share = right;
        // The halves are stored before this check, so a malformed value is reported yet still
        // counts as taken. "nas1:backup" passes, while "nas1:" fails for its empty share.
        if (!colon || left.empty() || right.empty()) {
            errors.push(string_format("Unable to parse a host and share from \"%s\".\n",
                                      value.c_str()));
        }
        return Applied::Taken;
    }
    if (key == "USERNAME") return apply(user, value);
    if (key == "PASSWORD") return apply(password, value);
    if (key == "TLS_CREDENTIALS") {
        const Applied applied = apply(tls_credentials, value);
        // Switched on only when this value is taken, so a passed-over line in the file changes
        // nothing.
        if (applied == Applied::Taken) use_tls = 1;
        return applied;
    }
    if (key == "LOG_DIRECTORY") return apply(log_directory, value);
    if (key == "LOG_SOURCE_DB_OVERRIDE") return apply(log_source_db_override, string_toupper(value));
    if (key == "DB_INSTANCE_OVERRIDE") return apply(db_instance_override, value);
    if (key == "SERVER_ID_GLOBAL_OVERRIDE") return apply(server_id_global_override, value);
    if (key == "SERVER_ID_RESTORE_OVERRIDE") return apply(server_id_restore_override, value);
    if (key == "BACKUP_TYPE_OVERRIDE") {
        if (!overwrite && any_backup_type != 0) return Applied::Kept;
        std::string upper = string_toupper(value);
        if (upper == "DEFAULT") {
            any_backup_type = 0;
        } else if (upper != "ANY") {
            errors.push(string_format("Unknown value for option %s: %s", key.c_str(),
                                      value.c_str()));
        }
        return Applied::Taken;
    }
    if (key == "ENC_PRIVATE_KEY_FILE") return apply(enc_private_key_file, value);
    if (key == "ENC_PUBLIC_KEY_FILE") return apply(enc_public_key_file, value);
    // Every other key belongs to the transport's reader (pgnconfig) or is unknown.
    return Applied::Unknown;
}

// Returns 0 when the file was read and both user and password are known, else -1 with an error
// queued. Values applied before a failure stay in place. The path is in and out: it ends as the
// last path tried.
int Options::read_config_file(std::string &path) {
    File file = open_for_reading(path);
    std::string note;
    // A name without a leading '/' is tried as given, then as a ".conf" file in the configuration
    // directory: "prod" becomes "<directory>/prod.conf". An absolute path gets one try.
    if (!file && (path.empty() || path[0] != '/')) {
        // Worded now because the second open overwrites errno; it is reported only if that open
        // fails too.
        note = string_format("Error opening config file at %s: %s\n", path.c_str(),
                             std::strerror(errno));
        std::string relative = path;
        try {
            path = pgn_config_dir(application_name()) + "/" + relative + ".conf";
        } catch (const std::runtime_error &) {
            note += "Unable to detect home directory, defaulting to " + install_dir() + "\n";
            path = install_dir() + "/" + relative + ".conf";
        }
        file = open_for_reading(path);
    }
    if (!file) {
        errors.push(note + string_format("Error opening config file at %s: %s\n", path.c_str(),
                                         std::strerror(errno)));
        return -1;
    }
    // The reader works on the stream that file owns, so file has to outlive it.
    ConfigLineReader reader(file.get());
    std::map<std::string, KeyLines> given;
    std::string line;
    while (reader.next(line)) {
        const size_t number = reader.line_number();
        if (reader.has_nul()) {
            // The line is not applied, whatever it says; the lines after it still are.
            errors.push(config_nul_line_error(path, number));
            continue;
        }
        if (line.empty() || line[0] == '#') continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            // A line such as "PASSWORD secret" is named by its number, never quoted.
            errors.push(string_format(
                "Error parsing config file at %s.: Expected to read a line of the form "
                "\"key=value\", got line %zu.\n",
                path.c_str(), number));
            // A malformed line ends the reading, unlike one holding a NUL. Earlier lines stay
            // applied, but the repeated-key warnings and the credential checks below are not
            // reached.
            return -1;
        }
        std::string key = line.substr(0, eq);
        std::string value = line.substr(eq + 1);
        string_trim(key);
        string_trim(value);
        const Applied applied = apply_key(key, value, false);
        if (applied == Applied::Unknown) continue;
        KeyLines &where = given[key];
        where.lines.push_back(number);
        if (applied == Applied::Taken) where.used = number;
    }
    // The loop also ends when reading fails, so only this check tells a failure from the end of
    // the file.
    if (reader.error() != 0) {
        errors.push(string_format("Error reading config file at %s: %s\n", path.c_str(),
                                  std::strerror(reader.error())));
        return -1;
    }
    // The file fills only what is still empty, so of a key given twice the first value
    // stands: said, because an edit appended at the end of the file would otherwise be
    // ignored without a word.
    for (const auto &[key, where] : given) {
        if (where.lines.size() > 1)
            warnings.push(config_repeated_key_warning(key, path, where.lines, where.used));
    }
    // Tested after the merge, so a user or password from the vendor options satisfies these checks
    // even if the file has none.
    if (user.empty()) {
        errors.push(string_format("No username found in config file %s.\n", path.c_str()));
        return -1;
    }
    if (password.empty()) {
        errors.push(string_format("No password found in config file %s.\n", path.c_str()));
        return -1;
    }
    return 0;
}

std::string log_directory_error(const Options &options, const std::string &cause) {
    std::string text = "Unable to set up the plug-in's log in '" + options.log_directory + "': " + cause + ".";
    // Set only when the constructor turned away from an unusable home directory, so the text then
    // explains both failed places.
    if (!options.home_log_directory.empty())
        text += " The home directory's '" + options.home_log_directory + "' could not be used either: " +
                options.home_log_directory_problem + ".";
    return text + (options.log_directory_configured ? " Set LOG_DIRECTORY, which names it, to a directory the user may write."
                                                    : " Set LOG_DIRECTORY to a directory the user may write.");
}

std::string log_directory_form_problem(const Options &options) {
    if (!options.log_directory_configured || options.log_directory.starts_with('/')) return {};
    return "LOG_DIRECTORY takes an absolute path (a relative one would follow whichever directory the caller works "
           "in, and '~' is not expanded)";
}

// Returns an empty string when the log can be set up, else the full message. Checks run in order
// and the first cause found stops the later ones, so the trial logger is created only in a
// directory that passed them all.
std::string log_setup_problem(const Options &options) {
    const std::string &directory = options.log_directory;
    std::string cause = log_directory_form_problem(options);
    if (cause.empty() && options.log_directory_in_tmp) cause = pgn_private_directories_problem("/tmp", directory);
    if (cause.empty()) cause = pgn_log_directory_problem(directory);
    if (cause.empty()) {
        // What the checks cannot see (its index or a log file in the way, no room): the logger's
        // own set-up says.
        LogHandle *logger = LogCreate(directory.c_str(), application_name().c_str(), nullptr);
        if (logger == nullptr) {
            // Read straight after LogCreate, before another call can change errno.
            cause = std::strerror(errno);
        } else {
            LogDestroy(&logger);
        }
    }
    return cause.empty() ? "" : log_directory_error(options, cause);
}

// Without a log the queues stay untouched and false is returned, so a later call can still deliver
// them. With one, both are emptied, errors first, and no message is written twice.
bool Options::log_errors(const std::shared_ptr<pgn::Log> &log) {
    if (!log) return false;
    while (!errors.empty()) {
        PGN_LOG(LOG_LEVEL_ERROR, "Got an error: %s", errors.front().c_str());
        errors.pop();
    }
    while (!warnings.empty()) {
        PGN_LOG(LOG_LEVEL_WARNING, "%s", warnings.front().c_str());
        warnings.pop();
    }
    return true;
}

}  // namespace db2
