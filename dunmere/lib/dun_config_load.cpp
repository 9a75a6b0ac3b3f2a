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
lm_t *working_macros = nullptr;

unsigned long line_of(is_t *stream) { return (unsigned long)is_line(stream); }

constexpr const char id_characters[] =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-_ ";
constexpr const char listen_characters[] = "0123456789abcdefABCDEF:./";

bool only_of(const char *text, const char *allowed) { return strspn(text, allowed) == strlen(text); }

bool absolute_directory(const char *text) {
    size_t n = strlen(text);
    return n > 0 && text[0] == '/' && text[n - 1] == '/' && pathname_is_valid(text);
}

errstack_t *config_take(is_t *stream, rope_t **slot, const char *value) {
    if (*slot != nullptr) return es_create(-1, "Error%s, field has already appeared in this record.", "");
    (void)stream;
    *slot = rope_create(value);
    return nullptr;
}

// "*", an existing group, "#" and a group number, or "group(" user ")".
enum class group_check { ok, unknown_user, unknown_group };
group_check check_group(const char *value) {
    if (strcmp(value, "*") == 0) return group_check::ok;
    rope_t *user = us_parse_group(value);
    if (user != nullptr) {
        bool exists = us_exists(user->data);
        rope_destroy(user);
        return exists ? group_check::ok : group_check::unknown_user;
    }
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
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? (size_t)size : 16384);
    struct passwd entry;
    struct passwd *user = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &user) != 0 || user == nullptr) {
        return es_create(-1, "Can't access the user record of the user %lu.", (unsigned long)getuid());
    }
    lm_set(macros, 'A', user->pw_name);
    struct group group_entry;
    struct group *group = nullptr;
    std::vector<char> group_buffer(16384);
    if (getgrgid_r(user->pw_gid, &group_entry, group_buffer.data(), group_buffer.size(), &group) == 0 &&
        group != nullptr) {
        lm_set(macros, 'B', group->gr_name);
    } else {
        std::string number = "#" + std::to_string((unsigned long)user->pw_gid);
        lm_set(macros, 'B', number.c_str());
    }
    std::string home = std::string(user->pw_dir) + "/";
    lm_set(macros, 'D', home.c_str());
    rope_t *host = rope_create(nullptr);
    errstack_t *error = trm_net_addr_local(host);
    if (error != nullptr) es_destroy(error);
    lm_set(macros, 'C', host->data);
    rope_destroy(host);
    lm_set(macros, 'S', "/");
    lm_set(macros, 'V', trm_program_is_set() ? trm_program_name() : "");
    lm_set(macros, 'Z', ".");
    return nullptr;
}

errstack_t *expand(is_t *stream, rope_t *value) {
    if (lm_sub_rope(working_macros, value) != 0) {
        return es_create(-1, "Incorrect $ macro invocation syntax (e.g. \"$#\") on line %lu.", line_of(stream));
    }
    return nullptr;
}

