// lib/db2/db2_options.cpp: vendor options text and the adapter's configuration reader.
#include "inc/db2/db2_options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "inc/common/com_util.h"
#include "inc/common/log.h"
#include "inc/common/pgn_config_dirs.h"
#include "inc/db2/db2_product.h"

namespace db2 {

namespace {

struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

File open_for_reading(const std::string &path) { return File(std::fopen(path.c_str(), "re")); }

// Reads one line without its line end; false at the end of the file. A line end may be a
// carriage return and a line feed, as files written on Windows have them.
bool read_line(FILE *f, std::string &line) {
    line.clear();
    int c;
    while ((c = std::fgetc(f)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    if (c == EOF && line.empty()) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

}  // namespace

std::string default_enc_private_key_file() { return install_dir() + "KESTRANPasswordPrivate.pem"; }
std::string default_enc_public_key_file() { return install_dir() + "KESTRANPasswordPublic.pem"; }

Options::Options(const void *options, uint16_t length) {
    parse_pair(static_cast<const char *>(options), length);
    if (config_path.empty()) config_path = default_config_path();
    read_config_file(config_path);
    if (log_directory.empty()) {
        const char *home = std::getenv("HOME");
        std::string base = home ? home : "";
        if (base.empty() || base == "/") {
            errors.push(string_format(
                "Unable to determine home directory, got '%s'. Defaulting to /tmp\n",
                base.c_str()));
            base = "/tmp";
            log_directory_in_tmp = true;
        }
        log_directory = base + user_log_dir_suffix();
    }
    if (enc_private_key_file.empty()) enc_private_key_file = default_enc_private_key_file();
    if (enc_public_key_file.empty()) enc_public_key_file = default_enc_public_key_file();
}

Options::~Options() = default;

void Options::parse_pair(const char *text, size_t length) {
    if (text == nullptr || length == 0) return;
    std::string rest(text, length);
    // Elements are named by their position in messages, never by their text: a password
    // holding a comma is cut into elements, and its tail must not reach the log.
    size_t position = 0;
    while (!rest.empty()) {
        ++position;
        std::string element;
        size_t comma = rest.find(',');
        if (comma == std::string::npos) {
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
        if (element[0] == '@') {
            config_path = element.substr(1);
            continue;
        }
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
    auto apply = [&](std::string &member, const std::string &v) {
        if (overwrite || member.empty()) {
            member = v;
            return true;
        }
        return false;
    };
    if (key == "REMOTE") {
        if (!overwrite && !host.empty()) return;
        std::string left, right;
        bool colon = string_split_at(value.c_str(), ':', left, right);
        host = left;
        share = right;
        if (!colon || left.empty() || right.empty()) {
            errors.push(string_format("Unable to parse a host and share from \"%s\".\n",
                                      value.c_str()));
        }
    } else if (key == "USERNAME") {
        apply(user, value);
    } else if (key == "PASSWORD") {
        apply(password, value);
    } else if (key == "TLS_CREDENTIALS") {
        if (apply(tls_credentials, value)) use_tls = 1;
    } else if (key == "LOG_DIRECTORY") {
        apply(log_directory, value);
    } else if (key == "LOG_SOURCE_DB_OVERRIDE") {
        apply(log_source_db_override, string_toupper(value));
    } else if (key == "DB_INSTANCE_OVERRIDE") {
        apply(db_instance_override, value);
    } else if (key == "SERVER_ID_GLOBAL_OVERRIDE") {
        apply(server_id_global_override, value);
    } else if (key == "SERVER_ID_RESTORE_OVERRIDE") {
        apply(server_id_restore_override, value);
    } else if (key == "BACKUP_TYPE_OVERRIDE") {
        if (!overwrite && any_backup_type != 0) return;
        std::string upper = string_toupper(value);
        if (upper == "DEFAULT") {
            any_backup_type = 0;
        } else if (upper != "ANY") {
            errors.push(string_format("Unknown value for option %s: %s", key.c_str(),
                                      value.c_str()));
        }
    } else if (key == "ENC_PRIVATE_KEY_FILE") {
        apply(enc_private_key_file, value);
    } else if (key == "ENC_PUBLIC_KEY_FILE") {
        apply(enc_public_key_file, value);
    }
    // Every other key belongs to the transport's reader (pgnconfig) or is unknown.
}

int Options::read_config_file(std::string &path) {
    File file = open_for_reading(path);
    std::string note;
    if (!file && (path.empty() || path[0] != '/')) {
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
    std::string line;
    size_t number = 0;
    while (read_line(file.get(), line)) {
        ++number;
        if (line.empty() || line[0] == '#') continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            // A line such as "PASSWORD secret" is named by its number, never quoted.
            errors.push(string_format(
                "Error parsing config file at %s.: Expected to read a line of the form "
                "\"key=value\", got line %zu.\n",
                path.c_str(), number));
            return -1;
        }
        std::string key = line.substr(0, eq);
        std::string value = line.substr(eq + 1);
        string_trim(key);
        string_trim(value);
        set(key, value, false);
    }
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

bool Options::log_errors(const std::shared_ptr<pgn::Log> &log) {
    if (!log) return false;
    while (!errors.empty()) {
        PGN_LOG(LOG_LEVEL_ERROR, "Got an error: %s", errors.front().c_str());
        errors.pop();
    }
    return true;
}

}  // namespace db2
