// dunmere/lib/dun_blob_properties.h: the small record of a local BLOB's properties that a
// replication reads before it sends the BLOB.
#pragma once
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct dun_session_handle dun_session_handle_t;

typedef struct dun_blob_properties {
    char tag_text[65];          // the tag as hex text
    uint32_t reference_count;   // the BLOB's reference count
    uint64_t length;
    uint32_t flags;             // the BLOB's flag word
    uint32_t transient;         // the look-up says a better instance may be out of service
} dun_blob_properties_t;

// Looks the tag up in the local session's pool, read-locked, inside an operation of the
// session. A BLOB the pool does not hold (a deleted one included) is an error (code 5).
errstack_t *dun_blob_properties_read(dun_session_handle_t *session, log_t *log, const void *tag,
                                     dun_blob_properties_t *properties);
