// A pool's files are input: after a bad disk or a bad copy any of them may hold anything. Two
// pools of the same BLOBs (of different shapes and sizes) are made once: one closed cleanly, one
// left as a crash leaves it. Then, for each kind of pool file, a copy of one of them is damaged at
// seeded places (bytes flipped, a range zeroed or overwritten with noise, or the file cut short)
// and served by the store server in a child process, which opens it, restores every BLOB through
// a client connection, verifies the pool and restores every BLOB again. Each BLOB must come back
// byte for byte or fail with an error; wrong bytes, an abort or a hang fail the test and name the
// run's seed. The counts of outcomes by file kind and pool are printed.
//
// CI runs a sample whose base seed changes from run to run (printed). By hand:
//   KESTRAN_POOL_DAMAGE_RUNS=n   runs per file kind (default 2: one of each pool)
//   KESTRAN_POOL_DAMAGE_SEED=s   the base seed (a run's seed is the base plus its number; an odd
//                                seed damages the crashed pool)
//   KESTRAN_POOL_DAMAGE_KIND=k   only the kind named (as printed, e.g. "cluster body")
//   KESTRAN_POOL_DAMAGE_VERBOSE  set: each run's damage and outcome
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dunmere/lib/dun_client.h"
#include "dunmere/lib/dun_connect_info.h"
#include "dunmere/lib/dun_credential.h"
#include "dunmere/lib/dun_handle.h"
#include "dunmere/lib/dun_handle_retrieve_stream.h"
#include "dunmere/lib/dun_handle_store_stream.h"
#include "dunmere/lib/dun_handle_verify.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_verify.h"
#include "lib_trelmoor_c/rope.h"
#include "tests/dunmere/lib/dunmere_test_util.h"
#include "tests/dunmere/lib/store_peer.h"
#include "tests/support/child_process.h"
#include "tests/support/sample_data.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using kestran::test::SampleRandom;
using kestran::test::ScopedEnv;
using kestran::test::TempDir;

// Pools live in memory where they can: their syncs would cost most of the time.
const char *damage_temp_base() { return ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : nullptr; }

const std::vector<store_peer::VirtualServer> kDamageServers = {{"default", "SHA-AES:secret", "*", "/store/", ""}};

// Small clusters, so that the BLOBs spread over several body files and header log entries.
void damage_pool_settings(dun_settings_t *settings) {
    dun_settings_set_integer(settings, DUN_SETTING_ClusterBodySize, 262144);
    dun_settings_set_integer(settings, DUN_SETTING_RetrieveMaxGapSize, 262144);
}

// A store error as one line, "" for none; the stack is destroyed.
std::string damage_error_text(errstack_t *error) {
    if (error == nullptr) return "";
    std::string text = std::to_string(es_get_code(error)) + " " + es_text(error, ES_LAYOUT_ONE_LINE);
    es_destroy(error);
    return text;
}

// The BLOBs of the pool: random, compressible text, zeros, a small and an empty one, one that
// shares its first part with the random one, and many small ones.
struct DamageBlob {
    std::string name;
    std::string bytes;
    std::string tag;   // filled when stored
};

std::vector<DamageBlob> damage_blobs() {
    using kestran::test::sample_random_string;
    const std::vector<uint8_t> text = kestran::test::sample_text(400000, 7);
    std::vector<DamageBlob> blobs{
        {"random", sample_random_string(700000, 1), ""},
        {"text", std::string(text.begin(), text.end()), ""},
        {"zeros", std::string(200000, '\0'), ""},
        {"small", sample_random_string(100, 2), ""},
        {"empty", "", ""},
        {"shared", "", ""},
    };
    blobs[5].bytes = blobs[0].bytes.substr(0, 300000) + sample_random_string(100000, 3);
    // Many small ones, so that the BLOB index is more than a node or two.
    SampleRandom sizes(4);
    for (uint64_t k = 0; k < 24; ++k) {
        blobs.push_back({"small " + std::to_string(k), sample_random_string(1 + sizes.below(30000), 100 + k), ""});
    }
    return blobs;
}

