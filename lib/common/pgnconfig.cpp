// lib/common/pgnconfig.cpp: the transport, cache, log and alert keys of the configuration
// file (see inc/common/pgnconfig.h).
#include "inc/common/pgnconfig.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "inc/common/com_util.h"
#include "inc/common/config_lines.h"
#include "inc/common/log.h"
#include "inc/common/pgn_path_optimization.h"

namespace {

constexpr int32_t mebibyte = 1048576;
constexpr int32_t max_cache_mib = 30;

std::mutex settings_mutex;
pgnconfig_settings settings = {
    /*debug_level*/ -1,
    /*opdup_timeout*/ 43200,
    /*io_path*/ 4,
    /*opdup_mbytes*/ 1024,
    /*log_limit*/ 104857600,
    /*log_file_limit*/ 10,
    /*write_cache_size*/ 16 * mebibyte,
    /*read_cache_size*/ 16 * mebibyte,
    /*server_read_buffered*/ 1,
    /*comp_data_checksums*/ 0,
    /*data_connection_busy_timeout*/ 300,
    /*server_encryption*/ 1,
    /*encryption_required*/ 0,
    /*tcp_rcvbuf*/ -1,
    /*tcp_sndbuf*/ -1,
    /*dmc_read_ahead_size_mb*/ -1,
    /*tcp_nodelay*/ -1,
    /*admin_alert_time*/ 300,
    /*legacy_backup_opt*/ 10,
    /*admin_alert_limit*/ 1,
    /*tcp_keepidle*/ -1,
    /*tcp_keepcnt*/ -1,
    /*tcp_keepintvl*/ -1,
    /*ssl_compression*/ 0,
    /*tls_verify_name*/ 1,
};
std::string store_password_sha256_aes256;
std::string store_password_sha_aes;

int32_t number(const char *value) {
    return static_cast<int32_t>(std::strtol(value, nullptr, 10));
}

bool key_is(const char *key, const char *name) {
    return std::strncmp(key, name, std::strlen(name)) == 0;
}

// What a key does with its value.
enum class Kind {
    Level,          // DEBUG_LEVEL
    AtLeast,        // integer >= low
    Range,          // integer in [low, high]
    Any,            // any integer
    Flag,           // stored as 0 or 1
    SwitchOn,       // above 0 switches on; anything else leaves it
    CacheMiB,       // MiB, capped at 30, kept in bytes
    IoPath,         // 1 or 4, with messages
    KeepAlive,      // range with a message
    Obsolete,       // warning
    Blacklist,      // rest of the line to apo_set_blacklist
    ProbeTimeout,   // value to apo_set_probe_timeout
    Ignored,        // the other reader's keys and retired keys
    Secret,         // a store password
};

struct Key {
    const char *name;
    Kind kind;
    int32_t pgnconfig_settings::*field;
    long low;
    long high;
    bool exact;
    std::string *text = nullptr;
};

using S = pgnconfig_settings;
const Key keys[] = {
    {"DEBUG_LEVEL", Kind::Level, &S::debug_level, 0, 0, false},
    {"OPDUP_TIMEOUT", Kind::AtLeast, &S::opdup_timeout, 0, 0, false},
    {"IO_PATH", Kind::IoPath, &S::io_path, 0, 0, false},
    {"OPDUP_MBYTES", Kind::Any, &S::opdup_mbytes, 0, 0, false},
    {"LOG_LIMIT", Kind::Range, &S::log_limit, 32768, 2147483647L, false},
    {"LOG_FILE_LIMIT", Kind::AtLeast, &S::log_file_limit, 1, 0, false},
    {"WRITE_CACHE_SIZE", Kind::CacheMiB, &S::write_cache_size, 0, 0, false},
    {"READ_CACHE_SIZE", Kind::CacheMiB, &S::read_cache_size, 0, 0, false},
    {"SERVER_READ_BUFFERED", Kind::Flag, &S::server_read_buffered, 0, 0, false},
    {"COMP_DATA_CHECKSUMS", Kind::SwitchOn, &S::comp_data_checksums, 0, 0, false},
    {"DATA_CONNECTION_BUSY_TIMEOUT", Kind::AtLeast, &S::data_connection_busy_timeout, 0, 0, false},
    {"SERVER_ENCRYPTION", Kind::Range, &S::server_encryption, 0, 1, false},
    {"ENCRYPTION_REQUIRED", Kind::Range, &S::encryption_required, 0, 1, false},
    {"TCP_RCVBUF", Kind::Any, &S::tcp_rcvbuf, 0, 0, false},
    {"TCP_SNDBUF", Kind::Any, &S::tcp_sndbuf, 0, 0, false},
    {"DMC_READ_AHEAD_SIZE_MB", Kind::Range, &S::dmc_read_ahead_size_mb, 0, 32, false},
    {"RECONNECT_ALLOWED", Kind::Obsolete, nullptr, 0, 0, false},
    {"TCP_NODELAY", Kind::Any, &S::tcp_nodelay, 0, 0, false},
    {"USE_POLL", Kind::Obsolete, nullptr, 0, 0, false},
    {"ADMIN_ALERT_TIME", Kind::Any, &S::admin_alert_time, 0, 0, false},
    {"LEGACY_BACKUP_OPT", Kind::Any, &S::legacy_backup_opt, 0, 0, false},
    {"ADMIN_ALERT_LIMIT", Kind::Any, &S::admin_alert_limit, 0, 0, false},
    {"TCP_KEEPIDLE", Kind::KeepAlive, &S::tcp_keepidle, 1, 276446, false},
    {"TCP_KEEPCNT", Kind::KeepAlive, &S::tcp_keepcnt, 1, 1215752191L, false},
    {"TCP_KEEPINTVL", Kind::KeepAlive, &S::tcp_keepintvl, 1, 276446, false},
    {"PATH_OPTIMIZATION_BLACKLIST", Kind::Blacklist, nullptr, 0, 0, false},
    {"PATH_OPTIMIZATION_PROBE_TIMEOUT_MS", Kind::ProbeTimeout, nullptr, 0, 0, false},
    {"LOG_LEVEL", Kind::Ignored, nullptr, 0, 0, false},
    {"LOG_PATH", Kind::Ignored, nullptr, 0, 0, false},
    {"LOG_NAME", Kind::Ignored, nullptr, 0, 0, false},
    {"LOG_TIMEOUT", Kind::Ignored, nullptr, 0, 0, false},
    {"WSA_MAJOR_VERSION", Kind::Ignored, nullptr, 0, 0, false},
    {"WSA_MINOR_VERSION", Kind::Ignored, nullptr, 0, 0, false},
    {"MNT_TIMEOUT", Kind::Ignored, nullptr, 0, 0, false},
    // The adapter's keys (db2::Options reads them).
    {"LOG_DIRECTORY", Kind::Ignored, nullptr, 0, 0, false},
    {"REMOTE", Kind::Ignored, nullptr, 0, 0, false},
    {"USERNAME", Kind::Ignored, nullptr, 0, 0, false},
    {"PASSWORD", Kind::Ignored, nullptr, 0, 0, false},
    {"TLS_CREDENTIALS", Kind::Ignored, nullptr, 0, 0, false},
    {"LOG_SOURCE_DB_OVERRIDE", Kind::Ignored, nullptr, 0, 0, false},
    {"DB_INSTANCE_OVERRIDE", Kind::Ignored, nullptr, 0, 0, false},
    {"SERVER_ID_GLOBAL_OVERRIDE", Kind::Ignored, nullptr, 0, 0, false},
    {"SERVER_ID_RESTORE_OVERRIDE", Kind::Ignored, nullptr, 0, 0, false},
    {"BACKUP_TYPE_OVERRIDE", Kind::Ignored, nullptr, 0, 0, false},
    {"ENC_PRIVATE_KEY_FILE", Kind::Ignored, nullptr, 0, 0, true},
    {"ENC_PUBLIC_KEY_FILE", Kind::Ignored, nullptr, 0, 0, true},
    {"SSL_COMPRESSION", Kind::Any, &S::ssl_compression, 0, 0, true},
    // Keys of our own, matched exactly so that no existing key can shadow them.
    {"STORE_PASSWORD_SHA256_AES256", Kind::Secret, nullptr, 0, 0, true,
     &store_password_sha256_aes256},
    {"STORE_PASSWORD_SHA_AES", Kind::Secret, nullptr, 0, 0, true, &store_password_sha_aes},
    {"TLS_VERIFY_NAME", Kind::Range, &S::tls_verify_name, 0, 1, true},
};

// The key as written, trailing blanks included, is compared with `name`: exactly for the
// exact keys, as a prefix for the others.
bool matches(const Key &k, const char *key) {
    if (!k.exact) return key_is(key, k.name);
    size_t n = std::strlen(k.name);
    if (std::strncmp(key, k.name, n) != 0) return false;
    for (const char *p = key + n; *p; ++p) {
        if (*p != ' ' && *p != '\t') return false;
    }
    return true;
}

// Applies one key's value; the caller holds settings_mutex. True when the value was taken,
// false when the setting keeps the value it had.
bool apply(LogHandle *logger, const Key &k, const char *value) {
    int32_t &field = k.field ? settings.*(k.field) : settings.debug_level;
    switch (k.kind) {
    case Kind::Level:
        field = LogGetDebugLevelFromString(value);
        return true;
    case Kind::AtLeast: {
        int32_t v = number(value);
        if (v < k.low) return false;
        field = v;
        return true;
    }
    case Kind::Range: {
        long v = std::strtol(value, nullptr, 10);
        if (v < k.low || v > k.high) return false;
        field = static_cast<int32_t>(v);
        return true;
    }
    case Kind::Any:
        field = number(value);
        return true;
    case Kind::Flag:
        field = number(value) != 0 ? 1 : 0;
        return true;
    case Kind::SwitchOn:
        if (number(value) <= 0) return false;
        field = 1;
        return true;
    case Kind::CacheMiB: {
        int32_t v = number(value);
        if (v < 0) return false;
        if (v > max_cache_mib) v = max_cache_mib;
        field = v * mebibyte;
        return true;
    }
    case Kind::IoPath: {
        char *end = nullptr;
        errno = 0;
        long v = std::strtol(value, &end, 10);
        if (errno != 0 || end == value) {
            LogPrintMessage(LOG_LEVEL_ERROR, __FILE__, __LINE__, logger, nullptr,
                            "Unable to parse \"%s\" as a numeric value for %s, ignoring.\n",
                            value, "IO_PATH");
            return false;
        }
        if (v != 1 && v != 4) {
            LogPrintMessage(LOG_LEVEL_ERROR, __FILE__, __LINE__, logger, nullptr,
                            "\"%ld\" is not a supported value for %s, ignoring.\n",
                            static_cast<long>(static_cast<uint32_t>(v)), "IO_PATH");
            return false;
        }
        field = static_cast<int32_t>(v);
        return true;
    }
    case Kind::KeepAlive: {
        long v = std::strtol(value, nullptr, 10);
        if (v < k.low || v > k.high) {
            LogPrintMessage(LOG_LEVEL_ERROR, __FILE__, __LINE__, logger, nullptr,
                            "%s: %s has invalid value, ignoring.\n", "ost_parse_line", k.name);
            return false;
        }
        field = static_cast<int32_t>(v);
        return true;
    }
    case Kind::Obsolete:
        LogPrintMessage(LOG_LEVEL_WARNING, __FILE__, __LINE__, logger, nullptr,
                        "Ignoring obsolete parameter \"%s\".\n", k.name);
        return false;
    case Kind::Blacklist:
        apo_set_blacklist(value);
        return true;
    case Kind::ProbeTimeout:
        apo_set_probe_timeout(value);
        return true;
    case Kind::Ignored:
        return false;
    case Kind::Secret:
        *k.text = value;
        return true;
    }
    return false;
}

// The key of a line that matched no key, as the message shows it. A key that starts with
// the name of a secret's key without matching it ("STORE_PASSWORD_SHA_AES k8b=ytes", a blank
// where the "=" belongs) holds the secret itself, so only the name is shown.
std::string shown_key(const char *key) {
    const char *name = key + std::strspn(key, " \t");
    for (const Key &k : keys) {
        bool secret = k.kind == Kind::Secret || std::strcmp(k.name, "PASSWORD") == 0;
        if (secret && key_is(name, k.name)) return std::string(key, name) + k.name;
    }
    return key;
}

struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};

}  // namespace

