// dunmere/lib/dun_blocklet_extractor.h: the blocklet extractor. Once a cluster body (or a range
// of it) has been read from disk, the blocklets a request wants are cut out of it, copied and
// decompressed where needed. The extractor spreads that work over a pool of worker threads:
// each request is a job of n blocklets, and the workers take its blocklets one at a time. With
// threads disabled (the pool size is 0), or when the pool shuts down under a job, the caller
// extracts the blocklets itself, so a job always ends complete or with its first error.
//
// The pool size is the key/value parameter "blocklet_extractor.thread_count" (by default the
// number of processors), read at creation and after every parameter load; the key/value
// parameters must be started first.
//
// Locks: "blocklet extractor threads mutex" (the worker list) before "blocklet extractor
// queue", which comes before a job's own mutex. The waiting caller blocks on its job, not on
// the queue.
#pragma once
#include <stdint.h>

#include "dunmere/lib/dun_cluster_header.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/trm_compress_set.h"

typedef struct log log_t;
typedef struct array array_t;
typedef struct dun_settings dun_settings_t;
typedef struct dun_cluster_context dun_cluster_context_t;

enum : uint32_t {
    DUN_BLOCKLET_EXTRACTOR_GUARD_HEAD = 0x5BBCD410,
    DUN_BLOCKLET_EXTRACTOR_GUARD_TAIL = 0x51CB0E21,
    DUN_BLOCKLET_EXTRACTOR_DEAD_HEAD = 0xA4432BEF,
    DUN_BLOCKLET_EXTRACTOR_DEAD_TAIL = 0xAE34F1DE,
    DUN_BLOCKLET_EXTRACTOR_SHUT_DOWN = 17,   // the code of a job the pool gave up
};

namespace dun {

// What one extraction reads: a segment [start, start + length) of a cluster's body in memory,
// the cluster's header that locates the blocklets in it, the algorithms to undo, and the
// requests (their entry numbers in, data and results out).
struct BlockletExtraction {
    log_t *log;
    dun_cluster_header_t *header;
    trm_compress_set_t decompress;
    const uint8_t *segment;
    uint64_t segment_start;
    uint64_t segment_length;
    dun_cluster_blocklet_request_t *requests;
    uint64_t request_count;   // how many `requests` holds
};

class BlockletExtractor {
public:
    class Private;

    // Starts as many workers as the parameter asks; the extractor owns the settings.
    BlockletExtractor(log_t *log, dun_settings_t *settings);
    ~BlockletExtractor();
    BlockletExtractor(const BlockletExtractor &) = delete;
    BlockletExtractor &operator=(const BlockletExtractor &) = delete;

    // Extracts requests first .. first + count - 1 (the requests must hold them all), with the
    // caller's context when it does the work itself. Returns when all are done; throws
    // trm::ErrorStack with the job's first error.
    void get_data(const BlockletExtraction &extraction, dun_cluster_context_t *context, uint64_t first,
                  uint64_t count);
    uint64_t thread_count() const;

private:
    Private *private_;
};

}  // namespace dun

// The C interface. Creation takes over the settings object (also when it fails).
dun::BlockletExtractor *dun_blocklet_extractor_create(log_t *log, dun_settings_t *settings);
// NULL does nothing.
void dun_blocklet_extractor_destroy(dun::BlockletExtractor *extractor);
// `requests` is an array of dun_cluster_blocklet_request_t holding at least first + count of
// them; the segment is bytes [start, start + length) of the body.
errstack_t *dun_blocklet_extractor_get_data(dun::BlockletExtractor *extractor, log_t *log,
                                            dun_cluster_header_t *header, trm_compress_set_t decompress,
                                            dun_cluster_context_t *context, const uint8_t *segment, uint64_t start,
                                            uint64_t length, array_t *requests, uint64_t first, uint64_t count);
uint64_t dun_blocklet_extractor_thread_count(dun::BlockletExtractor *extractor);
