// The reader thread of a file being backed up.
#include "app/db2vtool/file_reader.h"

#include <errno.h>
#include <pthread.h>
#include <unistd.h>

#include <system_error>

namespace db2vtool {

FileReader::FileReader(int fd, size_t chunk_size, size_t buffers, bool ahead) : fd_(fd), chunk_size_(chunk_size) {
    const size_t count = ahead && buffers > 1 ? buffers : 1;
    for (size_t i = 0; i < count; ++i) {
        // Not cleared: the reads write every byte that is handed out.
        owned_.push_back(std::make_unique_for_overwrite<char[]>(chunk_size_));
        free_.push_back(owned_.back().get());
    }
    if (count < 2) return;
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error &) {
        // No thread: next() reads.
    }
}

FileReader::~FileReader() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

FileReader::Chunk FileReader::read_chunk(char *buffer) const {
    ssize_t n;
    do n = ::read(fd_, buffer, chunk_size_);
    while (n < 0 && errno == EINTR);
    return {buffer, n, n < 0 ? errno : 0};
}

ssize_t FileReader::next(const char **bytes, int *error) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (lent_ != nullptr) {
        free_.push_back(lent_);
        lent_ = nullptr;
        changed_.notify_all();
    }
    Chunk chunk{};
    if (!thread_.joinable()) {
        chunk = read_chunk(free_.back());
    } else {
        changed_.wait(lock, [this] { return !ready_.empty(); });
        chunk = ready_.front();
        ready_.pop_front();
    }
    if (chunk.length <= 0) {
        // The last chunk: the reader has stopped.
        *bytes = nullptr;
        *error = chunk.error;
        if (!thread_.joinable()) return chunk.length;
        ready_.push_front(chunk);   // asked again, it answers the same
        return chunk.length;
    }
    if (thread_.joinable()) {
        lent_ = chunk.buffer;
    }
    *bytes = chunk.buffer;
    *error = 0;
    return chunk.length;
}

void FileReader::run() {
    pthread_setname_np(pthread_self(), "file_reader");
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stop_ || !free_.empty(); });
        if (stop_) return;
        char *buffer = free_.back();
        free_.pop_back();
        lock.unlock();
        const Chunk chunk = read_chunk(buffer);
        lock.lock();
        ready_.push_back(chunk);
        changed_.notify_all();
        if (chunk.length <= 0) return;   // the end of the file, or a failure: nothing more to read
    }
}

}  // namespace db2vtool
