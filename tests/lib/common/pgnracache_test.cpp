// Write-behind and read-ahead caches against a recording writer and an in-memory file.
#include "inc/common/pgnracache.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tests/lib/common/captured_log.h"

namespace {

constexpr uint64_t MiB = 1024 * 1024;

// The caches free their user pointer with free(): the cell is a malloc'd word that points
// at the test's own state, as the file layer's cell points at its file.
template <typename T>
void *make_cell(T *target) {
    // The cell holds a pointer and nothing more, so freeing it leaves the target alone; the test's
    // own state stays readable after the cache is gone.
    auto *cell = static_cast<T **>(std::malloc(sizeof(T *)));
    *cell = target;
    return cell;
}
template <typename T>
T *from_cell(void *cell) {
    return *static_cast<T **>(cell);
}

// Reproducible test bytes in which a misplaced copy shows. The multiplier is odd, so 256
// neighbouring bytes run through 256 different values, and the shifted term moves the sequence on
// by one each 512 bytes. With seed 7, byte 0 is 917 mod 256 = 149 and byte 512 is 150.
std::vector<uint8_t> pattern(uint64_t length, uint64_t seed) {
    std::vector<uint8_t> bytes(length);
    for (uint64_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>((seed + i) * 131 + (i >> 9));
    return bytes;
}

// Stands in for the file under a write-behind cache. The bytes are copied at the time of the call
// because the cache fills the same buffer again afterwards; the pointer is kept for comparing
// addresses, not for reading through.
struct Writer {
    struct Call {
        const void *buffer;
        uint64_t offset;
        std::vector<uint8_t> bytes;
    };
    std::vector<Call> calls;
    int fail_with = 0;   // returned (and nothing recorded) while not 0

    int record(const void *buffer, uint64_t offset, uint64_t length) {
        // A failing call leaves no record, so the size of calls counts successful writes and a
        // retry after an error appears as the first entry.
        if (fail_with != 0) return fail_with;
        auto *bytes = static_cast<const uint8_t *>(buffer);
        calls.push_back({buffer, offset, std::vector<uint8_t>(bytes, bytes + length)});
        return 0;
    }
    static int callback(const void *buffer, uint64_t offset, uint64_t length, void *user) {
        return from_cell<Writer>(user)->record(buffer, offset, length);
    }
};

class WriteBehind : public ::testing::Test {
protected:
    // Creation is left to the test rather than to SetUp because each test picks the capacity its
    // arithmetic depends on.
    void make(uint64_t capacity) {
        ASSERT_EQ(write_behind_cache_create_gp(capacity, &Writer::callback, make_cell(&writer), &cache), 0);
    }
    // Runs before the fixture's members are destroyed, so the writer is still alive while the
    // cache is freed. A test that frees the cache itself must set the pointer back to null, or it
    // would be freed twice here.
    void TearDown() override {
        if (cache != nullptr) { EXPECT_EQ(write_behind_cache_free_gp(cache), 0); }
    }
    Writer writer;
    write_behind_cache_t *cache = nullptr;
};

TEST_F(WriteBehind, SixteenContiguousMebibytesMakeOneCallbackAtTheFirstOffset) {
    make(16 * MiB);
    // A start that is neither zero nor aligned tells the caller's offset apart from a position
    // counted from 0 or rounded to a block.
    const uint64_t base = 5 * MiB + 3;
    std::vector<uint8_t> all = pattern(16 * MiB, 7);
    for (int i = 0; i < 16; ++i) {
        // Checked ahead of each write: at i = 15, 15 MiB are buffered and nothing has gone out.
        // The sixteenth write fills the buffer exactly and flushes within that same call, with no
        // explicit flush.
        EXPECT_TRUE(writer.calls.empty()) << "callback before write " << i + 1;
        ASSERT_EQ(write_behind_cache_write_gp(cache, all.data() + i * MiB, base + i * MiB, MiB), 0);
    }
    ASSERT_EQ(writer.calls.size(), 1u);
    EXPECT_EQ(writer.calls[0].offset, base);
    EXPECT_EQ(writer.calls[0].bytes, all);
    EXPECT_EQ(cache->fill, 0u);
    // next is the offset just past the last accepted byte. It moves on through a flush, so a write
    // that continues there still counts as contiguous.
    EXPECT_EQ(cache->next, base + 16 * MiB);
}

// Both pieces would fit together (300 + 200 < 1000), so it is the gap between next = 300 and
// offset 5000 that forces the first callback, not a lack of room.
TEST_F(WriteBehind, AJumpFlushesTheBufferedBytesAtTheirOwnOffsetFirst) {
    make(1000);
    std::vector<uint8_t> a = pattern(300, 1), b = pattern(200, 2);
    ASSERT_EQ(write_behind_cache_write_gp(cache, a.data(), 0, a.size()), 0);
    ASSERT_EQ(write_behind_cache_write_gp(cache, b.data(), 5000, b.size()), 0);
    ASSERT_EQ(writer.calls.size(), 1u);
    EXPECT_EQ(writer.calls[0].offset, 0u);
    EXPECT_EQ(writer.calls[0].bytes, a);
    ASSERT_EQ(write_behind_cache_flush_gp(cache), 0);
    ASSERT_EQ(writer.calls.size(), 2u);
    EXPECT_EQ(writer.calls[1].offset, 5000u);
    EXPECT_EQ(writer.calls[1].bytes, b);
    // A backward jump is a jump too.
    ASSERT_EQ(write_behind_cache_write_gp(cache, a.data(), 10, 5), 0);
    // The flush left next at 5200, so offset 10 does not continue the run: the buffer restarts
    // there, and 5 bytes later next is 15.
    EXPECT_EQ(cache->start, 10u);
    EXPECT_EQ(cache->next, 15u);
}

TEST_F(WriteBehind, CapacityIsBufferedAndFlushedAtOnceAndCapacityPlusOneBypasses) {
    make(4096);
    std::vector<uint8_t> exact = pattern(4096, 3), over = pattern(4097, 4);
    ASSERT_EQ(write_behind_cache_write_gp(cache, exact.data(), 0, exact.size()), 0);
    ASSERT_EQ(writer.calls.size(), 1u);
    // The address tells the two paths apart, which the bytes alone could not: the cache's own
    // buffer means the data was copied in first, the caller's pointer means it was passed through.
    EXPECT_EQ(writer.calls[0].buffer, cache->buffer) << "exactly capacity goes through the buffer";
    EXPECT_EQ(writer.calls[0].bytes, exact);

    ASSERT_EQ(write_behind_cache_write_gp(cache, over.data(), 4096, over.size()), 0);
    ASSERT_EQ(writer.calls.size(), 2u);
    EXPECT_EQ(writer.calls[1].buffer, over.data()) << "capacity + 1 goes straight to the callback";
    EXPECT_EQ(writer.calls[1].offset, 4096u);
    // A bypassing write moves next as a buffered one does, here to 8193, while nothing stays in
    // the buffer.
    EXPECT_EQ(cache->next, 4096u + 4097u);
    EXPECT_EQ(cache->fill, 0u);
}

TEST_F(WriteBehind, ALargeWriteFlushesBufferedBytesBeforeBypassing) {
    make(100);
    std::vector<uint8_t> small = pattern(10, 5), big = pattern(250, 6);
    ASSERT_EQ(write_behind_cache_write_gp(cache, small.data(), 0, small.size()), 0);
    ASSERT_EQ(write_behind_cache_write_gp(cache, big.data(), 10, big.size()), 0);
    // The 250 bytes continue the run at offset 10, yet the 10 buffered bytes go first, so the
    // writer receives the data in file order. Bypassing without that flush would leave older bytes
    // waiting behind newer ones.
    ASSERT_EQ(writer.calls.size(), 2u);
    EXPECT_EQ(writer.calls[0].bytes, small);
    EXPECT_EQ(writer.calls[1].offset, 10u);
    EXPECT_EQ(writer.calls[1].bytes, big);
}

// 70 + 50 exceeds 100, so the write is split: 30 bytes of b fill the buffer, 100 bytes go out at
// offset 0, and the other 20 start a new buffer at offset 100.
TEST_F(WriteBehind, AnOverflowingWriteTopsUpFlushesAndKeepsTheRest) {
    make(100);
    std::vector<uint8_t> a = pattern(70, 8), b = pattern(50, 9);
    ASSERT_EQ(write_behind_cache_write_gp(cache, a.data(), 0, a.size()), 0);
    ASSERT_EQ(write_behind_cache_write_gp(cache, b.data(), 70, b.size()), 0);
    ASSERT_EQ(writer.calls.size(), 1u);
    std::vector<uint8_t> expected(a);
    expected.insert(expected.end(), b.begin(), b.begin() + 30);
    EXPECT_EQ(writer.calls[0].bytes, expected);
    EXPECT_EQ(cache->start, 100u);
    EXPECT_EQ(cache->fill, 20u);
    ASSERT_EQ(write_behind_cache_flush_gp(cache), 0);
    EXPECT_EQ(writer.calls[1].offset, 100u);
    EXPECT_EQ(writer.calls[1].bytes, std::vector<uint8_t>(b.begin() + 30, b.end()));
}

TEST_F(WriteBehind, AFailedFlushKeepsTheBytesForTheNextTry) {
    make(64);
    std::vector<uint8_t> a = pattern(40, 10);
    ASSERT_EQ(write_behind_cache_write_gp(cache, a.data(), 100, a.size()), 0);
    writer.fail_with = EIO;
    EXPECT_EQ(write_behind_cache_flush_gp(cache), EIO);
    EXPECT_EQ(cache->fill, 40u);
    EXPECT_EQ(cache->start, 100u);
    // A jump cannot flush either: it fails before taking anything.
    EXPECT_EQ(write_behind_cache_write_gp(cache, a.data(), 900, 1), EIO);
    // Still 100 + 40: the refused byte at 900 changed neither the position nor the buffered run,
    // so the later flush can write the original 40 bytes in one call.
    EXPECT_EQ(cache->next, 140u);
    writer.fail_with = 0;
    ASSERT_EQ(write_behind_cache_flush_gp(cache), 0);
    ASSERT_EQ(writer.calls.size(), 1u);
    EXPECT_EQ(writer.calls[0].offset, 100u);
    EXPECT_EQ(writer.calls[0].bytes, a);
}

// A write that fails here is partly taken: 60 + 10 exceeds 64, so the first 4 bytes of b are
// already in the buffer when the flush reports ENOSPC. They stay there along with the 60 from a.
TEST_F(WriteBehind, AFailedFlushOnOverflowLeavesTheBufferFull) {
    make(64);
    std::vector<uint8_t> a = pattern(60, 11), b = pattern(10, 12);
    ASSERT_EQ(write_behind_cache_write_gp(cache, a.data(), 0, a.size()), 0);
    writer.fail_with = ENOSPC;
    EXPECT_EQ(write_behind_cache_write_gp(cache, b.data(), 60, b.size()), ENOSPC);
    EXPECT_EQ(cache->fill, 64u);
    EXPECT_EQ(std::memcmp(cache->buffer + 60, b.data(), 4), 0);
}

TEST_F(WriteBehind, BadArgumentsAndFreeWithoutFlush) {
    write_behind_cache_t *none = nullptr;
    // The user pointer is null in the failing creations, so no cell has to be released whichever
    // side would own it after an error. The output pointer stays null as well.
    EXPECT_EQ(write_behind_cache_create_gp(0, &Writer::callback, nullptr, &none), EINVAL);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(write_behind_cache_create_gp(16, nullptr, nullptr, &none), EINVAL);
    EXPECT_EQ(write_behind_cache_write_gp(nullptr, "x", 0, 1), EINVAL);
    EXPECT_EQ(write_behind_cache_flush_gp(nullptr), EINVAL);
    EXPECT_EQ(write_behind_cache_free_gp(nullptr), EINVAL);

    make(16);
    EXPECT_EQ(write_behind_cache_write_gp(cache, "x", 0, 0), EINVAL) << "0 bytes fail in the append";
    EXPECT_EQ(write_behind_cache_append_gp(cache, nullptr, 1), EINVAL);
    EXPECT_EQ(write_behind_cache_flush_gp(cache), 0) << "nothing buffered, nothing to do";
    ASSERT_EQ(write_behind_cache_write_gp(cache, "abc", 0, 3), 0);
    // Three bytes are buffered, so 2 is too small. Growing to 32 is accepted and keeps them.
    EXPECT_EQ(write_behind_cache_resize_gp(cache, 2), EINVAL) << "would drop buffered bytes";
    ASSERT_EQ(write_behind_cache_resize_gp(cache, 32), 0);
    EXPECT_EQ(cache->fill, 3u);
    EXPECT_EQ(write_behind_cache_free_gp(cache), 0);
    // Tells TearDown that there is nothing left to free.
    cache = nullptr;
    EXPECT_TRUE(writer.calls.empty()) << "free drops buffered bytes without a callback";
}

// A store that takes the blocks a cache hands over: it records the bytes each held, keeps the
// block, and gives a new one in exchange; or fails, or keeps nothing (the bytes copied).
struct Taker {
    struct Call {
        uint64_t offset;
        std::vector<uint8_t> bytes;
        void *block;
    };
    // Successful hand-overs, in order. The block address is kept so that a test can match it with
    // the buffer the cache was filling.
    std::vector<Call> calls;
    std::vector<void *> kept;   // blocks taken over, freed by the taker
    int fail_with = 0;
    bool copies = false;        // gives the block straight back
    // Has its own fail_with, so a hand-over can be made to fail while large direct writes still
    // succeed, and the other way round.
    Writer writer;              // writes larger than the cache's buffer

    static int write(const void *buffer, uint64_t offset, uint64_t length, void *user) {
        return from_cell<Taker>(user)->writer.record(buffer, offset, length);
    }

    // The replacement pointer arrives holding the cache's own block, and what it holds on return
    // settles ownership. Left unchanged, the block stays with the cache; set to another block, the
    // old one belongs to the taker and the new one to the cache.
    static int hand_over(void *memory, uint64_t size, uint64_t headroom, uint64_t offset, uint64_t length, void *user,
                         void **replacement) {
        Taker *self = from_cell<Taker>(user);
        EXPECT_EQ(*replacement, memory);
        // Returns before recording or keeping anything, with the replacement untouched, so the
        // cache still has its block and its bytes.
        if (self->fail_with != 0) return self->fail_with;
        // The block begins with headroom that carries no data; the payload starts after it.
        auto *bytes = static_cast<const uint8_t *>(memory) + headroom;
        self->calls.push_back({offset, std::vector<uint8_t>(bytes, bytes + length), memory});
        if (self->copies) return 0;
        self->kept.push_back(memory);
        *replacement = std::malloc(size);
        // The fill value makes leftover contents visible: a cache that relied on a new block being
        // zeroed, or on finding its old bytes there, would hand over wrong data.
        std::memset(*replacement, 0x5A, size);   // what a block given back may hold
        return 0;
    }
    // Blocks are held until here rather than freed on arrival, so malloc cannot return an old
    // address during a test. The tests that compare block addresses depend on that.
    ~Taker() {
        for (void *block : kept) std::free(block);
    }
};

class WriteBehindHandOver : public ::testing::Test {
protected:
    // Not zero, so that mixing up the start of the block with the start of the buffer shows as
    // wrong bytes or a wrong address.
    static constexpr uint64_t kHeadroom = 100;
    void make(uint64_t capacity) {
        ASSERT_EQ(write_behind_cache_create_hand_over_gp(capacity, kHeadroom, &Taker::write, &Taker::hand_over,
                                                         make_cell(&taker), &cache),
                  0);
    }
    void TearDown() override {
        if (cache != nullptr) { EXPECT_EQ(write_behind_cache_free_gp(cache), 0); }
    }
    Taker taker;
    write_behind_cache_t *cache = nullptr;
};

// Fourteen writes of 250 bytes fill the buffer after the 4th, 8th and 12th, giving hand-overs at
// 7000, 8000 and 9000. The remaining 500 bytes wait for the explicit flush, which hands them over
// at 10000.
TEST_F(WriteBehindHandOver, FullBuffersGoWithTheirBlockAndTheCacheFillsTheOneTakenInExchange) {
    make(1000);
    std::vector<uint8_t> all = pattern(3500, 20);
    std::vector<uint8_t *> buffers{cache->buffer};
    for (uint64_t at = 0; at < all.size(); at += 250) {
        ASSERT_EQ(write_behind_cache_write_gp(cache, all.data() + at, 7000 + at, 250), 0);
        // Collects the successive buffers in the order they were filled. Each exchange happens
        // inside a write, so the change is seen right after the call that caused it.
        if (cache->buffer != buffers.back()) buffers.push_back(cache->buffer);
    }
    ASSERT_EQ(write_behind_cache_flush_gp(cache), 0) << "the short last buffer goes over as well";
    const auto &calls = taker.calls;
    ASSERT_EQ(calls.size(), 4u);
    for (uint64_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].offset, 7000 + 1000 * i);
        // Gives 1000 for the first three blocks and 3500 - 3000 = 500 for the last.
        const uint64_t n = std::min<uint64_t>(1000, all.size() - 1000 * i);
        EXPECT_EQ(calls[i].bytes, std::vector<uint8_t>(all.begin() + 1000 * i, all.begin() + 1000 * i + n));
        // Each block handed over was the buffer until then; the cache never touches it again.
        EXPECT_EQ(static_cast<uint8_t *>(calls[i].block) + kHeadroom, buffers[i]);
    }
    EXPECT_NE(cache->buffer, buffers.back()) << "the last exchange gave a block too";
    EXPECT_EQ(cache->next, 7000u + all.size());
    EXPECT_TRUE(taker.writer.calls.empty());
}

