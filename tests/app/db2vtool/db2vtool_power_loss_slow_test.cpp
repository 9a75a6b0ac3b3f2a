// Power loss under the appliance. The appliance runs as a child process under the crash
// harness's preloaded form, watching its whole directory (its share, its files' maps and its
// pool), while db2vtool backs up small images and logs through the shipped plug-in. Each run
// ends at a seeded file call (the harness cuts the power), or by a kill from this process at a
// seeded moment, after which this process undoes a seeded part of what the appliance had not
// synced (a power cut), or nothing (the process alone crashed), or by a clean stop followed by
// a power cut. An object counts as stored once db2vtool reported it whole. After each restart
// every stored object restores byte for byte; what a query lists beyond them (a commit or a
// delete cut after the appliance finished its part) restores whole, so nothing unfinished is
// listed; the pool opened unclean exactly when the run before left it open, and no temporary
// file that run left in the pool survives; at each clean stop the unclean-shutdown statistic
// and the integrity tag (state 3) moved on by what the open before found, and a complete BLOB
// iteration lists nothing partial. Beside the backups each run deletes an older image through
// db2vtool (a delete that returned leaves nothing to restore), runs a Verify2 over the store
// connection (a run that finishes finds the pool sound) and a cluster scrub on a short
// interval. After an unclean stop the recovery verify completes the integrity check: before
// the Open of a "RecoverForeground" client answers, or in the background after the first
// open; a run killed during that verify converges at the next start. After each unclean
// restart the loop waits until the appliance has relinked the blocklet index; every next
// generation of a stored image then sends at most what one sends after a clean stop, plus 5 %
// of the piece. The two appliances are two suites, so that CTest runs them
// side by side. The base seed is the crash loops' run seed (tests/support/crash_loop.h), so
// each run draws other kills; seeds are printed, and KESTRAN_POWER_LOSS_SEED names a base
// seed. KESTRAN_CRASH_EXHAUSTIVE=N runs N times the rounds. After each clean stop the pool's
// statistics of what it stores are what a walk of its BLOBs and clusters counts. At the end
// every listed object is deleted and the pool compacted: its statistics, a walk of it and its
// cluster bodies on disk are a fresh pool's, so no kill leaked a reference or its data. Three
// more suites cut the appliance, with the shared crash loop's cuts, at the file calls of an
// image delete and a log delete, of writes (an image, a log written again, a new log), and of
// second writes of an image and a log: after the restart nothing unlisted is left in the share,
// a name written again restores as one of its copies, whole, and the pool holds exactly the
// references of the share's files. A last suite makes the second writes again with the appliance
// stopped by SIGINT or SIGTERM at each cut's call instead of cut: the same holds.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_connect_info.h"
#include "dunmere/lib/dun_credential.h"
#include "dunmere/lib/dun_handle.h"
#include "dunmere/lib/dun_handle_query.h"
#include "dunmere/lib/dun_handle_verify.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_verify_scrub.h"
#include "dunmere/pool/dun_pool.h"
#include "dunmere/pool/dun_pool_private.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_thread.h"
#include "tests/app/db2vtool/appliance_fixture.h"
#include "tests/app/db2vtool/harness_restart.h"
#include "tests/app/db2vtool/pool_figures.h"
#include "tests/app/db2vtool/store_connections.h"
#include "tests/support/crash_harness.h"
#include "tests/support/crash_loop.h"
#include "tests/support/running_appliance.h"
#include "tests/support/sample_data.h"
#include "tests/support/tempdir.h"
#include "tools/appliance/file_store.h"

namespace db2vtool::test {
namespace {

namespace crash = kestran::test::crash;
namespace fs = std::filesystem;
using kestran::test::RunningAppliance;
using kestran::test::SampleRandom;
using kestran::test::TempDir;

// The store libraries of this program are started by its StoreLibraries environment
// (db2vtool_store_slow_test.cpp); this file opens the appliance's pool with them between runs.

constexpr int kLossRounds = 10;   // kills per appliance (two appliances, one suite each)
constexpr uint64_t kLossRecoveryCalls = 24;   // the range of a kill during the recovery verify
constexpr const char *kLossUnclean = "The Dunmere was uncleanly shut down.";
constexpr const char *kLossRelinked = "the blocklet index is relinked";
// A next generation after a clean stop sends the blocklets its new page touched: at most 7.9 %
// of its piece over 106 of them in 32 runs of the suites. After an unclean stop and the relink
// it may send 5 % of the piece more.
constexpr double kLossCleanShare = 0.08;
constexpr double kLossRelinkAllowance = 0.05;

enum class LossKill { file_call, parent_cut, clean_cut, parent_crash };

const char *loss_kill_name(LossKill kill) {
    switch (kill) {
    case LossKill::file_call: return "killed at a file call";
    case LossKill::parent_cut: return "killed by the test, power cut";
    case LossKill::clean_cut: return "stopped cleanly, power cut";
    case LossKill::parent_crash: return "killed by the test, no power cut";
    }
    return "?";
}

// A piece of an image or a log that db2vtool reported stored; `local` holds its bytes.
struct LossObject {
    std::string timestamp;   // an image's; empty for a log
    int piece = 0;           // an image's piece; a log's sequence number
    std::string local;
};

// An image piece that is stored: its next generation dedupes against it. The index saves its
// entries at a flush or a clean close, not at commit; after an unclean stop the appliance
// relinks what was stored since.
struct LossImageSource {
    uint64_t seed = 0;
    uint64_t size = 0;
    std::string timestamp;   // of the image that holds it
};

// One db2vtool run in the background, with a home (and so a plug-in log) of its own.
class LossJob {
public:
    LossJob(const std::string &dir, const std::string &config, const std::vector<std::string> &words) : dir_(dir) {
        fs::create_directories(dir_);
        ProcessOptions options;
        options.env["HOME"] = dir_;
        process_ = std::make_unique<BackgroundProcess>(vtool_command(KESTRAN_PLUGIN_PATH, config, words), options, dir_);
    }
    ProcessResult wait() { return process_->wait(); }
    const std::string &dir() const { return dir_; }

private:
    std::string dir_;
    std::unique_ptr<BackgroundProcess> process_;
};

// What the pool's own files say, read without opening it.
struct LossPoolFiles {
    std::string failure;   // empty when both files could be read
    bool lock = false;     // the lock file of an open that did not close
    int64_t unclean_count = 0;
    int64_t tag = 0;
    int64_t unclean_state = 0;
};

void loss_discard_log(void *, int, const char *, const char *, const char *, const char *, int, const char *) {}

std::string loss_error_text(errstack_t *error) {
    std::string text = es_text(error, ES_LAYOUT_ONE_LINE);
    es_destroy(error);
    return text;
}

class LossLog {
public:
    LossLog() : log_(log_create(nullptr, nullptr, nullptr)) { log_set_callback(log_, &loss_discard_log, nullptr); }
    ~LossLog() { log_destroy(log_); }
    LossLog(const LossLog &) = delete;
    LossLog &operator=(const LossLog &) = delete;
    log_t *get() const { return log_; }

private:
    log_t *log_;
};

// A session on the appliance's store from this process, opened with the recovery choice
// given; `failure` is empty when the open worked. A thread the library did not start attaches
// itself first.
class LossStoreSession {
public:
    LossStoreSession(const RunningAppliance &appliance, uint32_t recovery) {
        errstack_t *error = dun_credential_create_from_strings("SHA-None", appliance.store_password_sha_aes().c_str(),
                                                               &credential_);
        if (error == nullptr) {
            info_->type = DUN_HANDLE_TYPE_REMOTE;
            rope_set_string(info_->host, appliance.address().c_str());
            rope_set_string(info_->virtual_server, "hybrid-dedupe-no-encrypt");
            info_->port = 1062;
            info_->credential = credential_;
            error = dun_handle_connect_and_open(handle_, info_, 0, recovery, log_.get(), nullptr);
        }
        if (error == nullptr) error = dun_session_handle_create(handle_, log_.get(), &session_);
        if (error == nullptr) error = dun_session_handle_start(session_);
        open_ = error == nullptr;
        if (error != nullptr) failure_ = "open: " + loss_error_text(error);
    }
    ~LossStoreSession() {
        if (session_ != nullptr) {
            if (open_) {
                if (errstack_t *error = dun_session_handle_finish(session_)) es_destroy(error);
            }
            if (errstack_t *error = dun_session_handle_destroy(session_, nullptr)) es_destroy(error);
        }
        if (errstack_t *error = dun_handle_close_and_disconnect(handle_, nullptr, nullptr)) es_destroy(error);
        dun_handle_destroy(handle_);
        info_->credential = nullptr;
        dun_connect_info_destroy(info_);
        dun_credential_destroy(credential_);
    }
    LossStoreSession(const LossStoreSession &) = delete;
    LossStoreSession &operator=(const LossStoreSession &) = delete;
    bool open() const { return open_; }
    const std::string &failure() const { return failure_; }

