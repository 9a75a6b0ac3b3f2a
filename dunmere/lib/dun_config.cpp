// dunmere/lib/dun_config.cpp: the server configuration's records, lookups, connection slots
// and "Security" entries. The file reader is dun_config_load.cpp.
#include "dunmere/lib/dun_config.h"

#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "dunmere/lib/dun_credential.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_text.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/cryptmisc.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/misc.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_mutex.h"
#include "lib_trelmoor_c/trm_queue.h"
#include "lib_trelmoor_c/trm_secure_socket.h"

namespace {

// Wipes the text before giving it back, since the same helper frees passwords and derived keys,
// and sets the pointer to null so that a second call on the same field does nothing. An absent
// field is accepted.
void free_rope(rope_t **rope) {
    if (*rope != nullptr) {
        rope_zero(*rope);
        rope_destroy(*rope);
        *rope = nullptr;
    }
}

struct level_name {
    const char *name;
    int level;
};
// Names in rising order of severity. The numbers are what dun_config_level_from_name returns, and
// 4 must stay "Information", because dun_config_create_empty sets that number directly.
constexpr level_name level_names[] = {
    {"Debug_3", 0}, {"Debug_2", 1}, {"Debug_1", 2}, {"Debug", 3},  {"Information", 4}, {"Notice", 5},
    {"Warning", 6}, {"Error", 7},   {"Severe", 8},  {"Fatal", 9}, {"Assert", 10},     {"Silence", 11},
};

// The password methods: key prefix, second word, key length.
struct password_method {
    uint32_t method;
    const char *prefix;
    // Used only in error texts; the credential itself starts with the prefix alone.
    const char *second;
    // In bytes. It must not exceed 32, the size of the key buffer in prepare_password, and any
    // value other than 20 selects SHA-256 there.
    uint32_t key_length;
};
// Two methods share each prefix, so one hexadecimal key reads the same for the AES and the None
// variant. "None" and TLS have no row, because prepare_entry deals with them before it looks here.
constexpr password_method password_methods[] = {
    {DUN_SECURITY_METHOD_SHA_AES, "SHA-", "AES", 20},
    {DUN_SECURITY_METHOD_SHA_NONE, "SHA-", "None", 20},
    {DUN_SECURITY_METHOD_SHA256_AES256, "SHA256-", "AES256", 32},
    {DUN_SECURITY_METHOD_SHA256_NONE, "SHA256-", "None", 32},
};

// The result points into the constant table and is never freed; null means the method takes no
// password.
const password_method *find_password_method(uint32_t method) {
    for (const password_method &m : password_methods) {
        if (m.method == method) return &m;
    }
    return nullptr;
}

// Frees what the entry holds, not the entry, which is an element of the array. Null fields are
// skipped, so it also suits entries that were parsed but never prepared.
void security_entry_free(dun_config_security_t *entry) {
    free_rope(&entry->credential);
    free_rope(&entry->key);
    if (entry->tls != nullptr) {
        // Only prepare_tls fills this field, so a context under another method means the record
        // was damaged.
        TRM_ASSERT(entry->method == (int32_t)DUN_SECURITY_METHOD_TLS_SHA256_AES256, "Incorrect security mode.");
        trm_secure_socket_context_destroy(entry->tls);
        entry->tls = nullptr;
    }
}

// Turns the credential into entry->key in one of two ways: a plain password is digested, while
// text that starts with the method's prefix is decoded as the key itself. The entry owns the new
// key; on an error the key stays null.
errstack_t *prepare_password(const password_method &m, dun_config_security_t *entry) {
    const char *credential = dun_rope_text(entry->credential);
    size_t prefix_length = strlen(m.prefix);
    if (*credential == '\0') return es_create(DUN_ERROR_SECURITY_METHOD, "Missing password.");
    // The prefix is matched in any case and depends on the method: "SHA-..." under a SHA256 method
    // does not match "SHA256-" and is therefore digested as a password.
    if (strncasecmp(credential, m.prefix, prefix_length) != 0) {
        // Large enough for the longer digest; the 20-byte one leaves the last 12 bytes unset, and
        // the rope below takes only key_length bytes.
        uint8_t key[32];
        if (m.key_length == 20) {
            cryptmisc_iterated_sha1(credential, strlen(credential), 2, key);
        } else {
            cryptmisc_iterated_sha256(credential, strlen(credential), 2, key);
        }
        entry->key = rope_create_bytes(key, m.key_length);
        // A plain memset on a buffer that is about to go out of scope may be optimised away;
        // explicit_bzero is not.
        explicit_bzero(key, sizeof key);
        return nullptr;
    }
    // The key itself, in hexadecimal after the prefix.
    if (strlen(credential) != prefix_length + 2 * m.key_length) {
        return es_create(DUN_ERROR_SECURITY_METHOD,
                         "%s%s:%sXX... argument is of the wrong length.", m.prefix, m.second, m.prefix);
    }
    rope_t *key = rope_create(nullptr);
    const char *fault = misc_hextobin(credential + prefix_length, 2 * m.key_length, key);
    // Decoding may have put part of the key into the rope before it failed, so the rope is wiped
    // before it is destroyed.
    if (fault != nullptr || rope_get_length(key) != m.key_length) {
        rope_zero(key);
        rope_destroy(key);
        // The message shows the expected form with as many X marks as digits are needed, 40 or 64,
        // in place of the configured text.
        std::string xs(2 * m.key_length, 'X');
        return es_create(DUN_ERROR_SECURITY_METHOD, "%s Format is \"%s%s:%s%s\".",
                         fault != nullptr ? fault : "Invalid hexadecimal text.", m.prefix, m.second, m.prefix,
                         xs.c_str());
    }
    entry->key = key;
    return nullptr;
}

// For TLS the credential is a list of files, not a password. A temporary credential object splits
// it into the CA, certificate, key and revocation list files, from which the server context is
// made.
errstack_t *prepare_tls(dun_config_security_t *entry) {
    dun_credential_t *credential = nullptr;
    errstack_t *error = dun_credential_create_from_file_list(
        DUN_SECURITY_METHOD_TLS_SHA256_AES256, DUN_CREDENTIAL_FORMAT_CERTIFICATES, dun_rope_text(entry->credential),
        &credential);
    if (error != nullptr) return error;
    error = trm_secure_socket_context_create(dun_credential_get_cacert_file(credential),
                                             dun_credential_get_cert_file(credential),
                                             dun_credential_get_key_file(credential),
                                             dun_credential_get_crl_file(credential), &entry->tls);
    // Reached on success and on failure alike; the file names taken from the credential are needed
    // until the context call has returned.
    dun_credential_destroy(credential);
    return error;
}

// Second stage of dun_config_parse_security: derives what the method needs from the credential.
// "None" needs nothing and refuses a credential, so "None:abc" is an error.
errstack_t *prepare_entry(dun_config_security_t *entry) {
    if (entry->method == (int32_t)DUN_SECURITY_METHOD_NONE) {
        if (entry->credential != nullptr) return es_create(DUN_ERROR_SECURITY_METHOD,
                                                           "Security credential set when none expected.");
        return nullptr;
    }
    if (entry->method == (int32_t)DUN_SECURITY_METHOD_TLS_SHA256_AES256) return prepare_tls(entry);
    const password_method *m = find_password_method((uint32_t)entry->method);
    // Method names were checked during parsing, so a miss here means a method was added without a
    // row in password_methods.
    TRM_ASSERT(m != nullptr, "Unknown security method %d.", entry->method);
    return prepare_password(*m, entry);
}

dun_config_vserver_t *vserver_create() {
    auto *vserver = static_cast<dun_config_vserver_t *>(trm_mem_alloc(sizeof(dun_config_vserver_t)));
    // Zeroing makes every text field null, which is how an absent field is recognised, and starts
    // the connection count and watermark at 0.
    memset(vserver, 0, sizeof *vserver);
    vserver->mutex = trm_mutex_create("virtual server access", false, 0);
    return vserver;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Records

dun_config_vserver_t *dun_config_vserver_create(void) { return vserver_create(); }

// Frees one record and does not follow its next pointer; dun_config_destroy walks the list. Every
// connection slot must have been released first.
void dun_config_vserver_destroy(dun_config_vserver_t *vserver) {
    if (vserver == nullptr) return;
    TRM_ASSERT(vserver->connection_count == 0, "Connection count not zero.");
    // Each rope field of the record has to be listed here; a field added to the struct but not to
    // this table would leak.
    rope_t **texts[] = {&vserver->id,          &vserver->enabled,       &vserver->desc,
                        &vserver->member_of,   &vserver->domain,        &vserver->domain_alias,
                        &vserver->server_ip,   &vserver->client_ip,     &vserver->security,
                        &vserver->compression, &vserver->root_dir,      &vserver->user,
                        &vserver->group,       &vserver->timeout_text,  &vserver->admin_email,
                        &vserver->file_write_root, &vserver->max_clients_text, &vserver->store_network_threads};
    for (rope_t **text : texts) free_rope(text);
    // The entries hold their own credentials and keys, separate from the "Security" text freed
    // above.
    dun_config_security_entries_destroy(vserver->security_entries);
    trm_mutex_destroy(vserver->mutex);
    trm_mem_free(vserver);
}

// Values that must not start at zero are set after the memset; everything else begins as absent or
// 0.
dun_config_t *dun_config_create_empty(void) {
    auto *config = static_cast<dun_config_t *>(trm_mem_alloc(sizeof(dun_config_t)));
    memset(config, 0, sizeof *config);
    config->log_file_level = 4;
    config->log_stream_level = 4;
    config->log_system_level = 4;
    config->network_log_level = 4;
    config->hard_timeout = 30;
    return config;
}

void dun_config_destroy(dun_config_t *config) {
    if (config == nullptr) return;
    // As with the virtual server records, a new rope field of the master record must be added to
    // this table.
    rope_t **texts[] = {&config->arguments,        &config->listen_ip,           &config->server_ip,
                        &config->client_ip,        &config->port_text,           &config->port_retry_text,
                        &config->max_clients_text, &config->memory_limit_text,   &config->huge_page_limit_text,
                        &config->server_dir,       &config->log_file,            &config->log_file_severity,
                        &config->log_stream_severity, &config->log_system_severity, &config->network_log_severity,
                        &config->pid_file,         &config->user,                &config->group,
                        &config->timeout_text,     &config->hard_timeout_text,   &config->needs_super,
                        &config->admin_email};
    for (rope_t **text : texts) free_rope(text);
    // The default-settings record is not linked into the vservers list, so it is destroyed on its
    // own.
    dun_config_vserver_destroy(config->defaults);
    dun_config_vserver_t *vserver = config->vservers;
    while (vserver != nullptr) {
        // Read before the destroy call, which frees the record that holds the link.
        dun_config_vserver_t *next = vserver->next;
        dun_config_vserver_destroy(vserver);
        vserver = next;
    }
    trm_mem_free(config);
}

// Each setting is kept as text and, where it is a number, also as a parsed value, and the two must
// agree: "1062" goes with DUN_CONFIG_PORT_DEFAULT. Numbers not set here come from
// dun_config_create_empty, such as the hard timeout of 30 and the zero port retry.
dun_config_t *dun_config_create_default(void) {
    dun_config_t *config = dun_config_create_empty();
    config->arguments = rope_create("Password/I");
    config->argument_count = 1;
    config->listen_ip = rope_create("*");
    config->server_ip = rope_create("*");
    config->client_ip = rope_create("*");
    config->port_text = rope_create("1062");
    config->port = DUN_CONFIG_PORT_DEFAULT;
    config->port_retry_text = rope_create("0");
    config->max_clients_text = rope_create("16");
    config->max_clients = 16;
    config->memory_limit_text = rope_create("None");
    config->memory_limit = DUN_CONFIG_NO_MEMORY_LIMIT;
    config->huge_page_limit_text = rope_create("0");
    config->server_dir = rope_create("$D");
    config->log_file = rope_create("$D.dunmere_master.log");
    config->log_file_severity = rope_create("Information");
    config->log_stream_severity = rope_create("Information");
    config->log_system_severity = rope_create("Information");
    config->network_log_severity = rope_create("Information");
    config->pid_file = rope_create("$D.dunmere.pid");
    config->user = rope_create("$A");
    config->group = rope_create("$B");
    config->timeout_text = rope_create("30000");
    config->timeout_ms = 30000;
    config->hard_timeout_text = rope_create("30");
    config->needs_super = rope_create("No");
    config->admin_email = rope_create("$A@$C");

    dun_config_vserver_t *defaults = vserver_create();
    defaults->enabled = rope_create("Yes");
    defaults->enabled_flag = 1;
    defaults->server_ip = rope_create("*");
    defaults->client_ip = rope_create("*");
    defaults->timeout_text = rope_create("30000");
    defaults->timeout_ms = 30000;
    defaults->domain = rope_create("None");
    defaults->domain_alias = rope_create("None");
    defaults->compression = rope_create("None");
    defaults->max_clients_text = rope_create("Unlimited");
    defaults->max_clients = DUN_CONFIG_UNLIMITED;
    defaults->store_network_threads = rope_create("No");
    config->defaults = defaults;

    // This record gets no id, so dun_config_find_vserver passes over it.
    dun_config_vserver_t *vserver = vserver_create();
    vserver->desc = rope_create("The $V Server for $A ($D) on $C");
    vserver->security = rope_create("SHA-AES:$1");
    vserver->security_entries = array_create(sizeof(dun_config_security_t));
    // The credential is still an unexpanded macro, so the entry is not prepared and its key stays
    // null.
    dun_config_security_t entry = {(int32_t)DUN_SECURITY_METHOD_SHA_AES, rope_create("$1"), nullptr, nullptr};
    array_append(vserver->security_entries, &entry);
    vserver->user = rope_create("$A");
    vserver->group = rope_create("$B");
    vserver->admin_email = rope_create("$A@$C");
    config->vservers = vserver;
    return config;
}

// The record still belongs to the configuration; the caller must not destroy it.
dun_config_vserver_t *dun_config_get_default_settings(dun_config_t *config) {
    TRM_ASSERT(config != nullptr, "Master record is NULL.");
    return config->defaults;
}

rope_t *dun_config_create_from_dunrootdir(const dun_config_vserver_t *vserver) {
    TRM_ASSERT(vserver != nullptr, "dun_config_create_from_dunrootdir: NULL configuration master.");
    return rope_create(dun_rope_text(vserver->root_dir));
}

// ---------------------------------------------------------------------------------------------
// Lookups

dun_config_vserver_t *dun_config_find_vserver(dun_config_t *config, const char *id) {
    for (dun_config_vserver_t *v = config->vservers; v != nullptr; v = v->next) {
        // Records without an id are skipped, and the first match in list order wins.
        if (v->id != nullptr && strcmp(v->id->data, id) == 0) return v;
    }
    return nullptr;
}

namespace {

// Looks for a whole name in a list separated by commas or spaces, in any case. In "shop, mail" the
// first pass takes "shop" and steps over the comma, the second skips the space and takes "mail";
// "mailer" would not match "mail" because the lengths differ.
bool alias_list_has(const char *list, const char *name) {
    const char *p = list;
    size_t name_length = strlen(name);
    while (*p != '\0') {
        while (*p == ' ') p++;
        const char *start = p;
        while (*p != '\0' && *p != ',' && *p != ' ') p++;
        size_t length = (size_t)(p - start);
        // Doubled or trailing separators give a piece of length 0, which must not match even an
        // empty name.
        if (length == name_length && length > 0 && strncasecmp(start, name, length) == 0) return true;
        // Steps over the separator but never past the terminator.
        if (*p != '\0') p++;
    }
    return false;
}

}  // namespace

dun_config_vserver_t *dun_config_find_vserver_by_domain(dun_config_t *config, const char *name) {
    dun_config_vserver_t *found = nullptr;
    for (dun_config_vserver_t *v = config->vservers; v != nullptr; v = v->next) {
        bool match = v->domain != nullptr && strcasecmp(v->domain->data, name) == 0;
        // "None" in the alias field stands for no aliases and is not searched as a name.
        if (!match && v->domain_alias != nullptr && strcasecmp(v->domain_alias->data, "None") != 0) {
            match = alias_list_has(v->domain_alias->data, name);
        }
        if (match) {
            // A second matching record makes the name ambiguous, so the search gives up instead of
            // preferring one. A record counts once even if both its domain and an alias match.
            if (found != nullptr) return nullptr;
            found = v;
        }
    }
    return found;
}

// Finds direct children only. Callers must go on with the returned queue, which is still null when
// none was given and no child was found; the queued pointers refer to records owned by the
// configuration.
trm_queue_t *dun_config_children(dun_config_t *config, const char *id, trm_queue_t *queue) {
    for (dun_config_vserver_t *v = config->vservers; v != nullptr; v = v->next) {
        if (v->member_of != nullptr && strcmp(v->member_of->data, id) == 0) {
            if (queue == nullptr) queue = trm_queue_create(sizeof(dun_config_vserver_t *));
            trm_queue_push(queue, &v);
        }
    }
    return queue;
}

// ---------------------------------------------------------------------------------------------
// Connection slots

namespace {

std::string lower(const char *text) {
    std::string s(text);
    // tolower is undefined for negative values, which a plain char may hold for bytes above 127.
    for (char &c : s) c = (char)tolower((unsigned char)c);
    return s;
}

// Describes which descendants use up the connections, for example "; shop: 3; shop-eu: 2". One
// queue serves as the work list: each busy child is reported and its own children are added behind
// it. The caller must not hold the record's mutex, as this takes the children's in turn.
std::string limit_detail(dun_config_t *config, dun_config_vserver_t *vserver) {
    std::string detail;
    trm_queue_t *queue = dun_config_children(config, dun_rope_text(vserver->id), nullptr);
    while (queue != nullptr && trm_queue_count(queue) > 0) {
        dun_config_vserver_t *child = nullptr;
        trm_queue_pop(queue, &child);
        trm_mutex_lock(child->mutex);
        uint32_t count = child->connection_count;
        trm_mutex_unlock(child->mutex);
        // A connection also counts on every ancestor, so a child at 0 has no busy descendants
        // worth visiting.
        if (count == 0) continue;
        char line[64];
        snprintf(line, sizeof line, ": %u", count);
        detail += "; ";
        detail += dun_rope_text(child->id);
        detail += line;
        queue = dun_config_children(config, dun_rope_text(child->id), queue);
    }
    // The queue is null when the record has no children at all.
    if (queue != nullptr) trm_queue_destroy(queue);
    return detail;
}

}  // namespace

// Takes a slot on the record, then calls itself for the parent until a record has no "MemberOf".
// If an ancestor is full, each level gives its slot back on the way out: with a child at 3 under a
// full parent, the child goes to 4 and returns to 3. No mutex is held across the recursive call.
errstack_t *dun_config_acquire_connection(dun_config_t *config, dun_config_vserver_t *vserver, log_t *log) {
    TRM_ASSERT(vserver != nullptr, "NULL virtual server.");
    trm_mutex_lock(vserver->mutex);
    // "ServerSet" may change the limit and its text while the server runs, under this mutex.
    std::string limit = lower(dun_rope_text(vserver->max_clients_text));
    // Greater-or-equal also covers a limit lowered below the current count. DUN_CONFIG_UNLIMITED
    // is the largest 32-bit value, so passing this test also means the increment cannot overflow.
    if (vserver->connection_count >= vserver->max_clients) {
        // Released before the detail is gathered, so that no two record mutexes are held at once.
        trm_mutex_unlock(vserver->mutex);
        std::string detail = limit_detail(config, vserver);
        // The breakdown by descendant goes to the log only; the returned error has an empty string
        // in its place.
        if (!detail.empty()) {
            DUN_LOG(log, 4, "VServer \"%s\" limit reached (limit %s)%s.", dun_rope_text(vserver->id), limit.c_str(),
                    detail.c_str());
        }
        return es_create(DUN_ERROR_ACCESS,
                         "VServer \"%s\" limit reached (limit %s)%s.", dun_rope_text(vserver->id), limit.c_str(),
                         "");
    }
    vserver->connection_count++;
    bool new_high = vserver->connection_count > vserver->high_watermark;
    if (new_high) vserver->high_watermark = vserver->connection_count;
    // Copied under the mutex, because the message is written after the unlock, when the count may
    // have moved on.
    uint32_t count = vserver->connection_count;
    trm_mutex_unlock(vserver->mutex);
    if (new_high) {
        DUN_LOG(log, 4, "VServer \"%s\" new high watermark reached at %i (of %s).", dun_rope_text(vserver->id), (int)count,
                limit.c_str());
    }
    if (vserver->member_of == nullptr) return nullptr;

    // Undoes this level's increment; used when the parent is missing or refuses.
    auto take_back = [vserver]() {
        trm_mutex_lock(vserver->mutex);
        vserver->connection_count--;
        trm_mutex_unlock(vserver->mutex);
    };
    dun_config_vserver_t *parent = dun_config_find_vserver(config, vserver->member_of->data);
    if (parent == nullptr) {
        take_back();
        return es_create(DUN_ERROR_CORRUPT, "VServer \"%s\" was not found.", vserver->member_of->data);
    }
    errstack_t *error = dun_config_acquire_connection(config, parent, log);
    if (error != nullptr) {
        // Each level adds its line as the recursion unwinds, so the error shows the path from the
        // full record down to the one requested.
        es_push(error, "VServer \"%s\" connection limit failed due to VServer \"%s\".", dun_rope_text(vserver->id),
                dun_rope_text(parent->id));
        take_back();
    }
    return error;
}

// Works in two passes: the whole chain up to the top record is collected first and only then are
// the counts lowered, so a missing parent is noticed before any count has changed.
void dun_config_release_connection(dun_config_t *config, dun_config_vserver_t *vserver) {
    TRM_ASSERT(vserver != nullptr, "NULL virtual server.");
    std::vector<dun_config_vserver_t *> chain{vserver};
    for (dun_config_vserver_t *v = vserver; v->member_of != nullptr;) {
        v = dun_config_find_vserver(config, v->member_of->data);
        TRM_ASSERT(v != nullptr, "Parent VServer is referred to, but cannot be found.");
        chain.push_back(v);
        // The loader refuses circular membership; this bounds a hand-made configuration.
        TRM_ASSERT(chain.size() < 100000, "Circular reference in virtual server membership.");
    }
    // One mutex at a time, so the order in which records are visited cannot cause a deadlock.
    for (dun_config_vserver_t *v : chain) {
        trm_mutex_lock(v->mutex);
        TRM_ASSERT(v->connection_count > 0, "Attempt to release virtual server with zero reference count.");
        v->connection_count--;
        trm_mutex_unlock(v->mutex);
    }
}

// The entry takes over both strings, which must come from trm_mem_alloc because
// dun_config_count_entry_free returns them with trm_mem_free.
void dun_config_count_entry_init(dun_config_count_entry_t *entry, char *id, char *desc, uint32_t count) {
    entry->id = id;
    entry->desc = desc;
    entry->count = count;
}

void dun_config_count_entry_free(dun_config_count_entry_t *entry) {
    trm_mem_free(entry->id);
    trm_mem_free(entry->desc);
    entry->id = nullptr;
    entry->desc = nullptr;
}

namespace {

char *copy_text(const char *text) {
    size_t n = strlen(text) + 1;
    auto *copy = static_cast<char *>(trm_mem_alloc(n));
    memcpy(copy, text, n);
    return copy;
}

}  // namespace

// Reports the connections made directly to each record. Counts include those of members, so the
// direct children's counts are subtracted: a parent at 5 with children at 2 and 1 has 2 of its
// own. Grandchildren are already contained in the children's counts. The caller frees each entry's
// strings as well as the array.
array_t *dun_config_connection_counts(dun_config_t *config) {
    array_t *entries = array_create(sizeof(dun_config_count_entry_t));
    for (dun_config_vserver_t *v = config->vservers; v != nullptr; v = v->next) {
        uint32_t children = 0;
        trm_queue_t *queue = dun_config_children(config, dun_rope_text(v->id), nullptr);
        while (queue != nullptr && trm_queue_count(queue) > 0) {
            dun_config_vserver_t *child = nullptr;
            trm_queue_pop(queue, &child);
            trm_mutex_lock(child->mutex);
            uint32_t count = child->connection_count;
            trm_mutex_unlock(child->mutex);
            // An unsigned sum that wraps becomes smaller than before, which is what this detects.
            TRM_ASSERT(children + count >= children, "Overflow calculating VServer children connection count.");
            children += count;
        }
        if (queue != nullptr) trm_queue_destroy(queue);
        trm_mutex_lock(v->mutex);
        // The counts are read one after another under separate mutexes, and an acquire raises the
        // child before the parent, so the children may briefly add up to more than the parent. The
        // result is then 0 instead of a wrapped huge number.
        uint32_t own = v->connection_count > children ? v->connection_count - children : 0;
        trm_mutex_unlock(v->mutex);
        if (own == 0) continue;
        const char *desc = v->desc != nullptr && !rope_is_empty(v->desc) ? v->desc->data : dun_rope_text(v->id);
        dun_config_count_entry_t entry;
        dun_config_count_entry_init(&entry, copy_text(dun_rope_text(v->id)), copy_text(desc), own);
        array_append(entries, &entry);
    }
    return entries;
}

// ---------------------------------------------------------------------------------------------
// Security entries and level names

void dun_config_security_entries_destroy(array_t *entries) {
    // A record without a "Security" list has no array.
    if (entries == nullptr) return;
    for (uint64_t i = 0; i < array_get_length(entries); i++) {
        security_entry_free(static_cast<dun_config_security_t *>(array_get_element(entries, i)));
    }
    array_destroy(entries);
}

// Works in two stages: every item is split and checked for a known, unrepeated method, then the
// accepted entries are prepared. Either all succeed and the caller owns the array, or *entries
// stays null and everything built so far is freed.
errstack_t *dun_config_parse_security(const char *value, array_t **entries) {
    *entries = nullptr;
    array_t *list = array_create(sizeof(dun_config_security_t));
    errstack_t *error = nullptr;
    for (std::string piece : dun_split(value, ',')) {
        std::string entry_text;
        for (char c : piece) {
            // Spaces are dropped everywhere in an item, also inside the credential: "SHA-AES:ab c"
            // is read as "SHA-AES:abc".
            if (c != ' ') entry_text += c;
        }
        // Empty items are ignored, so "None,,SHA-AES:pw" has two entries and an empty value gives
        // an empty array without an error.
        if (entry_text.empty()) continue;
        size_t colon = entry_text.find(':');
        // Without a colon the whole item is the name. Only the first colon separates, so later
        // ones stay in the credential: in "SHA-AES:a:b" the colon is at 7 and the credential is
        // "a:b".
        std::string name = entry_text.substr(0, colon);
        dun_config_security_t entry = {0, nullptr, nullptr, nullptr};
        if (colon != std::string::npos) {
            if (colon + 1 == entry_text.size()) {
                error = es_create(DUN_ERROR_SECURITY_METHOD, "Missing password.");
                break;
            }
            entry.credential = rope_create(entry_text.c_str() + colon + 1);
        }
        // The name and the credential have been copied out by now, so the working texts can be
        // wiped; the messages below quote only the name.
        explicit_bzero(entry_text.data(), entry_text.size());
        explicit_bzero(piece.data(), piece.size());
        uint32_t method = dun_security_method_from_string(name.c_str());
        if (method == DUN_SECURITY_METHOD_UNKNOWN) {
            // The entry is not in the list yet, so destroying the list would not free its
            // credential.
            free_rope(&entry.credential);
            error = es_create(DUN_ERROR_SECURITY_METHOD, "Security method \"%s\" is not known.", name.c_str());
            break;
        }
        bool twice = false;
        for (uint64_t i = 0; i < array_get_length(list); i++) {
            auto *other = static_cast<dun_config_security_t *>(array_get_element(list, i));
            // Compared by method number, so two spellings of the same method count as a repeat.
            if (other->method == (int32_t)method) twice = true;
        }
        if (twice) {
            free_rope(&entry.credential);
            error = es_create(DUN_ERROR_SECURITY_METHOD,
                              "Security method \"%s\" has been defined more than once.", name.c_str());
            break;
        }
        entry.method = (int32_t)method;
        array_append(list, &entry);
    }
    // Preparation stops at the first error. Entries after it keep a null key and context, which
    // the destroy call accepts.
    for (uint64_t i = 0; error == nullptr && i < array_get_length(list); i++) {
        error = prepare_entry(static_cast<dun_config_security_t *>(array_get_element(list, i)));
    }
    if (error != nullptr) {
        dun_config_security_entries_destroy(list);
        return error;
    }
    *entries = list;
    return nullptr;
}

// For example "error" gives 7. Callers must test for -1 before storing the result in the unsigned
// level fields.
int dun_config_level_from_name(const char *name) {
    for (const level_name &l : level_names) {
        if (strcasecmp(l.name, name) == 0) return l.level;
    }
    return -1;
}