TEST_F(WriteBehindHandOver, AFailedOrCopiedHandOverLeavesTheCacheItsBlock) {
    make(64);
    std::vector<uint8_t> a = pattern(40, 21);
    ASSERT_EQ(write_behind_cache_write_gp(cache, a.data(), 100, a.size()), 0);
    uint8_t *buffer = cache->buffer;
    taker.fail_with = EIO;
    EXPECT_EQ(write_behind_cache_flush_gp(cache), EIO);
    EXPECT_EQ(cache->buffer, buffer);
    EXPECT_EQ(cache->fill, 40u);
    EXPECT_EQ(std::memcmp(cache->buffer, a.data(), a.size()), 0) << "the bytes wait for the next try";
    taker.fail_with = 0;
    taker.copies = true;
    ASSERT_EQ(write_behind_cache_flush_gp(cache), 0);
    EXPECT_EQ(cache->buffer, buffer) << "a block given straight back stays the buffer";
    ASSERT_EQ(taker.calls.size(), 1u);
    EXPECT_EQ(taker.calls[0].bytes, a);
    // Writes larger than the buffer still go to the writer, with the caller's bytes.
    std::vector<uint8_t> large = pattern(65, 22);
    ASSERT_EQ(write_behind_cache_write_gp(cache, large.data(), 140, large.size()), 0);
    ASSERT_EQ(taker.writer.calls.size(), 1u);
    EXPECT_EQ(taker.writer.calls[0].buffer, large.data());
    // Nothing is buffered and the size asked for is larger, so no bytes would be lost; the refusal
    // comes from the hand-over mode itself.
    EXPECT_EQ(write_behind_cache_resize_gp(cache, 128), EINVAL) << "exchanged blocks keep their size";
}

