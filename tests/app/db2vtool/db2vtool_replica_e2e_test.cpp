// Scale-out: an image and logs backed up through the shipped plug-in to appliance A, copied
// by kestran-appliance's replicate mode to appliance B (two child appliances with the same
// store settings, each its own pool), restore byte for byte from B once A is stopped and B
// restarted. A second generation sends B little beyond what it added to A (blocklets travel
// compressed as A stores them), a run over an unchanged store pushes nothing, and B restores
// both generations; deleting the first on B leaves the second restorable and B's reference
// counts equal to the holds of its files. An image still being written on A reaches B only
// once committed.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <map>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dunmere/lib/dun_blob.h"
#include "dunmere/lib/dun_blob_header.h"
#include "dunmere/lib/dun_blob_iterator.h"
#include "dunmere/lib/dun_blob_tag.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_dunmere_close.h"
#include "dunmere/pool/dun_pool.h"
#include "dunmere/pool/dun_pool_private.h"
#include "lib_trelmoor_c/log.h"
#include "tests/app/db2vtool/appliance_fixture.h"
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
using kestran::test::TempDir;

constexpr const char *kReplicaPasswordShaAes = "rep1ica!";
constexpr const char *kReplicaPasswordSha256 = "00112233445566778899aabbccddeeff";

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

// What one replication run printed.
struct ReplicaRun {
    uint64_t files = 0, blobs = 0, pushes = 0, blobs_pushed = 0, bytes_sent = 0;
};

class ReplicaRoad : public ::testing::Test {
protected:
    // The settings both appliances share: store passwords, and a small cache for their pools.
    static std::vector<std::string> shared_settings() {
        return {std::string("store_password_sha_aes=") + kReplicaPasswordShaAes,
                std::string("store_password_sha256_aes256=") + kReplicaPasswordSha256,
                "store_pool_setting=ClusterHeaderCacheSize 4194304"};
    }

    // A plug-in configuration naming `appliance` with the shared store passwords.
    std::string config_for(const RunningAppliance &appliance, const std::string &name) {
        std::string text = appliance.plugin_config("DEBUG");
        const auto swap = [&text](const std::string &from, const std::string &to) {
            const size_t at = text.find(from);
            ASSERT_NE(at, std::string::npos);
            text.replace(at, from.size(), to);
        };
        swap("STORE_PASSWORD_SHA_AES=" + appliance.store_password_sha_aes(),
             std::string("STORE_PASSWORD_SHA_AES=") + kReplicaPasswordShaAes);
        swap("STORE_PASSWORD_SHA256_AES256=" + appliance.store_password_sha256_aes256(),
             std::string("STORE_PASSWORD_SHA256_AES256=") + kReplicaPasswordSha256);
        const std::string path = dir_ / name;
        kestran::test::write_file(path, text);
        return path;
    }

    ProcessResult vtool(const std::string &config, const std::vector<std::string> &words) const {
        ProcessOptions options;
        options.env["HOME"] = dir_.path();
        return run_process(vtool_command(KESTRAN_PLUGIN_PATH, config, words), options);
    }
    std::string local(const std::string &name, const std::string &bytes) {
        const std::string path = dir_ / name;
        kestran::test::write_file(path, bytes);
        return path;
    }
    // Backs up one image and the log `sequence`; what the plug-in's streams sent.
    uint64_t backup(const std::string &timestamp, const std::string &image, int sequence, const std::string &log) {
        const size_t logged = plugin_log_text(dir_.path()).size();
        ProcessResult r = vtool(config_a_, {"backup", "images", timestamp, "-x", local("image" + timestamp, image)});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        r = vtool(config_a_, {"backup", "logs", "chain=0", "sequence=" + std::to_string(sequence), "-x",
                              local("log" + std::to_string(sequence), log)});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return plugin_bytes_sent(plugin_log_text(dir_.path()).substr(logged));
    }
    // One replication run from A to B.
    ReplicaRun replicate() {
        std::vector<std::string> argv{KESTRAN_APPLIANCE_PROGRAM, "--address", a_->address(), "--dir",
                                      a_->directory(), "--replicate-to", b_->address()};
        argv.push_back("--set");
        argv.push_back(std::string("share=") + RunningAppliance::kShare);
        for (const std::string &setting : shared_settings()) {
            argv.push_back("--set");
            argv.push_back(setting);
        }
        ProcessResult r = run_process(argv, {});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        ReplicaRun run;
        EXPECT_EQ(std::sscanf(r.out.c_str(),
                              "kestran-appliance replicated %" SCNu64 " files, %" SCNu64 " BLOBs, %" SCNu64
                              " pushes of %" SCNu64 " BLOBs, %" SCNu64 " bytes sent",
                              &run.files, &run.blobs, &run.pushes, &run.blobs_pushed, &run.bytes_sent),
                  5)
            << r.out;
        return run;
    }
    // Whether B restores the image as it was backed up.
    void expect_image_restores(const std::string &timestamp, const std::string &image) {
        SCOPED_TRACE("generation " + timestamp);
        const std::string out = dir_ / ("restored-" + timestamp);
        ProcessResult r = vtool(config_b_, {"restore", "images", timestamp, "-d", out});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(read_file(out + "/1") == image);
    }
    // Whether B restores the image and the log as they were backed up.
    void expect_restores(const std::string &timestamp, const std::string &image, int sequence,
                         const std::string &log) {
        expect_image_restores(timestamp, image);
        SCOPED_TRACE("generation " + timestamp);
        const std::string log_out = dir_ / ("restored-log-" + std::to_string(sequence));
        ProcessResult r =
            vtool(config_b_, {"restore", "logs", "chain=0", "sequence=" + std::to_string(sequence), "-d", log_out});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        char name[32];
        std::snprintf(name, sizeof name, "/C0000000_S%07d.LOG", sequence);
        EXPECT_TRUE(read_file(log_out + name) == log);
    }