    // A Verify2 of the whole pool, by default but its reference counts (their check needs the
    // pool to itself, and backups run beside this one): its error code (0 for none) and
    // status. A lost connection ends the session's use.
    std::pair<int32_t, uint32_t> verify(uint32_t actions = 0x4F) {
        uint32_t status = 2;
        errstack_t *error = dun_handle_verify(session_, log_.get(), actions, false, nullptr, &status);
        const int32_t code = error != nullptr ? es_get_code(error) : 0;
        if (error != nullptr) {
            failure_ = "verify: " + loss_error_text(error);
            open_ = code != 10021;
        }
        return {code, status};
    }

    // The store's reference count of a tag given in upper-case hexadecimal, or -1 with
    // `failure` set.
    int64_t reference_count(const std::string &hex) {
        std::vector<uint8_t> tag;
        for (size_t i = 0; i + 1 < hex.size(); i += 2) tag.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        dun_query_blob_result_t result;
        dun_query_blob_result_init(&result);
        errstack_t *error = dun_handle_query_blob(session_, log_.get(), tag.data(), tag.size(), &result);
        if (error != nullptr) {
            failure_ = "query " + hex + ": " + loss_error_text(error);
            return -1;
        }
        return result.reference_count;
    }

private:
    LossLog log_;
    dun_credential_t *credential_ = nullptr;
    dun_connect_info_t *info_ = dun_connect_info_create();
    dun_handle_t *handle_ = dun_handle_create(DUN_HANDLE_TYPE_REMOTE, nullptr, "power-loss", nullptr);
    dun_session_handle_t *session_ = nullptr;
    std::string failure_;
    bool open_ = false;
};

LossPoolFiles loss_read_pool_files(const std::string &root) {
    LossPoolFiles files;
    LossLog log;
    files.lock = fs::exists(root + "admin/file_lock.txt");
    dun_pool_statistics_ptr statistics(dun_statistics_create());
    if (errstack_t *error = dun_statistics_read_file(statistics.get(), log.get(), (root + "admin/statistics.dat").c_str()))
        files.failure = "statistics: " + loss_error_text(error);
    files.unclean_count = dun_statistics_get(statistics.get(), DUN_STAT_UNCLEAN_SHUTDOWN_COUNT);
    dun_pool_states_ptr states(dun_states_create());
    if (errstack_t *error =
            dun_states_open(states.get(), log.get(), statistics.get(), (root + "admin/states.dat").c_str(), true))
        files.failure += "states: " + loss_error_text(error);
    files.tag = dun_states_get(states.get(), DUN_STATES_INTEGRITY_TAG);
    files.unclean_state = dun_states_get(states.get(), DUN_STATES_UNCLEAN_SHUTDOWN);
    return files;
}

// Files under `dir` whose names end in ".tmp", with their inodes.
std::map<std::string, ino_t> loss_temporary_files(const std::string &dir) {
    std::map<std::string, ino_t> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string path = it->path().string();
        struct stat st;
        if (path.size() > 4 && path.compare(path.size() - 4, 4, ".tmp") == 0 && ::lstat(path.c_str(), &st) == 0)
            found[path] = st.st_ino;
    }
    return found;
}

size_t loss_count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::string loss_read_or_empty(const std::string &path) {
    std::error_code ec;
    return fs::exists(path, ec) ? kestran::test::read_file(path) : std::string();
}

// The lines of a store log that speak of the index or of an unclean shutdown.
std::string index_lines(const std::string &log) {
    std::istringstream lines(log);
    std::string found;
    for (std::string line; std::getline(lines, line);)
        if (line.find("ndex") != std::string::npos || line.find("uncleanly") != std::string::npos) found += line + "\n";
    return found;
}

class PowerLoss : public HarnessApplianceTest {
protected:
    static uint64_t base_seed() { return seed_from("KESTRAN_POWER_LOSS_SEED"); }

    std::string pool_root() const { return appliance_->directory() + "/pool/"; }
    std::string store_log() const { return loss_read_or_empty(appliance_->directory() + "/store.log"); }
    size_t relinks_logged() const {
        return loss_count(loss_read_or_empty(appliance_->directory() + "/appliance.log"), kLossRelinked);
    }
    std::string next_dir(const std::string &what) { return work_ / (what + "-" + std::to_string(++jobs_)); }

    static void create_pool(const std::string &root, bool scrub) {
        dun_pool_settings_ptr small(dun_settings_create());
        dun_settings_set_integer(small.get(), DUN_SETTING_ClusterHeaderCacheSize, 1 << 22);
        dun_settings_set_integer(small.get(), DUN_SETTING_ClusterBodyCacheSize, 1 << 24);
        if (scrub) {
            dun_settings_set_integer(small.get(), DUN_SETTING_ScrubTypes, DUN_VERIFY_SCRUB_CLUSTERS_FAST);
            dun_settings_set_integer(small.get(), DUN_SETTING_ScrubInterval, 2);
        }
        ASSERT_EQ(dun_pool_create(root.c_str(), small.get(), nullptr), nullptr);
    }

    // A new appliance whose pool has small settings (its open makes every cluster object of the
    // header cache), running under the harness with nothing planned; with `scrub`, a fast
    // cluster scrub runs at each open and every two seconds after.
    void start_scenario(bool scrub = true) {
        appliance_ = std::make_unique<RunningAppliance>(RunningAppliance::in_child);
        harness_links_ = appliance_->directory() + ".undo";
        kestran::test::write_file(config_, appliance_->plugin_config("DEBUG"));
        appliance_->process().stop();
        fs::remove_all(appliance_->directory() + "/pool");
        ASSERT_NO_FATAL_FAILURE(create_pool(pool_root(), scrub));
        stored_.clear();
        sources_.clear();
        deleted_.clear();
        ASSERT_TRUE(restart(0));
    }

    // Starts the appliance again under the harness, dying at its `at`-th file call in the pool
    // (0: never), with an undo log of its own; false when it died before it served. What the
    // pool's files say before it starts is kept for the next clean stop.
    // With a `signal`, the appliance gets it at its call `at` instead of dying there.
    bool restart(uint64_t at, int signal = 0) {
        before_start_ = loss_read_pool_files(pool_root());
        EXPECT_EQ(before_start_.failure, "");
        undo_log_ = next_dir("undo") + ".log";
        return restart_under_harness(*appliance_, at, seed_, undo_log_, signal);
    }