errstack_t *read_arguments(is_t *stream, dun_config_t *config, const char *value) {
    if (strcmp(value, "None") == 0) {
        config->argument_count = 0;
        return nullptr;
    }
    std::vector<std::string> words;
    for (const char *p = value; *p != '\0';) {
        while (*p == ' ') p++;
        const char *start = p;
        while (*p != '\0' && *p != ' ') p++;
        if (p > start) words.emplace_back(start, (size_t)(p - start));
    }
    if (words.size() > DUN_CONFIG_MAX_ARGUMENTS) {
        return es_create(-1, "Arguments template (on line %lu) can contain no more than seven arguments.",
                         line_of(stream));
    }
    config->argument_count = (uint32_t)words.size();
    for (size_t i = 0; i < words.size(); i++) {
        char digit = (char)('1' + i);
        if (*lm_get(working_macros, digit) != '\0') continue;
        const std::string &word = words[i];
        int echo;
        if (word.size() >= 2 && strcasecmp(word.c_str() + word.size() - 2, "/I") == 0) {
            echo = MS_TERMINAL_NO_ECHO;
        } else if (word.size() >= 2 && strcasecmp(word.c_str() + word.size() - 2, "/P") == 0) {
            echo = MS_TERMINAL_ECHO;
        } else {
            return es_create(-1, "Unexpected argument value \"%s\"on line %lu. ", value, line_of(stream));
        }
        // Without a terminal there is nobody to answer: asking again would never end.
        if (!isatty(STDIN_FILENO)) {
            return es_create(-1, "Argument %u (\"%s\", line %lu) was not given and there is no terminal to ask for it.",
                             (unsigned)(i + 1), word.substr(0, word.size() - 2).c_str(), line_of(stream));
        }
        std::string prompt = word.substr(0, word.size() - 2) + ": ";
        rope_t *line = rope_create(nullptr);
        for (int attempt = 0; rope_is_empty(line) && attempt < 100; attempt++) {
            rope_clear(line);
            ms_read_terminal_line(prompt.c_str(), line, echo);
        }
        if (rope_is_empty(line)) {
            rope_destroy(line);
            return es_create(-1, "No answer was read for argument %u.", (unsigned)(i + 1));
        }
        lm_set(working_macros, digit, line->data);
        rope_zero(line);
        rope_destroy(line);
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Master record

errstack_t *level_field(is_t *stream, rope_t **slot, const char *value, uint32_t *level) {
    if (errstack_t *error = config_take(stream, slot, value)) return error;
    int n = dun_config_level_from_name(value);
    if (n < 0) {
        return es_create(-1,
                         "On line %lu, this field must have a value of \"Debug\", \"Information\", \"Notice\", "
                         "\"Warning\", \"Error\", \"Severe\", \"Fatal\", \"Assert\" or \"Silence\".",
                         line_of(stream));
    }
    *level = (uint32_t)n;
    return nullptr;
}

errstack_t *size_field(is_t *stream, rope_t **slot, const char *value, const char *field, uint64_t *out) {
    if (errstack_t *error = config_take(stream, slot, value)) return error;
    uint64_t size = 0;
    const char *message = misc_parse_usize(value, 1, &size);
    if (message != nullptr) {
        errstack_t *error = es_create(-1, "%s", message);
        es_push(error, "Invalid %s on line %lu.", field, line_of(stream));
        return error;
    }
    *out = size;
    return nullptr;
}

errstack_t *master_field(is_t *stream, dun_config_t *c, const char *name, const char *value) {
    auto is = [name](const char *key) { return strcasecmp(name, key) == 0; };
    unsigned long line = line_of(stream);
    if (is("Arguments")) {
        if (errstack_t *error = config_take(stream, &c->arguments, value)) return error;
        return read_arguments(stream, c, value);
    }
    if (is("ListenIP")) {
        if (errstack_t *error = config_take(stream, &c->listen_ip, value)) return error;
        if (strcmp(value, "*") != 0 && !only_of(value, listen_characters)) {
            return es_create(-1, "Invalid IP address specification%s.", "");
        }
        return nullptr;
    }
    if (is("ServerIP")) return pa_field_ip_address(stream, true, &c->server_ip, value);
    if (is("ClientIP")) return pa_field_ip_address(stream, true, &c->client_ip, value);
    if (is("Port")) {
        if (errstack_t *error = decimal(stream, &c->port_text, value, &c->port)) return error;
        if (c->port > 65535) return es_create(-1, "On line %lu, port must be in the range [0,65535].", line);
        return nullptr;
    }
    if (is("PortRetryTimeoutSecs")) {
        if (errstack_t *error = decimal(stream, &c->port_retry_text, value, &c->port_retry)) return error;
        if (c->port_retry > 10000000) return es_create(-1, "On line %lu, port timeout is greater than 10000000.", line);
        return nullptr;
    }
    if (is("MaxClients")) {
        if (errstack_t *error = decimal(stream, &c->max_clients_text, value, &c->max_clients)) return error;
        if (c->max_clients > DUN_CONFIG_MAX_CLIENTS_LIMIT) {
            return es_create(-1, "On line %lu, maximum number of clients must not be greater than %u.", line,
                             (unsigned)DUN_CONFIG_MAX_CLIENTS_LIMIT);
        }
        return nullptr;
    }
    if (is("MemoryLimit")) {
        if (strcasecmp(value, "None") == 0) {
            c->memory_limit = DUN_CONFIG_NO_MEMORY_LIMIT;
            return config_take(stream, &c->memory_limit_text, value);
        }
        if (errstack_t *error = size_field(stream, &c->memory_limit_text, value, "MemoryLimit", &c->memory_limit)) {
            return error;
        }
        if (c->memory_limit < DUN_CONFIG_MEMORY_LIMIT_MINIMUM) {
            char minimum[MISC_TEXT_SIZE];
            return es_create(-1, "Invalid MemoryLimit on line %lu, the  minimum memory limit is %s.", line,
                             misc_size_text(DUN_CONFIG_MEMORY_LIMIT_MINIMUM, minimum));
        }
        return nullptr;
    }
    if (is("HugePageMemoryLimit")) {
        return size_field(stream, &c->huge_page_limit_text, value, "HugePageMemoryLimit", &c->huge_page_limit);
    }
    if (is("ServerDir")) {
        if (errstack_t *error = config_take(stream, &c->server_dir, value)) return error;
        if (!absolute_directory(value)) {
            return es_create(-1,
                             "On line %lu, ServerDir must consist of a legal absolute directory path. Note: Include "
                             "the trailing delimiter (e.g. \"%s\").",
                             line, "/home/vserver/");
        }
        return nullptr;
    }
    if (is("LogFile")) return config_take(stream, &c->log_file, value);
    if (is("LogFileSeverity")) return level_field(stream, &c->log_file_severity, value, &c->log_file_level);
    if (is("LogStreamSeverity")) return level_field(stream, &c->log_stream_severity, value, &c->log_stream_level);
    if (is("LogSystemSeverity")) return level_field(stream, &c->log_system_severity, value, &c->log_system_level);
    if (is("NetworkLogSeverity")) return level_field(stream, &c->network_log_severity, value, &c->network_log_level);
    if (is("PIDFile")) return config_take(stream, &c->pid_file, value);
    if (is("User")) {
        if (errstack_t *error = config_take(stream, &c->user, value)) return error;
        if (strcmp(value, "*") != 0 && !us_exists(value)) return es_create(-1, "On line %lu, unknown user.", line);
        return nullptr;
    }
    if (is("Group")) {
        if (errstack_t *error = config_take(stream, &c->group, value)) return error;
        switch (check_group(value)) {
            case group_check::unknown_user:
                return es_create(-1, "On line %lu, argument to group(...) is not a known user.", line);
            case group_check::unknown_group:
                return es_create(-1, "On line %lu, unknown group.", line);
            default:
                return nullptr;
        }
    }
    if (is("TimeoutMillisecs")) return decimal(stream, &c->timeout_text, value, &c->timeout_ms);
    if (strcmp(name, "HardTerminationTimeout") == 0) {
        if (errstack_t *error = decimal(stream, &c->hard_timeout_text, value, &c->hard_timeout)) return error;
        if (c->hard_timeout < 10 || c->hard_timeout > 10000000) {
            return es_create(-1, "On line %lu, field HardTerminationTimeout must be in the range [10,10000000].",
                             line);
        }
        return nullptr;
    }
    if (is("NeedsSuper")) {
        bool flag = false;
        errstack_t *error = pa_field_yes_no(stream, true, &c->needs_super, value, &flag);
        c->needs_super_flag = flag ? 1 : 0;
        return error;
    }
    if (is("AdminEmail")) return config_take(stream, &c->admin_email, value);
    if (is("MaxMemK")) {
        return es_create(-1,
                         "On line %lu, the \"MaxMemK\" field has been replaced by the \"MemoryLimit\" field. The "
                         "default unit has also changed from kilobytes to bytes.",
                         line);
    }
    return es_create(-1, "Unknown Master Server field name \"%s\" at start of line %lu.", name, line);
}

errstack_t *master_finish(dun_config_t *c) {
    struct required {
        const char *name;
        rope_t *value;
    };
    const required fields[] = {
        {"Arguments", c->arguments}, {"ListenIP", c->listen_ip},     {"ServerIP", c->server_ip},
        {"ClientIP", c->client_ip},  {"Port", c->port_text},         {"MemoryLimit", c->memory_limit_text},
        {"ServerDir", c->server_dir}, {"LogFile", c->log_file},      {"PIDFile", c->pid_file},
        {"User", c->user},           {"Group", c->group},            {"TimeoutMillisecs", c->timeout_text},
        {"NeedsSuper", c->needs_super}, {"AdminEmail", c->admin_email},
    };
    for (const required &f : fields) {
        if (f.value == nullptr) return es_create(-1, "The field \"%s\" is missing from this record.", f.name);
    }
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

errstack_t *vserver_field(is_t *stream, dun_config_t *config, dun_config_vserver_t *v, const char *name,
                          const char *value) {
    auto is = [name](const char *key) { return strcasecmp(name, key) == 0; };
    unsigned long line = line_of(stream);
    bool wildcard = v->id != nullptr && strcmp(v->id->data, "*") == 0;
    if (is("ID")) {
        if (errstack_t *error = config_take(stream, &v->id, value)) return error;
        if (value[0] == '<') {
            return es_create(-1,
                             "Invalid ID on line %lu, ID starts with \"<\" . Have you edited the server "
                             "configuration template?",
                             line);
        }
        if (strcmp(value, "*") != 0 && !only_of(value, id_characters)) {
            return es_create(-1,
                             "Invalid ID on line %lu, ID must consist only of letters, digits, hyphen, dot, space "
                             "and underscore.",
                             line);
        }
        for (dun_config_vserver_t *other = config->vservers; other != nullptr; other = other->next) {
            if (other->id != nullptr && strcasecmp(other->id->data, value) == 0) {
                return es_create(-1, "Duplicate ID on line %lu. Each virtual server must have a unique ID.", line);
            }
        }
        return nullptr;
    }
    if (is("Enabled")) {
        bool flag = false;
        errstack_t *error = pa_field_yes_no(stream, true, &v->enabled, value, &flag);
        v->enabled_flag = flag ? 1 : 0;
        return error;
    }
    if (is("Desc")) return config_take(stream, &v->desc, value);
    if (is("MemberOf")) return config_take(stream, &v->member_of, value);
    if (is("Domain")) return config_take(stream, &v->domain, value);
    if (is("DomainAlias")) return config_take(stream, &v->domain_alias, value);
    if (is("ServerIP")) return pa_field_ip_address(stream, true, &v->server_ip, value);
    if (is("ClientIP")) return pa_field_ip_address(stream, true, &v->client_ip, value);
    if (is("Security")) {
        if (errstack_t *error = config_take(stream, &v->security, value)) return error;
        errstack_t *error = nullptr;
        std::string compact;
        for (const char *p = value; *p != '\0'; p++) {
            if (*p != ' ' && *p != ',') compact += *p;
        }
        if (compact.empty()) {
            error = es_create(-1, "Unrecognized security syntax on line %lu.", line);
        } else {
            error = dun_config_parse_security(value, &v->security_entries);
        }
        explicit_bzero(compact.data(), compact.size());
        if (error != nullptr) es_push(error, "Error occurred on line number %lu.", line);
        return error;
    }
    if (is("Compression")) {
        if (errstack_t *error = config_take(stream, &v->compression, value)) return error;
        if (compress_names_accepts(COMPRESS_NAMES_STORE_CONFIG, value, nullptr)) return nullptr;
        return es_create(-1, "On line %lu, compression field must be one of [%s].", line,
                         compress_names_text(COMPRESS_NAMES_STORE_CONFIG));
    }
    if (is("DUNRootDir")) {
        if (errstack_t *error = config_take(stream, &v->root_dir, value)) return error;
        if (wildcard) return nullptr;
        if (value[0] == '<') {
            return es_create(-1,
                             "On line %lu, DUNRootDir starts with \"<\". Have you edited the server configuration "
                             "template?",
                             line);
        }
        if (strcmp(value, "*") != 0 && !absolute_directory(value)) {
            return es_create(-1, "On line %lu, DUNRootDir must be a legal absolute directory path with trailing "
                                 "delimiter.",
                             line);
        }
        return nullptr;
    }
    if (is("User")) {
        if (errstack_t *error = config_take(stream, &v->user, value)) return error;
        if (!wildcard && strcmp(value, "*") != 0 && !us_exists(value)) {
            return es_create(-1, "Unknown user on line %lu.", line);
        }
        return nullptr;
    }
    if (is("Group")) {
        if (errstack_t *error = config_take(stream, &v->group, value)) return error;
        if (wildcard) return nullptr;
        switch (check_group(value)) {
            case group_check::unknown_user:
                return es_create(-1, "Argument to group(...) on line %lu is not a known user.", line);
            case group_check::unknown_group:
                return es_create(-1, "Unknown group on line %lu.", line);
            default:
                return nullptr;
        }
    }
    if (is("TimeoutMillisecs")) {
        if (errstack_t *error = decimal(stream, &v->timeout_text, value, &v->timeout_ms)) return error;
        if (v->timeout_ms > 10000000) {
            return es_create(-1, "TimeoutMillisecs (on line %lu), must be in the range [0,10000000].", line);
        }
        return nullptr;
    }
    if (is("AdminEmail")) return config_take(stream, &v->admin_email, value);
    if (is("FileWriteRoot")) {
        if (errstack_t *error = config_take(stream, &v->file_write_root, value)) return error;
        if (value[0] == '<') {
            return es_create(-1,
                             "FileWriteRoot (on line %lu) starts with \"<\". Have you edited the server "
                             "configuration template?",
                             line);
        }
        if (!absolute_directory(value)) {
            return es_create(-1,
                             "FileWriteRoot (on line %lu) must be a legal absolute  directory path with trailing "
                             "delimiter.",
                             line);
        }
        return nullptr;
    }
    if (is("MaxClients")) return pa_field_u32_unlimited(stream, true, &v->max_clients_text, value, &v->max_clients);
    if (is("StoreNetworkThreads")) {
        bool flag = false;
        errstack_t *error = pa_field_yes_no(stream, true, &v->store_network_threads, value, &flag);
        v->store_network_threads_flag = flag ? 1 : 0;
        return error;
    }
    if (is("LogFile") || is("MasterLog")) return nullptr;
    return es_create(-1, "Unknown Virtual Server field name at start of line %lu.", line);
}

// Field lines up to the line that starts with "-".
errstack_t *read_fields(is_t *stream, dun_config_t *config, dun_config_vserver_t *record, bool defaults,
                        bool master) {
    rope_t *name = rope_create(nullptr);
    rope_t *value = rope_create(nullptr);
    errstack_t *error = nullptr;
    for (;;) {
        parse_skip_comments(stream);
        if (is_eof(stream) || is_peek(stream) == '-') break;
        error = parse_name_value_line(stream, true, name, value);
        if (error == nullptr) error = expand(stream, value);
        if (error != nullptr) break;
        if (master) {
            error = master_field(stream, config, name->data, value->data);
        } else {
            error = vserver_field(stream, config, record, name->data, value->data);
            if (error == nullptr && defaults && record->id != nullptr) {
                error = es_create(-1, "On line %lu, IDs must be unique, so you cannot set a default ID.",
                                  line_of(stream));
            }
            if (error == nullptr && defaults && record->desc != nullptr) {
                error = es_create(-1, "On line %lu, you cannot set a default description.", line_of(stream));
            }
        }
        rope_zero(value);
        if (error != nullptr) break;
    }
    rope_destroy(name);
    rope_destroy(value);
    return error;
}

void inherit_text(rope_t **slot, const rope_t *from) {
    if (*slot == nullptr && from != nullptr) *slot = rope_clone(from);
}

errstack_t *inherit(dun_config_vserver_t *v, const dun_config_vserver_t *d) {
    if (v->enabled == nullptr && d->enabled != nullptr) v->enabled_flag = d->enabled_flag;
    if (v->timeout_text == nullptr && d->timeout_text != nullptr) v->timeout_ms = d->timeout_ms;
    if (v->max_clients_text == nullptr && d->max_clients_text != nullptr) v->max_clients = d->max_clients;
    if (v->store_network_threads == nullptr && d->store_network_threads != nullptr) {
        v->store_network_threads_flag = d->store_network_threads_flag;
    }
    bool security_inherited = v->security == nullptr && d->security != nullptr;
    rope_t **slots[] = {&v->id,          &v->enabled,     &v->desc,           &v->member_of,
                        &v->domain,      &v->domain_alias, &v->server_ip,     &v->client_ip,
                        &v->security,    &v->compression, &v->root_dir,       &v->user,
                        &v->group,       &v->timeout_text, &v->admin_email,   &v->file_write_root,
                        &v->max_clients_text, &v->store_network_threads};
    const rope_t *from[] = {d->id,          d->enabled,     d->desc,         d->member_of,   d->domain,
                            d->domain_alias, d->server_ip,  d->client_ip,    d->security,    d->compression,
                            d->root_dir,    d->user,        d->group,        d->timeout_text, d->admin_email,
                            d->file_write_root, d->max_clients_text, d->store_network_threads};
    for (size_t i = 0; i < sizeof slots / sizeof slots[0]; i++) inherit_text(slots[i], from[i]);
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

errstack_t *vserver_required(const dun_config_vserver_t *v) {
    struct required {
        const char *name;
        const rope_t *value;
    };
    const required fields[] = {
        {"ID", v->id},
        {"Enabled", v->enabled},
        {"Desc", v->desc},
        {"Domain", v->domain},
        {"DomainAlias", v->domain_alias},
        {"ServerIP", v->server_ip},
        {"ClientIP", v->client_ip},
        {"Security", v->security},
        {"Compression", v->compression},
        {"DUNRootDir", v->root_dir},
        {"User", v->user},
        {"Group", v->group},
        {"TimeoutMillisecs", v->timeout_text},
        {"AdminEmail", v->admin_email},
        {"FileWriteRoot", v->file_write_root},
        {"MaxClients", v->max_clients_text},
        {"StoreNetworkThreads", v->store_network_threads},
    };
    for (const required &f : fields) {
        if (f.value == nullptr) return es_create(-1, "The field \"%s\" is missing from this record.", f.name);
    }
    return nullptr;
}

errstack_t *check_membership(dun_config_t *config) {
    for (dun_config_vserver_t *start = config->vservers; start != nullptr; start = start->next) {
        std::vector<const dun_config_vserver_t *> visited{start};
        for (const dun_config_vserver_t *v = start; v->member_of != nullptr;) {
            const dun_config_vserver_t *parent = dun_config_find_vserver(config, v->member_of->data);
            if (parent == nullptr) return es_create(-1, "VServer \"%s\" was not found.", v->member_of->data);
            for (const dun_config_vserver_t *seen : visited) {
                if (seen == parent) {
                    return es_create(-1, "Circular reference in virtual server membership for \"%s\".",
                                     dun_rope_text(start->id));
                }
            }
            visited.push_back(parent);
            v = parent;
        }
    }
    return nullptr;
}

errstack_t *parse(is_t *stream, dun_config_t *config) {
    errstack_t *error = parse_expect_keyword(stream, "=====(BeginDunmereServerConfigV1)=====", false);
    if (error == nullptr) error = parse_expect_keyword(stream, "-----(BeginMasterServer)-----", false);
    if (error == nullptr) error = read_fields(stream, config, nullptr, false, true);
    if (error == nullptr) error = parse_expect_keyword(stream, "-----(EndMasterServer)-----", false);
    if (error == nullptr) error = parse_expect_newline(stream);
    if (error == nullptr) error = master_finish(config);
    if (error != nullptr) return error;

    config->defaults = dun_config_vserver_create();
    dun_config_vserver_t *d = config->defaults;
    error = parse_expect_keyword(stream, "-----(BeginDefaultSettings)-----", false);
    if (error == nullptr) error = read_fields(stream, config, d, true, false);
    if (error == nullptr) error = parse_expect_keyword(stream, "-----(EndDefaultSettings)-----", false);
    if (error == nullptr) error = parse_expect_newline(stream);
    if (error != nullptr) return error;
    if (d->max_clients_text == nullptr) {
        d->max_clients_text = rope_create("unlimited");
        d->max_clients = DUN_CONFIG_UNLIMITED;
    }
    if (d->store_network_threads == nullptr) d->store_network_threads = rope_create("No");

    for (;;) {
        parse_skip_comments(stream);
        if (is_eof(stream) || is_peek(stream) != '-') break;
        dun_config_vserver_t *v = dun_config_vserver_create();
        error = parse_expect_keyword(stream, "-----(BeginVirtualServer)-----", false);
        if (error == nullptr) error = read_fields(stream, config, v, false, false);
        if (error == nullptr) error = parse_expect_keyword(stream, "-----(EndVirtualServer)-----", false);
        if (error == nullptr) error = inherit(v, d);
        if (error == nullptr) error = vserver_required(v);
        if (error == nullptr) error = parse_expect_newline(stream);
        if (error != nullptr) {
            dun_config_vserver_destroy(v);
            return error;
        }
        v->next = config->vservers;
        config->vservers = v;
    }
    error = parse_expect_keyword(stream, "=====(EndDunmereServerConfigV1)=====", false);
    if (error != nullptr) return error;
    parse_skip_comments(stream);
    if (!is_eof(stream)) return es_create(1, "Expecting EOF on line %lu.", line_of(stream));
    if (config->vservers == nullptr) return es_create(-1, "You must provide at least one virtual server record.");
    return check_membership(config);
}

}  // namespace

errstack_t *dun_config_load(const char *file_name, lm_t *macros, dun_config_t **out) {
    *out = nullptr;
    rope_t *content = rope_create(nullptr);
    errstack_t *error = file_load_rope(file_name, FILE_TEXT, content);
    if (error != nullptr) {
        rope_destroy(content);
        es_push(error, "Error loading configuration file \"%s\".", file_name);
        return error;
    }
    std::lock_guard<std::mutex> hold(load_mutex);
    dun_config_t *config = dun_config_create_empty();
    working_macros = macros != nullptr ? lm_copy(macros) : lm_create();
    error = set_user_macros(working_macros);
    if (error == nullptr) {
        is_t *stream = is_create();
        is_attach_rope(stream, content);
        error = parse(stream, config);
        is_destroy(stream);
    }
    if (error == nullptr && macros != nullptr) {
        for (char digit = '1'; digit <= '9'; digit++) lm_set(macros, digit, lm_get(working_macros, digit));
    }
    lm_clear(working_macros);
    lm_destroy(working_macros);
    working_macros = nullptr;
    rope_zero(content);
    rope_destroy(content);
    if (error != nullptr) {
        dun_config_destroy(config);
        es_push(error, "Error in configuration file \"%s\".", file_name);
        return error;
    }
    *out = config;
    return nullptr;
}
