// tests/app/db2vtool/workload_content.h: the bytes of the workload's local files. A content seed
// gives a size, from empty to a few MiB, and bytes made of runs cut from a few shared blocks
// (the same in every run) between runs of their own, so that files share ranges and the store
// deduplicates across names, pieces and generations.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/sample_data.h"

namespace db2vtool::test::workload {

inline constexpr size_t kSharedBlocks = 6;
inline constexpr size_t kSharedBlockSize = 768 * 1024;
// What a changing file grows by once db2vtool has opened it.
inline constexpr size_t kChangeBytes = 4096;

inline const std::vector<std::string> &shared_blocks() {
    static const std::vector<std::string> blocks = [] {
        std::vector<std::string> all;
        for (size_t i = 0; i < kSharedBlocks; ++i)
            all.push_back(kestran::test::sample_random_string(kSharedBlockSize, 0x5EED0000 + i));
        return all;
    }();
    return blocks;
}

namespace content_detail {

// The first draws of a content: its size.
inline size_t draw_size(kestran::test::SampleRandom &random) {
    const uint64_t size_class = random.below(100);
    if (size_class < 8) return 0;
    if (size_class < 35) return 1 + random.below(64 * 1024);
    if (size_class < 80) return 64 * 1024 + random.below(960 * 1024);
    return 1024 * 1024 + random.below(2 * 1024 * 1024);
}

}  // namespace content_detail

inline size_t content_size(uint64_t seed) {
    kestran::test::SampleRandom random(seed ^ 0xC0FFEEull);
    return content_detail::draw_size(random);
}

inline std::string content_bytes(uint64_t seed) {
    kestran::test::SampleRandom random(seed ^ 0xC0FFEEull);
    const size_t size = content_detail::draw_size(random);
    std::string bytes;
    bytes.reserve(size);
    const std::vector<std::string> &blocks = shared_blocks();
    while (bytes.size() < size) {
        const size_t run = std::min<size_t>(size - bytes.size(), 8 * 1024 + random.below(384 * 1024));
        if (random.below(100) < 60) {
            const std::string &block = blocks[random.below(blocks.size())];
            const size_t from = random.below(block.size() - std::min(run, block.size()) + 1);
            bytes.append(block, from, std::min(run, block.size() - from));
        } else {
            bytes += kestran::test::sample_random_string(run, random.next());
        }
    }
    return bytes;
}

}  // namespace db2vtool::test::workload