// ---- read-ahead ------------------------------------------------------------------------

struct File {
    std::vector<uint8_t> bytes;
    std::vector<std::pair<uint64_t, uint64_t>> calls;   // (offset, length)
    int fail_with = 0;

    static int callback(void *buffer, uint64_t offset, uint64_t length, void *user,
                        uint64_t *bytes_read) {
        File *self = from_cell<File>(user);
        // Recorded before the failure check, so failed reads count here too, unlike in Writer.
        self->calls.emplace_back(offset, length);
        if (self->fail_with != 0) {
            std::memset(buffer, 0xAB, length / 2);   // a reader may write before it fails
            return self->fail_with;
        }
        uint64_t n = 0;
        // Reading at or past the end is a success with 0 bytes, and a read crossing the end is a
        // short success: offset 900 with length 256 in a 1000-byte file gives 100.
        if (offset < self->bytes.size()) n = std::min<uint64_t>(length, self->bytes.size() - offset);
        std::memcpy(buffer, self->bytes.data() + offset, n);
        *bytes_read = n;
        return 0;
    }
};

class ReadAhead : public ::testing::Test {
protected:
    void SetUp() override {
        file.bytes = pattern(1000, 13);
        ASSERT_EQ(read_ahead_cache_create_gp(256, &File::callback, make_cell(&file), &cache), 0);
    }
    void TearDown() override { EXPECT_EQ(read_ahead_cache_free_gp(cache), 0); }

