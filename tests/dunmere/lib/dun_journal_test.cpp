// Journal files: the bytes written (checked against blocks built here with OpenSSL's MD5),
// compaction, what the reader makes of damaged, older and newer files, and the temporary file.
#include "dunmere/lib/dun_journal.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dunmere/lib/dun_blob_tag.h"
#include "dunmere/lib/dun_error.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/file.h"
#include "tests/dunmere/lib/dunmere_test_util.h"
#include "tests/support/tempdir.h"

namespace {

using dunmere_test::Error;

// Builds journal files byte by byte, independently of the journal code, and uses them in both
// directions: as the expected result of a write and as input for a read. The helpers stack up from
// little-endian numbers to entries, sealed blocks and a whole file, whose header digest is taken
// over the digests of the data blocks. The fixture opens the journal at one path in a temporary
// folder, so a test can write or replace the file, open it, and compare bytes or open clusters. A
// journal has to be closed through close() before a reopen is expected to see its pending closes.
std::string journal_test_md5(const std::string &bytes) {
    unsigned char digest[16];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
    return std::string(reinterpret_cast<char *>(digest), 16);
}

// Emits the lowest byte first and drops what lies above the width: 999 is 0x3E7, so four bytes
// give E7 03 00 00.
std::string journal_test_le(uint64_t value, int width) {
    std::string bytes;
    for (int i = 0; i < width; ++i) bytes.push_back(static_cast<char>(value >> (8 * i)));
    return bytes;
}

// A sealed 512-byte block: the payload, 0xF1 filler to 496, the MD5 of bytes 0..495.
std::string journal_test_seal(const std::string &payload) {
    // The payload must not exceed 496 bytes; a longer one would wrap the unsigned subtraction and
    // make the string constructor throw. Thirty-five cluster entries make 491 bytes, which leaves
    // 5 of filler.
    std::string block = payload + std::string(496 - payload.size(), '\xF1');
    return block + journal_test_md5(block);
}

// A whole file: header (first word, version, digest of the block digests) and data blocks.
std::string journal_test_file(const std::vector<std::string> &payloads, uint32_t first_word = 0x4B3CEDAB,
                              uint16_t version = 2) {
    std::string blocks;
    std::string digests;
    for (const std::string &payload : payloads) {
        const std::string block = journal_test_seal(payload);
        // Collects the 16 digest bytes that end each block, not the block's data.
        digests += block.substr(496);
        blocks += block;
    }
    std::string header = journal_test_le(first_word, 4);
    // A first word of 1 marks the old layout, which has no version number, so those two bytes stay
    // filler and the version argument is ignored. The digest starts at byte 6 in either case.
    if (first_word != 1) header += journal_test_le(version, 2);
    else header += std::string(2, '\xF1');
    header += journal_test_md5(digests);
    return journal_test_seal(header) + blocks;
}

// An entry is the action (0 open, 1 close), the type (1 for a cluster), an 8-byte sequence and a
// 4-byte number, 14 bytes in all. The braces matter: they make a string of these two bytes, while
// parentheses would mean a repeat count and a character.
std::string journal_test_cluster(uint8_t action, uint64_t sequence, uint32_t cluster) {
    return std::string{static_cast<char>(action), 1} + journal_test_le(sequence, 8) + journal_test_le(cluster, 4);
}
// The type is 0 for a blob, and the tag follows in full, so the entry's length is 10 bytes plus
// the tag width.
std::string journal_test_blob(uint8_t action, uint64_t sequence, const std::string &tag) {
    return std::string{static_cast<char>(action), 0} + journal_test_le(sequence, 8) + tag;
}

struct JournalTestCloser {
    // Meant for journals whose ending isn't under test: it passes true and drops the error, while
    // the fixture's close() passes false and fails the test on an error.
    void operator()(dun_journal_t *journal) const { Error ignored = dun_journal_destroy(journal, nullptr, true); }
};
using JournalTestHandle = std::unique_ptr<dun_journal_t, JournalTestCloser>;

struct JournalTestArrayDeleter {
    void operator()(array_t *array) const { array_destroy(array); }
};
using JournalTestArray = std::unique_ptr<array_t, JournalTestArrayDeleter>;

JournalTestArray journal_test_clusters(const std::vector<uint32_t> &numbers) {
    JournalTestArray array(array_create(sizeof(uint32_t)));
    for (uint32_t n : numbers) array_append(array.get(), &n);
    return array;
}

std::vector<uint32_t> journal_test_open_clusters(dun_journal_t *journal) {
    JournalTestArray array(dun_journal_get_open_clusters(journal));
    const auto *numbers = static_cast<const uint32_t *>(array_get_data(array.get()));
    // Copies the numbers out, since the array is freed when the function returns.
    return std::vector<uint32_t>(numbers, numbers + array_get_length(array.get()));
}

class JournalFile : public ::testing::Test {
protected:
    static void SetUpTestSuite() { file_initialise(); }
    // A missing file is no error here: opening creates one holding a single header block. An
    // existing file of zero bytes, by contrast, is refused as corrupt in ReaderTable.
    JournalTestHandle open() {
        dun_journal_t *raw = nullptr;
        Error error = dun_journal_open_and_load(path.c_str(), log.get(), settings.get(), statistics.get(), false, &raw);
        EXPECT_FALSE(error) << error.text();
        return JournalTestHandle(raw);
    }
    // The error of opening the file as it is.
    int32_t open_code(std::string *text = nullptr) {
        dun_journal_t *raw = nullptr;
        Error error = dun_journal_open_and_load(path.c_str(), log.get(), settings.get(), statistics.get(), false, &raw);
        // A successful open hands back a journal that must be destroyed here, as only the code and
        // text leave this function.
        if (raw != nullptr) Error ignored = dun_journal_destroy(raw, nullptr, true);
        if (text != nullptr) *text = error ? error.text() : "";
        return error.code();
    }
    void close(JournalTestHandle journal) {
        // release() gives up the handle first, so its deleter can't destroy the journal a second
        // time.
        Error error = dun_journal_destroy(journal.release(), log.get(), false);
        ASSERT_FALSE(error) << error.text();
    }
    dun_blob_tag_t tag(char fill) {
        dun_blob_tag_t tag;
        const std::string bytes(width, fill);
        dun_blob_tag_initialise(&tag, bytes.data(), width);
        return tag;
    }

