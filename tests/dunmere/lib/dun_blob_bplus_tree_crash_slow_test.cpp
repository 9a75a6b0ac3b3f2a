// A BLOB sub-tree under power cuts. A child creates BLOBs with a first list, appends a second
// list and updates the header, replaces headers and deletes BLOBs, reporting each operation once
// it has returned (each ends with a flush). It dies at a file call the harness picks, with its
// unsynced writes partly lost and its names undone unless their directory was synced. The parent
// then opens the sub-tree: every BLOB reported reads back whole, a changed one old or new, never
// a mix; no tag is held by two elements; deleting any BLOB leaves every other readable; and no
// sequence tag is handed out twice, not even a deleted BLOB's (the pool states beside the
// sub-tree keep the ceiling, under the same cuts); and, the sub-tree being opened as after an
// unclean shutdown, no heap block is left allocated that no BLOB reaches.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <sstream>
#include <string>

#include "dunmere/lib/dun_blob_blocklet.h"
#include "dunmere/lib/dun_blob_bplus_tree.h"
#include "dunmere/lib/dun_blob_bplus_tree_internal.h"
#include "dunmere/lib/dun_blob_header.h"
#include "dunmere/lib/dun_bytes.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_states.h"
#include "lib_trelmoor_c/file.h"
#include "tests/dunmere/lib/dunmere_test_util.h"
#include "tests/support/child_process.h"
#include "tests/support/crash_harness.h"
#include "tests/support/crash_loop.h"