    // Reads and checks the bytes against the file; returns the count.
    uint64_t read(uint64_t offset, uint64_t length, int expect_rc = 0) {
        // One guard byte beyond the request catches a copy that runs too far.
        std::vector<uint8_t> out(length + 1, 0xEE);
        // An unlikely starting count shows whether the cache sets it. Callers compare the returned
        // value with 0 for failed reads as well, so the count has to be written on the error path
        // too.
        uint64_t got = 12345;
        EXPECT_EQ(read_ahead_cache_read_gp(cache, out.data(), offset, length, &got), expect_rc);
        if (expect_rc != 0) return got;
        for (uint64_t i = 0; i < got; ++i) {
            if (out[i] != file.bytes[offset + i]) {
                ADD_FAILURE() << "byte " << offset + i << " differs";
                break;
            }
        }
        EXPECT_EQ(out[length], 0xEE) << "wrote past the request";
        return got;
    }

    kestran::test::CapturedLog log;
    File file;
    read_ahead_cache_t *cache = nullptr;
};

// The first read loads a whole buffer, [10, 266). The last one takes 16 bytes from it, for 250 to
// 265, then refills at 266 for the other 84, so bytes already held are not read again.
TEST_F(ReadAhead, ReadsInsideTheRangeCallNothingAndARunPastEndRefillsAtEnd) {
    EXPECT_EQ(read(10, 20), 20u);
    ASSERT_EQ(file.calls.size(), 1u);
    EXPECT_EQ(file.calls[0], std::make_pair(uint64_t{10}, uint64_t{256}));
    EXPECT_EQ(read(30, 200), 200u);
    EXPECT_EQ(file.calls.size(), 1u) << "inside [10, 266)";
    EXPECT_EQ(read(250, 100), 100u);
    ASSERT_EQ(file.calls.size(), 2u);
    EXPECT_EQ(file.calls[1].first, 266u) << "refilled at end";
}

