// inc/db2/db2_path.h: the names under which images and logs live on the appliance, the
// glob patterns that lookups walk with, and the reading of a stored name back into a
// query record. Every name starts with the path-format version, then server identifier,
// instance, database, alias and "NODE" with the four-digit partition; below that an image
// has its type name, 14-digit timestamp and three-digit piece, a log "LOG" and its name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "inc/db2/db2_vendor_api.h"

namespace db2 {

class Options;

// The version component that opens every name.
extern const char *const path_format_version;

// Version text of a path-format version number; only 0 exists. Throws std::runtime_error.
std::string path_version(int version);

// "FULL_BACKUP", "DB_INCR_BACKUP", ..., "LOAD_COPY" for a backup type code.
const char *backup_type_name(unsigned long code);
// Type name (any case, "FULL"/"DB" alike, "_BACKUP" optional) to code; false when the
// name is not recognised, leaving `code` unchanged. Never throws.
bool backup_type_from_name(std::string_view name, uint32_t &code);
// The same, writing the code as "0x%x" into `out` on success.
bool backup_type_hex(std::string &out, std::string_view name);

// The characters a lookup's pattern reads as more than themselves.
inline constexpr std::string_view kPatternCharacters = "*?[\\";
// The lookup pattern that matches `name` alone: each of those characters escaped.
std::string pattern_of_name(std::string_view name);

enum PathKind { PATH_KIND_LOG = 0, PATH_KIND_IMAGE = 1 };

class Path {
public:
    // Applies the sequence rewrite for backups and the overrides of `options` by action,
    // then checks the fields. Throws std::runtime_error, std::invalid_argument or
    // std::out_of_range as described with each check.
    Path(const DB2_info &info, const Options &options);
    ~Path();

    // Image directory (kind 1) or log directory (any other kind), ending in "/".
    std::string directory(int kind, int version) const;
    // Appends the seven lookup patterns for levels 2 to 8 below the version component.
    void set_search_patterns(std::vector<std::string> &patterns, int kind) const;
    // Fills the query record from a stored name (an image query entry ending in its piece
    // component, or a log file path). Throws std::runtime_error for a name that is not one.
    static void read_backup(const std::string &name, db2VendorQueryInfo *info);

    std::string server_id;
    std::string db2instance;
    std::string type;        // hexadecimal code text; empty or "*" means any type
    std::string filename;    // log file name
    std::string dbname;
    std::string alias;
    std::string timestamp;
    std::string sequence;    // three digits for a backup
    std::string owner;
    uint16_t dbPartition = 0;

private:
    std::string type_component(const char *any) const;
};

}  // namespace db2