pgnconfig_settings pgnconfig_get() {
    std::lock_guard<std::mutex> guard(settings_mutex);
    return settings;
}

std::string pgnconfig_store_password_sha256_aes256() {
    std::lock_guard<std::mutex> guard(settings_mutex);
    return store_password_sha256_aes256;
}

std::string pgnconfig_store_password_sha_aes() {
    std::lock_guard<std::mutex> guard(settings_mutex);
    return store_password_sha_aes;
}

namespace {

// What one line did: the key it matched (none: no key, or a line the reader ignores) and
// whether the setting took its value.
struct LineOutcome {
    const Key *key = nullptr;
    bool taken = false;
};

LineOutcome parse_line(LogHandle *logger, char *line) {
    char *cursor = line;
    while (*cursor == ' ') ++cursor;
    char *key = next_token(&cursor, "=");
    if (key == nullptr || cursor == nullptr) return {};   // no "=": ignored silently
    while (*cursor == ' ') ++cursor;
    if (cursor >= line + 128) return {};
    const Key *found = nullptr;
    for (const Key &k : keys) {
        if (matches(k, key)) {
            found = &k;
            break;
        }
    }
    if (found == nullptr) {
        LogPrintMessage(LOG_LEVEL_ERROR, __FILE__, __LINE__, logger, nullptr,
                        "%s: Invalid option: %s\n", "ost_parse_line", shown_key(key).c_str());
        return {};
    }
    char *value = found->kind == Kind::Blacklist ? next_token(&cursor, "\n")
                                                 : next_token(&cursor, " \n");
    if (value == nullptr) value = cursor ? cursor : const_cast<char *>("");
    if (found->kind == Kind::Blacklist || found->kind == Kind::ProbeTimeout) {
        // These handlers log through the current logger and keep their own state.
        return {found, apply(logger, *found, value)};
    }
    std::lock_guard<std::mutex> guard(settings_mutex);
    return {found, apply(logger, *found, value)};
}

// Where a key of this reader was given, and the last line whose value was taken.
struct KeyLines {
    std::vector<size_t> lines;
    size_t used = 0;
};

}  // namespace

