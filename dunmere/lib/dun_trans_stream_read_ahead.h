// dunmere/lib/dun_trans_stream_read_ahead.h: the StreamBLOB server's read-ahead. A thread of its
// own reads a retrieve stream ahead of the client into a ring of chunks, so that the
// connection's thread sends what was read while the stream reads (and decodes) what comes next,
// within a Read and between the client's Reads. While it lives the stream's reading and position
// are the read-ahead's alone: the caller stops it before it reads, seeks or queues requests.
#pragma once
#include <stdint.h>

#include <vector>

#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/transact_wire.h"
#include "lib_trelmoor_c/trm_work_ring.h"

typedef struct log log_t;
typedef struct dun_retrieve_stream_handle dun_retrieve_stream_handle_t;

namespace dun {

class StreamReadAhead {
public:
    struct Chunk {
        uint8_t *data = nullptr;
        uint64_t offset = 0;    // where it starts in the BLOB
        uint64_t got = 0;
        uint64_t used = 0;      // sent so far
        errstack_t *error = nullptr;
        // Read for the wire: the blocklets left as they are stored, and the first not sent.
        std::vector<transact_wire_piece_t> pieces;
        size_t next_piece = 0;
        bool begun = false;     // its read has started (under the ring's lock)
    };

    // Reads on from `offset` while the ring has room, until the stream's end or a read that
    // fails or gives nothing. With `wire`, the chunks are read for the wire
    // (dun_handle_retrieve_stream_read_wire).
    StreamReadAhead(dun_retrieve_stream_handle_t *stream, log_t *log, uint64_t offset, bool wire);
    ~StreamReadAhead();
    StreamReadAhead(const StreamReadAhead &) = delete;
    StreamReadAhead &operator=(const StreamReadAhead &) = delete;

    // The oldest chunk not sent whole, waiting until it has been read; NULL once the stream has
    // nothing more. The caller takes bytes from it (`used`) and a failure from it (`error`).
    Chunk *front();
    // The front chunk was sent whole: its buffer is read into again.
    void pop();
    // The BLOB offset of the first byte not sent: where the client's position stands.
    uint64_t position();
    // Stops reading, once a read in flight has ended: the position as above; `failed` holds the
    // first failure of a read, whose stream is of no further use (NULL: none).
    uint64_t stop(errstack_t **failed);

private:
    void read(Chunk &chunk);
    void ask();

    dun_retrieve_stream_handle_t *stream_;
    log_t *log_;
    std::vector<uint8_t *> buffers_;    // every buffer made, freed at the end (the thread's)
    uint64_t next_;                     // where the next read starts (under the ring's lock)
    bool wire_;
    bool ended_ = false;                // nothing more is read (under the ring's lock)
    // Each slot a read asked of the thread: asked for at the start and as each chunk is sent,
    // until the stream has nothing more.
    trm::WorkRing<Chunk> ring_;         // last: its thread starts once everything above is set
};

}  // namespace dun
