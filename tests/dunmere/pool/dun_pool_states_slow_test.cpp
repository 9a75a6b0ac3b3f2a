// A pool whose states file has one changed byte opens from the states' backup, after a clean
// stop and after kills: every BLOB stored before reads back, a deleted one stays gone, and no
// sequence tag is handed out twice. Each session of a pool of sequence tags runs in a child of
// its own (a kill ends it as it stands), on a local store of the pool.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dunmere/lib/dun_blob_tag.h"
#include "dunmere/lib/dun_delete_blob.h"
#include "dunmere/lib/dun_handle_delete.h"
#include "dunmere/lib/dun_handle_retrieve_stream.h"
#include "dunmere/lib/dun_settings.h"
#include "lib_trelmoor_c/misc.h"
#include "tests/dunmere/lib/dunmere_test_util.h"
#include "tests/dunmere/lib/store_blob_util.h"
#include "tests/dunmere/lib/store_peer.h"
#include "tests/support/child_process.h"
#include "tests/support/tempdir.h"

namespace {

using dunmere_test::Error;

// Sequence tags; small clusters and caches, which every open fills.
void pool_states_settings(dun_settings_t *settings) {
    dun_settings_set_integer(settings, DUN_SETTING_BLOBTag, DUN_SETTINGS_TAG_SEQUENCE);
    dun_settings_set_integer(settings, DUN_SETTING_ClusterBodySize, 262144);
    dun_settings_set_integer(settings, DUN_SETTING_ClusterBodyCacheSize, 4 * 262144);
    dun_settings_set_integer(settings, DUN_SETTING_RetrieveMaxGapSize, 262144);
    dun_settings_set_integer(settings, DUN_SETTING_ClusterHeaderCacheSize, 1 << 20);
    dun_settings_set_integer(settings, DUN_SETTING_ClusterHeaderBufferSize, 1 << 21);
}

uint64_t pool_states_sequence(const std::string &tag) {
    uint64_t sequence = 0;
    for (size_t i = 8; i < 16; ++i) sequence = sequence << 8 | static_cast<uint8_t>(tag[i]);
    return sequence;
}

std::string pool_states_hex(const std::string &bytes) {
    std::string text(2 * bytes.size(), '0');
    misc_bintohex_buf(bytes.data(), bytes.size(), text.data(), text.size());
    return text;
}

std::string pool_states_unhex(const std::string &text) {
    std::string bytes(text.size() / 2, '\0');
    EXPECT_EQ(misc_hextobin_buf(text.data(), text.size(), bytes.data(), bytes.size()), nullptr) << text;
    return bytes;
}

// A session on the local store of the pool at `root`.
class PoolSession {
public:
    explicit PoolSession(const std::string &root) : store_("/local/", pool_states_settings, root) {}
    const std::string &failure() const { return store_.failure(); }

