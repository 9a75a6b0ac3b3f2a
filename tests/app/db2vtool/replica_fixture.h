// tests/app/db2vtool/replica_fixture.h: two appliances as child processes (A and B), each on a
// loopback address of its own with its own pool, both with the same store passwords; db2vtool
// through the shipped plug-in backs up to A and restores from B, and kestran-appliance's
// replicate mode copies A to B. Beside the programs, a store client of this process reads
// either store (the program's StoreLibraries are started).
#pragma once

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dunmere/lib/dun_blob_attr.h"
#include "dunmere/lib/dun_client.h"
#include "dunmere/lib/dun_credential.h"
#include "dunmere/lib/dun_report.h"
#include "dunmere/lib/dun_trans.h"
#include "dunmere/lib/dun_trans_query.h"
#include "dunmere/lib/dun_trans_query_all.h"
#include "dunmere/lib/dun_trans_report.h"
#include "dunmere/lib/dun_trans_session.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/transact.h"
#include "tests/app/db2vtool/appliance_fixture.h"
#include "tests/app/db2vtool/store_connections.h"
#include "tests/support/tempdir.h"

#ifndef KESTRAN_APPLIANCE_PROGRAM
#error "KESTRAN_APPLIANCE_PROGRAM names kestran-appliance"
#endif

namespace db2vtool::test {

// What one replication run printed.
struct ReplicaRun {
    uint64_t files = 0, blobs = 0, pushes = 0, blobs_pushed = 0, bytes_sent = 0;
};

// A store error as text, "" for none; the stack is destroyed.
inline std::string replica_error_text(errstack_t *error) {
    if (error == nullptr) return "";
    std::string text = es_text(error, ES_LAYOUT_ONE_LINE);
    es_destroy(error);
    return text;
}

// A store client of this process on one appliance's store, with a transaction started.
class ReplicaStoreClient {
public:
    ReplicaStoreClient(const std::string &address, const std::string &password) {
        problem_ = replica_error_text(dun_credential_create_from_strings("SHA-None", password.c_str(), &credential_));
        if (problem_.empty()) {
            problem_ = replica_error_text(dun_client_connect(client_, address.c_str(), 1062, "hybrid-dedupe-no-encrypt",
                                                             credential_, 4, 60000, false, true, nullptr, nullptr));
        }
        if (problem_.empty()) problem_ = replica_error_text(dun_trans_transaction_start(transaction()));
    }
    ~ReplicaStoreClient() {
        if (dun_client_is_connected(client_)) {
            if (!tr_has_error(transaction())) replica_error_text(dun_trans_transaction_finish(transaction()));
            replica_error_text(dun_client_end(client_));
        }
        dun_client_destroy(client_);
        if (credential_ != nullptr) dun_credential_destroy(credential_);
    }
    ReplicaStoreClient(const ReplicaStoreClient &) = delete;
    ReplicaStoreClient &operator=(const ReplicaStoreClient &) = delete;

    // "" once connected, else what failed.
    const std::string &problem() const { return problem_; }
    transaction_t *transaction() const { return dun_client_get_connection(client_); }

    // Every BLOB the store lists: its reference count and length by tag.
    std::map<std::string, std::pair<uint32_t, uint64_t>> blobs() {
        std::map<std::string, std::pair<uint32_t, uint64_t>> out;
        dun_blob_attr_queue_t queue;
        const std::string failed =
            replica_error_text(dun_trans_query_all_blobs(transaction(), nullptr, 0, 1000, &queue));
        EXPECT_EQ(failed, "");
        for (dun_blob_attr_t *attributes : queue) {
            uint64_t width = 0;
            const uint8_t *tag = dun_blob_attr_get_tag(attributes, &width);
            out[std::string(reinterpret_cast<const char *>(tag), width)] = {
                dun_blob_attr_get_reference_count(attributes), dun_blob_attr_get_length(attributes)};
        }
        dun_blob_attr_queue_clear(&queue);
        return out;
    }
    // Whether the store holds the BLOB (QueryBLOBLength).
    bool holds(const std::string &tag) {
        bool exists = true;
        uint64_t length = 0;
        const std::string failed =
            replica_error_text(dun_trans_query_blob_length(transaction(), tag.data(), tag.size(), &exists, &length));
        EXPECT_EQ(failed, "");
        return exists;
    }

    // One of the store's statistics (DUN_STAT_...) as its statistics report carries it.
    uint64_t statistic(uint32_t id) {
        dun_report_t *report = dun_report_create();
        const std::string failed =
            replica_error_text(dun_trans_report_client(transaction(), DUN_REPORT_TYPE_STATS, report));
        EXPECT_EQ(failed, "");
        const uint64_t value = dun_report_get_statistic(report, id);
        dun_report_destroy(report);
        return value;
    }

private:
    dun_credential_t *credential_ = nullptr;
    dun_client_t *client_ = dun_client_create();
    std::string problem_;
};

class ReplicaFixture : public ::testing::Test {
protected:
    static constexpr const char *kPasswordShaAes = "rep1ica!";
    static constexpr const char *kPasswordSha256 = "00112233445566778899aabbccddeeff";

    // The settings both appliances share, then `more`: store passwords, and a small cache for
    // their pools.
    static std::vector<std::string> shared_settings(const std::vector<std::string> &more = {}) {
        std::vector<std::string> settings{std::string("store_password_sha_aes=") + kPasswordShaAes,
                                          std::string("store_password_sha256_aes256=") + kPasswordSha256,
                                          "store_pool_setting=ClusterHeaderCacheSize 4194304"};
        settings.insert(settings.end(), more.begin(), more.end());
        return settings;
    }

