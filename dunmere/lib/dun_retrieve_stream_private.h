// dunmere/lib/dun_retrieve_stream_private.h: the retrieve stream's record, shared by its three
// sources: dun_retrieve_stream.cpp (its life and the synchronous entry points),
// dun_retrieve_stream_rounds.cpp (rounds, retries on copies, reads at an offset) and
// dun_retrieve_stream_queue.cpp (asynchronous requests and request buffers). Both others read
// through the rounds; the rounds call neither.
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

// The most blocklets one round fetches: a read that needs more runs further rounds.
inline constexpr uint64_t kRetrieveStreamRoundBlocklets = 1024;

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

// Where the engine stands in the BLOB: the next byte a round gives, the blocklet that holds it,
// and how far into that blocklet's bytes it is.
struct dun_retrieve_stream_place {
    uint64_t offset;
    uint64_t blocklet;
    uint32_t within;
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
    dun_retrieve_stream_place engine;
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

// Holds the stream's inner mutex for its life.
struct RetrieveStreamInner {
    explicit RetrieveStreamInner(dun_retrieve_stream_t *s);
    ~RetrieveStreamInner();
    RetrieveStreamInner(const RetrieveStreamInner &) = delete;
    RetrieveStreamInner &operator=(const RetrieveStreamInner &) = delete;
    dun_retrieve_stream_t *stream;
};

// ---------------------------------------------------------------------------------------
// Rounds (dun_retrieve_stream_rounds.cpp)

// One blocklet of the BLOB as a round's plan sees it.
struct dun_retrieve_stream_blocklet {
    uint32_t cluster;
    uint32_t pattern;
    uint64_t location_key;
    uint64_t stored;   // its stored bytes
    uint64_t span;     // the BLOB's bytes it stands for: a filtered BLOB's data blocklets have more
    bool meta_data;
};

// The BLOB as a plan reads it: its length, its blocklet count and blocklet n.
struct dun_retrieve_stream_layout {
    uint64_t length;
    uint64_t blocklets;
    errstack_t *(*blocklet)(void *context, uint64_t n, dun_retrieve_stream_blocklet *out);
    void *context;
};

// What a round fetches and where it puts it. The blocklets go in the stream's `records` (their
// targets in the destination or a working buffer; a meta-data blocklet's, in the scratch buffer,
// only once it is fetched) and the BLOB bytes each data blocklet gives in its `pieces`.
struct dun_retrieve_stream_plan {
    uint64_t collected;                  // the BLOB's bytes the round gives
    uint32_t start_within;               // how far into its first blocklet the round starts
    std::vector<uint64_t> meta_lengths;  // the meta-data blocklets' lengths, in blocklet order
    uint64_t meta_total;
};

// Plans a round from the stream's place: at most `length` bytes into `destination` and at most
// a round's count of blocklets, moving the place past them. A blocklet taken whole goes
// straight to the destination (marked for the wire with `wire`, in a BLOB stored unfiltered),
// one the round cuts to a working buffer; the head buffer that holds the round's first blocklet
// already, as the last round's tail, is not fetched again. Reads nothing but the layout: a
// test gives it a stream record and a layout of its own. A record longer than where it goes is
// damage (code 6).
errstack_t *dun_retrieve_stream_plan_round(dun_retrieve_stream_t *stream, const dun_retrieve_stream_layout &layout,
                                           uint8_t *destination, uint64_t length, bool wire,
                                           dun_retrieve_stream_plan *plan);
// Reads at a BLOB offset under the inner mutex; with `pieces`, a read for the wire.
errstack_t *dun_retrieve_stream_read_locked(dun_retrieve_stream_t *stream, log_t *log, void *destination,
                                            uint64_t length, uint64_t offset, uint64_t *count,
                                            std::vector<transact_wire_piece_t> *pieces = nullptr);
// Moves the engine to a BLOB offset; in a filtered BLOB the meta-data before it is loaded.
errstack_t *dun_retrieve_stream_position(dun_retrieve_stream_t *stream, log_t *log, uint64_t offset);
// The stream enters its error state because of `error`, whose code later calls are answered with.
void dun_retrieve_stream_fail(dun_retrieve_stream_t *stream, const errstack_t *error);
// Names the stream's BLOB as the error's last entry.
void dun_retrieve_stream_push_blob_error(const dun_retrieve_stream_t *stream, errstack_t *error);