    // Members are initialised in the order declared: path needs dir, and width needs settings, so
    // neither pair may be swapped.
    kestran::test::TempDir dir{"journal"};
    std::string path = dir / "0000.dat";
    dunmere_test::Settings settings = dunmere_test::new_settings();
    dunmere_test::Statistics statistics = dunmere_test::new_statistics();
    dunmere_test::CapturedLog log;
    uint64_t width = dun_settings_get_tag_width(settings.get());
};

TEST_F(JournalFile, EmptyJournalIsOneHeaderBlock) {
    JournalTestHandle journal = open();
    EXPECT_TRUE(dun_journal_is_empty(journal.get()));
    const std::string expected = journal_test_file({});
    ASSERT_EQ(expected.size(), 512u);
    // Without data blocks there are no digests to join, so the header carries the MD5 of the empty
    // string.
    EXPECT_EQ(expected.substr(6, 16), journal_test_md5(""));
    EXPECT_EQ(kestran::test::read_file(path), expected);
    EXPECT_EQ(dun_journal_get_file_size(journal.get()), 512u);
}

TEST_F(JournalFile, OpenedEntriesAreWrittenAtOnceAsTheTablesLayThemOut) {
    JournalTestHandle journal = open();
    const dun_blob_tag_t blob = tag('\x5A');
    ASSERT_FALSE(Error(dun_journal_add_blob_open(journal.get(), log.get(), &blob)));
    JournalTestArray clusters = journal_test_clusters({7, 0x01020304});
    ASSERT_FALSE(Error(dun_journal_add_clusters_open(journal.get(), log.get(), clusters.get())));
    // The leading byte is the number of entries in the block, here 3. The two clusters were added
    // in one call, yet each takes its own sequence number, 1 and 2, after the blob's 0.
    const std::string expected = journal_test_file({std::string(1, 3) + journal_test_blob(0, 0, std::string(width, '\x5A')) +
                                                    journal_test_cluster(0, 1, 7) + journal_test_cluster(0, 2, 0x01020304)});
    EXPECT_EQ(kestran::test::read_file(path), expected);
    // Closes stay in memory until the next write.
    dun_journal_add_cluster_close(journal.get(), 7);
    // The file still names cluster 7 as open while the queries below already answer from memory. A
    // crash at this point would therefore leave 7 listed as open, which costs a needless check but
    // loses nothing.
    EXPECT_EQ(kestran::test::read_file(path), expected);
    EXPECT_FALSE(dun_journal_is_cluster_open(journal.get(), 7));
    EXPECT_TRUE(dun_journal_is_cluster_open(journal.get(), 0x01020304));
    EXPECT_TRUE(dun_journal_is_blob_open(journal.get(), &blob));
}

TEST_F(JournalFile, ThirtyFiveClusterEntriesFillABlockAndTheNextStartsAnother) {
    JournalTestHandle journal = open();
    std::vector<uint32_t> numbers;
    // One count byte and 35 entries of 14 bytes reach 491; a 36th would end at 505, past the 496
    // bytes a block offers.
    std::string first(1, 35);
    for (uint32_t n = 0; n < 35; ++n) {
        numbers.push_back(100 + n);
        first += journal_test_cluster(0, n, 100 + n);
    }
    ASSERT_FALSE(Error(dun_journal_add_clusters_open(journal.get(), log.get(), journal_test_clusters(numbers).get())));
    // An exactly filled block isn't followed by an empty one.
    EXPECT_EQ(kestran::test::read_file(path), journal_test_file({first}));
    ASSERT_FALSE(Error(dun_journal_add_clusters_open(journal.get(), log.get(), journal_test_clusters({999}).get())));
    // The first block keeps its bytes, and the sequence runs on across the block border with 35.
    EXPECT_EQ(kestran::test::read_file(path),
              journal_test_file({first, std::string(1, 1) + journal_test_cluster(0, 35, 999)}));
    EXPECT_EQ(dun_journal_get_file_size(journal.get()), 3u * 512);
}

// Compaction, seen through what the reopened file holds.
TEST_F(JournalFile, CompactionKeepsOnlyOpensNoLaterCloseCancels) {
    struct Case {
        const char *name;
        std::vector<std::pair<uint8_t, uint32_t>> events;   // (0 open / 1 close, cluster)
        std::vector<uint32_t> open_after;
    } cases[] = {
        {"open then close", {{0, 5}, {1, 5}}, {}},
        {"open, open, close", {{0, 5}, {0, 5}, {1, 5}}, {5}},
        {"a lone close", {{1, 5}}, {}},
        {"close before a reopen", {{0, 5}, {1, 5}, {0, 5}}, {5}},
        {"keys apart", {{0, 9}, {0, 5}, {1, 9}, {0, 7}}, {5, 7}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Puts an empty journal in place, so that no entry of the case before leaks into this one.
        Error reset = dun_journal_reset_file(path.c_str(), log.get(), settings.get(), statistics.get());
        ASSERT_FALSE(reset) << reset.text();
        JournalTestHandle journal = open();
        for (const auto &[action, cluster] : c.events) {
            if (action == 0) {
                // An open reaches the file at once, whereas the closes below wait in memory for a
                // later write or for close().
                ASSERT_FALSE(Error(dun_journal_add_clusters_open(journal.get(), log.get(), journal_test_clusters({cluster}).get())));
            } else {
                dun_journal_add_cluster_close(journal.get(), cluster);
            }
        }
        // A close cancels one open, not every open of that cluster: after open, open, close of 5
        // one entry is left. A close with no open before it leaves nothing behind.
        EXPECT_EQ(journal_test_open_clusters(journal.get()), c.open_after);
        EXPECT_EQ(dun_journal_is_empty(journal.get()), c.open_after.empty());
        close(std::move(journal));
        JournalTestHandle reopened = open();
        EXPECT_EQ(journal_test_open_clusters(reopened.get()), c.open_after);
        // Equal counts show that no close and no cancelled open survived in the file, which the
        // list of open clusters alone wouldn't reveal.
        EXPECT_EQ(dun_journal_get_entry_count(reopened.get()), c.open_after.size());
    }
}

TEST_F(JournalFile, OpenBlobsAreSortedWithoutDuplicates) {
    JournalTestHandle journal = open();
    for (char fill : {'\x33', '\x11', '\x33', '\x22'}) {
        const dun_blob_tag_t blob = tag(fill);
        ASSERT_FALSE(Error(dun_journal_add_blob_open(journal.get(), log.get(), &blob)));
    }
    // Cancels the single open of 0x22. The two opens of 0x33 stay, but the list names that tag
    // once, which leaves two tags from four opens.
    const dun_blob_tag_t gone = tag('\x22');
    dun_journal_add_blob_close(journal.get(), &gone);
    JournalTestArray tags(dun_journal_get_open_blobs(journal.get()));
    ASSERT_EQ(array_get_length(tags.get()), 2u);
    const auto *got = static_cast<const dun_blob_tag_t *>(array_get_data(tags.get()));
    EXPECT_EQ(got[0].bytes[0], 0x11);
    EXPECT_EQ(got[1].bytes[0], 0x33);
}

// What the reader makes of files written here: damaged ones are code 6, never an assertion.
TEST_F(JournalFile, ReaderTable) {
    const std::string good = journal_test_file({std::string(1, 1) + journal_test_cluster(0, 0, 5)});
    std::string flipped = good;
    // Byte 3 of the data block is the lowest byte of the entry's sequence, after the count, action
    // and type. The entry would still decode, with sequence 64 instead of 0, so the digest is what
    // gives the damage away.
    flipped[512 + 3] ^= 0x40;
    std::string flipped_header = good;
    // Byte 30 lies in the header's filler, beyond the digest field at 6 to 21, so filler is
    // covered by the block's MD5 as well.
    flipped_header[30] ^= 0x01;
    // The first cut leaves a header block that is intact in itself, but its digest covers a data
    // block that is gone. The second ends 188 bytes into that data block. The hand-built bad
    // entries are sealed properly, so the reader has to reject them for their content and not for
    // a wrong MD5.
    struct Case {
        const char *name;
        std::string bytes;
        int32_t code;
        std::vector<uint32_t> open;
    } cases[] = {
        {"good", good, 0, {5}},
        {"cut after the header", good.substr(0, 512), DUN_ERROR_CORRUPT, {}},
        {"cut inside a block", good.substr(0, 700), DUN_ERROR_CORRUPT, {}},
        {"flipped data byte", flipped, DUN_ERROR_CORRUPT, {}},
        {"flipped header byte", flipped_header, DUN_ERROR_CORRUPT, {}},
        {"no block at all", "", DUN_ERROR_CORRUPT, {}},
        {"wrong magic", journal_test_file({}, 0x12345678), DUN_ERROR_CORRUPT, {}},
        {"unknown entry type",
         journal_test_file({std::string(1, 1) + std::string{0, 7} + journal_test_le(0, 8) + journal_test_le(5, 4)}),
         DUN_ERROR_CORRUPT, {}},
        {"block with no entries", journal_test_file({std::string(1, 0)}), DUN_ERROR_CORRUPT, {}},
        // 36 cluster entries claimed: the 36th would run past byte 496.
        {"entry past the block", journal_test_file({[] {
             // Claims 36 entries but supplies 35, since the helper couldn't seal a payload that
             // really held one more.
             std::string p(1, 36);
             for (uint32_t n = 0; n < 35; ++n) p += journal_test_cluster(0, n, n);
             return p;
         }()}),
         DUN_ERROR_CORRUPT, {}},
        {"version 3", journal_test_file({}, 0x4B3CEDAB, 3), DUN_ERROR_NEWER_PROGRAM, {}},
        // A version-1 file has no whole-file digest: a wrong one is not checked.
        {"version 1", [] {
             std::string bytes = journal_test_file({std::string(1, 1) + journal_test_cluster(0, 0, 8)}, 1);
             // Replaces only bytes 6 to 21, the digest field: 6 + 16 + 474 gives 496 again. The
             // header must then be sealed anew, or the block's own MD5 would fail before the
             // missing digest check could be seen.
             std::string header = bytes.substr(0, 6) + std::string(16, '\0') + bytes.substr(22, 474);
             return journal_test_seal(header) + bytes.substr(512);
         }(), 0, {8}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kestran::test::write_file(path, c.bytes);
        std::string text;
        EXPECT_EQ(open_code(&text), c.code) << text;
        if (c.code == DUN_ERROR_CORRUPT) {
            EXPECT_NE(text.find("The journal file is corrupt."), std::string::npos) << text;
        }
        if (c.code == 0) {
            // Opens the file a second time, so the case also fails if the open and destroy in
            // open_code() spoiled it.
            JournalTestHandle journal = open();
            EXPECT_EQ(journal_test_open_clusters(journal.get()), c.open);
        }
        // A failed open leaves a file of whole blocks as it was, for the quarantine (the disk
        // array pads a cut block when it opens it).
        if (c.code != 0 && c.bytes.size() % 512 == 0) {
            EXPECT_EQ(kestran::test::read_file(path), c.bytes);
        }
    }
}

TEST_F(JournalFile, StaleTemporaryFileGoesAtOpenAndTheJournalReadsAsBefore) {
    {
        JournalTestHandle journal = open();
        ASSERT_FALSE(Error(dun_journal_add_clusters_open(journal.get(), log.get(), journal_test_clusters({3}).get())));
        close(std::move(journal));
    }
    // The leftover is neither a whole block nor valid content, so the open can succeed only by
    // discarding it and reading the journal proper.
    kestran::test::write_file(path + ".tmp", std::string(300, 'x'));
    JournalTestHandle journal = open();
    EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0);
    EXPECT_EQ(journal_test_open_clusters(journal.get()), std::vector<uint32_t>{3});
}

// The reader mends: a file holding cancelled pairs compacts on load, and the sequence goes on
// after the last entry kept.
TEST_F(JournalFile, LoadCompactsAndContinuesTheSequence) {
    // The open of 5 at sequence 0 is cancelled by the close at 2, which leaves 6 and 9. The jump
    // from 2 to 7 is deliberate: it tells a sequence continued from the last entry apart from one
    // counted by entries.
    kestran::test::write_file(path, journal_test_file({std::string(1, 4) + journal_test_cluster(0, 0, 5) +
                                                       journal_test_cluster(0, 1, 6) + journal_test_cluster(1, 2, 5) +
                                                       journal_test_cluster(0, 7, 9)}));
    JournalTestHandle journal = open();
    EXPECT_EQ(dun_journal_get_entry_count(journal.get()), 2u);
    ASSERT_FALSE(Error(dun_journal_add_clusters_open(journal.get(), log.get(), journal_test_clusters({1}).get())));
    // The kept entries hold on to their sequences 1 and 7, and the new one gets 7 + 1 = 8.
    // Renumbering on load would give 0, 1 and 2.
    EXPECT_EQ(kestran::test::read_file(path),
              journal_test_file({std::string(1, 3) + journal_test_cluster(0, 1, 6) + journal_test_cluster(0, 7, 9) +
                                 journal_test_cluster(0, 8, 1)}));
}

TEST_F(JournalFile, FullOnceTheFileReachesTheLimit) {
    // Set before the open. The limit equals a header plus one data block, so the empty journal
    // with 512 bytes is below it and the first entry brings the file to exactly 1024, which
    // already counts as full.
    dun_settings_set_integer(settings.get(), DUN_SETTING_JournalFileSize_, 1024);
    JournalTestHandle journal = open();
    EXPECT_FALSE(dun_journal_is_full(journal.get()));
    ASSERT_FALSE(Error(dun_journal_add_clusters_open(journal.get(), log.get(), journal_test_clusters({1}).get())));
    EXPECT_TRUE(dun_journal_is_full(journal.get()));
    ASSERT_FALSE(Error(dun_journal_clear(journal.get(), log.get())));
    EXPECT_FALSE(dun_journal_is_full(journal.get()));
    // Clearing shrinks the file itself back to the lone header block and doesn't merely mark its
    // entries closed.
    EXPECT_EQ(kestran::test::read_file(path), journal_test_file({}));
}

}  // namespace