TEST_F(ReadAhead, ABackwardSeekEmptiesAndRefillsAtTheRequestedOffset) {
    EXPECT_EQ(read(500, 10), 10u);
    // Drops what the first read may have logged, so the message checked below comes from the
    // backward seek.
    log.clear();
    EXPECT_EQ(read(100, 10), 10u);
    ASSERT_EQ(file.calls.size(), 2u);
    EXPECT_EQ(file.calls[1].first, 100u);
    EXPECT_TRUE(log.contains("read_ahead_cache_read_gp: seeking backwards, offset=100, start_offset=500"));
}

TEST_F(ReadAhead, EndOfFileIsShortThenZeroWithoutCallingAgain) {
    EXPECT_EQ(read(900, 200), 100u) << "short at the end of the file";
    EXPECT_EQ(cache->eof, 1);
    // Counted after the short read, so the checks below show that reads at or beyond the known end
    // make no further callback.
    const size_t calls = file.calls.size();
    EXPECT_EQ(read(1000, 10), 0u);
    EXPECT_EQ(read(5000, 10), 0u);
    EXPECT_EQ(read(1000, 0), 0u) << "0 bytes at end with eof set is no error";
    EXPECT_EQ(file.calls.size(), calls);
    // A backward seek clears eof.
    EXPECT_EQ(read(0, 5), 5u);
    EXPECT_EQ(cache->eof, 0);
}

