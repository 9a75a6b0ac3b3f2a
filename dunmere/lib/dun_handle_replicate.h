// dunmere/lib/dun_handle_replicate.h: one BLOB copied to or from another store through a
// session handle. A local session replicates over a client connected to the other store
// (DNP4 push or pull); a remote session asks its server to do it with "ReplicateBLOB".
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct trm_observe trm_observe_t;
typedef struct dun_blob_tag dun_blob_tag_t;
typedef struct dun_client dun_client_t;
typedef struct dun_session_handle dun_session_handle_t;

// `client`: for a local session the connection to the other store (its store open, a session
// started); unused for a remote one. `target` receives the tag the other store holds the BLOB
// under.
errstack_t *dun_handle_replicate(dun_session_handle_t *session, dun_client_t *client, log_t *log,
                                 const void *tag, uint64_t tag_length, dun_blob_tag_t *target,
                                 trm_observe_t *observer, bool update_reference_counts, bool dont_compress,
                                 bool differencing);
// The same, pulled from the other store, which must offer pull (feature 21): else code 7.
errstack_t *dun_handle_replicate_pull(dun_session_handle_t *session, dun_client_t *client, log_t *log,
                                      const void *tag, uint64_t tag_length, dun_blob_tag_t *target,
                                      trm_observe_t *observer, bool update_reference_counts, bool dont_compress,
                                      bool differencing);
errstack_t *dun_handle_replicate_remote(dun_session_handle_t *session, log_t *log, const void *tag,
                                        uint64_t tag_length, dun_blob_tag_t *target, trm_observe_t *observer,
                                        bool update_reference_counts, bool dont_compress, bool differencing,
                                        bool pull);
errstack_t *dun_handle_replicate_local(dun_session_handle_t *session, log_t *log, const void *tag,
                                       uint64_t tag_length, dun_blob_tag_t *target, dun_client_t *client,
                                       trm_observe_t *observer, bool dont_compress, bool differencing, bool pull);
