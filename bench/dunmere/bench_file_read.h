// bench/dunmere/bench_file_read.h: the file system's own sequential read speed, which the
// verify benchmarks print beside their figures: the files under a folder, their page cache
// dropped, and read once each with O_DIRECT in 8 MiB requests.
#pragma once
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace bench_file_read {

inline std::vector<std::string> files_under(const std::string &folder) {
    std::vector<std::string> files;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) files.push_back(entry.path().string());
    }
    return files;
}

inline uint64_t total_bytes(const std::vector<std::string> &files) {
    uint64_t total = 0;
    for (const std::string &file : files) total += std::filesystem::file_size(file);
    return total;
}

// Written back and dropped from the page cache, so that the next read comes from the disk.
inline void drop_cache(const std::vector<std::string> &files) {
    for (const std::string &file : files) {
        const int fd = open(file.c_str(), O_RDONLY);
        if (fd < 0) continue;
        fdatasync(fd);
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        close(fd);
    }
}

// Bytes read with O_DIRECT, every file once; the time through *seconds.
inline uint64_t direct_read(const std::vector<std::string> &files, double *seconds) {
    constexpr size_t kRequest = 8 << 20;
    void *buffer = nullptr;
    if (posix_memalign(&buffer, 4096, kRequest) != 0) exit(1);
    uint64_t total = 0;
    const auto start = std::chrono::steady_clock::now();
    for (const std::string &file : files) {
        const int fd = open(file.c_str(), O_RDONLY | O_DIRECT);
        if (fd < 0) {
            perror(file.c_str());
            exit(1);
        }
        for (;;) {
            const ssize_t n = read(fd, buffer, kRequest);
            if (n <= 0) break;
            total += static_cast<uint64_t>(n);
        }
        close(fd);
    }
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    free(buffer);
    return total;
}

}  // namespace bench_file_read
