// app/db2vtool/file_writer.h: the writes of a restored file on a thread of their own, so that
// the kernel's copy of each chunk into the file (and the write-back behind it) runs beside the
// reads from the plug-in instead of between them. Chunks pass through a bounded set of
// buffers: the reader fills one while the writer writes those before it, in order, and waits
// only when every buffer is waiting to be written.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/db2vtool/write_behind.h"

namespace db2vtool {

class FileWriter {
public:
    // Writes to `fd` at its end, in chunks of at most `chunk_size` bytes, through at most
    // `buffers` buffers. Without a thread (the system refused one) every chunk is written on
    // the caller's thread as it is handed over.
    FileWriter(int fd, size_t chunk_size, size_t buffers);
    // Writes what was handed over (unless a write failed), then stops the writer.
    ~FileWriter();
    FileWriter(const FileWriter &) = delete;
    FileWriter &operator=(const FileWriter &) = delete;

    // An empty buffer of chunk_size bytes, waiting while all are handed over; nullptr once a
    // write has failed (error() says why).
    char *take();
    // Hands a buffer from take() over to be written, `length` bytes of it.
    void write(char *buffer, size_t length);
    // Waits until every chunk handed over is written. 0, or the errno of the first failure.
    int finish();
    int error() const;

private:
    struct Chunk {
        char *buffer;
        size_t length;
    };
    void run();
    // Writes one chunk whole and hands it to the disk; the errno of a failure, else 0.
    int write_chunk(const Chunk &chunk);

    const int fd_;
    const size_t chunk_size_;
    const size_t most_buffers_;
    WriteBehind write_behind_;
    std::vector<std::unique_ptr<char[]>> owned_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<char *> free_;
    std::deque<Chunk> queued_;
    bool writing_ = false;   // the writer holds a chunk it took off the queue
    bool stop_ = false;
    int error_ = 0;
    std::thread thread_;
};

}  // namespace db2vtool