    // The pools live in memory, where the syncs of their journals cost nothing.
    kestran::test::ScopedEnv in_memory_{"TMPDIR", "/dev/shm"};
    TempDir dir_{"replica-e2e"};
    std::unique_ptr<RunningAppliance> a_ =
        std::make_unique<RunningAppliance>(RunningAppliance::in_child, shared_settings());
    std::unique_ptr<RunningAppliance> b_ =
        std::make_unique<RunningAppliance>(RunningAppliance::in_child, shared_settings());
    std::string config_a_ = config_for(*a_, "plugin-a.conf");
    std::string config_b_ = config_for(*b_, "plugin-b.conf");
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

    const uint64_t sent1 = backup(t1, image1, 1, log1);
    // An image a writer is still at on A: its marker keeps it off B until it is committed.
    const std::string unfinished = "20240303010101";
    const std::string unfinished_dir = std::string(kNode) + "/FULL_BACKUP/" + unfinished;
    a_->place_file(unfinished_dir + "/001");
    a_->place_file(unfinished_dir + "/.001.4242-0badc0de.partial");
    const ReplicaRun first = replicate();
    EXPECT_EQ(first.files, 2u);
    EXPECT_GE(first.blobs_pushed, 2u);
    EXPECT_EQ(first.pushes, first.blobs);   // one reference each
    // Blocklets travel as A stores them: about what the plug-in sent A, compressed (plain
    // blocklets would be half as much again).
    EXPECT_LE(first.bytes_sent, sent1 + sent1 / 20) << "generation 1 added " << sent1 << " bytes to A";
    EXPECT_GE(first.bytes_sent, sent1 * 9 / 10);

    // A gone, B restarted: B adopts the copied files and restores them.
    a_->process().stop();
    b_->restart();
    ProcessResult r = vtool(config_b_, {"query", "images"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(t1), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(unfinished), std::string::npos) << r.out;
    expect_restores(t1, image1, 1, log1);

    // Generation 2 on A: B gets only what A gained, plus the blocklet offers.
    a_->restart();
    const uint64_t added = backup(t2, image2, 2, log2);
    std::filesystem::remove(a_->host_path(unfinished_dir + "/.001.4242-0badc0de.partial"));
    const ReplicaRun second = replicate();
    EXPECT_EQ(second.files, 5u);
    const uint64_t offered = (image2.size() + log2.size()) / 8192 + 2 * second.blobs_pushed;
    EXPECT_LE(second.bytes_sent, added + 64 * offered)
        << "generation 2 added " << added << " bytes to A";
    EXPECT_GT(second.bytes_sent, 0u);

    // Nothing changed: nothing pushed, nothing counted twice.
    const ReplicaRun third = replicate();
    EXPECT_EQ(third.pushes, 0u);
    EXPECT_EQ(third.bytes_sent, 0u);
    EXPECT_EQ(third.blobs, second.blobs);

    a_->process().stop();
    b_->restart();
    expect_image_restores(t1, image1);   // its log restored above and untouched since
    // Generation 1 deleted on B: generation 2 still restores.
    r = vtool(config_b_, {"delete", "images", t1, "--force"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    expect_restores(t2, image2, 2, log2);
    r = vtool(config_b_, {"query", "images"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find(t1), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(unfinished), std::string::npos) << r.out;

    // B's reference counts are the holds of the files it keeps, no more and no fewer.
    b_->process().stop();
    const std::string share_root = b_->directory() + "/shares/" + RunningAppliance::kShare;
    appliance::FileStore maps(share_root, b_->directory());
    std::map<std::string, uint64_t> holds;
    for (const std::string &file : b_->files()) {
        for (const auto &[tag, n] : maps.holds_of(b_->host_path(file))) holds[tag] += n;
    }
    EXPECT_FALSE(holds.empty());
    EXPECT_EQ(replica_pool_counts(b_->directory() + "/pool/"), holds);
    std::printf("replica bytes sent: generation 1 %" PRIu64 " (A gained %" PRIu64 "), generation 2 %" PRIu64
                " (A gained %" PRIu64 "), unchanged %" PRIu64 "\n",
                first.bytes_sent, sent1, second.bytes_sent, added, third.bytes_sent);
}

}  // namespace
}  // namespace db2vtool::test
