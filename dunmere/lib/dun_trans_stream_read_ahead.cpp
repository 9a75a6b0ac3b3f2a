// The StreamBLOB server's read-ahead thread and its ring of chunks.
#include "dunmere/lib/dun_trans_stream_read_ahead.h"

#include "dunmere/lib/dun_handle_retrieve_stream.h"
#include "lib_trelmoor_c/mem_thin.h"

namespace dun {

namespace {

// 16 MiB read ahead in all. A chunk is one read of the stream, whose rounds write it straight;
// large ones keep each round's blocklets many.
constexpr size_t kReadAheadChunks = 4;
constexpr uint64_t kReadAheadChunkSize = 4 * 1048576;

}  // namespace

StreamReadAhead::StreamReadAhead(dun_retrieve_stream_handle_t *stream, log_t *log, uint64_t offset, bool wire)
    : stream_(stream), log_(log), next_(offset), wire_(wire), ring_(kReadAheadChunks, [this](Chunk &chunk, bool, unsigned) {
          read(chunk);
          return false;
      }) {
    // A thread the system refuses leaves the reads to the connection's thread (front()).
    ring_.start(1, "stream_ahead");
    for (size_t i = 0; i < kReadAheadChunks; ++i) ask();
}

StreamReadAhead::~StreamReadAhead() {
    ring_.stop_and_join();
    ring_.each_left([](Chunk &chunk) {
        if (chunk.error != nullptr) es_destroy(chunk.error);
    });
    for (uint8_t *buffer : buffers_) trm_mem_free(buffer);
}

// One more read asked of the thread. The slot is out of the ring until submitted: its mark
// from an earlier read is cleared without the lock.
void StreamReadAhead::ask() {
    if (Chunk *chunk = ring_.reserve()) {
        chunk->begun = false;
        ring_.submit();
    }
}

StreamReadAhead::Chunk *StreamReadAhead::front() {
    for (;;) {
        if (ring_.workers() == 0) ring_.help();
        Chunk *chunk = ring_.wait_oldest();
        if (chunk == nullptr || chunk->got > 0 || chunk->error != nullptr) return chunk;
        // A read at the end: nothing more is asked.
        ring_.release();
    }
}

void StreamReadAhead::pop() {
    ring_.release();
    if (!ring_.locked([this] { return ended_; })) ask();
}

uint64_t StreamReadAhead::position() {
    return ring_.with_oldest([this](const Chunk *oldest) {
        return oldest != nullptr && oldest->begun ? oldest->offset + oldest->used : next_;
    });
}

uint64_t StreamReadAhead::stop(errstack_t **failed) {
    ring_.stop_and_join();
    *failed = nullptr;
    ring_.each_left([failed](Chunk &chunk) {
        if (chunk.error != nullptr && *failed == nullptr) std::swap(*failed, chunk.error);
    });
    return position();
}

// One chunk read from where the last one ended; nothing once the stream has ended.
void StreamReadAhead::read(Chunk &chunk) {
    chunk.got = chunk.used = 0;
    chunk.next_piece = 0;
    chunk.pieces.clear();
    chunk.error = nullptr;
    const bool ended = ring_.locked([&] {
        chunk.offset = next_;
        chunk.begun = true;
        return ended_;
    });
    if (ended) return;
    if (chunk.data == nullptr) {
        chunk.data = static_cast<uint8_t *>(trm_mem_alloc(kReadAheadChunkSize));
        buffers_.push_back(chunk.data);
    }
    chunk.error = wire_ ? dun_handle_retrieve_stream_read_wire(stream_, log_, chunk.data, kReadAheadChunkSize,
                                                               &chunk.pieces, &chunk.got)
                        : dun_handle_retrieve_stream_read(stream_, log_, chunk.data, kReadAheadChunkSize, &chunk.got);
    // A failed read leaves the stream of no further use: nothing more is asked of it.
    const bool end = chunk.error != nullptr || chunk.got == 0 || dun_handle_retrieve_stream_at_end(stream_);
    ring_.locked([&] {
        next_ += chunk.got;
        ended_ = ended_ || end;
    });
}

}  // namespace dun