    // After a clean stop of the appliance: it left no lock file, its open counted an unclean
    // shutdown and moved the integrity tag exactly when the run before left the pool open, and
    // the pool opens clean here with no partial BLOB.
    void stop_and_check() {
        appliance_->process().stop();
        check_stopped();
    }
    void check_stopped() {
        const LossPoolFiles after = loss_read_pool_files(pool_root());
        EXPECT_EQ(after.failure, "");
        EXPECT_FALSE(after.lock) << "a clean stop left the lock file";
        const bool unclean = before_start_.lock;
        EXPECT_EQ(after.unclean_count, before_start_.unclean_count + (unclean ? 1 : 0))
            << "the unclean-shutdown statistic";
        EXPECT_EQ(after.tag, before_start_.tag + (unclean || before_start_.unclean_state == 1 ? 1 : 0))
            << "the integrity tag (state 3)";
        const PoolFigures walk = read_pool_figures(pool_root(), false);
        EXPECT_EQ(walk.failure, "");
        EXPECT_FALSE(walk.unclean);
        EXPECT_EQ(walk.partial, 0u) << walk.text();
        // What the statistics say the pool stores is what it holds.
        EXPECT_EQ(walk.statistics, walk.walked) << walk.text();
    }

    // Writes an image piece, or its next generation (one page in the middle rewritten); the
    // local file.
    std::string image_file(const LossImageSource &source, bool next_generation) {
        std::vector<uint8_t> bytes = kestran::test::SampleImage(source.size, 1, source.seed).bytes();
        if (next_generation) {
            const std::vector<uint8_t> page = kestran::test::sample_random(4096, source.seed + 1);
            std::copy(page.begin(), page.end(), bytes.begin() + static_cast<std::ptrdiff_t>(source.size / 8192 * 4096));
        }
        const std::string path = next_dir("image");
        kestran::test::write_file(path, std::string(bytes.begin(), bytes.end()));
        return path;
    }

    // A Verify2 over a store connection of its own, on a thread of this process.
    struct LossVerify {
        int32_t code = -1;   // of its error; -1 when it never ran (the open failed)
        uint32_t status = 2;
        std::string failure;
        std::thread thread;
    };
    std::unique_ptr<LossVerify> start_verify() {
        auto verify = std::make_unique<LossVerify>();
        LossVerify *v = verify.get();
        const RunningAppliance *appliance = appliance_.get();
        v->thread = std::thread([v, appliance] {
            trm_thread_attach();
            {
                LossStoreSession session(*appliance, DUN_HANDLE_RECOVER_AUTOMATIC);
                if (session.open()) std::tie(v->code, v->status) = session.verify();
                v->failure = session.failure();
            }
            trm_thread_detach();
        });
        return verify;
    }

    // One run's backups, side by side: an image of two pieces (the next generation of the last
    // stored image, when there is one, and a new image), and a log every other round; the
    // delete of the oldest stored image once there are two; a Verify2.
    struct Backups {
        std::string timestamp;
        std::vector<std::string> pieces;
        LossImageSource fresh;
        bool dedupes = false;         // the first piece is the next generation of a stored one
        bool after_unclean = false;   // on a pool opened after an unclean stop
        std::string log;
        int sequence = 0;
        std::vector<std::unique_ptr<LossJob>> jobs;
        std::string deleting;              // the timestamp of the image being deleted, or empty
        std::unique_ptr<LossJob> deleter;
        std::unique_ptr<LossVerify> verify;
    };
    Backups start_backups(SampleRandom &random, bool with_log) {
        Backups b;
        b.timestamp = "2024010100" + std::to_string(1000 + ++timestamps_);
        std::vector<std::string> words{"backup", "images", b.timestamp};
        if (!sources_.empty()) {
            b.pieces.push_back(image_file(sources_.back(), true));
            b.dedupes = true;
            b.after_unclean = before_start_.lock;
        }
        b.fresh = {random.next(), 512 * 1024 + random.below(512) * 1024, ""};
        b.pieces.push_back(image_file(b.fresh, false));
        for (const std::string &piece : b.pieces) {
            words.push_back("-x");
            words.push_back(piece);
        }
        b.jobs.push_back(std::make_unique<LossJob>(next_dir("backup"), config_, words));
        attempted_images_[b.timestamp] = b.pieces;
        if (with_log) {
            b.sequence = ++logs_;
            b.log = next_dir("log");
            kestran::test::write_file(b.log,
                                      kestran::test::sample_random_string(1000 + random.below(100000), random.next()));
            attempted_logs_[b.sequence] = b.log;
            b.jobs.push_back(std::make_unique<LossJob>(
                next_dir("backup"), config_,
                std::vector<std::string>{"backup", "logs", "chain=1", "sequence=" + std::to_string(b.sequence), "-x",
                                         b.log}));
        }
        std::set<std::string> images;
        for (const LossObject &object : stored_) {
            if (!object.timestamp.empty()) images.insert(object.timestamp);
        }
        if (images.size() >= 2) {
            // The oldest image but the one holding the source of the next generation, which is
            // to dedupe against it. (An image listed again after its delete was cut comes last
            // in stored_, so the order there is not the images' age.)
            if (!sources_.empty()) images.erase(sources_.back().timestamp);
            // Its objects are in doubt from now on: gone when the delete returns, else either.
            b.deleting = *images.begin();
            std::erase_if(stored_, [&](const LossObject &object) { return object.timestamp == b.deleting; });
            b.deleter = std::make_unique<LossJob>(next_dir("delete"), config_,
                                                  std::vector<std::string>{"--force", "delete", "images", b.deleting});
        }
        b.verify = start_verify();
        return b;
    }
    // Waits for the backups; an image or a log counts as stored once db2vtool reported it whole
    // (an image with a piece that never committed is not restorable). When the first piece was
    // the next generation of a stored image, its store stream sent a small part of its bytes.
    // The Verify2 of a run that was not killed finds the pool sound; one that answered at all
    // says "OK".
    size_t finish_backups(Backups &b, bool sound = false) {
        size_t committed = 0;
        const ProcessResult image = b.jobs[0]->wait();
        if (image.status == 0) {
            for (size_t i = 0; i < b.pieces.size(); ++i)
                stored_.push_back({b.timestamp, static_cast<int>(i + 1), b.pieces[i]});
            b.fresh.timestamp = b.timestamp;
            sources_.push_back(b.fresh);
            ++committed;
            const uint64_t size = b.pieces.size() > 1 ? fs::file_size(b.pieces[0]) : 0;
            const std::vector<uint64_t> sent = plugin_stream_bytes_sent(plugin_log_text(b.jobs[0]->dir()));
            // One page of the piece is new; the rest is its source's.
            if (b.dedupes) {
                ++dedupe_checks_;
                unclean_generations_ += b.after_unclean ? 1 : 0;
                EXPECT_TRUE(!sent.empty() && sent[0] < size * (kLossCleanShare + kLossRelinkAllowance))
                    << "the next generation of a stored image sent " << (sent.empty() ? 0 : sent[0]) << " bytes of "
                    << size << (b.after_unclean ? " after an unclean stop" : "")
                    << "; the store log's index lines:\n" << index_lines(store_log());
            }
        }
        if (b.jobs.size() > 1 && b.jobs[1]->wait().status == 0) {
            stored_.push_back({"", b.sequence, b.log});
            ++committed;
        }
        if (b.deleter != nullptr && b.deleter->wait().status == 0) deleted_.push_back(b.deleting);
        b.verify->thread.join();
        if (sound) {
            EXPECT_EQ(b.verify->code, 0) << b.verify->failure;
        }
        if (b.verify->code == 0) {
            EXPECT_EQ(b.verify->status, 0u) << "the Verify2 beside the backups";
        }
        return committed;
    }

