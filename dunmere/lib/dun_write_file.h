// dunmere/lib/dun_write_file.h: copying between local BLOBs or files and a file or BLOB of the
// store a client connection reaches: a BLOB or a file sent as a remote file through WriteFile,
// and a file stored as a remote BLOB. The ReplicateBLOBV2 server runs them over its remote
// connection. The file area rule its source files obey is dun_file_area.h.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include <string>

#include "dunmere/lib/dun_file_area.h"
#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct file_object file_object_t;
typedef struct rope rope_t;
typedef struct trm_observe trm_observe_t;
typedef struct dun_client dun_client_t;
typedef struct dun_session_handle dun_session_handle_t;
typedef struct dun_store_filter_options dun_store_filter_options_t;
typedef struct dun_store_options dun_store_options_t;

enum : uint64_t {
    // A modification time not given: the source file is not checked after the copy.
    DUN_REPLICATE_FILE_TIME_UNKNOWN = 0x8000000000000000ULL,
};

// One end of a file copy: a file (its name) or, for a BLOB source, the tag bytes in `name`.
typedef struct dun_replicate_file {
    std::string name;
    uint64_t offset = 0;
    uint64_t length = 0;        // 0: to the end
    uint32_t block_size = 0;
    bool direct = false;        // opened with FILE_DIRECT
    bool sync = false;          // a target file is synchronised at the end
    uint64_t modification_time = DUN_REPLICATE_FILE_TIME_UNKNOWN;   // the value the source must keep
    const rope_t *area = nullptr;   // a source file: when set, opened inside this file area (dun_file_area_open)
} dun_replicate_file_t;

// Sends `length` bytes of the local BLOB from `offset` (0: to its end) as the remote file of
// the target descriptor.
errstack_t *dun_write_file_from_blob(dun_session_handle_t *session, dun_client_t *client, log_t *log,
                                     const void *tag, uint64_t tag_length, uint64_t offset, uint64_t length,
                                     const dun_replicate_file_t *target, trm_observe_t *observer);
// Sends the local file of the source descriptor as the remote file of the target descriptor.
// A source whose modification time is given and changed during the copy is code 14.
errstack_t *dun_write_file_from_file(dun_session_handle_t *session, dun_client_t *client, log_t *log,
                                     const dun_replicate_file_t *source, const dun_replicate_file_t *target,
                                     trm_observe_t *observer);
// Stores the local file of the source descriptor as a new BLOB of the store `client` reaches
// (a protocol-0 StreamBLOB store); `tag` receives the new tag, `stored` the bytes sent. The
// modification time is checked as for a file copy.
errstack_t *dun_write_file_to_blob(dun_client_t *client, log_t *log, const dun_replicate_file_t *source,
                                   const dun_store_filter_options_t *filter, const dun_store_options_t *options,
                                   std::string &tag, uint64_t *stored, trm_observe_t *observer);
