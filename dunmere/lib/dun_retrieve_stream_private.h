// dunmere/lib/dun_retrieve_stream_private.h: the retrieve stream's record, shared by its two
// halves (dun_retrieve_stream.cpp: rounds and synchronous reads; dun_retrieve_stream_queue.cpp:
// asynchronous requests and request buffers).
#pragma once
#include <stdint.h>

#include <deque>
#include <vector>

#include "dunmere/lib/dun_retrieve_blocklet.h"
#include "dunmere/lib/dun_retrieve_stream.h"

typedef struct condition condition_t;
typedef struct trm_mutex trm_mutex_t;
typedef struct trm_thread trm_thread_t;
typedef struct dun_blob dun_blob_t;
typedef struct dun_blob_blocklet dun_blob_blocklet_t;
typedef struct dun_blob_iterator dun_blob_iterator_t;
typedef struct dun_blob_tag dun_blob_tag_t;
typedef struct dun_blocklet_quarantine dun_blocklet_quarantine_t;
typedef struct dun_dunmere dun_dunmere_t;
typedef struct dun_meta_data_array dun_meta_data_array_t;
typedef struct dun_retrieve_queue dun_retrieve_queue_t;

// A blocklet that a round cuts: its whole stored bytes, fetched once.
struct dun_retrieve_stream_working {
    bool valid;
    uint64_t index;
    uint8_t *buffer;   // MaximumBlockletLength bytes
    uint64_t length;
};

// One data blocklet of a round: the BLOB bytes it covers (from `start`, `span` of them) and how
// many of them the round takes.
struct dun_retrieve_stream_piece {
    uint64_t start;
    uint64_t span;
    uint64_t taken;
};

enum dun_retrieve_stream_thread_state : uint32_t {
    DUN_RETRIEVE_STREAM_THREAD_NOT_STARTED = 0,
    DUN_RETRIEVE_STREAM_THREAD_RUNNING = 1,
    DUN_RETRIEVE_STREAM_THREAD_FINISHED = 2,
};

enum dun_retrieve_stream_entry_state : uint32_t {
    DUN_RETRIEVE_STREAM_ENTRY_NEW = 0,
    DUN_RETRIEVE_STREAM_ENTRY_QUEUED = 1,
    DUN_RETRIEVE_STREAM_ENTRY_TAKEN = 2,
};

struct dun_retrieve_stream_entry {
    dun_retrieve_stream_request_t *request;
    uint32_t state;
};

struct dun_retrieve_stream {
    uint32_t head_guard;
    dun_session_handle_t *session;
    dun_dunmere_t *pool;
    dun_blob_tag_t *tag;
    uint64_t tag_type;
    uint32_t buffer_mode;
    dun_retrieve_queue_t *queue;
    uint64_t read_ahead_size;
    dun_blob_t *blob;
    dun_blob_blocklet_t *record;   // scratch record of `blob`
    dun_blob_iterator_t *copies;
    uint64_t position;
    uint64_t engine_offset;
    uint64_t engine_blocklet;
    uint32_t engine_within;
    uint8_t *read_ahead;
    uint64_t read_ahead_offset;
    uint64_t read_ahead_length;
    dun_retrieve_stream_working head;
    dun_retrieve_stream_working tail;
    uint64_t working_size;
    // A round's records and data blocklets, kept for the next round.
    std::vector<dun_retrieve_blocklet_t> *records;
    std::vector<dun_retrieve_stream_piece> *pieces;
    uint64_t fetched;   // blocklets handed to the retrieve queue
    // Filtered BLOBs: meta-data blocklets and unfiltering work, and the meta-data records
    // around the engine.
    bool filtered;
    uint8_t *scratch;
    uint64_t scratch_size;
    dun_meta_data_array_t *meta_data;
    bool error_state;
    int32_t failure_code;   // the code of the error that last put the stream into its error state
    trm_observe_t *observe;
    log_t *log;
    trm_mutex_t *inner;   // "Retrieve stream inner": serialises reads

    // Requests, under `queue_mutex`.
    trm_mutex_t *queue_mutex;   // "Retrieve stream request queue"
    condition_t *condition;
    trm_thread_t *thread;
    std::deque<dun_retrieve_stream_entry> *requests;
    uint32_t thread_state;
    uint64_t completed;
    uint64_t request_limit;
    uint64_t last_token;
    // Request buffers; their callers serialise them.
    uint64_t buffer_limit;
    uint64_t buffer_in_use;

    dun_blocklet_quarantine_t *quarantine;
    uint32_t tail_guard;
};

// Stops the request thread and drops the requests left (destroy).
void dun_retrieve_stream_stop_requests(dun_retrieve_stream_t *stream);
