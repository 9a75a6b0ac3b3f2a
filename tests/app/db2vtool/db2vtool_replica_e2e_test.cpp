// Scale-out: an image and logs backed up through the shipped plug-in to appliance A, copied
// by kestran-appliance's replicate mode to appliance B (two child appliances with the same
// store settings, each its own pool), restore byte for byte from B once A is stopped and B
// restarted. A second generation sends B little beyond what it added to A's pool (blocklets
// travel compressed as A stores them), a run over an unchanged store pushes nothing, and B
// restores both generations; deleting the first on B leaves the second restorable and B's
// reference counts equal to the holds of its files. An image still being written on A reaches B
// only once committed. Deletions and replacements on A: B converges on A's current files and
// keeps what A deleted; a run whose target cannot take a file fails.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dunmere/lib/dun_blob.h"
#include "dunmere/lib/dun_blob_header.h"
#include "dunmere/lib/dun_blob_iterator.h"
#include "dunmere/lib/dun_blob_tag.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_dunmere_close.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/pool/dun_pool.h"
#include "dunmere/pool/dun_pool_private.h"
#include "lib_trelmoor_c/log.h"
#include "tests/app/db2vtool/appliance_fixture.h"
#include "tests/app/db2vtool/replica_fixture.h"
#include "tests/app/db2vtool/store_connections.h"
#include "tests/support/sample_data.h"
#include "tests/support/tempdir.h"
#include "tools/appliance/file_store.h"

#ifndef KESTRAN_APPLIANCE_PROGRAM
#error "KESTRAN_APPLIANCE_PROGRAM names kestran-appliance"
#endif

namespace db2vtool::test {
namespace {

using kestran::test::read_file;
using kestran::test::RunningAppliance;

void replica_discard_log(void *, int, const char *, const char *, const char *, const char *, int, const char *) {}

// The BLOB reference counts of the (closed) pool under `root`, by upper-case hexadecimal tag:
// every committed BLOB with references, as a listing of the store shows them.
std::map<std::string, uint64_t> replica_pool_counts(const std::string &root) {
    std::map<std::string, uint64_t> counts;
    log_t *log = log_create(nullptr, nullptr, nullptr);
    log_set_callback(log, &replica_discard_log, nullptr);
    dun_dunmere_t *pool = nullptr;
    bool unclean = false;
    errstack_t *error = dun_pool_open(root.c_str(), log, &pool, &unclean);
    EXPECT_EQ(error, nullptr) << (error != nullptr ? es_text(error, ES_LAYOUT_ONE_LINE) : "");
    if (error != nullptr) es_destroy(error);
    if (pool != nullptr) {
        dun_blob_iterator_t *all = dun_blob_tree_iterate_all(pool->blob_tree, nullptr, DUN_BLOB_LOCK_READ);
        for (;;) {
            dun_blob_t *blob = nullptr;
            if ((error = dun_blob_iterator_next(all, log, &blob)) != nullptr) {
                ADD_FAILURE() << es_text(error, ES_LAYOUT_ONE_LINE);
                es_destroy(error);
                break;
            }
            if (blob == nullptr) break;
            const uint32_t references = dun_blob_get_blob_reference_count(blob);
            const bool committed = (dun_blob_get_flags(blob) & (DUN_BLOB_FLAG_PARTIAL | DUN_BLOB_FLAG_CANCELLED)) == 0;
            if (references != 0 && committed) {
                std::vector<uint8_t> tag(dun_blob_get_tag_width(blob));
                dun_blob_get_tag(blob, tag.data());
                std::string text(2 * tag.size() + 1, '\0');
                dun_bytes_to_ascii(tag.data(), tag.size(), text.data());
                text.pop_back();
                counts[text] = references;
            }
            dun_blob_destroy(blob);
        }
        dun_blob_iterator_destroy(all);
        if ((error = dun_dunmere_close(pool, true, log)) != nullptr) {
            ADD_FAILURE() << es_text(error, ES_LAYOUT_ONE_LINE);
            es_destroy(error);
        }
        dun_dunmere_destroy(pool);
    }
    log_destroy(log);
    return counts;
}

class ReplicaRoad : public ReplicaFixture {
protected:
    ReplicaRoad() : ReplicaFixture("replica-e2e", {}) {}

    // The bytes of blocklet data A's pool keeps, compressed as stored, by its own statistics.
    uint64_t a_stored_bytes() { return store_client(*a_)->statistic(DUN_STAT_SERIALISED_POST_DATA_BYTES); }

