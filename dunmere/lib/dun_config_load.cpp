// dunmere/lib/dun_config_load.cpp: reading the server configuration file.
#include <grp.h>
#include <pwd.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "dunmere/lib/dun_config.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_text.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/compress_names.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/i_stream.h"
#include "lib_trelmoor_c/linemac.h"
#include "lib_trelmoor_c/misc.h"
#include "lib_trelmoor_c/miscsys.h"
#include "lib_trelmoor_c/parse.h"
#include "lib_trelmoor_c/parse_name_value.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_file_path.h"
#include "lib_trelmoor_c/trm_net_addr.h"
#include "lib_trelmoor_c/trm_program.h"
#include "lib_trelmoor_c/trm_string.h"
#include "lib_trelmoor_c/user.h"

namespace {

// Only one configuration is parsed at a time: the working macro table is process-wide.
std::mutex load_mutex;
// Set by dun_config_load while it holds load_mutex and null again before it returns. expand
// replaces macros from it, and read_arguments both reads it and adds the answers typed at the
// terminal, so later lines of the same file can use them.
lm_t *working_macros = nullptr;

unsigned long line_of(is_t *stream) { return (unsigned long)is_line(stream); }

// The hyphen and the space are literal members of the set, because strspn knows no ranges.
constexpr const char id_characters[] =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-_ ";
constexpr const char listen_characters[] = "0123456789abcdefABCDEF:./";

// strspn counts the leading characters that are in the allowed set, so the text passes when that
// count reaches its end. "ab!c" stops at 2 of 4 and fails; an empty text gives 0 of 0 and passes.
bool only_of(const char *text, const char *allowed) { return strspn(text, allowed) == strlen(text); }

// Both ends must be a slash, so "/srv/data/" can pass and "/srv/data" cannot. The length test
// comes first because text[n - 1] would read before the start of an empty text.
bool absolute_directory(const char *text) {
    size_t n = strlen(text);
    return n > 0 && text[0] == '/' && text[n - 1] == '/' && pathname_is_valid(text);
}

// Stores a field's text in its slot. A slot that is still null means the field has not been read,
// so a filled one means the field is repeated, and the second value is refused instead of
// replacing the first. missing_field and inherit depend on the same meaning of null.
errstack_t *config_take(is_t *stream, rope_t **slot, const char *value) {
    if (*slot != nullptr) return es_create(DUN_ERROR_UNCODED,
                                           "Error%s, field has already appeared in this record.", "");
    (void)stream;
    *slot = rope_create(value);
    return nullptr;
}

// "*", an existing group, "#" and a group number, or "group(" user ")".
enum class group_check { ok, unknown_user, unknown_group };
// The forms are tried in a fixed order: "*" first, then the user form, then "#" and a number, and
// last a plain group name. A value that fits none of the special forms is therefore looked up as a
// name.
group_check check_group(const char *value) {
    if (strcmp(value, "*") == 0) return group_check::ok;
    // A non-null result means that the value had the user form. It is then judged by the user
    // alone, with no look at the group database, and the rope has to be destroyed here once the
    // user has been tested.
    rope_t *user = us_parse_group(value);
    if (user != nullptr) {
        bool exists = us_exists(user->data);
        rope_destroy(user);
        return exists ? group_check::ok : group_check::unknown_user;
    }
    // "#100" is parsed from its second character and group 100 must exist. "#abc" fails to parse
    // and is reported as an unknown group, the same as a number that no group has.
    if (value[0] == '#') {
        uint32_t gid = 0;
        if (trm_string_parse_uint32(value + 1, &gid) != nullptr) return group_check::unknown_group;
        return getgrgid(gid) != nullptr ? group_check::ok : group_check::unknown_group;
    }
    return getgrnam(value) != nullptr ? group_check::ok : group_check::unknown_group;
}

errstack_t *decimal(is_t *stream, rope_t **slot, const char *value, uint32_t *out) {
    return pa_field_u32(stream, true, slot, value, out);
}

// ---------------------------------------------------------------------------------------------
// Macros

errstack_t *set_user_macros(lm_t *macros) {
    // sysconf returns -1 when the system sets no limit, and a negative value cast to size_t would
    // ask for a huge buffer, so 16384 bytes are used then.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? (size_t)size : 16384);
    struct passwd entry;
    struct passwd *user = nullptr;
    // A user without a record is not a failed call: getpwuid_r then returns 0 and leaves the
    // result null, so both have to be tested. The strings of the entry lie in the buffer, which
    // must outlive their use below.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &user) != 0 || user == nullptr) {
        return es_create(DUN_ERROR_UNCODED, "Can't access the user record of the user %lu.", (unsigned long)getuid());
    }
    lm_set(macros, 'A', user->pw_name);
    struct group group_entry;
    struct group *group = nullptr;
    std::vector<char> group_buffer(16384);
    if (getgrgid_r(user->pw_gid, &group_entry, group_buffer.data(), group_buffer.size(), &group) == 0 &&
        group != nullptr) {
        lm_set(macros, 'B', group->gr_name);
    } else {
        // Without a group record the macro takes the number in the "#" form that check_group
        // reads, so group 1000 becomes "#1000".
        std::string number = "#" + std::to_string((unsigned long)user->pw_gid);
        lm_set(macros, 'B', number.c_str());
    }
    // The slash is added so that a path made from this macro has the trailing delimiter that
    // absolute_directory demands: "/home/ann" becomes "/home/ann/".
    std::string home = std::string(user->pw_dir) + "/";
    lm_set(macros, 'D', home.c_str());
    rope_t *host = rope_create(nullptr);
    errstack_t *error = trm_net_addr_local(host);
    // A failure to find the local address does not stop the load. The error is destroyed and the
    // macro takes whatever the rope holds.
    if (error != nullptr) es_destroy(error);
    lm_set(macros, 'C', host->data);
    rope_destroy(host);
    lm_set(macros, 'S', "/");
    lm_set(macros, 'V', trm_program_is_set() ? trm_program_name() : "");
    lm_set(macros, 'Z', ".");
    return nullptr;
}

