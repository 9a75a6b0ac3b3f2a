// dunmere/lib/dun_config.h: the store server's configuration. One master record configures the
// server process (network, memory, logs, user, PID file); each virtual server record is a
// store a client can select, and inherits what it leaves out from the default-settings
// record. The configuration is read-only once loaded, except the records' connection counts
// and high watermarks (under each record's mutex) and the master's "MaxClients", which an
// administrator may change while the server runs.
//
// Every text field is a rope, NULL while the field is absent. The "Security" credentials and
// the keys derived from them are secrets: nothing here logs or shows them.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct array array_t;
typedef struct lm lm_t;
typedef struct log log_t;
typedef struct rope rope_t;
typedef struct trm_mutex trm_mutex_t;
typedef struct trm_queue trm_queue_t;
typedef struct trm_secure_context trm_secure_context_t;

enum : uint32_t {
    DUN_CONFIG_UNLIMITED = 0xFFFFFFFFu,   // "MaxClients" "Unlimited"
    DUN_CONFIG_PORT_DEFAULT = 1062,
    DUN_CONFIG_MAX_CLIENTS_LIMIT = 1500,
    DUN_CONFIG_MAX_ARGUMENTS = 7,
};

enum : uint64_t {
    DUN_CONFIG_NO_MEMORY_LIMIT = ~uint64_t{0},   // "MemoryLimit" "None"
    DUN_CONFIG_MEMORY_LIMIT_MINIMUM = 536870912,  // 512 MiB
};

// One entry of a virtual server's "Security" list, prepared for Authenticate.
typedef struct dun_config_security {
    int32_t method;                 // DUN_SECURITY_METHOD_* (dun_credential.h)
    rope_t *credential;             // as configured; a secret (NULL for "None")
    rope_t *key;                    // the derived key: the iterated digest of the password, or
                                    // the key given in hexadecimal; NULL for "None" and TLS,
                                    // and for entries that were not prepared
    trm_secure_context_t *tls;      // "TLS-SHA256-AES256" only: the server's TLS context
} dun_config_security_t;

typedef struct dun_config_vserver {
    rope_t *id;
    rope_t *enabled;
    uint8_t enabled_flag;
    rope_t *desc;
    rope_t *member_of;
    rope_t *domain;
    rope_t *domain_alias;
    rope_t *server_ip;
    rope_t *client_ip;
    rope_t *security;
    array_t *security_entries;      // dun_config_security_t, in the order of the list
    rope_t *compression;
    rope_t *root_dir;               // "DUNRootDir"
    rope_t *user;
    rope_t *group;
    rope_t *timeout_text;           // "TimeoutMillisecs"
    uint32_t timeout_ms;
    rope_t *admin_email;
    rope_t *file_write_root;
    rope_t *max_clients_text;
    uint32_t max_clients;           // DUN_CONFIG_UNLIMITED for "Unlimited"
    rope_t *store_network_threads;
    uint8_t store_network_threads_flag;
    trm_mutex_t *mutex;             // "virtual server access": the count and the watermark
    uint32_t high_watermark;
    uint32_t connection_count;
    struct dun_config_vserver *next;
} dun_config_vserver_t;

// One line of "ConnectionsReport".
typedef struct dun_config_count_entry {
    char *id;
    char *desc;                     // the "Desc", or the "ID" when "Desc" is empty
    uint32_t count;
} dun_config_count_entry_t;

typedef struct dun_config {
    rope_t *arguments;
    uint32_t argument_count;
    rope_t *listen_ip;
    rope_t *server_ip;
    rope_t *client_ip;
    rope_t *port_text;
    uint32_t port;
    rope_t *port_retry_text;        // "PortRetryTimeoutSecs"
    uint32_t port_retry;
    rope_t *max_clients_text;
    uint32_t max_clients;
    rope_t *memory_limit_text;
    uint64_t memory_limit;          // DUN_CONFIG_NO_MEMORY_LIMIT for "None"
    rope_t *huge_page_limit_text;   // "HugePageMemoryLimit"
    uint64_t huge_page_limit;
    rope_t *server_dir;
    rope_t *log_file;
    rope_t *log_file_severity;
    uint32_t log_file_level;
    rope_t *log_stream_severity;
    uint32_t log_stream_level;
    rope_t *log_system_severity;
    uint32_t log_system_level;
    rope_t *network_log_severity;
    uint32_t network_log_level;
    rope_t *pid_file;
    rope_t *user;
    rope_t *group;
    rope_t *timeout_text;           // "TimeoutMillisecs"
    uint32_t timeout_ms;
    rope_t *hard_timeout_text;      // "HardTerminationTimeout"
    uint32_t hard_timeout;
    rope_t *needs_super;
    uint8_t needs_super_flag;
    rope_t *admin_email;
    dun_config_vserver_t *defaults;   // the default-settings record
    dun_config_vserver_t *vservers;   // in the reverse order of the file
} dun_config_t;

// Loads a configuration file. `macros` holds the caller's macros (digits 1 to 9 are the
// arguments; an empty one may be prompted for, as the "Arguments" field says); on success its
// digits 1 to 9 hold the arguments. NULL macros: an empty table.
errstack_t *dun_config_load(const char *file_name, lm_t *macros, dun_config_t **out);
// The configuration as it stands without a file (the settings-text writer's template); its
// macros are not expanded.
dun_config_t *dun_config_create_default(void);
void dun_config_destroy(dun_config_t *config);
// An empty configuration (texts absent, the levels at Information, the hard-termination timeout
// 30) and an empty record with its mutex: the loader's starting points.
dun_config_t *dun_config_create_empty(void);
dun_config_vserver_t *dun_config_vserver_create(void);
void dun_config_vserver_destroy(dun_config_vserver_t *vserver);

dun_config_vserver_t *dun_config_get_default_settings(dun_config_t *config);
// Exact, case-sensitive.
dun_config_vserver_t *dun_config_find_vserver(dun_config_t *config, const char *id);
// The one record whose "Domain" or a "DomainAlias" name equals the name in any case; NULL when
// none or more than one does.
dun_config_vserver_t *dun_config_find_vserver_by_domain(dun_config_t *config, const char *name);
// Appends every record whose "MemberOf" is `id` (pointers, dun_config_vserver_t *) to the
// queue, creating one when NULL is given and a child is found.
trm_queue_t *dun_config_children(dun_config_t *config, const char *id, trm_queue_t *queue);

// A connection slot on the record and each of its ancestors; 10019 when one is full.
errstack_t *dun_config_acquire_connection(dun_config_t *config, dun_config_vserver_t *vserver, log_t *log);
void dun_config_release_connection(dun_config_t *config, dun_config_vserver_t *vserver);
// dun_config_count_entry_t, one per record that holds connections of its own.
array_t *dun_config_connection_counts(dun_config_t *config);
void dun_config_count_entry_init(dun_config_count_entry_t *entry, char *id, char *desc, uint32_t count);
void dun_config_count_entry_free(dun_config_count_entry_t *entry);

// A new rope with the record's "DUNRootDir".
rope_t *dun_config_create_from_dunrootdir(const dun_config_vserver_t *vserver);

// Parses a "Security" value into prepared entries (a new array in *entries); code 10028 for a
// bad list. Shared by the loader and by tools that write configurations.
errstack_t *dun_config_parse_security(const char *value, array_t **entries);
void dun_config_security_entries_destroy(array_t *entries);

// Log level names of the severity fields ("Debug_3" 0 to "Silence" 11, any case); -1 for
// another name.
int dun_config_level_from_name(const char *name);