    ReplicaFixture(const std::string &prefix, const std::vector<std::string> &b_settings)
        : dir_(prefix),
          a_(std::make_unique<kestran::test::RunningAppliance>(kestran::test::RunningAppliance::in_child,
                                                               shared_settings())),
          b_(std::make_unique<kestran::test::RunningAppliance>(kestran::test::RunningAppliance::in_child,
                                                               shared_settings(b_settings))),
          config_a_(config_for(*a_, "plugin-a.conf")),
          config_b_(config_for(*b_, "plugin-b.conf")) {}

    // A plug-in configuration naming `appliance` with the shared store passwords.
    std::string config_for(const kestran::test::RunningAppliance &appliance, const std::string &name) {
        std::string text = appliance.plugin_config("DEBUG");
        const auto swap = [&text](const std::string &from, const std::string &to) {
            const size_t at = text.find(from);
            ASSERT_NE(at, std::string::npos);
            text.replace(at, from.size(), to);
        };
        swap("STORE_PASSWORD_SHA_AES=" + appliance.store_password_sha_aes(),
             std::string("STORE_PASSWORD_SHA_AES=") + kPasswordShaAes);
        swap("STORE_PASSWORD_SHA256_AES256=" + appliance.store_password_sha256_aes256(),
             std::string("STORE_PASSWORD_SHA256_AES256=") + kPasswordSha256);
        const std::string path = dir_ / name;
        kestran::test::write_file(path, text);
        return path;
    }

    ProcessOptions vtool_options() const {
        ProcessOptions options;
        options.env["HOME"] = dir_.path();
        return options;
    }
    ProcessResult vtool(const std::string &config, const std::vector<std::string> &words) const {
        return run_process(vtool_command(KESTRAN_PLUGIN_PATH, config, words), vtool_options());
    }
    std::string local(const std::string &name, const std::string &bytes) {
        const std::string path = dir_ / name;
        kestran::test::write_file(path, bytes);
        return path;
    }
    // Backs up one image to A.
    void backup_image(const std::string &timestamp, const std::string &image) {
        const ProcessResult r =
            vtool(config_a_, {"backup", "images", timestamp, "-x", local("image" + timestamp, image)});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
    // Archives one log on A as chain 0, `sequence`.
    void backup_log(int sequence, const std::string &bytes) {
        const ProcessResult r = vtool(config_a_, {"backup", "logs", "chain=0", "sequence=" + std::to_string(sequence),
                                                  "-x", local("log" + std::to_string(sequence), bytes)});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
    // kestran-appliance's command line replicating A to the store at `target`.
    std::vector<std::string> replicate_command(const std::string &target) const {
        std::vector<std::string> argv{KESTRAN_APPLIANCE_PROGRAM, "--address", a_->address(), "--dir",
                                      a_->directory(), "--replicate-to", target};
        argv.push_back("--set");
        argv.push_back(std::string("share=") + kestran::test::RunningAppliance::kShare);
        for (const std::string &setting : shared_settings()) {
            argv.push_back("--set");
            argv.push_back(setting);
        }
        return argv;
    }
    // One replication run from A to B, whatever it comes to.
    ProcessResult replicate_run() const { return run_process(replicate_command(b_->address()), {}); }
    // One replication run from A to B that completes: B holds every file as copied.
    ReplicaRun replicate() {
        const ProcessResult r = replicate_run();
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("kestran-appliance target: current "), std::string::npos) << r.out;
        ReplicaRun run;
        EXPECT_EQ(std::sscanf(r.out.c_str(),
                              "kestran-appliance replicated %" SCNu64 " files, %" SCNu64 " BLOBs, %" SCNu64
                              " pushes of %" SCNu64 " BLOBs, %" SCNu64 " bytes sent",
                              &run.files, &run.blobs, &run.pushes, &run.blobs_pushed, &run.bytes_sent),
                  5)
            << r.out;
        return run;
    }
    // Whether B restores the image as it was backed up (B restarted first, so that it adopts
    // what the last run copied).
    void expect_b_restores(const std::string &timestamp, const std::string &image) {
        SCOPED_TRACE("image " + timestamp);
        const std::string out = dir_ / ("restored-" + timestamp);
        const ProcessResult r = vtool(config_b_, {"restore", "images", timestamp, "-d", out});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(kestran::test::read_file(out + "/1") == image);
    }
    // Whether B restores the log chain 0, `sequence` as it was archived.
    void expect_b_restores_log(int sequence, const std::string &log) {
        SCOPED_TRACE("log " + std::to_string(sequence));
        const std::string out = dir_ / ("restored-log-" + std::to_string(sequence));
        const ProcessResult r =
            vtool(config_b_, {"restore", "logs", "chain=0", "sequence=" + std::to_string(sequence), "-d", out});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        char name[32];
        std::snprintf(name, sizeof name, "/C0000000_S%07d.LOG", sequence);
        EXPECT_TRUE(kestran::test::read_file(out + name) == log);
    }
    std::unique_ptr<ReplicaStoreClient> store_client(const kestran::test::RunningAppliance &appliance) {
        auto client = std::make_unique<ReplicaStoreClient>(appliance.address(), kPasswordShaAes);
        EXPECT_EQ(client->problem(), "");
        return client;
    }

    // The pools live in memory, where the syncs of their journals cost nothing.
    kestran::test::ScopedEnv in_memory_{"TMPDIR", "/dev/shm"};
    kestran::test::TempDir dir_;
    std::unique_ptr<kestran::test::RunningAppliance> a_;
    std::unique_ptr<kestran::test::RunningAppliance> b_;
    std::string config_a_;
    std::string config_b_;
};

}  // namespace db2vtool::test
