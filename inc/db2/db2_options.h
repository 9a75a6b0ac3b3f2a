// inc/db2/db2_options.h: one call's settings, from the vendor options text that Db2 passes
// and from the adapter's keys in the configuration file. Problems found while reading are
// collected in `errors` (logged once the log exists); only exceptions fail the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <queue>
#include <string>

namespace pgn {
class Log;
}

namespace db2 {

class Options {
public:
    // options: the vendor options text, `length` bytes, not necessarily zero-terminated.
    // An empty element (",," or a leading ",") is recorded in `errors` and `unusable`.
    Options(const void *options, uint16_t length);
    ~Options();
    Options(const Options &) = delete;
    Options &operator=(const Options &) = delete;

    void parse_pair(const char *text, size_t length);
    // Applies one key; with overwrite clear a key only fills a member that is still empty.
    void set(const std::string &key, const std::string &value, bool overwrite);
    // Reads the adapter's keys from the configuration file; `path` ends up as the path
    // tried last. Answers 0, or -1 after a problem (recorded in `errors`).
    int read_config_file(std::string &path);
    // Writes every collected error at ERROR, oldest first, then every warning at WARNING;
    // false when `log` is empty.
    bool log_errors(const std::shared_ptr<pgn::Log> &log);

    std::string config_path;
    std::string host;
    std::string user;
    std::string password;
    std::string share;
    std::string tls_credentials;
    uint8_t use_tls = 0;
    std::string log_directory;
    std::string log_source_db_override;   // upper case
    std::string db_instance_override;
    std::string server_id_global_override;
    std::string server_id_restore_override;
    uint8_t any_backup_type = 1;
    std::queue<std::string> errors;
    // What was read but deserves a word: a key the file gives on more than one line.
    std::queue<std::string> warnings;
    // Why the options text cannot be used, or empty: the call fails (reason -1001) once the
    // log shows `errors`.
    std::string unusable;

    // PEM files of the key pair for "Enc:" passwords (ENC_PRIVATE_KEY_FILE and
    // ENC_PUBLIC_KEY_FILE; defaults in the installation directory).
    std::string enc_private_key_file;
    std::string enc_public_key_file;
    // True when HOME was unusable and the log directory fell back to /tmp: that tree is
    // shared with other users, so the log set-up checks who owns it.
    bool log_directory_in_tmp = false;
    // True when LOG_DIRECTORY named the log directory.
    bool log_directory_configured = false;
    // The log directory the home gave, when it could not hold the log, and why (the log went
    // below /tmp instead; `warnings` says so).
    std::string home_log_directory;
    std::string home_log_directory_problem;

private:
    // What `set` did with a key: not one of the adapter's, kept the value the member held,
    // or took the value.
    enum class Applied { Unknown, Kept, Taken };
    Applied apply_key(const std::string &key, const std::string &value, bool overwrite);
};

// "Unable to set up the plug-in's log in '<directory>': <cause>.", what the home gave when it
// was passed over, and LOG_DIRECTORY to set.
std::string log_directory_error(const Options &options, const std::string &cause);
// Why the options' log directory is refused whatever the filesystem holds (LOG_DIRECTORY naming
// no absolute path); empty when it is not.
std::string log_directory_form_problem(const Options &options);
// Why the plug-in's log cannot be set up in the options' log directory, as
// log_directory_error() says it; empty when it can. Where the directory looks usable, a logger is
// made there and destroyed again to learn it.
std::string log_setup_problem(const Options &options);

// Default names of the key files, in the installation directory.
std::string default_enc_private_key_file();
std::string default_enc_public_key_file();

}  // namespace db2
