// The StreamBLOB server's read-ahead thread and its ring of chunks.
#include "dunmere/lib/dun_trans_stream_read_ahead.h"

#include <pthread.h>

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
    : stream_(stream), log_(log), next_(offset), wire_(wire), thread_([this] { run(); }) {}

StreamReadAhead::~StreamReadAhead() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
    for (Chunk &chunk : ring_) {
        if (chunk.error != nullptr) es_destroy(chunk.error);
    }
    for (uint8_t *buffer : buffers_) trm_mem_free(buffer);
}

StreamReadAhead::Chunk *StreamReadAhead::front() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !ring_.empty() || ended_; });
    return ring_.empty() ? nullptr : &ring_.front();
}

void StreamReadAhead::pop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        spare_.push_back(ring_.front().data);
        spare_pieces_.push_back(std::move(ring_.front().pieces));
        spare_pieces_.back().clear();
        ring_.pop_front();
    }
    changed_.notify_all();
}

uint64_t StreamReadAhead::position() {
    std::lock_guard<std::mutex> lock(mutex_);
    return first_unsent();
}

uint64_t StreamReadAhead::stop(errstack_t **failed) {
    std::unique_lock<std::mutex> lock(mutex_);
    stop_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !busy_; });
    *failed = nullptr;
    for (Chunk &chunk : ring_) {
        if (chunk.error != nullptr && *failed == nullptr) std::swap(*failed, chunk.error);
    }
    return first_unsent();
}

uint64_t StreamReadAhead::first_unsent() const {
    return ring_.empty() ? next_ : ring_.front().offset + ring_.front().used;
}

void StreamReadAhead::run() {
    pthread_setname_np(pthread_self(), "stream_ahead");
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stop_ || (!ended_ && ring_.size() < kReadAheadChunks); });
        if (stop_) return;
        Chunk chunk;
        if (!spare_pieces_.empty()) {
            chunk.pieces = std::move(spare_pieces_.back());
            spare_pieces_.pop_back();
        }
        if (!spare_.empty()) {
            chunk.data = spare_.back();
            spare_.pop_back();
        } else {
            chunk.data = static_cast<uint8_t *>(trm_mem_alloc(kReadAheadChunkSize));
            buffers_.push_back(chunk.data);
        }
        chunk.offset = next_;
        busy_ = true;
        lock.unlock();
        chunk.error = wire_ ? dun_handle_retrieve_stream_read_wire(stream_, log_, chunk.data, kReadAheadChunkSize,
                                                                   &chunk.pieces, &chunk.got)
                            : dun_handle_retrieve_stream_read(stream_, log_, chunk.data, kReadAheadChunkSize, &chunk.got);
        // A failed read leaves the stream of no further use: nothing more is asked of it.
        const bool end = chunk.error != nullptr || chunk.got == 0 || dun_handle_retrieve_stream_at_end(stream_);
        lock.lock();
        busy_ = false;
        next_ += chunk.got;
        if (chunk.got > 0 || chunk.error != nullptr) {
            ring_.push_back(std::move(chunk));
        } else {
            spare_.push_back(chunk.data);
            spare_pieces_.push_back(std::move(chunk.pieces));
        }
        ended_ = ended_ || end;
        changed_.notify_all();
    }
}

}  // namespace dun