TEST_F(ReadAhead, ZeroLengthAndOversizedReads) {
    EXPECT_EQ(read(0, 0, EINVAL), 0u);
    EXPECT_EQ(read(0, 300), 300u) << "longer than the buffer bypasses it";
    // One call in total: the zero-length read was refused without reaching the file.
    ASSERT_EQ(file.calls.size(), 1u);
    EXPECT_EQ(file.calls[0], std::make_pair(uint64_t{0}, uint64_t{300}));
    EXPECT_EQ(cache->end, 0u) << "the bypass leaves the range alone";
    uint64_t got = 0;
    char byte;
    EXPECT_EQ(read_ahead_cache_read_gp(nullptr, &byte, 0, 1, &got), EINVAL);
}

// The failed refill wrote into the buffer before failing, so the range it held is gone:
// the next read inside that range refills instead of serving the reader's scribbles.
TEST_F(ReadAhead, AFailedRefillEmptiesTheRangeAndLogsTwoLines) {
    EXPECT_EQ(read(0, 10), 10u);
    file.fail_with = EIO;
    log.clear();
    // Offset 300 lies past the held range [0, 256), so a refill is needed. It asks for a full 256
    // bytes although 10 are wanted, which is the length the log line shows.
    EXPECT_EQ(read(300, 10, EIO), 0u);
    EXPECT_EQ(cache->start, 0u);
    EXPECT_EQ(cache->end, 0u);
    EXPECT_TRUE(log.contains("read_ahead_cache_read_gp: read_cb offset=300, len=256, failed, retval=5"));
    EXPECT_TRUE(log.contains("read_ahead_cache_read_gp: retval=5"));
    file.fail_with = 0;
    EXPECT_EQ(read(5, 10), 10u);
    ASSERT_EQ(file.calls.size(), 3u) << "refilled after the failure";
    // Offset 5 was inside the range held before the failure, so a callback for it proves that the
    // old contents were given up.
    EXPECT_EQ(file.calls[2].first, 5u);
}

