// inc/common/pgnconfig.h: the transport, cache, log and alert keys of the configuration
// file, read into process-wide settings. This reader and db2::Options read the same file;
// each skips the other's keys. Settings are never reset: a value holds until a later line
// sets it again. -1 in the TCP_, DEBUG_LEVEL and DMC_READ_AHEAD_SIZE_MB settings means
// "not configured".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct LogHandle;

// A copy of the numeric settings.
struct pgnconfig_settings {
    int32_t debug_level;                    // DEBUG_LEVEL, a log level or -1
    int32_t opdup_timeout;                  // OPDUP_TIMEOUT, seconds
    int32_t io_path;                        // IO_PATH, 1 or 4
    int32_t opdup_mbytes;                   // OPDUP_MBYTES
    int32_t log_limit;                      // LOG_LIMIT, bytes
    int32_t log_file_limit;                 // LOG_FILE_LIMIT
    int32_t write_cache_size;               // WRITE_CACHE_SIZE, bytes; 0: no cache
    int32_t read_cache_size;                // READ_CACHE_SIZE, bytes; 0: no cache
    int32_t server_read_buffered;           // SERVER_READ_BUFFERED, 0 or 1
    int32_t comp_data_checksums;            // COMP_DATA_CHECKSUMS, 0 or 1
    int32_t data_connection_busy_timeout;   // DATA_CONNECTION_BUSY_TIMEOUT, seconds
    int32_t server_encryption;              // SERVER_ENCRYPTION, 0 or 1
    int32_t encryption_required;            // ENCRYPTION_REQUIRED, 0 or 1
    int32_t tcp_rcvbuf;                     // TCP_RCVBUF
    int32_t tcp_sndbuf;                     // TCP_SNDBUF
    int32_t dmc_read_ahead_size_mb;         // DMC_READ_AHEAD_SIZE_MB, 0 to 32
    int32_t tcp_nodelay;                    // TCP_NODELAY
    int32_t admin_alert_time;               // ADMIN_ALERT_TIME, unsigned seconds
    int32_t legacy_backup_opt;              // LEGACY_BACKUP_OPT
    int32_t admin_alert_limit;              // ADMIN_ALERT_LIMIT
    int32_t tcp_keepidle;                   // TCP_KEEPIDLE
    int32_t tcp_keepcnt;                    // TCP_KEEPCNT
    int32_t tcp_keepintvl;                  // TCP_KEEPINTVL
    int32_t ssl_compression;                // SSL_COMPRESSION (read, used by nothing)
    int32_t tls_verify_name;                // TLS_VERIFY_NAME: 1 (default) checks the
                                            // management server's certificate name
};

pgnconfig_settings pgnconfig_get();

// The store passwords of the plug-in: STORE_PASSWORD_SHA256_AES256 for the SHA256-AES256
// security method, STORE_PASSWORD_SHA_AES for SHA-None and SHA-AES. Empty when not
// configured. Never logged.
std::string pgnconfig_store_password_sha256_aes256();
std::string pgnconfig_store_password_sha_aes();

// The SHA256-AES256 store key is 32 hexadecimal digits, and one key whatever the case of its
// digits: the store compares the text it is handed, so the plug-in and the test appliance
// both hand it the upper-case form. Turns `key` into that form and returns NULL, or returns
// what is wrong with it ("is not set", ...) and leaves it as it was. Never shows the value.
const char *pgnconfig_sha256_store_key_form(std::string &key);

// Reads the file line by line, applying every line that is not a comment. Lines are read
// in pieces of at most 126 characters; only the first piece of a longer line is applied,
// the rest of that line is dropped unread so that no fragment of it reaches the log. A line
// that holds a NUL byte is reported (ERROR, with its number) and not applied. A key given on
// more than one line is reported at WARNING once the file is read, with the line whose value
// stands. Returns 0, or 1 when the file cannot be opened (a directory included) or a read
// fails. Messages go to `logger`.
int read_config_file(LogHandle *logger, const char *path);
// The same, handing the warnings to the caller instead: a caller that sets the logger's level
// from this very file (DEBUG_LEVEL) writes them once it has.
int read_config_file(LogHandle *logger, const char *path, std::vector<std::string> *warnings);

// Applies one line (a zero-terminated buffer of 128 bytes, changed in place).
void ost_parse_line(LogHandle *logger, char *line);

// "DM" for 1, `name` for 4, "Unknown" otherwise.
const char *io_path_name(int32_t type, const char *name);

// Writes every setting to `logger` at INFO.
void dump_config(LogHandle *logger, const char *name);
