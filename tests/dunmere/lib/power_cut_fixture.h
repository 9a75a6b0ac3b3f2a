// tests/dunmere/lib/power_cut_fixture.h: what the engine's power-cut tests share on top of the
// retrieve-stream fixture: closing the fixture's pool, opening another directory as its pool,
// and reading a BLOB back whole.
#pragma once
#include <string>
#include <vector>

#include "tests/dunmere/lib/retrieve_stream_fixture.h"

namespace retrieve_stream_test {

class PowerCutFixture : public RetrieveStreamFixture {
protected:
    // Closes the fixture's pool (its session first).
    void close_pool() {
        detach();
        Error closed(dun_dunmere_close(pool, true, log.get()));
        ASSERT_FALSE(closed) << closed.text();
        dun_dunmere_destroy(pool);
        pool = nullptr;
    }
    // Opens the pool at `directory` as the fixture's own, with its session.
    void open_pool(const std::string &directory) {
        root = directory + "/";
        Error opened(dun_pool_open(root.c_str(), log.get(), &pool, nullptr));
        ASSERT_FALSE(opened) << opened.text();
        attach();
    }
    // Whether the BLOB reads back through a retrieve stream as `expected`.
    bool read_back_equals(uint64_t tag_seed, const std::vector<uint8_t> &expected) {
        dun_retrieve_stream_t *stream = nullptr;
        Error opened(open_stream(tag_seed, DUN_RETRIEVE_STREAM_DIRECT, &stream));
        EXPECT_FALSE(opened) << opened.text();
        if (stream == nullptr) return false;
        std::vector<uint8_t> bytes(dun_retrieve_stream_get_length(stream));
        uint64_t count = 0;
        Error read(dun_retrieve_stream_read(stream, log.get(), bytes.data(), bytes.size(), &count));
        EXPECT_FALSE(read) << read.text();
        close_stream(stream);
        bytes.resize(count);
        return bytes == expected;
    }
};

}  // namespace retrieve_stream_test