    // db2vtool with `words`, run to its end.
    ProcessResult vtool_now(const std::vector<std::string> &words) {
        LossJob job(next_dir("vtool"), config_, words);
        return job.wait();
    }
    // The lines a query lists after its heading; none when it found nothing.
    std::vector<std::string> query_lines(const std::vector<std::string> &words) {
        const ProcessResult r = vtool_now(words);
        std::vector<std::string> lines;
        if (r.status != 0) {
            EXPECT_NE((r.out + r.err).find("did not find any matching objects"), std::string::npos) << r.out << r.err;
            return lines;
        }
        std::istringstream text(r.out);
        std::string line;
        std::getline(text, line);   // the heading
        while (std::getline(text, line)) lines.push_back(line);
        return lines;
    }

    // Nothing unfinished is listed. A query lists every object whose commit returned (the
    // restores check those), and may list one whose commit was cut after the appliance had
    // finished it, or one whose delete was cut before it took the object away: such an object
    // restores whole, as it was written, and counts as stored from now on.
    void expect_listed_objects_restore() {
        std::set<std::string> stored_images;
        std::set<int> stored_logs;
        for (const LossObject &object : stored_) {
            if (object.timestamp.empty()) stored_logs.insert(object.piece);
            else stored_images.insert(object.timestamp);
        }
        for (const std::string &line : query_lines({"query", "images"})) {
            std::istringstream fields(line);
            std::string database, alias, timestamp;
            int pieces = 0;
            if (!(fields >> database >> alias >> timestamp >> pieces) || stored_images.count(timestamp) != 0) continue;
            const auto attempted = attempted_images_.find(timestamp);
            ASSERT_NE(attempted, attempted_images_.end()) << "an image never backed up is listed: " << line;
            const std::string dir = next_dir("restore");
            const ProcessResult r = vtool_now({"restore", "images", timestamp, "-d", dir + "/out"});
            EXPECT_EQ(r.status, 0) << "image " << timestamp << " is listed and does not restore: " << r.out << r.err;
            EXPECT_LE(static_cast<size_t>(pieces), attempted->second.size()) << line;
            for (int piece = 1; piece <= pieces && static_cast<size_t>(piece) <= attempted->second.size(); ++piece) {
                const std::string &local = attempted->second[static_cast<size_t>(piece - 1)];
                EXPECT_TRUE(loss_read_or_empty(dir + "/out/" + std::to_string(piece)) == kestran::test::read_file(local))
                    << "image " << timestamp << " piece " << piece << " is listed and restores otherwise";
                stored_.push_back({timestamp, piece, local});
            }
            ++listed_checks_;
        }
        for (const std::string &line : query_lines({"query", "logs", "chain=1"})) {
            std::istringstream fields(line);
            std::string database, alias, name;
            int sequence = 0;
            if (!(fields >> database >> alias >> name) || std::sscanf(name.c_str(), "C0000001_S%7d.LOG", &sequence) != 1 ||
                stored_logs.count(sequence) != 0) {
                continue;
            }
            const auto attempted = attempted_logs_.find(sequence);
            ASSERT_NE(attempted, attempted_logs_.end()) << "a log never archived is listed: " << line;
            const std::string dir = next_dir("restore");
            const ProcessResult r =
                vtool_now({"restore", "logs", "chain=1", "sequence=" + std::to_string(sequence), "-d", dir + "/out"});
            EXPECT_EQ(r.status, 0) << "log " << name << " is listed and does not restore: " << r.out << r.err;
            EXPECT_TRUE(loss_read_or_empty(dir + "/out/" + name) == kestran::test::read_file(attempted->second))
                << "log " << name << " is listed and restores otherwise";
            stored_.push_back({"", sequence, attempted->second});
            ++listed_checks_;
        }
    }

    // Every stored object restores byte for byte (several db2vtool runs at a time).
    void expect_everything_restores() {
        std::map<std::string, std::vector<const LossObject *>> restores;   // by the words of the restore
        for (const LossObject &object : stored_) {
            restores[object.timestamp.empty() ? "logs " + std::to_string(object.piece) : "images " + object.timestamp]
                .push_back(&object);
        }
        std::vector<std::pair<std::unique_ptr<LossJob>, std::vector<const LossObject *>>> running;
        auto finish = [&] {
            for (auto &[job, objects] : running) {
                const ProcessResult r = job->wait();
                EXPECT_EQ(r.status, 0) << r.out << r.err;
                for (const LossObject *object : objects) {
                    char name[32];
                    if (object->timestamp.empty()) std::snprintf(name, sizeof name, "C0000001_S%07d.LOG", object->piece);
                    else std::snprintf(name, sizeof name, "%d", object->piece);
                    EXPECT_TRUE(loss_read_or_empty(job->dir() + "/out/" + name) == kestran::test::read_file(object->local))
                        << (object->timestamp.empty() ? "log " : "image " + object->timestamp + " piece ")
                        << object->piece;
                }
            }
            running.clear();
        };
        // An image whose delete returned restores nothing.
        std::vector<std::unique_ptr<LossJob>> gone;
        for (const std::string &timestamp : deleted_) {
            const std::string dir = next_dir("restore");
            gone.push_back(std::make_unique<LossJob>(
                dir, config_, std::vector<std::string>{"restore", "images", timestamp, "-d", dir + "/out"}));
        }
        for (const auto &[what, objects] : restores) {
            const std::string dir = next_dir("restore");
            std::vector<std::string> words{"restore"};
            if (objects.front()->timestamp.empty()) {
                words.insert(words.end(), {"logs", "chain=1", "sequence=" + std::to_string(objects.front()->piece)});
            } else {
                words.insert(words.end(), {"images", objects.front()->timestamp});
            }
            words.insert(words.end(), {"-d", dir + "/out"});
            running.emplace_back(std::make_unique<LossJob>(dir, config_, words), objects);
            if (running.size() == 8) finish();
        }
        finish();
        for (size_t i = 0; i < gone.size(); ++i) {
            EXPECT_NE(gone[i]->wait().status, 0) << "image " << deleted_[i] << " restored after its delete returned";
        }
        deleted_.clear();
    }

    // Waits (at most three minutes) until the appliance logged one more completed index relink.
    bool wait_relinked(size_t before) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
        while (relinks_logged() <= before) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // Waits (at most a minute) until the pool's states file says the integrity check after the
    // unclean shutdown completed.
    bool wait_integrity_complete() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (loss_read_pool_files(pool_root()).unclean_state != 0) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // Every tag the share's files hold, with the number of their holds (the maps of the
    // appliance, read from its directory).
    std::map<std::string, uint64_t> share_holds() const {
        std::string share = appliance_->host_path("/");
        share.pop_back();   // the appliance names its share root without the last slash
        appliance::FileStore files(share, appliance_->directory());
        std::map<std::string, uint64_t> holds;
        for (const std::string &file : appliance_->files())
            for (const auto &[tag, n] : files.holds_of(appliance_->host_path(file))) holds[tag] += n;
        return holds;
    }