void ost_parse_line(LogHandle *logger, char *line) { parse_line(logger, line); }

const char *pgnconfig_sha256_store_key_form(std::string &key) {
    if (key.empty()) return "is not set";
    if (key.size() != 32) return "does not have 32 characters";
    for (char c : key) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return "holds a character that is not a hexadecimal digit";
    }
    for (char &c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return nullptr;
}

int read_config_file(LogHandle *logger, const char *path) {
    std::vector<std::string> warnings;
    const int result = read_config_file(logger, path, &warnings);
    for (const std::string &warning : warnings)
        LogPrintMessage(LOG_LEVEL_WARNING, __FILE__, __LINE__, logger, nullptr, "%s", warning.c_str());
    return result;
}

int read_config_file(LogHandle *logger, const char *path, std::vector<std::string> *warnings) {
    if (path == nullptr) return 1;
    std::unique_ptr<FILE, FileCloser> file(config_file_open(path));
    if (!file) return 1;
    ConfigLineReader reader(file.get());
    std::map<const Key *, KeyLines> given;
    size_t refused_line = 0;   // a line with a NUL byte: reported once, none of it applied
    std::string piece;
    while (reader.next(piece, 126)) {
        const size_t number = reader.line_number();
        if (reader.has_nul() && refused_line != number) {
            refused_line = number;
            LogPrintMessage(LOG_LEVEL_ERROR, __FILE__, __LINE__, logger, nullptr, "%s",
                            config_nul_line_error(path, number).c_str());
        }
        // The rest of an over-long line is dropped: it may hold part of a secret, and
        // parsed as a line of its own it could be reported as an invalid option.
        if (!reader.starts_line() || refused_line == number) continue;
        if (piece[0] == ';' || piece[0] == '#') continue;
        char line[128] = {};
        std::memcpy(line, piece.data(), piece.size());
        if (reader.ends_line()) line[piece.size()] = '\n';
        const LineOutcome outcome = parse_line(logger, line);
        if (outcome.key == nullptr || outcome.key->kind == Kind::Ignored || outcome.key->kind == Kind::Obsolete)
            continue;
        KeyLines &where = given[outcome.key];
        where.lines.push_back(number);
        if (outcome.taken) where.used = number;
    }
    // A later line wins: said, because an edit near the top of the file is otherwise undone
    // by a line further down without a word.
    if (warnings != nullptr) {
        for (const Key &k : keys) {
            auto at = given.find(&k);
            if (at != given.end() && at->second.lines.size() > 1)
                warnings->push_back(config_repeated_key_warning(k.name, path, at->second.lines, at->second.used));
        }
    }
    return reader.error() != 0 ? 1 : 0;
}