    // What the plug-in's streams sent A and what A's pool grew by while it backed up one image
    // and the log `sequence`.
    struct Backup {
        uint64_t sent = 0, stored = 0;
    };
    Backup backup(const std::string &timestamp, const std::string &image, int sequence, const std::string &log) {
        const size_t logged = plugin_log_text(dir_.path()).size();
        const uint64_t stored = a_stored_bytes();
        backup_image(timestamp, image);
        const ProcessResult r = vtool(config_a_, {"backup", "logs", "chain=0", "sequence=" + std::to_string(sequence),
                                                  "-x", local("log" + std::to_string(sequence), log)});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return {plugin_bytes_sent(plugin_log_text(dir_.path()).substr(logged)), a_stored_bytes() - stored};
    }
    // Whether B restores the image and the log as they were backed up.
    void expect_restores(const std::string &timestamp, const std::string &image, int sequence,
                         const std::string &log) {
        expect_b_restores(timestamp, image);
        SCOPED_TRACE("generation " + timestamp);
        expect_b_restores_log(sequence, log);
    }
    // B's reference counts are the holds of the files it keeps, no more and no fewer (B
    // stopped).
    void expect_b_counts_are_its_holds() {
        const std::string share_root = b_->directory() + "/shares/" + RunningAppliance::kShare;
        appliance::FileStore maps(share_root, b_->directory());
        std::map<std::string, uint64_t> holds;
        for (const std::string &file : b_->files()) {
            for (const auto &[tag, n] : maps.holds_of(b_->host_path(file))) holds[tag] += n;
        }
        EXPECT_FALSE(holds.empty());
        EXPECT_EQ(replica_pool_counts(b_->directory() + "/pool/"), holds);
    }
};

TEST_F(ReplicaRoad, BackedUpToAReplicatedRestoredFromB) {
    // A database image (compressible pages): generation 2 rewrites about 3 % of the pages and
    // inserts runs that move what follows. The logs are pages of rows too.
    const std::string image1 = kestran::test::SampleImage(1 << 20, 1).text();
    const std::string image2 = kestran::test::SampleImage(1 << 20, 2).text();
    const auto pages = [](size_t n, uint64_t seed) {
        const std::vector<uint8_t> bytes = kestran::test::sample_pages(n, seed);
        return std::string(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    };
    const std::string log1 = pages(192 * 1024, 71);
    const std::string log2 = pages(64 * 1024, 72);
    const std::string t1 = "20240301010101", t2 = "20240302010101";

    const Backup gen1 = backup(t1, image1, 1, log1);
    // An image a writer is still at on A: its marker keeps it off B until it is committed.
    const std::string unfinished = "20240303010101";
    const std::string unfinished_dir = std::string(kNode) + "/FULL_BACKUP/" + unfinished;
    a_->place_file(unfinished_dir + "/001");
    a_->place_file(unfinished_dir + "/.001.4242-0badc0de.partial");
    const ReplicaRun first = replicate();
    EXPECT_EQ(first.files, 2u);
    EXPECT_GE(first.blobs_pushed, 2u);
    EXPECT_EQ(first.pushes, first.blobs);   // one reference each
    // Blocklets travel as A stores them: about what A's pool grew by (plain blocklets would be
    // half as much again).
    EXPECT_LE(first.bytes_sent, gen1.stored + gen1.stored / 20) << "A's pool grew " << gen1.stored << " bytes";
    EXPECT_GE(first.bytes_sent, gen1.stored * 9 / 10);

    // A gone, B restarted: B adopts the copied files and restores them.
    a_->process().stop();
    b_->restart();
    ProcessResult r = vtool(config_b_, {"query", "images"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(t1), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(unfinished), std::string::npos) << r.out;
    expect_restores(t1, image1, 1, log1);

    // Generation 2 on A: B gets only what A gained, plus the blocklet offers. A's restart cut
    // the unfinished image's writer, so its start removed the image; a writer then stores it
    // again, whole.
    a_->restart();
    EXPECT_FALSE(a_->exists(unfinished_dir + "/001"));
    EXPECT_FALSE(a_->exists(unfinished_dir + "/.001.4242-0badc0de.partial"));
    const Backup gen2 = backup(t2, image2, 2, log2);
    EXPECT_GT(gen2.stored, 0u);
    a_->place_file(unfinished_dir + "/001");
    const ReplicaRun second = replicate();
    EXPECT_EQ(second.files, 5u);
    const uint64_t offered = (image2.size() + log2.size()) / 8192 + 2 * second.blobs_pushed;
    EXPECT_LE(second.bytes_sent, gen2.stored + 64 * offered)
        << "generation 2 added " << gen2.stored << " bytes to A's pool";
    EXPECT_GT(second.bytes_sent, 0u);

    // Nothing changed: nothing pushed, nothing counted twice.
    const ReplicaRun third = replicate();
    EXPECT_EQ(third.pushes, 0u);
    EXPECT_EQ(third.bytes_sent, 0u);
    EXPECT_EQ(third.blobs, second.blobs);

    a_->process().stop();
    b_->restart();
    expect_b_restores(t1, image1);   // its log restored above and untouched since
    // Generation 1 deleted on B: generation 2 still restores.
    r = vtool(config_b_, {"delete", "images", t1, "--force"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    expect_restores(t2, image2, 2, log2);
    r = vtool(config_b_, {"query", "images"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find(t1), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(unfinished), std::string::npos) << r.out;

    b_->process().stop();
    expect_b_counts_are_its_holds();
    std::printf("replica bytes sent: generation 1 %" PRIu64 " (plug-in sent A %" PRIu64 ", A's pool grew %" PRIu64
                "), generation 2 %" PRIu64 " (plug-in sent A %" PRIu64 ", A's pool grew %" PRIu64
                "), unchanged %" PRIu64 "\n",
                first.bytes_sent, gen1.sent, gen1.stored, second.bytes_sent, gen2.sent, gen2.stored,
                third.bytes_sent);
}

// A suite of its own, so that it runs beside the road above rather than after it.
class ReplicaConvergence : public ReplicaRoad {};

// A copies through deletions and replacements: B adopts the current manifest, whatever the
// one before said; a file replaced on A under the same name (an image deleted and backed up
// again with other bytes) replaces B's copy and gives back the old one's references; what A
// deleted stays on B. A run whose target cannot adopt a file says so and fails; the run after
// completes the copy.
TEST_F(ReplicaConvergence, DeletedAndReplacedFilesConverge) {
    const auto bytes = [](size_t n, uint64_t seed) { return kestran::test::sample_random_string(n, seed); };
    const std::string piece1 = bytes(96 * 1024, 81), piece2 = bytes(40 * 1024, 82), piece3 = bytes(7000, 83);
    const std::string log1 = bytes(48 * 1024, 84), log2 = bytes(20 * 1024, 85);
    const std::string image2 = bytes(64 * 1024, 87), old3 = bytes(120 * 1024, 88), new3 = bytes(30 * 1024, 89);
    const std::string t1 = "20240401010101", t2 = "20240402010101", t3 = "20240403010101";

    ProcessResult r = vtool(config_a_, {"backup", "images", t1, "-x", local("p1", piece1), "-x", local("p2", piece2),
                                        "-x", local("p3", piece3)});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    backup_log(1, log1);
    backup_log(2, log2);
    backup_image(t3, old3);
    EXPECT_EQ(replicate().files, 6u);

    // On A: the first image and both logs deleted, a second image, the third replaced.
    r = vtool(config_a_, {"delete", "images", t1, "--force"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = vtool(config_a_, {"delete", "logs", "chain=0", "sequence=1", "--force"});   // and every later one
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    backup_image(t2, image2);
    r = vtool(config_a_, {"delete", "images", t3, "--force"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    backup_image(t3, new3);

    // A file B cannot take (a directory sits at its path): the run says so and fails, having
    // adopted the rest; once the way is clear, the next run completes.
    const std::string blocked = b_->host_path(std::string(kNode) + "/FULL_BACKUP/" + t2 + "/001");
    std::filesystem::create_directories(blocked);
    r = replicate_run();
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("kestran-appliance target: current 1 of 2 files, 1 adopted now"), std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("the target did not adopt everything"), std::string::npos) << r.err;
    std::filesystem::remove(blocked);
    EXPECT_EQ(replicate().files, 2u);

    a_->process().stop();
    b_->restart();
    expect_b_restores(t2, image2);
    expect_b_restores(t3, new3);
    // Deleted on A, kept on B.
    SCOPED_TRACE("kept on B");
    const std::string out = dir_ / "restored-kept";
    r = vtool(config_b_, {"restore", "images", t1, "-d", out});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(read_file(out + "/1") == piece1);
    EXPECT_TRUE(read_file(out + "/2") == piece2);
    EXPECT_TRUE(read_file(out + "/3") == piece3);
    expect_b_restores_log(1, log1);
    expect_b_restores_log(2, log2);
    b_->process().stop();
    expect_b_counts_are_its_holds();
}

}  // namespace
}  // namespace db2vtool::test
