// app/db2vtool/file_reader.h: the reads of a regular file being backed up on a thread of their
// own, so that the kernel's copy of each chunk out of the file runs beside the calls that hand
// its bytes to the plug-in instead of between them. Chunks pass through a bounded set of
// buffers, in file order: the reader fills those the caller has given back, and stops at the
// end of the file or at its first failed read.
#pragma once
#include <stddef.h>
#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace db2vtool {

class FileReader {
public:
    // Reads `fd` from where it stands, chunks of at most `chunk_size` bytes into at most
    // `buffers` buffers. `ahead` false (a file that is not a regular one, whose reads may wait
    // for a writer that never comes), or no thread from the system: each chunk is read on the
    // caller's thread when asked for.
    FileReader(int fd, size_t chunk_size, size_t buffers, bool ahead);
    // Stops the reader once its read in flight is done.
    ~FileReader();
    FileReader(const FileReader &) = delete;
    FileReader &operator=(const FileReader &) = delete;

    // The next chunk: its byte count (0 at the end of the file) with the bytes in `*bytes`,
    // which stay valid until the next call; or -1 and the read's errno in `*error`.
    ssize_t next(const char **bytes, int *error);

private:
    struct Chunk {
        char *buffer;
        ssize_t length;   // as read() answered
        int error;
    };
    void run();
    Chunk read_chunk(char *buffer) const;

    const int fd_;
    const size_t chunk_size_;
    std::vector<std::unique_ptr<char[]>> owned_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<char *> free_;
    std::deque<Chunk> ready_;
    char *lent_ = nullptr;   // the buffer the caller holds
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace db2vtool
