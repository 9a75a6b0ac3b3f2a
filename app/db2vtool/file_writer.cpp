// The writer thread of a restored file.
#include "app/db2vtool/file_writer.h"

#include <errno.h>
#include <pthread.h>
#include <unistd.h>

#include <system_error>

namespace db2vtool {

FileWriter::FileWriter(int fd, size_t chunk_size, size_t buffers)
    : fd_(fd), chunk_size_(chunk_size), most_buffers_(buffers > 0 ? buffers : 1), write_behind_(fd) {
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error &) {
        // No thread: write() writes at once.
    }
}

FileWriter::~FileWriter() {
    // What was handed over is written even when the caller failed afterwards: a restore cut
    // short leaves every byte it read in the file, as it would without the thread.
    finish();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

char *FileWriter::take() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (error_ != 0) return nullptr;
        if (!free_.empty()) {
            char *buffer = free_.back();
            free_.pop_back();
            return buffer;
        }
        // Buffers are made as the writer falls behind, up to the bound.
        if (owned_.size() < most_buffers_) {
            // Not cleared: the pages of a large chunk cost memory only once bytes arrive.
            owned_.push_back(std::make_unique_for_overwrite<char[]>(chunk_size_));
            return owned_.back().get();
        }
        changed_.wait(lock);
    }
}

void FileWriter::write(char *buffer, size_t length) {
    if (!thread_.joinable()) {
        if (error_ == 0) error_ = write_chunk({buffer, length});
        free_.push_back(buffer);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queued_.push_back({buffer, length});
    }
    changed_.notify_all();
}

int FileWriter::finish() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return error_ != 0 || (queued_.empty() && !writing_); });
    return error_;
}

int FileWriter::error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

void FileWriter::run() {
    pthread_setname_np(pthread_self(), "file_writer");
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stop_ || !queued_.empty(); });
        if (stop_) return;
        const Chunk chunk = queued_.front();
        queued_.pop_front();
        // Nothing after a failed chunk is written: the file would have a hole.
        if (error_ != 0) {
            free_.push_back(chunk.buffer);
            changed_.notify_all();
            continue;
        }
        writing_ = true;
        lock.unlock();
        const int failed = write_chunk(chunk);
        lock.lock();
        writing_ = false;
        free_.push_back(chunk.buffer);
        if (error_ == 0) error_ = failed;
        changed_.notify_all();
    }
}

int FileWriter::write_chunk(const Chunk &chunk) {
    const char *p = chunk.buffer;
    size_t left = chunk.length;
    while (left > 0) {
        const ssize_t n = ::write(fd_, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n == 0 ? EIO : errno;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return write_behind_.wrote(chunk.length) ? 0 : errno;
}

}  // namespace db2vtool