// A remote session on the peer's store; `problem` says why there is none.
class DamageClient {
public:
    explicit DamageClient(const store_peer::Peer &peer) {
        problem_ = damage_error_text(dun_credential_create_from_strings("SHA-AES", "secret", &credential_));
        if (!problem_.empty()) return;
        info_->type = DUN_HANDLE_TYPE_REMOTE;
        rope_set_string(info_->host, peer.host());
        rope_set_string(info_->virtual_server, "default");
        info_->port = peer.port();
        info_->credential = credential_;
        dunmere_test::CapturedStream out;
        problem_ = damage_error_text(
            dun_handle_connect_and_open(handle_, info_, 0, DUN_HANDLE_RECOVER_AUTOMATIC, nullptr, out.get()));
        if (problem_.empty()) problem_ = damage_error_text(dun_session_handle_create(handle_, nullptr, &session_));
        if (problem_.empty()) problem_ = damage_error_text(dun_session_handle_start(session_));
    }
    ~DamageClient() {
        if (session_ != nullptr && connected()) damage_error_text(dun_session_handle_finish(session_));
        if (session_ != nullptr) damage_error_text(dun_session_handle_destroy(session_, nullptr));
        damage_error_text(dun_handle_close_and_disconnect(handle_, nullptr, nullptr));
        dun_handle_destroy(handle_);
        info_->credential = nullptr;
        dun_connect_info_destroy(info_);
        if (credential_ != nullptr) dun_credential_destroy(credential_);
    }
    DamageClient(const DamageClient &) = delete;
    DamageClient &operator=(const DamageClient &) = delete;

    const std::string &problem() const { return problem_; }
    dun_session_handle_t *session() const { return session_; }
    bool connected() const { return dun_client_is_connected(dun_handle_get_client(handle_)); }

    // Stores the bytes; the tag, or "" with the error in `failure`.
    std::string store(const std::string &bytes, std::string &failure) {
        dun_store_stream_handle_t *stream = nullptr;
        failure =
            damage_error_text(dun_store_stream_handle_create(session_, nullptr, nullptr, nullptr, 0, 0, false, nullptr, &stream));
        if (!failure.empty()) return "";
        for (uint64_t at = 0; at < bytes.size() && failure.empty(); at += 65536) {
            const uint64_t n = std::min<uint64_t>(65536, bytes.size() - at);
            failure = damage_error_text(dun_store_stream_handle_write(stream, nullptr, bytes.data() + at, n, false));
        }
        std::string tag(16, '\0');
        if (failure.empty()) failure = damage_error_text(dun_store_stream_handle_finish(stream, nullptr, tag.data()));
        const std::string destroyed = damage_error_text(dun_store_stream_handle_destroy(stream, nullptr));
        if (failure.empty()) failure = destroyed;
        return failure.empty() ? tag : "";
    }

    // Reads the BLOB whole: "" when its bytes are `expected`, "error" when a step failed, else
    // "wrong bytes".
    std::string restore(const std::string &tag, const std::string &expected, std::string &error) {
        dun_retrieve_stream_handle_t *stream = nullptr;
        error = damage_error_text(
            dun_handle_retrieve_stream_create(session_, nullptr, tag.data(), tag.size(), 1, 0, nullptr, &stream));
        if (!error.empty()) return "error";
        std::string data;
        std::vector<char> buffer(1 << 20);
        for (;;) {
            uint64_t got = 0;
            error = damage_error_text(dun_handle_retrieve_stream_read(stream, nullptr, buffer.data(), buffer.size(), &got));
            if (!error.empty() || got == 0) break;
            data.append(buffer.data(), got);
            if (data.size() > expected.size()) break;
        }
        const std::string finished = damage_error_text(dun_handle_retrieve_stream_finish(stream, nullptr));
        if (error.empty()) error = finished;
        if (!error.empty()) return "error";
        return data == expected ? "" : "wrong bytes";
    }

private:
    dun_credential_t *credential_ = nullptr;
    dun_connect_info_t *info_ = dun_connect_info_create();
    dun_handle_t *handle_ = dun_handle_create(DUN_HANDLE_TYPE_REMOTE, nullptr, "test", nullptr);
    dun_session_handle_t *session_ = nullptr;
    std::string problem_;
};

// The kinds of pool files, by their path under the pool's root.
struct DamageKind {
    const char *name;
    const char *prefix;   // a path that starts with it (a directory ends in '/'), or equals it
};

const std::vector<DamageKind> &damage_kinds() {
    static const std::vector<DamageKind> kinds = {
        {"cluster body", "clusters/cluster_bodies/"},
        {"header log", "clusters/cluster_headers/"},
        {"header index", "clusters/cluster_header_index.dat"},
        {"blocklet index", "index/"},
        {"BLOB sub-tree", "blobs/"},
        {"states", "admin/states.dat"},
        {"statistics", "admin/statistics.dat"},
        {"journal", "journal/"},
        {"cluster table", "clusters/cluster_table/"},
        {"settings", "admin/settings.dat"},
    };
    return kinds;
}