    // After a start, which removed what a cut left unfinished and settled every reference in
    // doubt: every tag the share's files hold n times has exactly n references in the store, so
    // that a kill neither leaked one nor gave one back twice.
    void expect_counts_equal_holds() {
        const std::map<std::string, uint64_t> holds = share_holds();
        if (holds.empty()) return;
        LossStoreSession session(*appliance_, DUN_HANDLE_RECOVER_AUTOMATIC);
        ASSERT_TRUE(session.open()) << session.failure();
        for (const auto &[tag, n] : holds) {
            const int64_t count = session.reference_count(tag);
            EXPECT_EQ(count, static_cast<int64_t>(n)) << "tag " << tag << " held " << n << " times; " << session.failure();
            ++holds_checked_;
        }
    }

    // With the appliance stopped: the pool holds exactly the references the share's files hold,
    // and no BLOB besides; its statistics of what it stores are what a walk of it counts.
    void expect_pool_references_equal_holds() {
        const PoolFigures pool = read_pool_figures(pool_root(), false);
        EXPECT_EQ(pool.failure, "");
        EXPECT_EQ(pool.by_tag, share_holds()) << "the pool's references by tag, and the holds of the share's files";
        EXPECT_EQ(pool.statistics, pool.walked) << pool.text();
    }

    // What the queries list: the images' timestamps, and the logs' sequence numbers by name.
    struct Listed {
        std::set<std::string> images;
        std::map<std::string, int> logs;
    };
    Listed listed() {
        Listed out;
        for (const std::string &line : query_lines({"query", "images"})) {
            std::istringstream fields(line);
            std::string database, alias, timestamp;
            if (fields >> database >> alias >> timestamp && attempted_images_.count(timestamp) != 0)
                out.images.insert(timestamp);
        }
        for (const std::string &line : query_lines({"query", "logs", "chain=1"})) {
            std::istringstream fields(line);
            std::string database, alias, name;
            int sequence = 0;
            if (fields >> database >> alias >> name && std::sscanf(name.c_str(), "C0000001_S%7d.LOG", &sequence) == 1)
                out.logs[name] = sequence;
        }
        return out;
    }

    // Nothing a query does not list is left in the share: every file is a piece of a listed
    // image or a listed log, no marker is left, no removed file's map waits, and no map keeps a
    // reference in doubt.
    void expect_nothing_unlisted() {
        const Listed now = listed();
        for (const std::string &file : appliance_->files()) {
            const fs::path path(file);
            const bool listed = path.parent_path().filename() == "LOG"
                                    ? now.logs.count(path.filename().string()) != 0
                                    : now.images.count(path.parent_path().filename().string()) != 0;
            EXPECT_TRUE(listed) << file << " is left and no query lists it";
        }
        std::error_code ec;
        EXPECT_TRUE(fs::is_empty(appliance_->directory() + "/files/released", ec)) << "a removed file's map waits";
        for (const fs::directory_entry &entry : fs::directory_iterator(appliance_->directory() + "/files", ec)) {
            if (!entry.is_regular_file()) continue;
            const std::string text = kestran::test::read_file(entry.path().string());
            EXPECT_EQ(text.find("\nunsure "), std::string::npos) << entry.path() << " keeps a reference in doubt";
            EXPECT_EQ(text.find("\nreplaced "), std::string::npos) << entry.path() << " keeps a replaced stream's hold";
            EXPECT_NE(entry.path().extension(), ".prior") << entry.path() << " keeps a copy written again";
        }
    }

    // After a run ended, with `committed` objects stored by it: restarts under the harness and
    // checks the pool. A run that stored something left its lock file through the cut; the
    // restart's open says so exactly when the lock file was left; everything stored restores;
    // the temporary files the run left in the pool are gone. After an unclean stop the
    // recovery verify completes the integrity check: with `foreground`, a "RecoverForeground"
    // client opens the store first and the check is complete once its Open answered; else the
    // restores open it and the check completes in the background.
    void restart_and_check(size_t committed, bool foreground = false) {
        if (committed > 0) {
            EXPECT_TRUE(fs::exists(pool_root() + "admin/file_lock.txt"))
                << "a run that committed left no lock file after the cut";
        }
        const std::map<std::string, ino_t> temporary = loss_temporary_files(pool_root());
        const size_t unclean_before = loss_count(store_log(), kLossUnclean);
        const size_t relinked_before = relinks_logged();
        ASSERT_TRUE(restart(0));
        const bool unclean = before_start_.lock;
        if (unclean && foreground) {
            LossStoreSession opener(*appliance_, DUN_HANDLE_RECOVER_FOREGROUND);
            EXPECT_TRUE(opener.open()) << opener.failure();
            EXPECT_EQ(loss_read_pool_files(pool_root()).unclean_state, 0)
                << "Open answered before the recovery verify completed the integrity check";
        }
        expect_listed_objects_restore();
        expect_everything_restores();
        expect_counts_equal_holds();
        if (unclean && !foreground && !stored_.empty()) {
            EXPECT_TRUE(wait_integrity_complete()) << "the recovery verify in the background";
        }
        if (unclean) {
            // The pool's open after the restart starts the relink (the checks above opened it
            // unless nothing was stored).
            LossStoreSession opener(*appliance_, DUN_HANDLE_RECOVER_AUTOMATIC);
            EXPECT_TRUE(opener.open()) << opener.failure();
            EXPECT_TRUE(wait_relinked(relinked_before)) << "the appliance's index relink after the unclean stop";
        }
        EXPECT_EQ(loss_count(store_log(), kLossUnclean), unclean_before + (before_start_.lock ? 1 : 0))
            << "the open after the restart";
        const std::map<std::string, ino_t> now = loss_temporary_files(pool_root());
        for (const auto &[path, inode] : temporary) {
            const auto it = now.find(path);
            EXPECT_FALSE(it != now.end() && it->second == inode) << path << " was left by the run before the restart";
        }
    }

    // The restart after an unclean stop killed during its recovery verify: at a seeded file call
    // in the pool (the store's open and its recovery verify, made by a "RecoverForeground"
    // client, come first), or once that client's Open answered; then a power cut. The calls the
    // cut counted.
    int64_t kill_in_recovery(SampleRandom &random, uint64_t *at) {
        *at = 1 + random.below(kLossRecoveryCalls);
        if (restart(*at)) {
            LossStoreSession opener(*appliance_, DUN_HANDLE_RECOVER_FOREGROUND);
            appliance_->process().kill();
        }
        return crash::power_cut(undo_log_, seed_);
    }