namespace blob_bplus_tree_crash_test {
using namespace dunmere_test;
namespace crash = kestran::test::crash;
namespace {

constexpr int kBbcRounds = 3;
int bbc_handler_calls = 0;
log_t *bbc_log() {
    static CapturedLog log;
    return log.get();
}
void bbc_handler(dun_blob_tree_t *, uint32_t, log_t *) { ++bbc_handler_calls; }

uint64_t bbc_first_count(uint64_t sequence) { return 3 + sequence % 5; }
uint64_t bbc_second_count(uint64_t sequence) { return 2 + sequence % 3; }

// List `which` (0 or 1) of the BLOB with this sequence number.
dun_blob_blocklet_list_t *bbc_list(uint64_t sequence, int which) {
    const uint64_t n = which == 0 ? bbc_first_count(sequence) : bbc_second_count(sequence);
    const uint64_t first = which == 0 ? 0 : bbc_first_count(sequence);
    dun_blob_blocklet_list_t *list = dun_blob_blocklet_list_create(8, false);
    for (uint64_t i = 0; i < n; ++i) {
        uint8_t hash[8];
        dun_put_be64(hash, sequence * 1000 + first + i);
        dun_blob_blocklet_list_append(list, (first + i) * 64, hash, 8, static_cast<uint32_t>(sequence * 100 + first + i + 1),
                                      0, 64, 0, 0);
    }
    return list;
}

// The pool states of a sub-tree directory ".../blobs/00000001/": ".../admin/states.dat".
std::string bbc_states_path(const std::string &directory) { return directory + "../../admin/states.dat"; }

struct BbcPool {
    Settings settings = new_settings();
    dun_states_t *states = dun_states_create();
    dun_blob_bplus_tree_t *tree = nullptr;
    // `unclean`: opened as after an unclean shutdown whose check has not completed.
    BbcPool(const std::string &directory, errstack_t **error, bool unclean = false) {
        dun_settings_set_integer(settings.get(), DUN_SETTING_BLOBTag, DUN_SETTINGS_TAG_SEQUENCE);
        *error = dun_states_open(states, bbc_log(), nullptr, bbc_states_path(directory).c_str(), false);
        if (*error != nullptr) return;
        if (unclean) dun_states_set(states, DUN_STATES_UNCLEAN_SHUTDOWN, 1);
        errstack_t *made = dun_blob_bplus_tree_create(&tree, bbc_log(), 1, directory.c_str(), settings.get(), states,
                                                      nullptr, nullptr, 0, bbc_handler,
                                                      reinterpret_cast<dun_blob_tree_t *>(this));
        *error = made != nullptr ? made : dun_blob_bplus_tree_open(tree, bbc_log());
    }
    ~BbcPool() {
        if (tree != nullptr) dun_blob_bplus_tree_destroy(tree, bbc_log());
        dun_states_destroy(states);
    }
};

// Opens the BLOB with this sequence number (NULL when there is none).
errstack_t *bbc_open(dun_blob_bplus_tree_t *tree, uint64_t sequence, dun_blob_store_t **out) {
    *out = nullptr;
    uint8_t tag[16] = {};
    dun_put_be32(tag + 4, 1);
    dun_put_be64(tag + 8, sequence);
    dun_blob_bplus_iterator_t *it = nullptr;
    errstack_t *error =
        dun_blob_bplus_iterator_create(tree, DUN_BLOB_BPLUS_ITERATE_KEY, DUN_BLOB_BPLUS_FORWARD, tag, bbc_log(), &it);
    if (error == nullptr && !dun_blob_bplus_iterator_is_end(it)) {
        error = dun_blob_bplus_iterator_open_store(it, bbc_log(), out);
    }
    if (it != nullptr) dun_blob_bplus_iterator_destroy(it);
    return error;
}

// The workload. Reports "C s", "U s", "R s r" and "D s" as each operation returns; "error ...".
int bbc_workload(const std::string &directory, int fd) {
    errstack_t *error = nullptr;
    BbcPool pool(directory, &error);
    auto fail = [&](const char *what, errstack_t *e) {
        trelmoor_test::report(fd, std::string("error ") + what + " " + es_text(e, ES_LAYOUT_ONE_LINE) + "\n");
        es_destroy(e);
        return 3;
    };
    if (error != nullptr) return fail("open", error);
    dun_blob_bplus_tree_t *tree = pool.tree;
    for (int round = 1; round <= kBbcRounds; ++round) {
        // A new BLOB with its first list.
        dun_blob_header_t *header = dun_blob_header_create(pool.settings.get());
        uint8_t tag[16];
        if ((error = dun_blob_bplus_tree_next_sequence_tag(tree, bbc_log(), tag)) != nullptr) {
            dun_blob_header_destroy(header);
            return fail("tag", error);
        }
        const uint64_t sequence = dun_get_be64(tag + 8);
        dun_blob_header_set_tag(header, tag);
        dun_blob_blocklet_list_t *first = bbc_list(sequence, 0);
        dun_blob_store_t *store = nullptr;
        error = dun_blob_store_create(tree, header, first, bbc_log(), &store);
        dun_blob_blocklet_list_destroy(first);
        dun_blob_header_destroy(header);
        if (error != nullptr) return fail("create", error);
        trelmoor_test::report(fd, "C " + std::to_string(sequence) + "\n");

        // Its second list, then the header that counts it.
        dun_blob_blocklet_list_t *second = bbc_list(sequence, 1);
        error = dun_blob_store_write_blocklets(store, bbc_first_count(sequence), second, bbc_log());
        dun_blob_blocklet_list_destroy(second);
        if (error != nullptr) return fail("append", error);
        header = dun_blob_store_get_header(store);
        dun_blob_header_set_length(header, (bbc_first_count(sequence) + bbc_second_count(sequence)) * 64);
        error = dun_blob_store_update_header(store, header, false, bbc_log());
        dun_blob_header_destroy(header);
        dun_blob_store_close(store);
        if (error != nullptr) return fail("update", error);
        trelmoor_test::report(fd, "U " + std::to_string(sequence) + "\n");

        // A replacement of an older BLOB's header, then a delete of another.
        for (uint64_t older : {uint64_t(1), uint64_t(2)}) {
            // Round r replaces BLOB r's header; round 2 deletes BLOB 4, made in that round.
            const uint64_t target = static_cast<uint64_t>(round) + (older == 1 ? 0 : 2);
            if ((error = bbc_open(tree, target, &store)) != nullptr) return fail("open store", error);
            if (store == nullptr) continue;
            if (older == 1) {
                header = dun_blob_store_get_header(store);
                dun_blob_header_set_cluster_statistics(header, 1, static_cast<uint32_t>(round), 99);
                error = dun_blob_store_replace_header(store, header, bbc_log());
                dun_blob_header_destroy(header);
                dun_blob_store_close(store);
                if (error != nullptr) return fail("replace", error);
                trelmoor_test::report(fd, "R " + std::to_string(target) + " " + std::to_string(round) + "\n");
            } else if (round % 2 == 0) {
                trelmoor_test::report(fd, "d " + std::to_string(target) + "\n");   // the delete starts
                bool deleted = false;
                if ((error = dun_blob_store_delete(store, bbc_log(), &deleted)) != nullptr) return fail("delete", error);
                trelmoor_test::report(fd, "D " + std::to_string(target) + "\n");
            } else {
                dun_blob_store_close(store);
            }
        }
    }
    return 0;
}

struct BbcReported {
    std::set<uint64_t> created, updated, deleting, deleted;
    std::map<uint64_t, int> replaced;   // the last round reported
    std::string error;
};

BbcReported bbc_parse(const std::string &output) {
    BbcReported r;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string kind;
        uint64_t sequence = 0;
        int round = 0;
        words >> kind >> sequence >> round;
        if (kind == "C") r.created.insert(sequence);
        if (kind == "U") r.updated.insert(sequence);
        if (kind == "R") r.replaced[sequence] = round;
        if (kind == "d") r.deleting.insert(sequence);
        if (kind == "D") r.deleted.insert(sequence);
        if (kind == "error") r.error = line;
    }
    return r;
}

// Reads every list of the BLOB; "" when they are the ones its operations wrote, in order.
std::string bbc_check_lists(dun_blob_store_t *store, uint64_t sequence, int *lists) {
    *lists = 0;
    uint64_t record = 0;
    for (int which = 0;; ++which) {
        dun_blob_blocklet_list_t *back = dun_blob_blocklet_list_create(8, false);
        uint64_t first = 0;
        Error error(dun_blob_store_read_blocklets(store, record, &first, bbc_log(), back));
        if (error) {
            dun_blob_blocklet_list_destroy(back);
            return "read: " + error.text();
        }
        const uint64_t count = dun_blob_blocklet_list_get_count(back);
        if (count == 0) {
            dun_blob_blocklet_list_destroy(back);
            return "";
        }
        if (which > 1) {
            dun_blob_blocklet_list_destroy(back);
            return "a third list";
        }
        dun_blob_blocklet_list_t *want = bbc_list(sequence, which);
        const bool same = first == record && dun_blob_blocklet_list_equal(back, want);
        dun_blob_blocklet_list_destroy(want);
        dun_blob_blocklet_list_destroy(back);
        if (!same) return "list " + std::to_string(which) + " differs";
        ++*lists;
        record += count;
    }
}

// Seeds the sub-tree with two BLOBs (sequences 1 and 2), each with a first list.
void bbc_prepare(const std::string &directory) {
    Settings settings = new_settings();
    dun_settings_set_integer(settings.get(), DUN_SETTING_BLOBTag, DUN_SETTINGS_TAG_SEQUENCE);
    ASSERT_FALSE(Error(dun_blob_bplus_tree_create_files(directory.c_str(), 1, settings.get(), bbc_log(), nullptr)));
    ASSERT_EQ(mkdir((directory + "../../admin").c_str(), 0700), 0);
    dun_states_t *states = dun_states_create();
    ASSERT_FALSE(Error(dun_states_write_file(states, bbc_log(), nullptr, bbc_states_path(directory).c_str(), true)));
    dun_states_destroy(states);
    errstack_t *error = nullptr;
    BbcPool pool(directory, &error);
    ASSERT_FALSE(Error(error));
    for (int i = 0; i < 2; ++i) {
        dun_blob_header_t *header = dun_blob_header_create(pool.settings.get());
        uint8_t tag[16];
        ASSERT_FALSE(Error(dun_blob_bplus_tree_next_sequence_tag(pool.tree, bbc_log(), tag)));
        dun_blob_header_set_tag(header, tag);
        dun_blob_blocklet_list_t *first = bbc_list(dun_get_be64(tag + 8), 0);
        dun_blob_store_t *store = nullptr;
        ASSERT_FALSE(Error(dun_blob_store_create(pool.tree, header, first, bbc_log(), &store)));
        dun_blob_store_close(store);
        dun_blob_blocklet_list_destroy(first);
        dun_blob_header_destroy(header);
    }
}

// Checks the sub-tree after a cut against what the child reported.
void bbc_verify(const std::string &directory, const BbcReported &reported) {
    errstack_t *error = nullptr;
    BbcPool pool(directory, &error, true);
    Error opened(error);
    ASSERT_FALSE(opened) << opened.text();
    dun_blob_bplus_tree_t *tree = pool.tree;

    // The open gave back every heap block that no BLOB reaches: none is left to give back.
    uint64_t left = 0;
    Error reclaimed(trm_strand_system_reclaim(tree->strand_system, bbc_log(), &left));
    ASSERT_FALSE(reclaimed) << reclaimed.text();
    EXPECT_EQ(left, 0u) << "heap blocks left allocated by the cut";

    // Every element: its tag held once, its lists whole.
    std::set<uint64_t> present;
    dun_blob_bplus_iterator_t *it = nullptr;
    ASSERT_FALSE(Error(dun_blob_bplus_iterator_create(tree, DUN_BLOB_BPLUS_ITERATE_ALL, DUN_BLOB_BPLUS_FORWARD,
                                                     nullptr, bbc_log(), &it)));
    while (!dun_blob_bplus_iterator_is_end(it)) {
        const uint64_t sequence = dun_get_be64(dun_blob_bplus_iterator_get_key(it) + 8);
        EXPECT_TRUE(present.insert(sequence).second) << "two elements hold BLOB " << sequence;
        dun_blob_store_t *store = nullptr;
        Error opened_store(dun_blob_bplus_iterator_open_store(it, bbc_log(), &store));
        ASSERT_FALSE(opened_store) << opened_store.text();
        const bool reported_whole = sequence <= 2 || reported.created.count(sequence) != 0;
        int lists = 0;
        const std::string problem = bbc_check_lists(store, sequence, &lists);
        if (reported_whole) {
            EXPECT_EQ(problem, "") << "BLOB " << sequence;
        }
        dun_blob_header_t *header = dun_blob_store_get_header(store);
        if (problem.empty()) {
            const uint64_t length = dun_blob_header_get_length(header);
            const uint64_t updated = (bbc_first_count(sequence) + bbc_second_count(sequence)) * 64;
            if (reported.updated.count(sequence) != 0) {
                EXPECT_EQ(length, updated) << "BLOB " << sequence;
                EXPECT_EQ(lists, 2) << "BLOB " << sequence;
            }
            if (length == updated) {
                EXPECT_EQ(lists, 2) << "a header naming a lost list, BLOB " << sequence;
            }
        }
        // BLOB s's header is replaced in round s: the old one (lowest cluster 0) or the new.
        const uint32_t lowest = dun_blob_header_get_lowest_cluster(header);
        if (reported.replaced.count(sequence) != 0) {
            EXPECT_EQ(lowest, sequence) << "BLOB " << sequence;
        } else {
            EXPECT_TRUE(lowest == 0 || lowest == sequence) << "BLOB " << sequence << " lowest " << lowest;
        }
        dun_blob_header_destroy(header);
        dun_blob_store_close(store);
        ASSERT_FALSE(Error(dun_blob_bplus_iterator_advance(it, bbc_log())));
    }
    dun_blob_bplus_iterator_destroy(it);
    for (uint64_t sequence : reported.created) {
        if (reported.deleting.count(sequence) == 0) {
            EXPECT_EQ(present.count(sequence), 1u) << "lost BLOB " << sequence;
        }
    }
    for (uint64_t sequence : reported.deleted) EXPECT_EQ(present.count(sequence), 0u) << "BLOB " << sequence;

    // No tag that exists, or that a create reported, is handed out again: a deleted one's neither.
    uint8_t tag[16];
    ASSERT_FALSE(Error(dun_blob_bplus_tree_next_sequence_tag(tree, bbc_log(), tag)));
    const uint64_t next = dun_get_be64(tag + 8);
    for (uint64_t sequence : reported.created) EXPECT_GT(next, sequence);
    if (!present.empty()) {
        EXPECT_GT(next, *present.rbegin());
    }

    // Deleting each BLOB in turn leaves every other readable.
    for (uint64_t gone : present) {
        dun_blob_store_t *store = nullptr;
        ASSERT_FALSE(Error(bbc_open(tree, gone, &store)));
        ASSERT_NE(store, nullptr);
        bool deleted = false;
        Error removed(dun_blob_store_delete(store, bbc_log(), &deleted));
        ASSERT_FALSE(removed) << removed.text();
        for (uint64_t other : present) {
            if (other <= gone) continue;
            ASSERT_FALSE(Error(bbc_open(tree, other, &store)));
            ASSERT_NE(store, nullptr) << "BLOB " << other << " went with " << gone;
            int lists = 0;
            const std::string problem = bbc_check_lists(store, other, &lists);
            const bool reported_whole = other <= 2 || reported.created.count(other) != 0;
            if (reported_whole) {
                EXPECT_EQ(problem, "") << "BLOB " << other << " after deleting " << gone;
            }
            dun_blob_store_close(store);
        }
    }
    EXPECT_FALSE(dun_blob_bplus_tree_is_corrupt(tree));
}

TEST(BlobSubTreePowerCut, FlushedBlobsReadBackWholeAndNoListIsShared) {
    file_initialise();
    uint64_t calls = 0;
    {
        CrashDir dir("dunmere-blob-dry");
        const std::string directory = dir / "blobs/00000001/";
        bbc_prepare(directory);
        const trelmoor_test::ChildResult counted = trelmoor_test::run_in_child([&](int fd) {
            crash::arm({dir.path(), 0, crash::Action::kill, 0});
            const int code = bbc_workload(directory, -1);
            trelmoor_test::report(fd, std::to_string(crash::calls()));
            return code;
        });
        kestran::test::remove_tree(dir.path() + ".undo");
        ASSERT_TRUE(counted.exited(0)) << counted.output;
        calls = std::stoull(counted.output);
        ASSERT_GT(calls, uint64_t{kBbcRounds});
    }
    crash::Loop loop("blob-sub-tree");
    for (const crash::Cut &cut : loop.cuts(calls, 80)) {
        CrashDir dir("dunmere-blob-crash");
        const std::string directory = dir / "blobs/00000001/";
        bbc_prepare(directory);
        const trelmoor_test::ChildResult ended =
            crash::cut_child(dir.path(), cut, [&](int fd) { return bbc_workload(directory, fd); });
        kestran::test::remove_tree(dir.path() + ".undo");   // the harness's links to the files
        loop.check(cut, [&] {
            ASSERT_TRUE(ended.signalled(SIGKILL)) << ended.output;
            const BbcReported reported = bbc_parse(ended.output);
            ASSERT_EQ(reported.error, "");
            bbc_verify(directory, reported);
        });
    }
    file_finalise();
}

}  // namespace
}  // namespace blob_bplus_tree_crash_test