// The files of one kind under the pool's root that hold at least one byte, sorted.
std::vector<std::string> damage_files(const std::string &root, const DamageKind &kind) {
    std::vector<std::string> files;
    for (const auto &entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file() || entry.file_size() == 0) continue;
        const std::string relative = fs::relative(entry.path(), root).string();
        const std::string prefix = kind.prefix;
        if (prefix.back() == '/' ? relative.rfind(prefix, 0) == 0 : relative == prefix) files.push_back(relative);
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Where damage lands: most often inside the 512-byte blocks of the file that hold something
// (files are made large ahead of their use), else anywhere.
class DamageTarget {
public:
    explicit DamageTarget(const std::string &path) : size_(fs::file_size(path)) {
        const std::string bytes = kestran::test::read_file(path);
        for (uint64_t block = 0; block * 512 < bytes.size(); ++block) {
            const uint64_t end = std::min<uint64_t>(bytes.size(), (block + 1) * 512);
            if (std::any_of(bytes.begin() + static_cast<long>(block * 512), bytes.begin() + static_cast<long>(end),
                            [](char c) { return c != 0; })) {
                used_.push_back(block);
            }
        }
    }
    uint64_t size() const { return size_; }
    // An offset in the file.
    uint64_t offset(SampleRandom &random) const {
        if (used_.empty() || random.below(4) == 0) return random.below(size_);
        const uint64_t block = used_[random.below(used_.size())];
        return std::min(size_ - 1, block * 512 + random.below(512));
    }
    // A length to cut the file to: most often below the end of what it holds.
    uint64_t cut(SampleRandom &random) const {
        const uint64_t held = used_.empty() ? size_ : std::min(size_, (used_.back() + 1) * 512);
        return random.below(4) == 0 ? random.below(size_) : random.below(held);
    }

private:
    uint64_t size_;
    std::vector<uint64_t> used_;
};

// Damages one file of the kind in the pool at `root` as the seed says; what was done, or "" when
// the pool has no such file.
std::string damage_pool(const std::string &root, const DamageKind &kind, uint64_t seed) {
    const std::vector<std::string> files = damage_files(root, kind);
    if (files.empty()) return "";
    SampleRandom random(seed);
    const std::string relative = files[random.below(files.size())];
    const std::string path = root + "/" + relative;
    const DamageTarget target(path);
    const uint64_t size = target.size();
    const int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0) return "";
    std::string done;
    switch (random.below(4)) {
    case 0: {
        const uint64_t bytes = 1 + random.skewed(16);
        done = "flipped";
        for (uint64_t k = 0; k < bytes; ++k) {
            const uint64_t at = target.offset(random);
            uint8_t byte = 0;
            if (::pread(fd, &byte, 1, static_cast<off_t>(at)) != 1) break;
            byte = static_cast<uint8_t>(byte ^ (1 + random.below(255)));
            if (::pwrite(fd, &byte, 1, static_cast<off_t>(at)) != 1) break;
            done += " " + std::to_string(at);
        }
        break;
    }
    case 1: {
        const uint64_t at = target.offset(random);
        const uint64_t length = 1 + random.skewed(std::min<uint64_t>(size - at, 16384));
        const std::vector<uint8_t> zeros(length, 0);
        if (::pwrite(fd, zeros.data(), length, static_cast<off_t>(at)) == static_cast<ssize_t>(length)) {
            done = "zeroed " + std::to_string(length) + " at " + std::to_string(at);
        }
        break;
    }
    case 2: {
        const uint64_t at = target.offset(random);
        const uint64_t length = 1 + random.skewed(std::min<uint64_t>(size - at, 4096));
        std::vector<uint8_t> noise(length);
        for (uint8_t &byte : noise) byte = static_cast<uint8_t>(random.next());
        if (::pwrite(fd, noise.data(), length, static_cast<off_t>(at)) == static_cast<ssize_t>(length)) {
            done = "scribbled " + std::to_string(length) + " at " + std::to_string(at);
        }
        break;
    }
    default: {
        const uint64_t length = target.cut(random);
        if (::ftruncate(fd, static_cast<off_t>(length)) == 0) done = "cut to " + std::to_string(length);
        break;
    }
    }
    ::close(fd);
    return relative + " (" + std::to_string(size) + " bytes): " + done;
}

// Each BLOB restored in turn, on a new connection when the last one was lost: one word each.
std::string restore_all(store_peer::Peer &peer, std::unique_ptr<DamageClient> &client,
                        const std::vector<DamageBlob> &blobs, bool &wrong, std::string &errors) {
    std::string words;
    for (const DamageBlob &blob : blobs) {
        if (!client->connected()) client = std::make_unique<DamageClient>(peer);
        std::string outcome = "error";
        std::string error = client->problem();
        if (error.empty()) outcome = client->restore(blob.tag, blob.bytes, error);
        if (outcome == "wrong bytes") {
            wrong = true;
            errors += " " + blob.name + ": wrong bytes;";
        } else if (outcome == "error") {
            errors += " " + blob.name + ": " + error.substr(0, 160) + ";";
        }
        words += outcome.empty() ? "W" : outcome == "error" ? "E" : "X";
    }
    return words;
}

