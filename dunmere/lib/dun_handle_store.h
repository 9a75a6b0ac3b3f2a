// dunmere/lib/dun_handle_store.h: a file, or a range of it, stored as a new BLOB through a
// session handle, local or remote alike. A read thread fills one large buffer while the
// caller's thread hands the other to the store stream. The path "-" is standard input.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "dunmere/lib/dun_handle_retrieve.h"
#include "dunmere/lib/dun_handle_store_stream.h"
#include "lib_trelmoor_c/errstack.h"

typedef struct dun_statistics_operation dun_statistics_operation_t;

// `tag` receives the store's tag width. `stored` counts the bytes read from the file. The link
// statistics (NULL: not wanted) are those of a remote stream; the operation statistics are
// left invalid when the server keeps none.
errstack_t *dun_handle_store_file(dun_session_handle_t *session, log_t *log, dun_statistics_t *statistics,
                                  const dun_file_description_t *file, const dun_store_filter_options_t *parameters,
                                  const dun_store_stream_options_t *options, uint32_t dnp4_option, int32_t colocated,
                                  bool differencing, trm_observe_t *observer, void *tag, uint64_t *stored,
                                  dun_store_link_statistics_t *link, dun_statistics_operation_t *operation);