// Replaces the macros in a field's value in place. read_fields calls this before the value reaches
// its row, so the checks of a field see the replaced text and never the macro itself.
errstack_t *expand(is_t *stream, rope_t *value) {
    if (lm_sub_rope(working_macros, value) != 0) {
        return es_create(DUN_ERROR_UNCODED,
                         "Incorrect $ macro invocation syntax (e.g. \"$#\") on line %lu.", line_of(stream));
    }
    return nullptr;
}

// Splits the template into words and makes sure that macros '1', '2' and so on have a value, one
// for each word. Values already in the table are kept; the others are asked for at the terminal.
// The master record is read first, so the answers are ready for the virtual server records.
errstack_t *read_arguments(is_t *stream, dun_config_t *config, const char *value) {
    // This comparison is exact: "none" would be taken as a template of one word.
    if (strcmp(value, "None") == 0) {
        config->argument_count = 0;
        return nullptr;
    }
    std::vector<std::string> words;
    for (const char *p = value; *p != '\0';) {
        while (*p == ' ') p++;
        const char *start = p;
        while (*p != '\0' && *p != ' ') p++;
        // Trailing spaces leave an empty run at the end of the text, which this test drops.
        // "Port/P  Key/I " gives the two words "Port/P" and "Key/I".
        if (p > start) words.emplace_back(start, (size_t)(p - start));
    }
    // The limit has to be tested before the loop below, which makes a one-character macro name by
    // adding the index to '1'. A longer list would run past '9' into characters that are not
    // digits.
    if (words.size() > DUN_CONFIG_MAX_ARGUMENTS) {
        return es_create(DUN_ERROR_UNCODED,
                         "Arguments template (on line %lu) can contain no more than seven arguments.",
                         line_of(stream));
    }
    config->argument_count = (uint32_t)words.size();
    for (size_t i = 0; i < words.size(); i++) {
        char digit = (char)('1' + i);
        // An argument that already has a value is not asked for, and its word is not examined
        // either, so a missing "/I" or "/P" is reported only when the question would have to be
        // put.
        if (*lm_get(working_macros, digit) != '\0') continue;
        const std::string &word = words[i];
        int echo;
        // The last two characters choose how the answer is typed, in either case: "/I" hides it
        // and "/P" shows it. The size test keeps the pointer from going before the start of a
        // one-letter word.
        if (word.size() >= 2 && strcasecmp(word.c_str() + word.size() - 2, "/I") == 0) {
            echo = MS_TERMINAL_NO_ECHO;
        } else if (word.size() >= 2 && strcasecmp(word.c_str() + word.size() - 2, "/P") == 0) {
            echo = MS_TERMINAL_ECHO;
        } else {
            return es_create(DUN_ERROR_UNCODED,
                             "Unexpected argument value \"%s\"on line %lu. ", value, line_of(stream));
        }
        // Without a terminal there is nobody to answer: asking again would never end.
        if (!isatty(STDIN_FILENO)) {
            return es_create(DUN_ERROR_UNCODED,
                             "Argument %u (\"%s\", line %lu) was not given and there is no terminal to ask for it.",
                             (unsigned)(i + 1), word.substr(0, word.size() - 2).c_str(), line_of(stream));
        }
        // The suffix is cut off for the question, so "Key/I" asks "Key: ".
        std::string prompt = word.substr(0, word.size() - 2) + ": ";
        rope_t *line = rope_create(nullptr);
        // An empty answer is asked for again, up to 100 times in all. The bound matters because a
        // terminal that has been closed can go on giving empty lines.
        for (int attempt = 0; rope_is_empty(line) && attempt < 100; attempt++) {
            rope_clear(line);
            ms_read_terminal_line(prompt.c_str(), line, echo);
        }
        if (rope_is_empty(line)) {
            rope_destroy(line);
            return es_create(DUN_ERROR_UNCODED, "No answer was read for argument %u.", (unsigned)(i + 1));
        }
        lm_set(working_macros, digit, line->data);
        // The answer may have been typed hidden, so its text is wiped before the rope is released.
        rope_zero(line);
        rope_destroy(line);
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Field tables
//
// One row a field of a record: its name, how its value is read (its type, with the bounds of a
// number), whether the record must have it, and the check that follows the reading. A field
// line is read through its row; the checks for missing fields and a virtual server's
// inheritance go through the same rows, in their order.

enum class field_type : uint8_t {
    text,        // kept as written
    yes_no,      // "Yes" or "No" in any case: the text and the flag
    decimal,     // a decimal u32 from `minimum` to `maximum`: the text and the number
    unlimited,   // a decimal u32 or "Unlimited" in any case: the text and the number
    size,        // a size with an optional unit: the text and the number
    level,       // a log level name: the text and the level
    ip_filter,   // an address filter list: the text
    ignored,     // accepted and forgotten
    own,         // the row's check reads the value, or refuses it
};

// Where a field line is: what its row's check may look at.
struct field_line {
    is_t *stream;
    unsigned long line;
    dun_config_t *config;
};

template <typename Record>
struct field_row {
    const char *name;
    field_type type;
    // missing_field follows the text pointer of a required row without testing it, so a required
    // row must have one, even where its own check does the reading.
    bool required = false;
    bool exact_name = false;   // only as written here, not in another case
    // Left null in rows that store nothing. inherit passes over such rows, and the field may be
    // repeated, since there is no slot to show that it has appeared.
    rope_t *Record::*text = nullptr;
    uint32_t Record::*number = nullptr;
    uint64_t Record::*size = nullptr;
    uint8_t Record::*flag = nullptr;
    // With the default bounds of 0 and UINT32_MAX no u32 is out of range, which is why a row
    // without bounds can leave the message null. A row that narrows either bound must supply it.
    uint32_t minimum = 0;
    uint32_t maximum = UINT32_MAX;
    // A number outside the bounds: the message, formatted with the line ("%lu") and then the
    // maximum ("%u", where the message names it).
    const char *out_of_bounds = nullptr;
    // Runs after the value has been read without error, so the row's text is already in the record
    // by then.
    errstack_t *(*check)(const field_line &at, Record *record, const char *value) = nullptr;
};

// The text is stored before the name is looked up, so after a failure the slot is filled but the
// level is untouched. That does no harm, as any error ends the load and the record is destroyed.
errstack_t *level_field(is_t *stream, rope_t **slot, const char *value, uint32_t *level) {
    if (errstack_t *error = config_take(stream, slot, value)) return error;
    int n = dun_config_level_from_name(value);
    if (n < 0) {
        return es_create(DUN_ERROR_UNCODED,
                         "On line %lu, this field must have a value of \"Debug\", \"Information\", \"Notice\", "
                         "\"Warning\", \"Error\", \"Severe\", \"Fatal\", \"Assert\" or \"Silence\".",
                         line_of(stream));
    }
    *level = (uint32_t)n;
    return nullptr;
}

// Keeps the text and the number read from it. The parser returns a message and not an error
// object, so one is built from it and the name of the field and the line are then pushed on top.
errstack_t *size_field(is_t *stream, rope_t **slot, const char *value, const char *field, uint64_t *out) {
    if (errstack_t *error = config_take(stream, slot, value)) return error;
    uint64_t size = 0;
    const char *message = misc_parse_usize(value, 1, &size);
    if (message != nullptr) {
        errstack_t *error = es_create(DUN_ERROR_UNCODED, "%s", message);
        es_push(error, "Invalid %s on line %lu.", field, line_of(stream));
        return error;
    }
    *out = size;
    return nullptr;
}

// The value read as its row's type says.
template <typename Record>
errstack_t *read_typed(const field_row<Record> &row, const field_line &at, Record *record, const char *value) {
    switch (row.type) {
        case field_type::text:
            return config_take(at.stream, &(record->*row.text), value);
        // The flag starts as false and is written to the record even if the value was refused; the
        // returned error then ends the load.
        case field_type::yes_no: {
            bool flag = false;
            errstack_t *error = pa_field_yes_no(at.stream, true, &(record->*row.text), value, &flag);
            record->*row.flag = flag ? 1 : 0;
            return error;
        }
        // The number is stored first and its range tested afterwards. Port 65535 passes, while
        // 65536 is above the row's maximum and gives its message.
        case field_type::decimal: {
            if (errstack_t *error = decimal(at.stream, &(record->*row.text), value, &(record->*row.number))) {
                return error;
            }
            const uint32_t n = record->*row.number;
            // The messages are this file's own constants.
            return n < row.minimum || n > row.maximum ? es_create(DUN_ERROR_UNCODED,
                                                                  row.out_of_bounds, at.line, (unsigned)row.maximum)
                                                      : nullptr;
        }
        case field_type::unlimited:
            return pa_field_u32_unlimited(at.stream, true, &(record->*row.text), value, &(record->*row.number));
        case field_type::size:
            return size_field(at.stream, &(record->*row.text), value, row.name, &(record->*row.size));
        case field_type::level:
            return level_field(at.stream, &(record->*row.text), value, &(record->*row.number));
        case field_type::ip_filter:
            return pa_field_ip_address(at.stream, true, &(record->*row.text), value);
        case field_type::ignored:
        // Nothing is stored for these two types. An ignored value is simply dropped, while for an
        // own row the check called next by read_field does all the work, including the test for a
        // repeated field.
        case field_type::own:
            return nullptr;
    }
    return nullptr;
}

// Reads a field line into the record through its row; NULL row: not a field of the record.
template <typename Record, size_t N>
const field_row<Record> *field_named(const field_row<Record> (&rows)[N], const char *name) {
    for (const field_row<Record> &row : rows) {
        // Case is ignored unless the row asks for the exact name, so "port" finds "Port" but
        // "hardterminationtimeout" finds nothing and is reported as an unknown field.
        if (row.exact_name ? strcmp(name, row.name) == 0 : strcasecmp(name, row.name) == 0) return &row;
    }
    return nullptr;
}

template <typename Record>
errstack_t *read_field(const field_row<Record> &row, const field_line &at, Record *record, const char *value) {
    if (errstack_t *error = read_typed(row, at, record, value)) return error;
    return row.check != nullptr ? row.check(at, record, value) : nullptr;
}

// The first field, in the rows' order, that the record must have and lacks.
template <typename Record, size_t N>
errstack_t *missing_field(const field_row<Record> (&rows)[N], const Record *record) {
    for (const field_row<Record> &row : rows) {
        // The required flag is tested first because rows that store nothing have no text pointer
        // to follow.
        if (row.required && record->*row.text == nullptr) {
            return es_create(DUN_ERROR_UNCODED, "The field \"%s\" is missing from this record.", row.name);
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Master record

errstack_t *master_arguments(const field_line &at, dun_config_t *c, const char *value) {
    return read_arguments(at.stream, c, value);
}

errstack_t *master_listen_ip(const field_line &, dun_config_t *, const char *value) {
    if (strcmp(value, "*") != 0 && !only_of(value, listen_characters)) {
        return es_create(DUN_ERROR_UNCODED, "Invalid IP address%s.", "");
    }
    return nullptr;
}

// The row has the type own because "None" is accepted besides a size. Both branches go through
// config_take, so a repeated field is refused whichever form it has, and the lower limit is
// applied to a size but not to "None".
errstack_t *master_memory_limit(const field_line &at, dun_config_t *c, const char *value) {
    if (strcasecmp(value, "None") == 0) {
        c->memory_limit = DUN_CONFIG_NO_MEMORY_LIMIT;
        return config_take(at.stream, &c->memory_limit_text, value);
    }
    if (errstack_t *error = size_field(at.stream, &c->memory_limit_text, value, "MemoryLimit", &c->memory_limit)) {
        return error;
    }
    if (c->memory_limit < DUN_CONFIG_MEMORY_LIMIT_MINIMUM) {
        // The text of the minimum is written into this buffer, which has to last until es_create
        // has formatted the message.
        char minimum[MISC_TEXT_SIZE];
        return es_create(DUN_ERROR_UNCODED,
                         "Invalid MemoryLimit on line %lu, the  minimum memory limit is %s.", at.line,
                         misc_size_text(DUN_CONFIG_MEMORY_LIMIT_MINIMUM, minimum));
    }
    return nullptr;
}

errstack_t *master_server_dir(const field_line &at, dun_config_t *, const char *value) {
    if (!absolute_directory(value)) {
        return es_create(DUN_ERROR_UNCODED,
                         "On line %lu, ServerDir must consist of a legal absolute directory path. Note: Include "
                         "the trailing delimiter (e.g. \"%s\").",
                         at.line, "/home/vserver/");
    }
    return nullptr;
}

// "*" is accepted without a look at the user database; any other name must exist on this machine
// when the file is loaded.
errstack_t *master_user(const field_line &at, dun_config_t *, const char *value) {
    if (strcmp(value, "*") != 0 && !us_exists(value)) return es_create(DUN_ERROR_UNCODED,
                                                                       "On line %lu, unknown user.", at.line);
    return nullptr;
}

// Turns the two failures of check_group into separate messages, so that a wrong user inside the
// parentheses is not reported as a wrong group.
errstack_t *master_group(const field_line &at, dun_config_t *, const char *value) {
    switch (check_group(value)) {
        case group_check::unknown_user:
            return es_create(DUN_ERROR_UNCODED, "On line %lu, argument to group(...) is not a known user.", at.line);
        case group_check::unknown_group:
            return es_create(DUN_ERROR_UNCODED, "On line %lu, unknown group.", at.line);
        default:
            return nullptr;
    }
}

// Refuses the field whatever its value is. Having a row for the name lets the message point to
// "MemoryLimit" instead of calling the field unknown.
errstack_t *master_max_mem_k(const field_line &at, dun_config_t *, const char *) {
    return es_create(DUN_ERROR_UNCODED,
                     "On line %lu, the \"MaxMemK\" field has been replaced by the \"MemoryLimit\" field. The "
                     "default unit has also changed from kilobytes to bytes.",
                     at.line);
}

using M = dun_config_t;
// The order of the rows decides which missing field is reported first; the lines in the file may
// come in another order. Rows that are not required get their default in master_finish, except
// "MaxMemK", which stores nothing, so a new optional row needs a default there too.
const field_row<M> kMasterFields[] = {
    {.name = "Arguments", .type = field_type::text, .required = true, .text = &M::arguments,
     .check = master_arguments},
    {.name = "ListenIP", .type = field_type::text, .required = true, .text = &M::listen_ip,
     .check = master_listen_ip},
    {.name = "ServerIP", .type = field_type::ip_filter, .required = true, .text = &M::server_ip},
    {.name = "ClientIP", .type = field_type::ip_filter, .required = true, .text = &M::client_ip},
    {.name = "Port", .type = field_type::decimal, .required = true, .text = &M::port_text, .number = &M::port,
     .maximum = 65535, .out_of_bounds = "On line %lu, port must be in the range [0,65535]."},
    {.name = "PortRetryTimeoutSecs", .type = field_type::decimal, .text = &M::port_retry_text,
     .number = &M::port_retry, .maximum = 10000000,
     .out_of_bounds = "On line %lu, port timeout is greater than 10000000."},
    {.name = "MaxClients", .type = field_type::decimal, .text = &M::max_clients_text, .number = &M::max_clients,
     .maximum = DUN_CONFIG_MAX_CLIENTS_LIMIT,
     .out_of_bounds = "On line %lu, maximum number of clients must not be greater than %u."},
    {.name = "MemoryLimit", .type = field_type::own, .required = true, .text = &M::memory_limit_text,
     .check = master_memory_limit},
    {.name = "HugePageMemoryLimit", .type = field_type::size, .text = &M::huge_page_limit_text,
     .size = &M::huge_page_limit},
    {.name = "ServerDir", .type = field_type::text, .required = true, .text = &M::server_dir,
     .check = master_server_dir},
    {.name = "LogFile", .type = field_type::text, .required = true, .text = &M::log_file},
    {.name = "LogFileSeverity", .type = field_type::level, .text = &M::log_file_severity,
     .number = &M::log_file_level},
    {.name = "LogStreamSeverity", .type = field_type::level, .text = &M::log_stream_severity,
     .number = &M::log_stream_level},
    {.name = "LogSystemSeverity", .type = field_type::level, .text = &M::log_system_severity,
     .number = &M::log_system_level},
    {.name = "NetworkLogSeverity", .type = field_type::level, .text = &M::network_log_severity,
     .number = &M::network_log_level},
    {.name = "PIDFile", .type = field_type::text, .required = true, .text = &M::pid_file},
    {.name = "User", .type = field_type::text, .required = true, .text = &M::user, .check = master_user},
    {.name = "Group", .type = field_type::text, .required = true, .text = &M::group, .check = master_group},
    {.name = "TimeoutMillisecs", .type = field_type::decimal, .required = true, .text = &M::timeout_text,
     .number = &M::timeout_ms},
    {.name = "HardTerminationTimeout", .type = field_type::decimal, .exact_name = true,
     .text = &M::hard_timeout_text, .number = &M::hard_timeout, .minimum = 10, .maximum = 10000000,
     .out_of_bounds = "On line %lu, field HardTerminationTimeout must be in the range [10,10000000]."},
    {.name = "NeedsSuper", .type = field_type::yes_no, .required = true, .text = &M::needs_super,
     .flag = &M::needs_super_flag},
    {.name = "AdminEmail", .type = field_type::text, .required = true, .text = &M::admin_email},
    {.name = "MaxMemK", .type = field_type::own, .check = master_max_mem_k},
};

// An unknown name is an error and not skipped, so a misspelt field can't pass unnoticed.
errstack_t *master_field(is_t *stream, dun_config_t *c, const char *name, const char *value) {
    const field_line at{stream, line_of(stream), c};
    if (const field_row<M> *row = field_named(kMasterFields, name)) return read_field(*row, at, c, value);
    return es_create(DUN_ERROR_UNCODED, "Unknown Master Server field name \"%s\" at start of line %lu.", name, at.line);
}

// Called once the whole master record has been read. Required fields are tested first; after that
// the slots still null belong to optional fields and are given their default text, so later code
// finds a text in each of them.
errstack_t *master_finish(dun_config_t *c) {
    if (errstack_t *error = missing_field(kMasterFields, c)) return error;
    // Only the text is set here. The number stays as dun_config_create_empty left it, and the same
    // goes for the huge page limit and the four log levels below. The client count and the hard
    // timeout have both parts set.
    if (c->port_retry_text == nullptr) c->port_retry_text = rope_create("0");
    if (c->max_clients_text == nullptr) {
        c->max_clients_text = rope_create("16");
        c->max_clients = 16;
    }
    if (c->huge_page_limit_text == nullptr) c->huge_page_limit_text = rope_create("0");
    rope_t **levels[] = {&c->log_file_severity, &c->log_stream_severity, &c->log_system_severity,
                         &c->network_log_severity};
    for (rope_t **level : levels) {
        if (*level == nullptr) *level = rope_create("Information");
    }
    if (c->hard_timeout_text == nullptr) {
        c->hard_timeout_text = rope_create("30");
        c->hard_timeout = 30;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Virtual server records

// A record whose "ID" is exactly "*" takes its directory, user and group unchecked.
bool wildcard_record(const dun_config_vserver_t *v) { return v->id != nullptr && strcmp(v->id->data, "*") == 0; }

errstack_t *vserver_id(const field_line &at, dun_config_vserver_t *, const char *value) {
    // Tested ahead of the characters, though "<" is not among them, so that an unfilled template
    // gets the more helpful message.
    if (value[0] == '<') {
        return es_create(DUN_ERROR_UNCODED,
                         "Invalid ID on line %lu, ID starts with \"<\" . Have you edited the server "
                         "configuration template?",
                         at.line);
    }
    if (strcmp(value, "*") != 0 && !only_of(value, id_characters)) {
        return es_create(DUN_ERROR_UNCODED,
                         "Invalid ID on line %lu, ID must consist only of letters, digits, hyphen, dot, space "
                         "and underscore.",
                         at.line);
    }
    // The record being read is not in this list until it is complete, so it can't be taken for its
    // own duplicate. Case is ignored: "Main" and "main" count as the same ID.
    for (dun_config_vserver_t *other = at.config->vservers; other != nullptr; other = other->next) {
        if (other->id != nullptr && strcasecmp(other->id->data, value) == 0) {
            return es_create(DUN_ERROR_UNCODED,
                             "Duplicate ID on line %lu. Each virtual server must have a unique ID.", at.line);
        }
    }
    return nullptr;
}

// Reads the security text into the record's entries. The copy without spaces and commas serves
// only to find a value made of nothing but separators, such as ", ,"; the parser is given the
// value as written.
errstack_t *vserver_security(const field_line &at, dun_config_vserver_t *v, const char *value) {
    errstack_t *error = nullptr;
    std::string compact;
    for (const char *p = value; *p != '\0'; p++) {
        if (*p != ' ' && *p != ',') compact += *p;
    }
    if (compact.empty()) {
        error = es_create(DUN_ERROR_UNCODED, "Unrecognized security syntax on line %lu.", at.line);
    } else {
        error = dun_config_parse_security(value, &v->security_entries);
    }
    // The copy may hold secret parts of the value. explicit_bzero is used because a plain memset
    // just before the string is destroyed could be removed by the compiler.
    explicit_bzero(compact.data(), compact.size());
    if (error != nullptr) es_push(error, "Error occurred on line number %lu.", at.line);
    return error;
}

// The test and the list shown in the message use the same set of names, so the two agree when the
// set changes.
errstack_t *vserver_compression(const field_line &at, dun_config_vserver_t *, const char *value) {
    if (compress_names_accepts(COMPRESS_NAMES_STORE_CONFIG, value, nullptr)) return nullptr;
    return es_create(DUN_ERROR_UNCODED, "On line %lu, compression field must be one of [%s].", at.line,
                     compress_names_text(COMPRESS_NAMES_STORE_CONFIG));
}

errstack_t *vserver_root_dir(const field_line &at, dun_config_vserver_t *v, const char *value) {
    // The ID is looked up in the record as read so far. An ID line of "*" therefore lifts this
    // check only when it comes before this field, and the same holds for the user and group below.
    if (wildcard_record(v)) return nullptr;
    if (value[0] == '<') {
        return es_create(DUN_ERROR_UNCODED,
                         "On line %lu, DUNRootDir starts with \"<\". Have you edited the server configuration "
                         "template?",
                         at.line);
    }
    if (strcmp(value, "*") != 0 && !absolute_directory(value)) {
        return es_create(DUN_ERROR_UNCODED,
                         "On line %lu, DUNRootDir must be a legal absolute directory path with trailing "
                             "delimiter.",
                         at.line);
    }
    return nullptr;
}

// The lookup is skipped for a wildcard record and for the value "*", and is done only after both
// tests have failed.
errstack_t *vserver_user(const field_line &at, dun_config_vserver_t *v, const char *value) {
    if (!wildcard_record(v) && strcmp(value, "*") != 0 && !us_exists(value)) {
        return es_create(DUN_ERROR_UNCODED, "Unknown user on line %lu.", at.line);
    }
    return nullptr;
}

errstack_t *vserver_group(const field_line &at, dun_config_vserver_t *v, const char *value) {
    // The wildcard test comes before check_group, so no group or user is looked up for such a
    // record.
    if (wildcard_record(v)) return nullptr;
    switch (check_group(value)) {
        case group_check::unknown_user:
            return es_create(DUN_ERROR_UNCODED, "Argument to group(...) on line %lu is not a known user.", at.line);
        case group_check::unknown_group:
            return es_create(DUN_ERROR_UNCODED, "Unknown group on line %lu.", at.line);
        default:
            return nullptr;
    }
}

// Unlike the root directory, this field has no exception for "*" or for a wildcard record: the
// value must be an absolute directory with a trailing slash in every case.
errstack_t *vserver_file_write_root(const field_line &at, dun_config_vserver_t *, const char *value) {
    if (value[0] == '<') {
        return es_create(DUN_ERROR_UNCODED,
                         "FileWriteRoot (on line %lu) starts with \"<\". Have you edited the server "
                         "configuration template?",
                         at.line);
    }
    if (!absolute_directory(value)) {
        return es_create(DUN_ERROR_UNCODED,
                         "FileWriteRoot (on line %lu) must be a legal absolute  directory path with trailing "
                         "delimiter.",
                         at.line);
    }
    return nullptr;
}

using V = dun_config_vserver_t;
// Read in three ways: by name for a field line, by inherit to fill gaps, and by missing_field.
// Required is tested after inheriting, so such a field may come from the default settings, except
// "ID" and "Desc", which read_fields refuses there. The last two rows store nothing and so are
// neither inherited nor limited to one line.
const field_row<V> kVserverFields[] = {
    {.name = "ID", .type = field_type::text, .required = true, .text = &V::id, .check = vserver_id},
    {.name = "Enabled", .type = field_type::yes_no, .required = true, .text = &V::enabled, .flag = &V::enabled_flag},
    {.name = "Desc", .type = field_type::text, .required = true, .text = &V::desc},
    {.name = "MemberOf", .type = field_type::text, .text = &V::member_of},
    {.name = "Domain", .type = field_type::text, .required = true, .text = &V::domain},
    {.name = "DomainAlias", .type = field_type::text, .required = true, .text = &V::domain_alias},
    {.name = "ServerIP", .type = field_type::ip_filter, .required = true, .text = &V::server_ip},
    {.name = "ClientIP", .type = field_type::ip_filter, .required = true, .text = &V::client_ip},
    {.name = "Security", .type = field_type::text, .required = true, .text = &V::security,
     .check = vserver_security},
    {.name = "Compression", .type = field_type::text, .required = true, .text = &V::compression,
     .check = vserver_compression},
    {.name = "DUNRootDir", .type = field_type::text, .required = true, .text = &V::root_dir,
     .check = vserver_root_dir},
    {.name = "User", .type = field_type::text, .required = true, .text = &V::user, .check = vserver_user},
    {.name = "Group", .type = field_type::text, .required = true, .text = &V::group, .check = vserver_group},
    {.name = "TimeoutMillisecs", .type = field_type::decimal, .required = true, .text = &V::timeout_text,
     .number = &V::timeout_ms, .maximum = 10000000,
     .out_of_bounds = "TimeoutMillisecs (on line %lu), must be in the range [0,10000000]."},
    {.name = "AdminEmail", .type = field_type::text, .required = true, .text = &V::admin_email},
    {.name = "FileWriteRoot", .type = field_type::text, .required = true, .text = &V::file_write_root,
     .check = vserver_file_write_root},
    {.name = "MaxClients", .type = field_type::unlimited, .required = true, .text = &V::max_clients_text,
     .number = &V::max_clients},
    {.name = "StoreNetworkThreads", .type = field_type::yes_no, .required = true, .text = &V::store_network_threads,
     .flag = &V::store_network_threads_flag},
    {.name = "LogFile", .type = field_type::ignored},
    {.name = "MasterLog", .type = field_type::ignored},
};

// Serves the default settings and the virtual servers alike. The configuration goes along for the
// comparison of IDs, while the field itself is stored in the record given.
errstack_t *vserver_field(is_t *stream, dun_config_t *config, dun_config_vserver_t *v, const char *name,
                          const char *value) {
    const field_line at{stream, line_of(stream), config};
    if (const field_row<V> *row = field_named(kVserverFields, name)) return read_field(*row, at, v, value);
    return es_create(DUN_ERROR_UNCODED, "Unknown Virtual Server field name at start of line %lu.", at.line);
}

// Field lines up to the line that starts with "-".
errstack_t *read_fields(is_t *stream, dun_config_t *config, dun_config_vserver_t *record, bool defaults,
                        bool master) {
    rope_t *name = rope_create(nullptr);
    rope_t *value = rope_create(nullptr);
    errstack_t *error = nullptr;
    for (;;) {
        parse_skip_comments(stream);
        // The "-" is only looked at and stays in the stream, because the caller reads the whole
        // end line as a keyword. At the end of the file the loop stops as well, and the caller's
        // expectation of that keyword then decides.
        if (is_eof(stream) || is_peek(stream) == '-') break;
        error = parse_name_value_line(stream, true, name, value);
        // Macros are replaced after the line has been split, and only in the value, so the text of
        // a macro can't change the field's name or add another line.
        if (error == nullptr) error = expand(stream, value);
        if (error != nullptr) break;
        if (master) {
            error = master_field(stream, config, name->data, value->data);
        } else {
            error = vserver_field(stream, config, record, name->data, value->data);
            // Looks at the record and not at the name of the field: the slot is filled exactly
            // when the line just read was an ID. The description below is handled in the same way.
            if (error == nullptr && defaults && record->id != nullptr) {
                error = es_create(DUN_ERROR_UNCODED, "On line %lu, IDs must be unique, so you cannot set a default ID.",
                                  line_of(stream));
            }
            if (error == nullptr && defaults && record->desc != nullptr) {
                error = es_create(DUN_ERROR_UNCODED,
                                  "On line %lu, you cannot set a default description.", line_of(stream));
            }
        }
        // The value may hold a security text or a typed argument put in by a macro, so it is wiped
        // after use, before the test that may leave the loop.
        rope_zero(value);
        if (error != nullptr) break;
    }
    rope_destroy(name);
    rope_destroy(value);
    return error;
}

// What a virtual server record leaves out it takes from the default-settings record: each
// text with the number or flag read from it.
errstack_t *inherit(dun_config_vserver_t *v, const dun_config_vserver_t *d) {
    // Has to be worked out before the loop, which fills in the security text and would make an
    // inherited one look like the record's own.
    const bool security_inherited = v->security == nullptr && d->security != nullptr;
    for (const field_row<V> &row : kVserverFields) {
        // Three cases are left alone: a row that stores nothing, a field the record gave itself,
        // and a field the defaults lack too. The last may still be reported by missing_field.
        if (row.text == nullptr || v->*row.text != nullptr || d->*row.text == nullptr) continue;
        // The number and flag move only together with their text. With a default timeout of 5000
        // and none in the record, the record gets the text "5000" and the number 5000. The row's
        // check is not run again, since it ran when the default was read.
        if (row.number != nullptr) v->*row.number = d->*row.number;
        if (row.size != nullptr) v->*row.size = d->*row.size;
        if (row.flag != nullptr) v->*row.flag = d->*row.flag;
        // The clone gives the record a rope of its own, since the defaults keep theirs and the two
        // records are separate.
        v->*row.text = rope_clone(d->*row.text);
    }
    if (security_inherited) {
        // Prepared again for this record; a failure now (a TLS file gone since) makes the
        // configuration unusable, so the load fails.
        errstack_t *error = dun_config_parse_security(v->security->data, &v->security_entries);
        if (error != nullptr) {
            es_push(error, "The inherited Security of virtual server \"%s\" could not be prepared.", dun_rope_text(v->id));
            return error;
        }
    }
    return nullptr;
}

// Follows the chain of "MemberOf" from each virtual server until a server without one is reached.
// This runs after the whole file has been read, so a record may name a server that appears later.
errstack_t *check_membership(dun_config_t *config) {
    for (dun_config_vserver_t *start = config->vservers; start != nullptr; start = start->next) {
        std::vector<const dun_config_vserver_t *> visited{start};
        for (const dun_config_vserver_t *v = start; v->member_of != nullptr;) {
            const dun_config_vserver_t *parent = dun_config_find_vserver(config, v->member_of->data);
            if (parent == nullptr) return es_create(DUN_ERROR_UNCODED,
                                                    "VServer \"%s\" was not found.", v->member_of->data);
            // The starting server is in the list from the outset, so one that names itself is
            // caught at the first step. With C in A, A in B and B in A, a walk from C visits C, A
            // and B, then meets A again and stops; the message names C, where the walk began.
            for (const dun_config_vserver_t *seen : visited) {
                if (seen == parent) {
                    return es_create(DUN_ERROR_UNCODED, "Circular reference in virtual server membership for \"%s\".",
                                     dun_rope_text(start->id));
                }
            }
            visited.push_back(parent);
            v = parent;
        }
    }
    return nullptr;
}

// Reads the sections in the order the file must have them: master record, default settings,
// virtual servers, end line. Each step runs only if the one before gave no error. On failure the
// partly filled configuration is left for dun_config_load to destroy.
errstack_t *parse(is_t *stream, dun_config_t *config) {
    errstack_t *error = parse_expect_keyword(stream, "=====(BeginDunmereServerConfigV1)=====", false);
    if (error == nullptr) error = parse_expect_keyword(stream, "-----(BeginMasterServer)-----", false);
    if (error == nullptr) error = read_fields(stream, config, nullptr, false, true);
    if (error == nullptr) error = parse_expect_keyword(stream, "-----(EndMasterServer)-----", false);
    if (error == nullptr) error = parse_expect_newline(stream);
    // Needs the whole master record, so it comes after the end keyword and before any other
    // section is read.
    if (error == nullptr) error = master_finish(config);
    if (error != nullptr) return error;

    config->defaults = dun_config_vserver_create();
    // Attached to the configuration before it is filled, so an early return below leaves nothing
    // for this function to release.
    dun_config_vserver_t *d = config->defaults;
    error = parse_expect_keyword(stream, "-----(BeginDefaultSettings)-----", false);
    if (error == nullptr) error = read_fields(stream, config, d, true, false);
    if (error == nullptr) error = parse_expect_keyword(stream, "-----(EndDefaultSettings)-----", false);
    if (error == nullptr) error = parse_expect_newline(stream);
    if (error != nullptr) return error;
    // Supplies the two fields that the default settings may leave out although a virtual server
    // requires them. inherit then passes them on to each record that is silent about them.
    if (d->max_clients_text == nullptr) {
        d->max_clients_text = rope_create("unlimited");
        d->max_clients = DUN_CONFIG_UNLIMITED;
    }
    if (d->store_network_threads == nullptr) d->store_network_threads = rope_create("No");

    for (;;) {
        parse_skip_comments(stream);
        // Virtual server records begin with "-" and the closing line of the file with "=", so one
        // character is enough to tell whether another record follows.
        if (is_eof(stream) || is_peek(stream) != '-') break;
        dun_config_vserver_t *v = dun_config_vserver_create();
        error = parse_expect_keyword(stream, "-----(BeginVirtualServer)-----", false);
        if (error == nullptr) error = read_fields(stream, config, v, false, false);
        if (error == nullptr) error = parse_expect_keyword(stream, "-----(EndVirtualServer)-----", false);
        // Must come before the test for missing fields, or a record that relies on the defaults
        // would be refused.
        if (error == nullptr) error = inherit(v, d);
        if (error == nullptr) error = missing_field(kVserverFields, v);
        if (error == nullptr) error = parse_expect_newline(stream);
        if (error != nullptr) {
            // The record is not yet linked into the configuration, so destroying the configuration
            // would not reach it and it has to be released here.
            dun_config_vserver_destroy(v);
            return error;
        }
        // Records are put at the front of the list, which therefore runs in the reverse of the
        // file's order: A, B, C are found as C, B, A.
        v->next = config->vservers;
        config->vservers = v;
    }
    error = parse_expect_keyword(stream, "=====(EndDunmereServerConfigV1)=====", false);
    if (error != nullptr) return error;
    parse_skip_comments(stream);
    if (!is_eof(stream)) return es_create(DUN_ERROR_INTERNAL, "Expecting EOF on line %lu.", line_of(stream));
    if (config->vservers == nullptr) return es_create(DUN_ERROR_UNCODED,
                                                      "You must provide at least one virtual server record.");
    return check_membership(config);
}

}  // namespace

// Loads a configuration file and hands the result to the caller through out, which stays null on
// failure; the returned error is then the caller's. The macros may be null. If given, their values
// serve the file, and after a successful load they also hold the arguments typed at the terminal.
errstack_t *dun_config_load(const char *file_name, lm_t *macros, dun_config_t **out) {
    *out = nullptr;
    rope_t *content = rope_create(nullptr);
    errstack_t *error = file_load_rope(file_name, FILE_TEXT, content);
    if (error != nullptr) {
        rope_destroy(content);
        es_push(error, "Error loading configuration file \"%s\".", file_name);
        return error;
    }
    // Taken after the file has been read, so slow reading does not hold up another load. It is
    // kept until the function returns, which includes the time spent waiting for answers at the
    // terminal.
    std::lock_guard<std::mutex> hold(load_mutex);
    dun_config_t *config = dun_config_create_empty();
    // Parsing works on a copy, so the user macros and the answers of a failed load don't reach the
    // caller's table.
    working_macros = macros != nullptr ? lm_copy(macros) : lm_create();
    error = set_user_macros(working_macros);
    if (error == nullptr) {
        is_t *stream = is_create();
        is_attach_rope(stream, content);
        error = parse(stream, config);
        is_destroy(stream);
    }
    if (error == nullptr && macros != nullptr) {
        // Only the digits go back, not the macros set for the user and host. A second load with
        // the same table finds these values and does not ask again.
        for (char digit = '1'; digit <= '9'; digit++) lm_set(macros, digit, lm_get(working_macros, digit));
    }
    // Done on success and failure alike, and still under the lock. The macros can hold hidden
    // answers, so they are cleared before the table is destroyed, and the null keeps the pointer
    // from dangling.
    lm_clear(working_macros);
    lm_destroy(working_macros);
    working_macros = nullptr;
    // The text of the file may hold secrets in its security fields, so it is wiped before release.
    rope_zero(content);
    rope_destroy(content);
    if (error != nullptr) {
        // Nothing partly read is handed out: the configuration goes, with the records already
        // linked into it, before the error gets the file's name.
        dun_config_destroy(config);
        es_push(error, "Error in configuration file \"%s\".", file_name);
        return error;
    }
    *out = config;
    return nullptr;
}