// In a child, whose peer's temporary directory must not outlive a kill: TMPDIR names the
// directory of the pool at `root`, which the test's own temporary directory holds and removes.
ScopedEnv damage_child_temp(const std::string &root) {
    return ScopedEnv("TMPDIR", fs::path(root).parent_path().c_str());
}

// In a child: serves the pool at `damaged`, restores every BLOB, verifies, restores again.
// Reports "open refused", or the two restores' letters (W whole, E error, X wrong bytes) and the
// verify's end; exits 3 when a BLOB came back wrong.
int serve_damaged_pool(const std::string &damaged, const std::vector<DamageBlob> &blobs, int report) {
    const ScopedEnv child_temp = damage_child_temp(damaged);
    bool wrong = false;
    std::string line;
    std::string errors;
    {
        store_peer::Peer peer(kDamageServers);
        peer.pool().fixed_root = damaged;
        auto client = std::make_unique<DamageClient>(peer);
        if (!client->problem().empty()) {
            line = "open refused";
            errors = " " + client->problem().substr(0, 200);
        } else {
            line = "first " + restore_all(peer, client, blobs, wrong, errors);
            if (!client->connected()) client = std::make_unique<DamageClient>(peer);
            uint32_t status = 0;
            const std::string verified = client->problem().empty()
                                             ? damage_error_text(dun_handle_verify(client->session(), nullptr,
                                                                                   DUN_VERIFY_DEPTH_FULL, false,
                                                                                   nullptr, &status))
                                             : client->problem();
            line += verified.empty() ? " verify " + std::to_string(status) : " verify error";
            if (!verified.empty()) errors += " verify: " + verified.substr(0, 160) + ";";
            line += " second " + restore_all(peer, client, blobs, wrong, errors);
        }
        client.reset();
    }
    trelmoor_test::report(report, line + "\n" + errors + "\n");
    return wrong ? 3 : 0;
}

// Runs the child; one still running after the deadline is killed (SIGKILL) and `hung` is set.
trelmoor_test::ChildResult run_with_deadline(const std::function<int(int)> &body, int deadline_s, bool &hung) {
    trelmoor_test::Child child(body);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(deadline_s);
    hung = false;
    // Watched without reaping, so that finish() still collects the report and the status.
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid != 0) {
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            hung = true;
            ::kill(child.pid(), SIGKILL);
            break;
        }
        ::usleep(5000);
    }
    return child.finish();
}

uint64_t damage_env(const char *name, uint64_t fallback) {
    const char *value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::strtoull(value, nullptr, 0) : fallback;
}

// The outcome of one run, for the counts: "open refused", "all whole", "some failed".
std::string damage_outcome(const std::string &line) {
    if (line.rfind("open refused", 0) == 0) return "open refused";
    return line.find('E') == std::string::npos ? "all whole" : "some failed";
}

// Makes the pool at `root` holding the BLOBs, in a child (its threads stay out of this process):
// closed cleanly, or left as a crash leaves it (the process killed once every BLOB was stored).
// The tags come back through the report; false with the failure added when it did not work.
bool make_damage_pool(const std::string &root, bool crash, std::vector<DamageBlob> &blobs) {
    const trelmoor_test::ChildResult made = trelmoor_test::run_in_child([&](int report) {
        const ScopedEnv child_temp = damage_child_temp(root);
        std::string tags;
        {
            store_peer::Peer peer(kDamageServers);
            peer.pool().fixed_root = root;
            peer.pool().adjust = damage_pool_settings;
            DamageClient client(peer);
            if (!client.problem().empty()) {
                trelmoor_test::report(report, "open: " + client.problem());
                return 1;
            }
            for (const DamageBlob &blob : blobs) {
                std::string failure;
                const std::string tag = client.store(blob.bytes, failure);
                if (tag.empty()) {
                    trelmoor_test::report(report, blob.name + ": " + failure);
                    return 1;
                }
                tags += tag;
            }
            if (crash) {
                trelmoor_test::report(report, tags);
                ::raise(SIGKILL);
            }
        }
        trelmoor_test::report(report, tags);
        return 0;
    });
    EXPECT_TRUE(crash ? made.signalled(SIGKILL) : made.exited(0)) << made.output;
    EXPECT_EQ(made.output.size(), 16 * blobs.size()) << made.output;
    if (made.output.size() != 16 * blobs.size()) return false;
    for (size_t i = 0; i < blobs.size(); ++i) {
        if (blobs[i].tag.empty()) blobs[i].tag = made.output.substr(16 * i, 16);
        EXPECT_EQ(blobs[i].tag, made.output.substr(16 * i, 16)) << blobs[i].name;
    }
    return true;
}

