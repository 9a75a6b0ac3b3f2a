// tests/dunmere/lib/cluster_body_file.h: the body file of a cluster of a pool on disk, and a
// byte of a file changed in place, for tests that damage stored data.
#pragma once
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace cluster_body_test {

// The body file of cluster `cluster` under the pool's root ("" when there is none).
inline std::string cluster_body_file(const std::string &root, uint32_t cluster) {
    char name[16];
    snprintf(name, sizeof name, "%04u.dat", cluster - 1);
    const std::filesystem::path bodies = root + "clusters/cluster_bodies";
    std::error_code ignored;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(bodies, ignored)) {
        if (entry.is_regular_file() && entry.path().filename() == name) return entry.path().string();
    }
    return "";
}

// The bytes the body files of the clusters hold on disk (each cluster once).
inline uint64_t body_bytes(const std::string &root, const std::vector<uint32_t> &clusters) {
    uint64_t bytes = 0;
    std::vector<uint32_t> seen;
    for (uint32_t number : clusters) {
        if (number == 0 || std::find(seen.begin(), seen.end(), number) != seen.end()) continue;
        seen.push_back(number);
        const std::string path = cluster_body_file(root, number);
        struct stat st {};
        if (!path.empty() && ::stat(path.c_str(), &st) == 0) bytes += static_cast<uint64_t>(st.st_blocks) * 512;
    }
    return bytes;
}

// Adds 1 to the byte at `offset` of the file.
inline void damage_byte(const std::string &path, off_t offset) {
    const int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << path;
    uint8_t byte = 0;
    ASSERT_EQ(pread(fd, &byte, 1, offset), 1);
    byte = static_cast<uint8_t>(byte + 1);
    ASSERT_EQ(pwrite(fd, &byte, 1, offset), 1);
    ::close(fd);
}

}  // namespace cluster_body_test
