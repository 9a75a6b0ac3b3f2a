// lib/db2/db2_path.cpp: naming of images and logs on the appliance.
#include "inc/db2/db2_path.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "inc/common/com_util.h"
#include "inc/common/log.h"
#include "inc/db2/db2_marker.h"
#include "inc/db2/db2_options.h"

namespace db2 {

const char *const path_format_version = "db2-0-0-3";

namespace {

bool is_read_action(char action) { return action != '\0' && std::strchr("ILRT", action); }

// Copies at most capacity - 1 characters and a terminating zero into a record field.
void copy_field(char *field, size_t capacity, const std::string &value) {
    size_t n = value.size() < capacity - 1 ? value.size() : capacity - 1;
    std::memcpy(field, value.data(), n);
    field[n] = '\0';
}

// The type text as a code, with an empty text and "*" read as "0"; throws the standard
// library's conversion errors ("stoul").
unsigned long type_code(const std::string &type) {
    return std::stoul(type.empty() || type == "*" ? std::string("0") : type, nullptr, 16);
}

std::string system_error_text(int error) {
    char buffer[256];
    return strerror_r(error, buffer, sizeof buffer);
}

// The longest name a directory entry may have, in bytes, on the filesystems a share lives on.
constexpr size_t kComponentBytes = 255;
// What a query record keeps of an instance, a database name and an alias, in bytes
// (read_backup): a longer name is listed cut, and a delete or a restore named after the listed
// record would look where nothing is.
constexpr size_t kListedNameBytes = SQL_INSTNAME_SZ;
static_assert(SQL_ALIAS_SZ == kListedNameBytes, "an instance and an alias are listed alike");
// The longest log name a write takes: its marker's name, which is longer, is a component too.
constexpr size_t kWrittenLogNameBytes = kComponentBytes - kMarkerNameExtraBytes;

// Why `value` cannot be one component of an object's path; empty when it can. The appliance
// splits a path at "/", skips a "." component and refuses "..": a name like that would put the
// object one level off, where no lookup, query or delete ever finds it again.
std::string component_problem(const std::string &value) {
    if (value.find('/') != std::string::npos) return "contains '/', which separates the components of a path";
    if (value == "." || value == "..") return "is '" + value + "', which a path takes for a directory of its own";
    if (value.size() > kComponentBytes)
        return string_format("is %zu bytes long, longer than the %zu bytes a component of a path may have",
                             value.size(), kComponentBytes);
    return {};
}

// Refuses the call with `text`; the log says it at ERROR, where the caller of the vendor API,
// which gets no text, finds the reason. `detail`, when given, follows the text in the log only.
[[noreturn]] void refuse(const std::string &text, const std::string &detail = "") {
    PGN_LOG(LOG_LEVEL_ERROR, "db2::Path: %s%s\n", text.c_str(), detail.c_str());
    throw std::runtime_error(text);
}

// Why an object written under `value` would not be its name's alone; empty when it would. A
// lookup's patterns are the names it is given, read as shell patterns ("*", "?" and "[" match
// other names, "\\" escapes the next character).
std::string pattern_problem(const std::string &value) {
    const size_t at = value.find_first_of(kPatternCharacters);
    if (at == std::string::npos) return {};
    return string_format("holds '%c', which a lookup reads as a pattern: lookups of other names would find the "
                         "object, and its own would find theirs",
                         value[at]);
}

// One name of a call, as a refusal names it: the field, and the option it came from, if any.
struct Named {
    const char *what;
    const std::string *value;
    const char *option = nullptr;
};

// Refuses a name with `problem`, with `prefix` and what the name is in the text.
void refuse_name(const char *prefix, const Named &name, const std::string &problem) {
    if (problem.empty()) return;
    const std::string given = name.option ? std::string(" (given by ") + name.option + ")" : std::string();
    refuse(std::string(prefix) + name.what + " '" + *name.value + "'" + given + " " + problem + ".");
}

// Refuses a name that cannot be one component of an object's path.
void refuse_component(const char *prefix, const Named &name) { refuse_name(prefix, name, component_problem(*name.value)); }

}  // namespace

std::string pattern_of_name(std::string_view name) {
    std::string pattern;
    for (const char c : name) {
        if (kPatternCharacters.find(c) != std::string_view::npos) pattern += '\\';
        pattern += c;
    }
    return pattern;
}

std::string path_version(int version) {
    if (version != 0) throw std::runtime_error("Invalid path version.");
    return path_format_version;
}

const char *backup_type_name(unsigned long code) {
    unsigned long object = code & 0xF;
    unsigned long increment = code & 0xF0;
    if (object == 0) {
        return increment == 0 ? "FULL_BACKUP"
               : increment == 0x10 ? "DB_INCR_BACKUP"
                                   : "DB_DELTA_BACKUP";
    }
    if (object == 3) {
        return increment == 0 ? "TSP_BACKUP"
               : increment == 0x10 ? "TSP_INCR_BACKUP"
                                   : "TSP_DELTA_BACKUP";
    }
    return "LOAD_COPY";
}

bool backup_type_from_name(std::string_view name, uint32_t &code) {
    std::string upper = string_toupper(name);
    std::string first, rest;
    string_split_at(upper.c_str(), '_', first, rest);
    if (first == "LOAD" && rest == "COPY") {
        code = 4;
        return true;
    }
    uint32_t base;
    if (first == "FULL" || first == "DB") {
        base = 0;
    } else if (first == "TSP") {
        base = 3;
    } else {
        return false;
    }
    if (rest == "BACKUP" || rest.empty()) {
        code = base;
        return true;
    }
    std::string word, remainder;
    string_split_at(rest.c_str(), '_', word, remainder);
    uint32_t increment;
    if (word == "INCR") {
        increment = 0x10;
    } else if (word == "DELTA") {
        increment = 0x30;
    } else {
        return false;
    }
    if (remainder != "BACKUP" && !remainder.empty()) return false;
    code = base + increment;
    return true;
}

bool backup_type_hex(std::string &out, std::string_view name) {
    uint32_t code = 0;
    if (!backup_type_from_name(name, code)) return false;
    out = string_format("0x%x", code);
    return true;
}

Path::Path(const DB2_info &info, const Options &options)
    : server_id(info.server_id ? info.server_id : ""),
      db2instance(info.db2instance ? info.db2instance : ""),
      type(info.type ? info.type : ""),
      filename(info.filename ? info.filename : ""),
      dbname(info.dbname ? info.dbname : ""),
      alias(info.alias ? info.alias : ""),
      timestamp(info.timestamp ? info.timestamp : ""),
      sequence(info.sequence ? info.sequence : ""),
      owner(info.owner ? info.owner : ""),
      dbPartition(static_cast<uint16_t>(info.nodeNum)) {
    const char action = info.action ? info.action[0] : '\0';

    if (action == DB2_ACTION_BACKUP_IMAGE) {
        int number = std::stoi(sequence);
        if (number < 1 || number > 999) {
            throw std::runtime_error("Invalid sequence number " + sequence + " for backup.");
        }
        sequence = string_format("%03i", number);
    }
    if (!options.db_instance_override.empty() && is_read_action(action)) {
        PGN_LOG(LOG_LEVEL_WARNING, "db2::Path: Overriding Database instance '%s' with '%s'\n",
                db2instance.c_str(), options.db_instance_override.c_str());
        db2instance = options.db_instance_override;
    }
    if (!options.log_source_db_override.empty() &&
        (action == DB2_ACTION_QUERY_LOGS || action == DB2_ACTION_RETRIEVE_LOG)) {
        PGN_LOG(LOG_LEVEL_WARNING, "db2::Path: Overriding Database alias '%s' with '%s'\n",
                alias.c_str(), options.log_source_db_override.c_str());
        alias = options.log_source_db_override;
    }
    const std::string *server_override = nullptr;
    const char *server_option = nullptr;   // the option the server ID came from
    if (!options.server_id_restore_override.empty() && is_read_action(action)) {
        server_override = &options.server_id_restore_override;
        server_option = "SERVER_ID_RESTORE_OVERRIDE";
    } else if (!options.server_id_global_override.empty()) {
        server_override = &options.server_id_global_override;
        server_option = "SERVER_ID_GLOBAL_OVERRIDE";
    }
    if (server_override != nullptr) {
        PGN_LOG(LOG_LEVEL_WARNING, "db2::Path: Overriding Database server ID '%s' with '%s'\n",
                server_id.c_str(), server_override->c_str());
        server_id = *server_override;
    } else if (server_id.empty()) {
        PGN_LOG(LOG_LEVEL_DEBUG,
                "db2::Path: No value provided for server ID, defaulting to system hostname\n");
        char host[255] = {};
        if (::gethostname(host, sizeof host - 1) != 0) {
            throw std::runtime_error(
                string_format("No Server ID provided and gethostname failed: %s",
                              system_error_text(errno).c_str()));
        }
        server_id = host;
    }
    if (options.any_backup_type && type == "0" && is_read_action(action)) {
        PGN_LOG(LOG_LEVEL_WARNING,
                "db2::Path: Overriding type %s (%s) to search for any type of backup.\n",
                type.c_str(), backup_type_name(0));
        type = "*";
    }
    unsigned long code = type_code(type);
    PGN_LOG(LOG_LEVEL_DEBUG,
            "db2::Path: filename '%s', Server ID '%s', db2instance '%s', type '%s', "
            "type_type '0x%lX', type_incr '0x%lX', dbname '%s', alias '%s', timestamp '%s', "
            "sequence '%s', dbPartition '%i', owner '%s', action '%c'\n",
            filename.c_str(), server_id.c_str(), db2instance.c_str(), type.c_str(), code & 0xF,
            code & 0xF0, dbname.c_str(), alias.c_str(), timestamp.c_str(), sequence.c_str(),
            static_cast<int>(dbPartition), owner.c_str(), action ? action : ' ');
    if (dbPartition > 999) {
        throw std::runtime_error("Invalid database partition number " +
                                 std::to_string(static_cast<int16_t>(dbPartition)) + ".");
    }
    const bool write = action == DB2_ACTION_BACKUP_IMAGE || action == DB2_ACTION_ARCHIVE_LOG;
    const Named names[] = {{"server ID", &server_id, server_option},
                           {"instance", &db2instance},
                           {"database name", &dbname},
                           {"alias", &alias}};
    const Named image_timestamp{"timestamp", &timestamp}, log_name{"log file name", &filename};
    if (write) {
        for (const Named &name : names)
            if (name.value->empty()) refuse("Invalid database parameters for backup.", std::string(" The ") + name.what + " is empty.");
        if (action == DB2_ACTION_BACKUP_IMAGE && (type.empty() || timestamp.size() != 14)) {
            refuse("Invalid image parameters for backup.");
        }
        // "*" stands for any type in a lookup; an image written under it would sit in a type
        // directory that no lookup's type pattern matches.
        if (action == DB2_ACTION_BACKUP_IMAGE && type == "*")
            refuse("Invalid image parameters for backup.", " The type '*' names no type.");
        if (action == DB2_ACTION_ARCHIVE_LOG && filename.empty()) {
            refuse("No filename provided for log backup.");
        }
    }
    // Every action names its objects through these, Db2's calls as well as db2vtool's; what a
    // write names as a component of its own path too. Checked after the overrides, which may
    // bring such a name from the configuration.
    for (const Named &name : names) refuse_component("Invalid database parameters: the ", name);
    if (action == DB2_ACTION_BACKUP_IMAGE) refuse_component("Invalid image parameters: the ", image_timestamp);
    if (action == DB2_ACTION_ARCHIVE_LOG) refuse_component("Invalid log parameters: the ", log_name);
    if (!write) return;
    // Reads and deletes take patterns (so that what was stored under such a name before is still
    // reached, by its escaped name); a write stores only names that find their own objects alone.
    for (const Named &name : names) refuse_name("Invalid database parameters: the ", name, pattern_problem(*name.value));
    if (action == DB2_ACTION_BACKUP_IMAGE)
        refuse_name("Invalid image parameters: the ", image_timestamp, pattern_problem(timestamp));
    if (action == DB2_ACTION_ARCHIVE_LOG) {
        refuse_name("Invalid log parameters: the ", log_name, pattern_problem(filename));
        // The marker of a log is a directory entry named after it, and longer.
        if (filename.size() > kWrittenLogNameBytes)
            refuse_name("Invalid log parameters: the ", log_name,
                        string_format("is %zu bytes long, longer than the %zu bytes a log's name may have beside "
                                      "the marker its write makes",
                                      filename.size(), kWrittenLogNameBytes));
    }
    // A write stores under the whole names, but a query lists only the first bytes of the
    // instance and the alias, and restores and deletes named after what it listed would find
    // nothing: a longer one is refused. Reads take any length, so that what was stored under a
    // longer name before is still found. (The database name is no part of any lookup's pattern,
    // so an object stored under a longer one is found all the same.)
    for (const Named &name : {names[1], names[3]}) {
        if (name.value->size() > kListedNameBytes)
            refuse_name("Invalid database parameters: the ", name,
                        string_format("is %zu bytes long, longer than the %zu bytes a query lists of it",
                                      name.value->size(), kListedNameBytes));
    }
}

Path::~Path() = default;

std::string Path::type_component(const char *any) const {
    if (type.empty() || type == "*") return any;
    try {
        return backup_type_name(std::stoul(type, nullptr, 16));
    } catch (const std::logic_error &e) {
        throw std::runtime_error("Unable to convert " + type + " to typename: " + e.what());
    }
}

std::string Path::directory(int kind, int version) const {
    std::string version_text = path_version(version);
    std::string out = string_format("/%s/%s/%s/%s/%s/NODE%04hu/", version_text.c_str(),
                                    server_id.c_str(), db2instance.c_str(), dbname.c_str(),
                                    alias.c_str(), dbPartition);
    if (kind == PATH_KIND_IMAGE) {
        out += type_component("*") + "/" + timestamp + "/";
    } else {
        out += std::string(kLogDirectoryName) + "/";
    }
    return out;
}

void Path::set_search_patterns(std::vector<std::string> &patterns, int kind) const {
    size_t first = patterns.size();
    patterns.push_back(server_id.empty() ? "*" : server_id);
    patterns.push_back(db2instance.empty() ? "*" : db2instance);
    patterns.push_back("*");
    patterns.push_back(alias.empty() ? "*" : alias);
    patterns.push_back(string_format("NODE%04hu", dbPartition));
    if (kind == PATH_KIND_IMAGE) {
        patterns.push_back(type_component("*_*"));
        patterns.push_back(timestamp.size() < 14 ? timestamp + "*" : timestamp);
    } else {
        patterns.push_back(std::string(kLogDirectoryName));
        patterns.push_back(filename.empty() ? "*" : filename);
    }
    PGN_LOG(LOG_LEVEL_DEBUG, "set_search_patterns: '%s', '%s', '%s', '%s', '%s', '%s', '%s'\n",
            patterns[first].c_str(), patterns[first + 1].c_str(), patterns[first + 2].c_str(),
            patterns[first + 3].c_str(), patterns[first + 4].c_str(),
            patterns[first + 5].c_str(), patterns[first + 6].c_str());
}

void Path::read_backup(const std::string &name, db2VendorQueryInfo *info) {
    if (info == nullptr) throw std::runtime_error("Path::read_backup: no query record.");
    // Components after the first "/": version, server, instance, database, alias, node,
    // then "LOG" and the log name, or the type, the timestamp and the piece.
    std::vector<std::string> parts;
    size_t slash = name.find('/');
    while (slash != std::string::npos) {
        size_t next = name.find('/', slash + 1);
        parts.push_back(name.substr(slash + 1, next == std::string::npos ? std::string::npos
                                                                          : next - slash - 1));
        slash = next;
    }
    const bool is_log = parts.size() >= 7 && parts[6] == kLogDirectoryName;
    if (parts.size() < (is_log ? 8u : 9u)) {
        throw std::runtime_error("Path::read_backup: '" + name +
                                 "' is not the name of a stored image or log.");
    }
    copy_field(info->db2Instance, sizeof info->db2Instance, parts[2]);
    copy_field(info->dbname, sizeof info->dbname, parts[3]);
    copy_field(info->dbalias, sizeof info->dbalias, parts[4]);
    const std::string &node = parts[5];
    try {
        info->dbPartitionNum = static_cast<SQL_PDB_NODE_TYPE>(std::stoi(node.substr(4)));
    } catch (const std::exception &e) {
        throw std::runtime_error("Got exception when attempting to read partition number from '" +
                                 node + "': " + e.what());
    }
    if (is_log) {
        copy_field(info->filename, sizeof info->filename, parts[7]);
        PGN_LOG(LOG_LEVEL_TRACE,
                "Path::read_backup: got a log: dbname = %s, dbalias = %s, dbPartitionNum = %d, "
                "dbinstance = %s, filename = %s\n",
                info->dbname, info->dbalias, static_cast<int>(info->dbPartitionNum),
                info->db2Instance, info->filename);
        return;
    }
    uint32_t code = 0;
    if (backup_type_from_name(parts[6], code)) info->type = code;
    copy_field(info->timestamp, sizeof info->timestamp, parts[7]);
    const std::string &piece = parts[8];
    try {
        info->sequenceNum = static_cast<db2Uint16>(std::stoi(piece));
    } catch (const std::exception &e) {
        throw std::runtime_error("Got exception when attempting to read sequence number from '" +
                                 piece + "': " + e.what());
    }
    // The record's filename is whatever the caller left there; print it bounded.
    PGN_LOG(LOG_LEVEL_TRACE,
            "Path::read_backup: got an image: dbname = %s, dbalias = %s, dbPartitionNum = %d, "
            "db2instance = %s, filename = %.1024s, timestamp = %s, sequence = %d\n",
            info->dbname, info->dbalias, static_cast<int>(info->dbPartitionNum),
            info->db2Instance, info->filename, info->timestamp,
            static_cast<int>(info->sequenceNum));
}

}  // namespace db2