    // One kill. The run that verified the last restart backs up more and is killed by this
    // process at a seeded moment; or it stops cleanly (and its open is checked) and a new run
    // starts under the harness, planned to die at a seeded file call.
    void round(SampleRandom &random, LossKill kill, uint64_t calls, int number) {
        uint64_t at = 0;
        if (kill == LossKill::clean_cut) {
            // Everything a clean stop leaves behind is on disk: a power cut right after it
            // loses nothing that was reported stored, and the pool opens clean.
            Backups backups = start_backups(random, number % 2 == 0);
            const size_t committed = finish_backups(backups, true);
            appliance_->process().stop();
            const int64_t counted = crash::power_cut(undo_log_, seed_);
            std::cout << "round " << number << ": " << loss_kill_name(kill) << ", " << counted << " calls counted, "
                      << committed << " objects stored" << (backups.deleting.empty() ? "" : ", delete returned")
                      << std::endl;
            ASSERT_NO_FATAL_FAILURE(check_stopped());
            restart_and_check(0, number % 2 == 0);
            EXPECT_FALSE(before_start_.lock) << "a clean stop left the lock file through the cut";
            return;
        }
        if (kill == LossKill::file_call) {
            ASSERT_NO_FATAL_FAILURE(stop_and_check());
            at = 1 + random.below(calls);
            if (!restart(at)) {
                std::cout << "round " << number << ": " << loss_kill_name(kill) << " " << at << " of "
                          << crash::power_cut(undo_log_, seed_) << " counted, before it served" << std::endl;
                restart_and_check(0);
                return;
            }
        }
        Backups backups = start_backups(random, number % 2 == 0);
        uint64_t delay = 0;
        if (kill != LossKill::file_call) {
            delay = random.below(backup_ms_ + 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));   // the seeded moment of the kill
            appliance_->process().kill();
        }
        const size_t committed = finish_backups(backups);
        appliance_->process().kill();   // at a file call: the harness may not have reached it
        const int64_t counted = kill != LossKill::parent_crash ? crash::power_cut(undo_log_, seed_) : 0;
        std::cout << "round " << number << ": " << loss_kill_name(kill) << " "
                  << (kill == LossKill::file_call ? "at call " + std::to_string(at) : std::to_string(delay) + " ms")
                  << ", " << counted << " calls counted, " << committed << " objects stored"
                  << (backups.deleting.empty() ? "" : deleted_.empty() ? ", delete cut" : ", delete returned")
                  << ", Verify2 " << (backups.verify->code == 0 ? std::string("OK") : backups.verify->failure)
                  << std::endl;
        if (number == 3) {
            uint64_t in_recovery = 0;
            const int64_t recovery_counted = kill_in_recovery(random, &in_recovery);
            ++recovery_kills_;
            std::cout << "round " << number << ": the restart killed in its recovery verify at call " << in_recovery
                      << ", " << recovery_counted << " calls counted" << std::endl;
        }
        restart_and_check(committed, number % 2 == 0);
    }

    void run_appliance(int scenario);

    // After a cut of a second write of `first` (a log, or an image of one piece) with `second`'s
    // bytes: the object restores whole as one of the two, as the second when its write returned,
    // and counts as stored; whether it is the second.
    bool expect_one_of(const LossObject &first, const std::string &second, bool second_returned) {
        const bool log = first.timestamp.empty();
        char name[32];
        std::snprintf(name, sizeof name, "C0000001_S%07d.LOG", first.piece);
        const std::string dir = next_dir("restore");
        const ProcessResult r =
            log ? vtool_now({"restore", "logs", "chain=1", "sequence=" + std::to_string(first.piece), "-d", dir})
                : vtool_now({"restore", "images", first.timestamp, "-d", dir});
        EXPECT_EQ(r.status, 0) << "neither copy restores: " << r.out << r.err;
        const std::string back = loss_read_or_empty(dir + "/" + (log ? std::string(name) : "1"));
        const bool is_second = back == kestran::test::read_file(second);
        EXPECT_TRUE(is_second || back == kestran::test::read_file(first.local))
            << (log ? "the log " : "the image ") << "written again restores as neither copy";
        EXPECT_TRUE(is_second || !second_returned) << "the second write returned and the first copy restores";
        stored_.push_back({first.timestamp, first.piece, is_second ? second : first.local});
        return is_second;
    }

    // A crash loop over the appliance's file calls while db2vtool runs `runs` in turn (until one
    // fails), each cut from a copy of the appliance as it is now: the runs with the appliance
    // armed at the cut, a power cut, a restart, `check` with the number of runs that returned in
    // the loop's child, and the checks that the restart left nothing unlisted in the share and
    // no reference in doubt; then the appliance stops and its pool holds exactly the references
    // of the share's files: a cut leaked none and gave none back twice. After the last cut,
    // everything is deleted and the pool compacted: it keeps what a fresh pool keeps. With a
    // `signal`, the appliance is not cut but gets the signal at the cut's call and stops by
    // itself, with no power cut after.
    void cut_loop(const std::string &name, const std::string &what, const std::vector<std::vector<std::string>> &runs,
                  const std::function<void(crash::Loop &, size_t)> &check, int signal = 0) {
        const auto work = [&] {
            size_t returned = 0;
            while (returned < runs.size() && vtool_now(runs[returned]).status == 0) ++returned;
            return returned;
        };
        appliance_->process().stop();
        const std::string snapshot = next_dir("snapshot");
        fs::copy(appliance_->directory(), snapshot, fs::copy_options::recursive);
        const auto reset = [&] {
            for (const fs::directory_entry &entry : fs::directory_iterator(appliance_->directory()))
                fs::remove_all(entry.path());
            fs::copy(snapshot, appliance_->directory(), fs::copy_options::recursive);
        };
        // The calls of a start, then of a start and the work.
        const auto calls_until = [&](bool working) {
            reset();
            EXPECT_TRUE(restart(0));
            if (working) {
                EXPECT_GT(work(), 0u);
            }
            appliance_->process().kill();
            return crash::power_cut(undo_log_, seed_);
        };
        const int64_t started = calls_until(false), worked = calls_until(true);
        ASSERT_GT(worked, started);
        std::cout << what << " make calls " << started + 1 << " to " << worked << std::endl;
        crash::Loop loop(name);
        for (const crash::Cut &cut : loop.cuts(static_cast<uint64_t>(started) + 1, static_cast<uint64_t>(worked), 8)) {
            reset();
            seed_ = cut.seed;
            size_t returned = 0;
            if (restart(cut.at, signal)) {
                returned = work();
                // Stopped by the signal, or stopped now when this run made fewer calls.
                if (signal != 0)
                    appliance_->process().stop();
                else
                    appliance_->process().kill();
            }
            if (signal == 0) crash::power_cut(undo_log_, cut.seed);
            if (!restart(0)) continue;
            loop.check(cut, [&] {
                check(loop, returned);
                expect_nothing_unlisted();
                expect_counts_equal_holds();
                // A stop that cuts a give-back in its release leaves the rest to the next open;
                // the statistics checked below must have let the references go all the same.
                std::istringstream lines(loss_read_or_empty(appliance_->directory() + "/appliance.log"));
                for (std::string line; std::getline(lines, line);) {
                    if (line.find("giving back a reference of") != std::string::npos &&
                        line.find("Hard terminating") != std::string::npos)
                        loop.tally("a give-back cut by the stop");
                }
            });
            appliance_->process().stop();
            SCOPED_TRACE(cut.loop + " cut at call " + std::to_string(cut.at) + " with seed " + std::to_string(cut.seed));
            expect_pool_references_equal_holds();
        }
        ASSERT_NO_FATAL_FAILURE(expect_everything_deleted_leaves_a_fresh_pool());
    }

