// Pools that a stop left in the middle of cluster rewrites, made from the files of one pool
// before and after a compaction that rewrote and cut its clusters, and opened as after an
// unclean stop:
//   - the earlier sequence's leftover: a temporary body beside the body its durable header
//     describes (it wrote the header only after the body was replaced);
//   - the earlier sequence stopped between removing a body and renaming its temporary file: the
//     temporary body alone;
//   - this sequence stopped after the rewrite's header became durable and before the body was
//     put in place: the old body, and the temporary one the header describes.
// Each opens with no temporary file left, every body holding what its header places in it, and
// serves the BLOB it kept byte for byte with each of its blocklets held. A close that cannot
// settle its clusters leaves the pool to be opened as after a cut.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "dunmere/lib/dun_compact.h"
#include "dunmere/lib/dun_delete_blob.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_dunmere_close.h"
#include "dunmere/pool/dun_pool.h"
#include "lib_trelmoor_c/rope.h"
#include "tests/dunmere/lib/retrieve_stream_fixture.h"
#include "tests/support/crash_harness.h"
#include "tests/support/tempdir.h"

namespace retrieve_stream_test {
namespace {

namespace fs = std::filesystem;

// Where a pool's body files are, and which of its clusters a compaction changed.
std::string settle_bodies(const std::string &pool) { return pool + "/clusters/cluster_bodies"; }

std::string settle_read(const fs::path &file) { return fs::exists(file) ? kestran::test::read_file(file) : ""; }

// The body files (relative to the bodies directory) whose bytes differ between two pools.
std::vector<fs::path> settle_changed(const std::string &before, const std::string &after) {
    std::vector<fs::path> changed;
    for (const auto &entry : fs::recursive_directory_iterator(settle_bodies(before))) {
        if (!entry.is_regular_file() || entry.path().extension() != ".dat") continue;
        const fs::path relative = fs::relative(entry.path(), settle_bodies(before));
        if (settle_read(entry.path()) != settle_read(settle_bodies(after) / relative)) changed.push_back(relative);
    }
    return changed;
}

uint32_t settle_temporaries(const std::string &pool) {
    uint32_t found = 0;
    for (const auto &entry : fs::recursive_directory_iterator(settle_bodies(pool))) {
        found += entry.path().extension() == ".tmp" ? 1 : 0;
    }
    return found;
}

class CompactSettle : public RetrieveStreamFixture {
protected:
    // A BLOB deleted with no-compact beside one kept that shares blocklets with it: the clusters
    // they share wait for compaction, which rewrites and cuts them. What the kept one stored.
    store_parsed_test::StoreResult store_waiting(ParsedStream *kept) {
        ParsedStream gone;
        parse_gone_and_kept(&gone, kept);
        store_stream(gone, options(), 1);
        const store_parsed_test::StoreResult kept_stored = store_stream(*kept, options(), 2);
        delete_without_compaction(1);
        return kept_stored;
    }
    void compact() {
        dun_transaction_t *transaction = begin();
        bool cancelled = false;
        Error compacted(dun_compact_run(transaction, &cancelled, log.get()));
        EXPECT_FALSE(compacted) << compacted.text();
        finish(transaction);
    }
};

enum class From { before, after, none };

struct SettleCase {
    const char *name;
    From header;       // the pool whose header log (and everything else) the case takes
    From body;         // each changed cluster's ".dat"
    From temporary;    // and its ".tmp"
    From kept;         // the body each changed cluster has once opened (none: either)
};

TEST_F(CompactSettle, APoolStoppedMidRewriteOpensWithTheBodiesItsHeadersDescribe) {
    ParsedStream kept;
    const store_parsed_test::StoreResult kept_stored = store_waiting(&kept);
    ASSERT_FALSE(HasFatalFailure());
    const kestran::test::ScopedEnv in_memory("TMPDIR", "/dev/shm");
    const kestran::test::TempDir pools("compact-settle");
    const std::string before = pools / "before";
    const std::string after = pools / "after";
    ASSERT_NO_FATAL_FAILURE(close_pool());
    fs::copy(dir / "pool", before, fs::copy_options::recursive);
    fs::copy(dir / "pool", after, fs::copy_options::recursive);
    ASSERT_NO_FATAL_FAILURE(open_pool(after));
    compact();
    ASSERT_NO_FATAL_FAILURE(close_pool());
    const std::vector<fs::path> changed = settle_changed(before, after);
    ASSERT_GE(changed.size(), 2u) << "the compaction rewrote no clusters";
    const auto source = [&](From from) { return from == From::before ? before : after; };

    const SettleCase cases[] = {
        {"earlier leftover", From::before, From::before, From::after, From::before},
        {"earlier, stopped between removal and rename", From::before, From::none, From::before, From::before},
        {"header durable, body not yet in place", From::after, From::before, From::after, From::none},
    };
    for (const SettleCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string pool = pools / c.name;
        fs::copy(source(c.header), pool, fs::copy_options::recursive);
        for (const fs::path &relative : changed) {
            const fs::path body = settle_bodies(pool) / relative;
            fs::path temporary = body;
            temporary.replace_extension(".tmp");
            fs::remove(body);
            if (c.body != From::none) fs::copy_file(settle_bodies(source(c.body)) / relative, body);
            fs::copy_file(settle_bodies(source(c.temporary)) / relative, temporary);
        }
        // Left open: the lock file of a pool that did not close.
        rope_t *lock = dun_dunmere_lock_file_name((pool + "/").c_str());
        kestran::test::write_file(rope_get_data(lock), "");
        rope_destroy(lock);

        ASSERT_NO_FATAL_FAILURE(open_pool(pool));
        EXPECT_EQ(settle_temporaries(pool), 0u);
        uint32_t took_after = 0;
        for (const fs::path &relative : changed) {
            const std::string now = settle_read(settle_bodies(pool) / relative);
            if (c.kept != From::none) {
                EXPECT_TRUE(now == settle_read(settle_bodies(source(c.kept)) / relative))
                    << relative << " holds another body (" << now.size() << " bytes)";
            } else {
                const bool known = now == settle_read(settle_bodies(before) / relative) ||
                                   now == settle_read(settle_bodies(after) / relative);
                EXPECT_TRUE(known) << relative;
                took_after += now == settle_read(settle_bodies(after) / relative) ? 1 : 0;
            }
        }
        // A rewritten body the new header placed its blocklets in anew is the one kept.
        if (c.kept == From::none) EXPECT_GT(took_after, 0u);
        const std::vector<uint8_t> got = read_back(2);
        EXPECT_TRUE(got == kept.data) << "the kept BLOB reads back " << got.size() << " bytes, not as stored";
        ASSERT_NO_FATAL_FAILURE(expect_blocklets_held(kept, kept_stored));
        ASSERT_NO_FATAL_FAILURE(close_pool());
    }
    // The fixture's tear-down closes a pool of its own.
    ASSERT_NO_FATAL_FAILURE(open_pool(dir / "pool"));
}

// A compaction whose body files fail from their first call (EIO) leaves rewrites the close
// cannot settle: the close says so and keeps the lock file, so the next open settles the pool as
// after a cut, and the kept BLOB reads back.
TEST_F(CompactSettle, ACloseThatCannotSettleItsClustersLeavesThePoolToOpenAsAfterACut) {
    ParsedStream kept;
    const store_parsed_test::StoreResult kept_stored = store_waiting(&kept);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_NO_FATAL_FAILURE(reopen());
    rope_t *lock = dun_dunmere_lock_file_name(root.c_str());
    const std::string lock_file = rope_get_data(lock);
    rope_destroy(lock);

    kestran::test::crash::arm({root + "clusters/cluster_bodies", 1, kestran::test::crash::Action::fail_eio_from, 1});
    {
        dun_transaction_t *transaction = begin();
        bool cancelled = false;
        Error compacted(dun_compact_run(transaction, &cancelled, log.get()));
        EXPECT_TRUE(compacted) << "the compaction's bodies could not be written";
        Error finished(dun_transaction_finish(transaction, log.get()));
    }
    detach();
    Error closed(dun_dunmere_close(pool, true, log.get()));
    dun_dunmere_destroy(pool);
    pool = nullptr;
    kestran::test::crash::disarm();
    EXPECT_TRUE(closed);
    EXPECT_TRUE(fs::exists(lock_file)) << "the close left the lock file of a clean close";

    bool unclean = false;
    Error opened(dun_pool_open(root.c_str(), log.get(), &pool, &unclean));
    ASSERT_FALSE(opened) << opened.text();
    EXPECT_TRUE(unclean);
    attach();
    const std::vector<uint8_t> got = read_back(2);
    EXPECT_TRUE(got == kept.data) << "the kept BLOB reads back " << got.size() << " bytes, not as stored";
    ASSERT_NO_FATAL_FAILURE(expect_blocklets_held(kept, kept_stored));
}

}  // namespace
}  // namespace retrieve_stream_test