const char *io_path_name(int32_t type, const char *name) {
    if (type == 1) return "DM";
    if (type == 4) return name;
    return "Unknown";
}

void dump_config(LogHandle *logger, const char *name) {
    pgnconfig_settings s = pgnconfig_get();
    auto info = [logger](const char *format, auto... args) {
        LogPrintMessage(LOG_LEVEL_INFO, __FILE__, __LINE__, logger, nullptr, format, args...);
    };
    auto u = [](int32_t v) { return static_cast<unsigned>(v); };
    info("IO_PATH=%s\n", io_path_name(s.io_path, name));
    info("OPDUP_TIMEOUT=%u secs\n", u(s.opdup_timeout));
    info("OPDUP_MBYTES=%u\n", u(s.opdup_mbytes));
    info("ADMIN_ALERT_TIME=%u\n", u(s.admin_alert_time));
    info("ADMIN_ALERT_LIMIT=%u\n", u(s.admin_alert_limit));
    info("LOG_LIMIT=%u\n", u(s.log_limit));
    info("LOG_FILE_LIMIT=%u\n", u(s.log_file_limit));
    info("WRITE_CACHE_SIZE=%u\n", u(s.write_cache_size));
    info("READ_CACHE_SIZE=%u\n", u(s.read_cache_size));
    info("SERVER_READ_BUFFERED=%u\n", u(s.server_read_buffered));
    info("DATA_CONNECTION_BUSY_TIMEOUT=%u\n", u(s.data_connection_busy_timeout));
    info("SERVER_ENCRYPTION=%u\n", u(s.server_encryption));
    info("ENCRYPTION_REQUIRED=%u\n", u(s.encryption_required));
    info("PATH_OPTIMIZATION_BLACKLIST=%s\n", apo_blacklist_text().c_str());
    info("PATH_OPTIMIZATION_PROBE_TIMEOUT_MS=%u\n", apo_probe_timeout_ms());
    info("TCP_RCVBUF=%u\n", u(s.tcp_rcvbuf));
    info("TCP_SNDBUF=%u\n", u(s.tcp_sndbuf));
    info("TCP_NODELAY=%s\n", s.tcp_nodelay < 0    ? "current OS setting"
                             : s.tcp_nodelay != 0 ? "ENABLED"
                                                  : "DISABLED");
    const std::pair<const char *, int32_t> keepalive[] = {
        {"TCP_KEEPIDLE", s.tcp_keepidle},
        {"TCP_KEEPCNT", s.tcp_keepcnt},
        {"TCP_KEEPINTVL", s.tcp_keepintvl},
    };
    for (const auto &[key, value] : keepalive) {
        if (value < 0) {
            info("%s=current OS setting\n", key);
        } else {
            info("%s=%u\n", key, u(value));
        }
    }
    info("DMC_READ_AHEAD_SIZE_MB=%d\n", s.dmc_read_ahead_size_mb);
    info("LEGACY_BACKUP_OPT=%u\n", u(s.legacy_backup_opt));
}