    // Deletes every image and log a query lists, stops the appliance and compacts its pool: what
    // the pool keeps is what a fresh pool keeps, so the kills leaked neither a reference nor the
    // data it holds.
    void expect_everything_deleted_leaves_a_fresh_pool() {
        ASSERT_TRUE(restart(0));
        const Listed all = listed();
        for (const std::string &timestamp : all.images) {
            const ProcessResult r = vtool_now({"--force", "delete", "images", timestamp});
            EXPECT_EQ(r.status, 0) << r.out << r.err;
        }
        // A delete of a log takes the chain's logs from its sequence number on.
        int first_log = INT32_MAX;
        for (const auto &[name, sequence] : all.logs) first_log = std::min(first_log, sequence);
        if (!all.logs.empty()) {
            const ProcessResult r =
                vtool_now({"--force", "delete", "logs", "chain=1", "sequence=" + std::to_string(first_log)});
            EXPECT_EQ(r.status, 0) << r.out << r.err;
        }
        const Listed left_listed = listed();
        EXPECT_TRUE(left_listed.images.empty() && left_listed.logs.empty()) << "a query lists what was deleted";
        const size_t deleted = all.images.size() + all.logs.size();
        stored_.clear();
        ASSERT_NO_FATAL_FAILURE(stop_and_check());
        const PoolFigures left = read_pool_figures(pool_root(), true);
        const std::string fresh_root = next_dir("fresh-pool") + "/";
        ASSERT_NO_FATAL_FAILURE(create_pool(fresh_root, true));
        const PoolFigures fresh = read_pool_figures(fresh_root, true);
        std::cout << "after deleting the " << deleted << " listed objects and compacting: " << left.text()
                  << "; a fresh pool: " << fresh.text() << std::endl;
        EXPECT_EQ(left.failure, "");
        EXPECT_EQ(fresh.failure, "");
        EXPECT_EQ(left.statistics, fresh.statistics) << left.text() << "\nfresh: " << fresh.text();
        EXPECT_EQ(left.walked, fresh.walked) << left.text() << "\nfresh: " << fresh.text();
        EXPECT_LE(left.bodies, fresh.bodies + kPoolEmptyClusterBodies) << left.text() << "\nfresh: " << fresh.text();
    }

    TempDir work_{"db2vtool-power-loss"};
    const std::string config_ = work_ / "plugin.conf";
    std::vector<LossObject> stored_;
    std::vector<LossImageSource> sources_;
    std::vector<std::string> deleted_;   // images whose delete returned, not checked yet
    LossPoolFiles before_start_;
    std::string undo_log_;
    uint64_t seed_ = 0;
    uint64_t backup_ms_ = 0;
    std::map<std::string, std::vector<std::string>> attempted_images_;   // every image begun: its pieces
    std::map<int, std::string> attempted_logs_;                          // every log begun, by sequence
    int jobs_ = 0, timestamps_ = 0, logs_ = 0, dedupe_checks_ = 0, unclean_generations_ = 0, listed_checks_ = 0,
        recovery_kills_ = 0, holds_checked_ = 0;
};

// One appliance with a pool of its own, seeded by the base seed plus `scenario`.
void PowerLoss::run_appliance(int scenario) {
    const auto began = std::chrono::steady_clock::now();
    int kills = 0, cuts = 0;
    seed_ = base_seed() + static_cast<uint64_t>(scenario);
    std::cout << "appliance " << scenario << ": seed " << seed_ << std::endl;
    SCOPED_TRACE("seed " + std::to_string(seed_));
    SampleRandom random(seed_);
    ASSERT_NO_FATAL_FAILURE(start_scenario());

    // The first backups, then a clean stop and a power cut: the pool opens clean. Such a run's
    // file calls set the range of the file-call kills, its time that of the others.
    const auto started = std::chrono::steady_clock::now();
    Backups first = start_backups(random, true);
    ASSERT_EQ(finish_backups(first, true), 2u);
    backup_ms_ = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    appliance_->process().stop();
    const int64_t calls = crash::power_cut(undo_log_, seed_);
    ASSERT_GT(calls, 0);
    ASSERT_NO_FATAL_FAILURE(check_stopped());
    ASSERT_NO_FATAL_FAILURE(restart_and_check(0));
    EXPECT_FALSE(before_start_.lock);

    // Round 3 is followed by a kill in the recovery verify, so it is never a clean stop.
    const LossKill order[] = {LossKill::parent_cut, LossKill::file_call, LossKill::clean_cut, LossKill::parent_crash};
    const int rounds = kLossRounds * static_cast<int>(std::max<uint64_t>(1, crash::loop_mode().exhaustive));
    std::map<LossKill, int> per_kind;
    for (int r = 0; r < rounds; ++r) {
        const LossKill kill = order[(r + scenario) % 4];
        ASSERT_NO_FATAL_FAILURE(round(random, kill, static_cast<uint64_t>(calls), r));
        ++per_kind[kill];
        kills += kill != LossKill::clean_cut ? 1 : 0;
        cuts += kill != LossKill::parent_crash ? 1 : 0;
    }
    ASSERT_NO_FATAL_FAILURE(stop_and_check());
    // Two clean runs at the end: the second backs up the next generation of an image the first
    // stored and closed cleanly, so at least one dedupe check runs whatever the kills hit.
    for (int clean = 0; clean < 2; ++clean) {
        ASSERT_TRUE(restart(0));
        Backups backups = start_backups(random, false);
        EXPECT_EQ(finish_backups(backups, true), 1u);
        if (clean == 1) {
            // With nothing else running, the whole Verify2, reference counts included, finds
            // every count the kills left behind sound.
            LossStoreSession session(*appliance_, DUN_HANDLE_RECOVER_AUTOMATIC);
            ASSERT_TRUE(session.open()) << session.failure();
            const auto [code, status] = session.verify(0x7F);
            EXPECT_EQ(code, 0) << session.failure();
            EXPECT_EQ(status, 0u) << "the whole Verify2 after the kills";
        }
        ASSERT_NO_FATAL_FAILURE(stop_and_check());
    }
    EXPECT_NE(store_log().find("verify scrubbing work item"), std::string::npos) << "no scrub ran";
    ASSERT_NO_FATAL_FAILURE(expect_everything_deleted_leaves_a_fresh_pool());
    appliance_.reset();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::cout << rounds << " rounds:";
    for (const auto &[kind, n] : per_kind) std::cout << " " << n << " " << loss_kill_name(kind) << ";";
    std::cout << " " << kills << " kills, " << cuts << " power cuts, " << recovery_kills_
              << " more kills in a recovery verify, " << dedupe_checks_ << " dedupe checks (" << unclean_generations_
              << " after an unclean stop and the relink), " << listed_checks_
              << " listed objects whose commit was not seen checked, " << holds_checked_
              << " held tags' counts checked, in " << seconds << " s" << std::endl;
    EXPECT_GE(per_kind[LossKill::clean_cut], 2);
    EXPECT_GE(kills, 7);
    EXPECT_GE(cuts * 2, rounds);
    EXPECT_GT(dedupe_checks_, 0) << "no next generation was backed up";
    EXPECT_GT(holds_checked_, 0) << "no committed file held a tag after a restart";
    EXPECT_GT(recovery_kills_, 0);
}

// Two suites, so that the two appliances run side by side.
class PowerLossFirstAppliance : public PowerLoss {};
class PowerLossSecondAppliance : public PowerLoss {};

TEST_F(PowerLossFirstAppliance, CommittedBackupsSurviveKillsAndPowerCuts) { run_appliance(0); }
TEST_F(PowerLossSecondAppliance, CommittedBackupsSurviveKillsAndPowerCuts) { run_appliance(1); }

// Deletes, the appliance cut at their file calls (the shared crash loop's cuts: a sample, or
// every call): of an image of two pieces, then of a log. Each object is either listed and
// restores whole, or gone, and gone when its delete returned; the generations before and after
// it, which share its data, restore; nothing unlisted is left, and the pool holds exactly the
// references of the files left.
class PowerLossDelete : public PowerLoss {};