TEST(PoolDamage, EveryBlobRestoresWholeOrFailsWithAnError) {
    std::unique_ptr<ScopedEnv> temp;
    if (const char *base = damage_temp_base()) temp = std::make_unique<ScopedEnv>("TMPDIR", base);
    TempDir work("pool-damage");
    // Two pools of the same BLOBs: one closed, one as a crash left it (its journals and logs
    // still to be replayed at the next open). A run's seed picks one.
    const std::string pools[2] = {work / "closed", work / "crashed"};
    std::vector<DamageBlob> blobs = damage_blobs();
    ASSERT_TRUE(make_damage_pool(pools[0], false, blobs));
    ASSERT_TRUE(make_damage_pool(pools[1], true, blobs));

    const uint64_t runs = damage_env("KESTRAN_POOL_DAMAGE_RUNS", 2);
    const uint64_t base = damage_env("KESTRAN_POOL_DAMAGE_SEED", static_cast<uint64_t>(::time(nullptr)) * 1000003 +
                                                                     static_cast<uint64_t>(::getpid()));
    const char *only = std::getenv("KESTRAN_POOL_DAMAGE_KIND");
    std::printf("pool damage: base seed %llu, %llu runs per file kind\n", static_cast<unsigned long long>(base),
                static_cast<unsigned long long>(runs));
    std::map<std::string, std::map<std::string, uint64_t>> counts;   // kind -> outcome -> runs
    uint64_t number = 0;
    for (const DamageKind &kind : damage_kinds()) {
        if (only != nullptr && *only != '\0' && kind.name != std::string(only)) continue;
        for (uint64_t run = 0; run < runs; ++run, ++number) {
            const uint64_t seed = base + number;
            const bool crashed = seed % 2 == 1;
            const std::string damaged = work / ("damaged-" + std::to_string(seed));
            fs::copy(pools[crashed ? 1 : 0], damaged, fs::copy_options::recursive);
            const std::string counted = std::string(kind.name) + (crashed ? ", crashed" : ", closed");
            const std::string done = damage_pool(damaged, kind, seed);
            if (done.empty()) {
                ++counts[counted]["no such file"];
                kestran::test::remove_tree(damaged);
                continue;
            }
            bool hung = false;
            const trelmoor_test::ChildResult served = run_with_deadline(
                [&](int report) { return serve_damaged_pool(damaged, blobs, report); }, 300, hung);
            kestran::test::remove_tree(damaged);
            const std::string line = served.output.substr(0, served.output.find('\n'));
            const std::string named = std::string("KESTRAN_POOL_DAMAGE_SEED=") + std::to_string(seed) +
                                      " KESTRAN_POOL_DAMAGE_RUNS=1 KESTRAN_POOL_DAMAGE_KIND=\"" + kind.name +
                                      "\" (" + (crashed ? "crashed" : "closed") + " pool): " + done;
            if (hung) {
                ++counts[counted]["hung"];
                ADD_FAILURE() << "hung: " << named << "\n" << served.output;
            } else if (served.exited(3)) {
                ++counts[counted]["wrong bytes"];
                ADD_FAILURE() << "wrong bytes: " << named << "\n" << served.output;
            } else if (!served.exited(0)) {
                ++counts[counted]["abort"];
                ADD_FAILURE() << (WIFSIGNALED(served.status) ? "killed by signal " : "exited ")
                              << (WIFSIGNALED(served.status) ? WTERMSIG(served.status) : WEXITSTATUS(served.status))
                              << ": " << named << "\n" << served.output;
            } else {
                ++counts[counted][damage_outcome(line)];
            }
            if (std::getenv("KESTRAN_POOL_DAMAGE_VERBOSE") != nullptr) {
                std::printf("%llu %s: %s -> %s", static_cast<unsigned long long>(seed), counted.c_str(), done.c_str(),
                            served.output.c_str());
            }
        }
    }
    for (const auto &[kind, outcomes] : counts) {
        std::printf("pool damage: %-24s", kind.c_str());
        for (const auto &[outcome, n] : outcomes) {
            std::printf("  %s %llu", outcome.c_str(), static_cast<unsigned long long>(n));
        }
        std::printf("\n");
    }
}

}  // namespace