struct InvalidateCase {
    const char *what;
    uint64_t offset, length;
    // 200 and 300 together mean the range was left alone; the test derives from them whether eof
    // should survive.
    uint64_t start, end;   // range after
};
class ReadAheadInvalidate : public ::testing::TestWithParam<InvalidateCase> {};

TEST_P(ReadAheadInvalidate, CutsOrEmptiesTheRange) {
    const InvalidateCase &c = GetParam();
    File file;
    file.bytes = pattern(1000, 14);
    read_ahead_cache_t *cache = nullptr;
    ASSERT_EQ(read_ahead_cache_create_gp(100, &File::callback, make_cell(&file), &cache), 0);
    uint8_t out[10];
    uint64_t got = 0;
    ASSERT_EQ(read_ahead_cache_read_gp(cache, out, 200, 10, &got), 0);   // range [200, 300)
    // Set by hand, as the range stops at 300 in a 1000-byte file and the read had no reason to set
    // it. A change to the range must clear it, while an invalidation that misses the range must
    // leave it.
    cache->eof = 1;
    read_ahead_cache_invalidate_gp(cache, c.offset, c.length);
    EXPECT_EQ(cache->start, c.start) << c.what;
    EXPECT_EQ(cache->end, c.end) << c.what;
    const bool untouched = c.start == 200 && c.end == 300;
    EXPECT_EQ(cache->eof, untouched ? 1 : 0) << c.what;
    EXPECT_EQ(read_ahead_cache_free_gp(cache), 0);
}

// Zero bytes, or a span ending at or before start, change nothing. A span that begins before end
// and reaches past it cuts end to the larger of its offset and start: 250 gives [200, 250), 100
// gives the empty [200, 200). A span ending inside the range, or starting at or after end, resets
// both bounds to 0.
INSTANTIATE_TEST_SUITE_P(Table, ReadAheadInvalidate, ::testing::Values(
    InvalidateCase{"ends inside the range", 150, 100, 0, 0},
    InvalidateCase{"inside the range", 220, 10, 0, 0},
    InvalidateCase{"starts inside and runs past end", 250, 100, 200, 250},
    InvalidateCase{"starts at start and runs past end", 200, 100, 200, 200},
    InvalidateCase{"covers the range", 100, 300, 200, 200},
    InvalidateCase{"wholly before start", 100, 100, 200, 300},
    InvalidateCase{"zero bytes", 250, 0, 200, 300},
    InvalidateCase{"at end", 300, 10, 0, 0},
    InvalidateCase{"beyond end", 400, 10, 0, 0}));

}  // namespace