TEST_F(PowerLossDelete, AnObjectIsListedAndRestoresOrIsGone) {
    seed_ = base_seed() + 2;
    SCOPED_TRACE("seed " + std::to_string(seed_));
    SampleRandom random(seed_);
    ASSERT_NO_FATAL_FAILURE(start_scenario(false));
    // The image deleted is the second generation, so that it has two pieces; the generations
    // before and after it share its data.
    Backups before = start_backups(random, false);
    ASSERT_EQ(finish_backups(before, true), 1u);
    Backups first = start_backups(random, true);
    ASSERT_EQ(finish_backups(first, true), 2u);
    ASSERT_EQ(first.pieces.size(), 2u);
    Backups second = start_backups(random, false);
    ASSERT_EQ(finish_backups(second, true), 1u);
    const std::vector<std::vector<std::string>> deletes{
        {"--force", "delete", "images", first.timestamp},
        {"--force", "delete", "logs", "chain=1", "sequence=" + std::to_string(first.sequence)}};
    const std::vector<LossObject> all = stored_;
    cut_loop(
        "appliance-delete", "the deletes", deletes,
        [&](crash::Loop &loop, size_t returned) {
            // What each delete may have taken away is in doubt; what a returned one took is gone.
            stored_ = all;
            std::erase_if(stored_, [&](const LossObject &object) {
                return object.timestamp == first.timestamp || (object.timestamp.empty() && object.piece == first.sequence);
            });
            if (returned >= 1) deleted_.push_back(first.timestamp);
            const size_t before = stored_.size();
            expect_listed_objects_restore();
            bool image = false, log = false;
            for (size_t i = before; i < stored_.size(); ++i) (stored_[i].timestamp.empty() ? log : image) = true;
            loop.tally(image ? "image listed and restored" : "image gone");
            loop.tally(log ? "log listed and retrieved" : "log gone");
            EXPECT_FALSE(returned >= 2 && log) << "a log whose delete returned is listed";
            expect_everything_restores();
        });
}

// Writes, the appliance cut at their file calls (the shared crash loop's cuts: a sample, or
// every call): a new image of two pieces, a log written again under its name with other bytes,
// and a new log. After the restart what a query lists restores whole (the log written again
// as one of its two streams), and nothing else is left.
class PowerLossWrite : public PowerLoss {};

TEST_F(PowerLossWrite, NothingUnlistedIsLeftAndEveryReferenceIsCountedOnce) {
    seed_ = base_seed() + 3;
    SCOPED_TRACE("seed " + std::to_string(seed_));
    SampleRandom random(seed_);
    ASSERT_NO_FATAL_FAILURE(start_scenario(false));
    Backups before = start_backups(random, true);
    ASSERT_EQ(finish_backups(before, true), 2u);
    // The writes: the next generation of the image stored and a new piece, the log again, a
    // new log.
    const std::string timestamp = "2024010100" + std::to_string(1000 + ++timestamps_);
    const std::vector<std::string> pieces{image_file(sources_.back(), true),
                                          image_file({random.next(), 512 * 1024 + random.below(512) * 1024, ""}, false)};
    const std::string log_again = next_dir("log"), log_new = next_dir("log");
    kestran::test::write_file(log_again, kestran::test::sample_random_string(1000 + random.below(100000), random.next()));
    kestran::test::write_file(log_new, kestran::test::sample_random_string(1000 + random.below(100000), random.next()));
    const int again = before.sequence, fresh = ++logs_;
    const std::vector<std::vector<std::string>> writes{
        {"backup", "images", timestamp, "-x", pieces[0], "-x", pieces[1]},
        {"backup", "logs", "chain=1", "sequence=" + std::to_string(again), "-x", log_again},
        {"backup", "logs", "chain=1", "sequence=" + std::to_string(fresh), "-x", log_new}};
    const std::vector<LossObject> all = stored_;
    const std::string log_before = attempted_logs_[again];
    // Begun in every cut; known here, not only in the checks' children, so that the end deletes
    // what the last cut left listed.
    attempted_images_[timestamp] = pieces;
    attempted_logs_[fresh] = log_new;
    cut_loop(
        "appliance-write", "the writes", writes,
        [&](crash::Loop &loop, size_t returned) {
            // The log written again is either stream, whole: the second once its write returned.
            stored_ = all;
            std::erase_if(stored_, [&](const LossObject &object) { return object.timestamp.empty() && object.piece == again; });
            loop.tally(expect_one_of({"", again, log_before}, log_again, returned >= 2) ? "log written again"
                                                                                         : "log kept");
            expect_listed_objects_restore();
            EXPECT_TRUE(returned < 1 || std::any_of(stored_.begin(), stored_.end(), [&](const LossObject &object) {
                            return object.timestamp == timestamp;
                        })) << "the image whose backup returned is not listed";
            loop.tally(returned == writes.size() ? "every write returned" : std::to_string(returned) + " writes returned");
            expect_everything_restores();
        });
}

// Second writes under a name, the appliance cut at their file calls (the shared crash loop's
// cuts: a sample, or every call): an image of one piece backed up again under its timestamp, then
// a log archived again, each with other bytes. After the restart each restores whole, as its
// first copy or, once its second write returned, as the second; never neither and never a mix.
class PowerLossRewrite : public PowerLoss {
protected:
    void rewrite_loop(const std::string &name, int signal);
};

TEST_F(PowerLossRewrite, ANameWrittenAgainRestoresAsOneOfItsCopies) { rewrite_loop("appliance-rewrite", 0); }

// The same second writes with the appliance stopped at the moment of each cut instead of cut:
// by SIGINT, its soft stop, or by SIGTERM. The write the stop interrupts fails, and the plug-in
// aborts it, which unlinks the object and then its marker: the first copy stays all the same.
class PowerLossRewriteStopped : public PowerLossRewrite {};

TEST_F(PowerLossRewriteStopped, ANameWrittenAgainRestoresAsOneOfItsCopiesAfterSIGINT) {
    rewrite_loop("appliance-rewrite-sigint", SIGINT);
}

TEST_F(PowerLossRewriteStopped, ANameWrittenAgainRestoresAsOneOfItsCopiesAfterSIGTERM) {
    rewrite_loop("appliance-rewrite-sigterm", SIGTERM);
}

void PowerLossRewrite::rewrite_loop(const std::string &name, int signal) {
    seed_ = base_seed() + 4;
    SCOPED_TRACE("seed " + std::to_string(seed_));
    SampleRandom random(seed_);
    ASSERT_NO_FATAL_FAILURE(start_scenario(false));
    Backups first = start_backups(random, true);
    ASSERT_EQ(finish_backups(first, true), 2u);
    ASSERT_EQ(first.pieces.size(), 1u);
    const std::string image_again = image_file({random.next(), 512 * 1024 + random.below(512) * 1024, ""}, false);
    const std::string log_again = next_dir("log");
    kestran::test::write_file(log_again, kestran::test::sample_random_string(1000 + random.below(100000), random.next()));
    const std::vector<std::vector<std::string>> rewrites{
        {"backup", "images", first.timestamp, "-x", image_again},
        {"backup", "logs", "chain=1", "sequence=" + std::to_string(first.sequence), "-x", log_again}};
    const std::vector<LossObject> all = stored_;
    cut_loop(
        name, "the second writes", rewrites,
        [&](crash::Loop &loop, size_t returned) {
            stored_.clear();
            LossObject image, log;
            for (const LossObject &object : all) (object.timestamp.empty() ? log : image) = object;
            loop.tally(expect_one_of(image, image_again, returned >= 1) ? "image: the second copy" : "image: the first copy");
            loop.tally(expect_one_of(log, log_again, returned >= 2) ? "log: the second copy" : "log: the first copy");
            expect_listed_objects_restore();
            expect_everything_restores();
        },
        signal);
}

}  // namespace
}  // namespace db2vtool::test