    std::string store(const std::string &bytes) { return store_blob_util_store(store_.session(), bytes); }
    // The BLOB's bytes, or "error <code>".
    std::string restore(const std::string &tag) {
        dun_retrieve_stream_handle_t *stream = nullptr;
        Error created(dun_handle_retrieve_stream_create(store_.session(), nullptr, tag.data(), tag.size(), 1, 0,
                                                        nullptr, &stream));
        if (created) return "error " + std::to_string(created.code());
        std::string bytes(dun_handle_retrieve_stream_get_length(stream), '\0');
        uint64_t got = 0;
        Error read(dun_handle_retrieve_stream_read(stream, nullptr, bytes.data(), bytes.size(), &got));
        Error finished(dun_handle_retrieve_stream_finish(stream, nullptr));
        if (read) return "error " + std::to_string(read.code());
        if (finished) return "error " + std::to_string(finished.code());
        bytes.resize(got);
        return bytes;
    }
    void remove(const std::string &tag) {
        dun_delete_request_t request{};
        dun_blob_tag_initialise(&request.tag, tag.data(), tag.size());
        request.amount = 1;
        Error removed(dun_handle_delete_blob_all(store_.session(), nullptr, &request, nullptr));
        EXPECT_FALSE(removed) << removed.text();
    }

private:
    store_peer::LocalStore store_;
};

// What the sessions did: the BLOBs kept (tag -> bytes), the tags of the ones deleted, and every
// tag handed out.
struct PoolHistory {
    std::vector<std::pair<std::string, std::string>> kept;
    std::set<std::string> deleted;
    std::set<std::string> handed_out;
};

// One session in a child: every kept BLOB reads back, then three BLOBs are stored and the
// newest deleted (the largest tag handed out then belongs to no BLOB). Ends with a clean stop,
// or killed with its session open. Reports "kept <tag> <index>" and "deleted <tag>".
void pool_states_session(const std::string &root, int session, bool kill, PoolHistory &history) {
    const trelmoor_test::ChildResult ended = trelmoor_test::run_in_child([&](int fd) {
        PoolSession pool(root);
        if (!pool.failure().empty()) {
            trelmoor_test::report(fd, "error " + pool.failure() + "\n");
            return 1;
        }
        for (const auto &[tag, bytes] : history.kept) {
            if (pool.restore(tag) != bytes) {
                trelmoor_test::report(fd, "error " + pool_states_hex(tag) + " does not read back\n");
                return 1;
            }
        }
        std::vector<std::string> tags;
        for (int i = 0; i < 3; ++i) {
            tags.push_back(pool.store("session " + std::to_string(session) + " BLOB " + std::to_string(i)));
            trelmoor_test::report(fd, "kept " + pool_states_hex(tags.back()) + " " + std::to_string(i) + "\n");
        }
        pool.remove(tags.back());
        trelmoor_test::report(fd, "deleted " + pool_states_hex(tags.back()) + "\n");
        if (kill) ::raise(SIGKILL);
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    ASSERT_TRUE(kill ? ended.signalled(SIGKILL) : ended.exited(0)) << ended.output;
    std::istringstream lines(ended.output);
    std::string word, hex;
    while (lines >> word >> hex) {
        const std::string tag = pool_states_unhex(hex);
        if (word == "kept") {
            int index = 0;
            lines >> index;
            history.kept.emplace_back(tag, "session " + std::to_string(session) + " BLOB " + std::to_string(index));
            history.handed_out.insert(tag);
        } else {
            ASSERT_EQ(word, "deleted") << ended.output;
            history.deleted.insert(tag);
            history.kept.erase(std::remove_if(history.kept.begin(), history.kept.end(),
                                              [&](const auto &blob) { return blob.first == tag; }),
                               history.kept.end());
        }
    }
    ASSERT_EQ(history.deleted.size(), static_cast<size_t>(session)) << ended.output;
}

// Sessions that end as the case says, then one changed byte in the states file (its count, the
// reserved sequence ceiling, its digest): the pool opens from the backup, which repairs the
// file; what was kept reads back, the deleted BLOBs stay gone, and a new BLOB's tag comes after
// every tag handed out before.
TEST(PoolStates, ADamagedStatesFileOpensFromItsBackupAndNoTagComesTwice) {
    struct Case {
        const char *name;
        std::vector<bool> kills;   // per session: killed, else stopped cleanly
        size_t damaged;            // the byte of the states file changed
    };
    const Case cases[] = {
        {"a clean stop, the count", {false}, 0},
        {"a clean stop, the digest", {false}, 355},
        {"a kill, then new BLOBs and a kill, the ceiling", {true, true}, 4 + 8 * 13 + 1},
        {"a kill, then new BLOBs and a clean stop, the ceiling", {true, false}, 4 + 8 * 13},
    };
    // In memory where it can be: the pools' syncs would cost most of the time.
    const kestran::test::ScopedEnv temp("TMPDIR", ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kestran::test::TempDir dir("pool-states");
        const std::string root = dir / "pool";
        PoolHistory history;
        for (size_t session = 0; session < c.kills.size(); ++session) {
            ASSERT_NO_FATAL_FAILURE(pool_states_session(root, static_cast<int>(session + 1), c.kills[session], history));
        }
        const std::string states_file = root + "/admin/states.dat";
        const std::string backup = root + "/backup/admin/states.dat";
        std::string bytes = kestran::test::read_file(states_file);
        ASSERT_EQ(bytes.size(), 356u);
        EXPECT_EQ(kestran::test::read_file(backup), bytes) << "the backup holds what the file holds";
        bytes[c.damaged] = static_cast<char>(bytes[c.damaged] ^ 0x01);
        kestran::test::write_file(states_file, bytes);

        PoolSession pool(root);
        ASSERT_EQ(pool.failure(), "");
        EXPECT_EQ(kestran::test::read_file(states_file), kestran::test::read_file(backup)) << "the file repaired";
        for (const auto &[tag, bytes_kept] : history.kept) EXPECT_EQ(pool.restore(tag), bytes_kept) << pool_states_hex(tag);
        for (const std::string &tag : history.deleted) EXPECT_EQ(pool.restore(tag), "error 5") << pool_states_hex(tag);
        uint64_t last = 0;
        for (const std::string &tag : history.handed_out) last = std::max(last, pool_states_sequence(tag));
        const std::string fresh = pool.store("after the damage");
        EXPECT_EQ(history.handed_out.count(fresh), 0u);
        EXPECT_GT(pool_states_sequence(fresh), last);
        EXPECT_EQ(pool.restore(fresh), "after the damage");
    }
}

}  // namespace
