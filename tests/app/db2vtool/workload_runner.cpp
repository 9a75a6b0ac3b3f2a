// The workload runner's executor and shrinker (workload_runner.h).
#include "tests/app/db2vtool/workload_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "tests/app/db2vtool/appliance_fixture.h"
#include "tests/app/db2vtool/pool_figures.h"
#include "tests/app/db2vtool/subprocess.h"
#include "tests/app/db2vtool/workload_content.h"
#include "tests/support/appliance_pool.h"
#include "tests/support/crash_harness.h"
#include "tests/support/digest.h"
#include "tests/support/forwarder.h"
#include "tests/support/hang_watchdog.h"
#include "tests/support/running_appliance.h"
#include "tests/support/sample_data.h"
#include "tests/support/small_filesystem.h"
#include "tests/support/tempdir.h"

#ifndef KESTRAN_CRASH_PRELOAD
#error "KESTRAN_CRASH_PRELOAD names the crash harness's preloaded form"
#endif

namespace db2vtool::test::workload {

namespace {

namespace fs = std::filesystem;
namespace crash = kestran::test::crash;
using Clock = std::chrono::steady_clock;
using kestran::test::RunningAppliance;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Sends `signal` to the appliance and waits at most `bound` for it to end: its wait status, or
// nothing when it still runs then (it is left running).
std::optional<int> signal_and_wait(appliance::ApplianceProcess &child, int signal, std::chrono::seconds bound) {
    child.signal(signal);
    if (!child.ends_within(static_cast<int>(std::chrono::milliseconds(bound).count()))) return std::nullopt;
    return child.wait();
}

// A content's label: the first eight hexadecimal digits of its bytes' MD5 and its size, so that
// equal bytes (whichever piece, name or run wrote them) share a label and a label says which
// bytes it stands for.
std::string content_label_of(const std::string &bytes) {
    const std::string digest = kestran::test::md5_string(bytes);
    std::string text;
    char pair[3];
    for (size_t i = 0; i < 4 && i < digest.size(); ++i) {
        std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(digest[i]));
        text += pair;
    }
    return text + "/" + std::to_string(bytes.size());
}

// The bytes a changing file grows by.
std::string growth(uint64_t content) { return kestran::test::sample_random_string(kChangeBytes, content ^ 0x6E6F77ull); }

// Appends to a file once another process opens it (the first open after construction), so that
// a backup reading the file sees it change under it.
class GrowOnOpen {
public:
    GrowOnOpen(const std::string &path, std::string bytes) : bytes_(std::move(bytes)) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        watch_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (fd_ < 0 || watch_ < 0 || ::pipe2(stop_, O_CLOEXEC) != 0 || inotify_add_watch(watch_, path.c_str(), IN_OPEN) < 0)
            throw std::runtime_error("cannot watch " + path + " for its opening");
        thread_ = std::thread([this] { run(); });
    }
    ~GrowOnOpen() {
        const char byte = 0;
        if (::write(stop_[1], &byte, 1) != 1) std::abort();
        thread_.join();
        for (int fd : {fd_, watch_, stop_[0], stop_[1]}) ::close(fd);
    }
    GrowOnOpen(const GrowOnOpen &) = delete;
    GrowOnOpen &operator=(const GrowOnOpen &) = delete;

private:
    void run() {
        pollfd watched[2] = {{watch_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        while (::poll(watched, 2, -1) < 0 && errno == EINTR) {
        }
        if ((watched[0].revents & POLLIN) == 0) return;
        if (::write(fd_, bytes_.data(), bytes_.size()) != static_cast<ssize_t>(bytes_.size())) std::abort();
    }

    std::string bytes_;
    int fd_ = -1, watch_ = -1, stop_[2] = {-1, -1};
    std::thread thread_;
};

// The figures of a fresh appliance pool, made once for the program: what a pool left with
// nothing after a run must hold.
std::mutex fresh_mutex;
std::optional<PoolFigures> fresh_figures;

// Why a db2vtool run failed, from its output. db2vtool prints the plug-in's answer and reason
// ("API rc: 6, Vendor rc: 1008") and quotes the plug-in's log.
Cause cause_of(const std::string &output) {
    static const std::string kCodes = "API rc: ";
    for (size_t at = output.find(kCodes); at != std::string::npos; at = output.find(kCodes, at + 1)) {
        int api = 0, reason = 0;
        if (std::sscanf(output.c_str() + at, "API rc: %d, Vendor rc: %d", &api, &reason) != 2) continue;
        // No matching object: a lookup (6, 1008) or a query (6, 1007) found nothing.
        if (api == 6 && (reason == 1007 || reason == 1008)) return Cause::nothing_found;
        // A write of the object under way: its image marked, or changed between two pieces.
        if (reason == 1012) return Cause::writing;
        // A file opened after its lookup found it (an image's piece, a log): it was gone by then.
        if ((api == 20 || api == 11) && reason == 1005 &&
            (output.find("ENOENT") != std::string::npos || output.find("No such file or directory") != std::string::npos))
            return Cause::gone;
    }
    // Out of room; on a small disk a pool that holds nothing is told the disk is too small for it.
    for (const char *full : {"error(28)", "No space left on device", "out of space", "disk is too small for its pool"})
        if (output.find(full) != std::string::npos) return Cause::pool_full;
    // The appliance kept the write out: another writer's rewrite of the name is still its own.
    if (output.find("MI_STS_EBUSY") != std::string::npos) return Cause::busy;
    return Cause::other;
}

// The lines of a query's table after its heading.
std::vector<std::string> table_lines(const std::string &out) {
    std::vector<std::string> lines;
    std::istringstream text(out);
    bool heading = false;
    for (std::string line; std::getline(text, line);) {
        if (line.rfind("dbName", 0) == 0) {
            heading = true;
            continue;
        }
        if (heading && !line.empty()) lines.push_back(line);
    }
    return lines;
}

class Run {
public:
    Run(const Plan &plan, const RunOptions &options)
        : plan_(plan), model_(plan, options.pool_filesystem_bytes != 0), bound_(options.bound),
          pool_filesystem_bytes_(options.pool_filesystem_bytes) {}

    RunResult go() {
        const auto began = Clock::now();
        try {
            if (start()) {
                for (size_t i = 0; i < plan_.steps.size() && !result_.failed(); ++i) plan_step(i);
                if (!result_.failed()) final_checks();
            }
        } catch (const std::exception &e) {
            fail(-1, "the runner failed", e.what());
        }
        if (appliance_ != nullptr && result_.failed()) {
            note_log_tail(appliance_->directory() + "/appliance.log");
            note_log_tail(appliance_->directory() + "/store.log");
            note_damage(appliance_->directory() + "/store.log");
        }
        // A child that is still there goes at once; one that never started has no process.
        if (appliance_ != nullptr && child_pid() > 0) appliance_->process().kill();
        appliance_.reset();
        result_.figures.seconds = seconds_since(began);
        return std::move(result_);
    }

private:
    // What a step's operation needs before it starts: the local files of a backup.
    struct Prepared {
        std::vector<std::string> files;
        std::vector<std::vector<std::string>> labels;
        std::string changing;            // the file that grows once opened
        std::string changing_growth;
    };

    void fail(int step, const std::string &kind, const std::string &detail) {
        result_.failures.push_back({kind, detail, step});
        note("FAILED: " + kind + ": " + detail);
    }
    void note(const std::string &line) {
        std::lock_guard<std::mutex> hold(log_mutex_);
        result_.log += line + "\n";
    }

    // The lines of the whole store log that tell of damage to the pool, with the starts between
    // them: what a failure that reads as lost data is to be classified by.
    void note_damage(const std::string &path) {
        std::error_code ec;
        if (!fs::exists(path, ec)) return;
        static const char *const kDamage[] = {"body size", "corrupt", "Corrupt", "is missing", "temporary cluster",
                                              "Preserved original", "missing links", "Server Started"};
        std::istringstream text(kestran::test::read_file(path));
        std::vector<std::string> lines;
        for (std::string line; std::getline(text, line);)
            if (std::any_of(std::begin(kDamage), std::end(kDamage),
                            [&](const char *word) { return line.find(word) != std::string::npos; }))
                lines.push_back(line);
        const size_t from = lines.size() > 80 ? lines.size() - 80 : 0;
        note("-- what " + path + " says of damage to the pool:");
        for (size_t i = from; i < lines.size(); ++i) note("   " + lines[i]);
    }

    // The end of a log of the appliance, for the report of a failed run.
    void note_log_tail(const std::string &path) {
        std::error_code ec;
        if (!fs::exists(path, ec)) return;
        std::istringstream text(kestran::test::read_file(path));
        std::vector<std::string> lines;
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        const size_t from = lines.size() > 60 ? lines.size() - 60 : 0;
        note("-- the end of " + path + ":");
        for (size_t i = from; i < lines.size(); ++i) note("   " + lines[i]);
    }

    std::string pool_root() const { return appliance_->directory() + "/pool/"; }
    pid_t child_pid() {
        try {
            return appliance_->process().pid();
        } catch (const std::logic_error &) {
            return -1;
        }
    }
    std::string next_dir(const std::string &what) {
        const std::string dir = work_ / (what + "-" + std::to_string(++dirs_));
        fs::create_directories(dir);
        return dir;
    }

    // A content's local file (written once) and its label.
    std::string content_path(uint64_t content) {
        char name[32];
        std::snprintf(name, sizeof name, "content-%016llx", static_cast<unsigned long long>(content));
        return work_ / name;
    }
    std::string content_label(uint64_t content) {
        const auto it = content_labels_.find(content);
        if (it != content_labels_.end()) return it->second;
        const std::string bytes = content_bytes(content);
        kestran::test::write_file(content_path(content), bytes);
        return content_labels_[content] = content_label_of(bytes);
    }
    // The label of a restored file's bytes.
    static std::string label_of_file(const std::string &path) {
        std::error_code ec;
        if (!fs::exists(path, ec)) return "(no file)";
        return content_label_of(kestran::test::read_file(path));
    }

    Prepared prepare(const Op &op) {
        Prepared p;
        for (const Piece &piece : op.pieces) {
            const std::string label = content_label(piece.content);
            if (piece.form == PieceForm::missing) {
                p.files.push_back(work_ / ("missing-" + std::to_string(++dirs_)));
                p.labels.push_back({});
            } else if (piece.form == PieceForm::changing) {
                const std::string bytes = content_bytes(piece.content);
                p.changing = next_dir("changing") + "/file";
                p.changing_growth = growth(piece.content);
                kestran::test::write_file(p.changing, bytes);
                p.files.push_back(p.changing);
                p.labels.push_back({label, content_label_of(bytes + p.changing_growth)});
            } else {
                p.files.push_back(content_path(piece.content));
                p.labels.push_back({label});
            }
        }
        return p;
    }

    std::vector<std::string> words(const Op &op, const Prepared &p, const std::string &dir) const {
        const std::string sequence = "sequence=" + std::to_string(op.name);
        std::vector<std::string> w;
        switch (op.kind) {
        case OpKind::backup_image:
            w = {"backup", "images", timestamp_text(op.name)};
            for (const std::string &file : p.files) w.insert(w.end(), {"-x", file});
            break;
        case OpKind::archive_log: w = {"backup", "logs", "chain=1", sequence, "-x", p.files.at(0)}; break;
        case OpKind::restore_image: w = {"restore", "images", timestamp_text(op.name), "-d", dir}; break;
        case OpKind::retrieve_log: w = {"restore", "logs", "chain=1", sequence, "-d", dir}; break;
        case OpKind::delete_image: w = {"--force", "delete", "images", timestamp_text(op.name)}; break;
        case OpKind::delete_logs: w = {"--force", "delete", "logs", "chain=1", sequence}; break;
        case OpKind::query_images: w = {"query", "images"}; break;
        case OpKind::query_logs: w = {"query", "logs", "chain=1"}; break;
        }
        return w;
    }

    // One db2vtool run, on the thread of its client.
    struct Running {
        Outcome outcome;
        Prepared prepared;
        std::string dir;
        Clock::time_point started, ended;
        std::thread thread;
    };

    void execute(Running &r) {
        run_client(r);
        std::lock_guard<std::mutex> hold(ended_mutex_);
        ++ended_;
        ended_changed_.notify_all();
    }

    // Runs the client of r's operation to its end (or its kill) and reads what it answered.
    void run_client(Running &r) {
        Outcome &o = r.outcome;
        ProcessOptions options;
        options.env["HOME"] = home_;
        options.deadline = bound_;
        if (o.op.kill_ms >= 0) options.kill_after = std::chrono::milliseconds(o.op.kill_ms);
        // A client whose connections are cut reaches the appliance through a forwarding peer of
        // its own, which cuts them while the client is stopped.
        std::unique_ptr<kestran::test::Forwarder> forwarder;
        std::string config = config_;
        if (o.op.drop_ms >= 0) {
            forwarder = std::make_unique<kestran::test::Forwarder>(appliance_->address(), std::vector<uint16_t>{10002, 1062});
            config = next_dir("forwarded") + "/plugin.conf";
            std::string text = kestran::test::read_file(config_);
            const std::string remote = "REMOTE=" + appliance_->address() + ":";
            text.replace(text.find(remote), remote.size(), "REMOTE=" + forwarder->address() + ":");
            kestran::test::write_file(config, text);
            options.stop_after = std::chrono::milliseconds(o.op.drop_ms);
            options.stopped_for = std::chrono::milliseconds(o.op.stopped_ms);
            options.on_stopped = [&forwarder] { forwarder->cut(); };
        }
        ProcessResult p;
        r.started = Clock::now();
        {
            std::unique_ptr<GrowOnOpen> grow;
            if (!r.prepared.changing.empty()) grow = std::make_unique<GrowOnOpen>(r.prepared.changing, r.prepared.changing_growth);
            p = run_process(vtool_command(KESTRAN_PLUGIN_PATH, config, words(o.op, r.prepared, r.dir)), options);
        }
        r.ended = Clock::now();
        o.status = p.status;
        o.signal = p.signal;
        o.timed_out = p.timed_out;
        o.killed = p.killed;
        o.dropped = p.stopped;
        o.output = p.out + p.err;
        o.cause = cause_of(o.output);
        if ((o.killed || o.status != 0) && (o.op.kind == OpKind::restore_image || o.op.kind == OpKind::retrieve_log))
            read_left(r);
        switch (o.op.kind) {
        case OpKind::backup_image:
        case OpKind::archive_log:
            // Its progress lines come out as they happen: a killed one's tell how far it got.
            for (size_t at = p.out.find("Wrote file "); at != std::string::npos; at = p.out.find("Wrote file ", at + 1))
                ++o.pieces_written;
            o.pieces_started = 0;
            for (size_t at = p.out.find(" will be backed up as "); at != std::string::npos;
                 at = p.out.find(" will be backed up as ", at + 1))
                ++o.pieces_started;
            break;
        case OpKind::restore_image:
            if (o.status == 0) {
                int count = 0;
                const size_t at = p.out.find(" files successfully restored.");
                const size_t line = at == std::string::npos ? std::string::npos : p.out.rfind('\n', at);
                if (line != std::string::npos) count = std::atoi(p.out.c_str() + line + 1);
                for (int piece = 1; piece <= count; ++piece) o.got.push_back(label_of_file(r.dir + "/" + std::to_string(piece)));
                if (count == 0) o.got.push_back("(no piece)");
            }
            break;
        case OpKind::retrieve_log:
            if (o.status == 0) o.got.push_back(label_of_file(r.dir + "/" + log_name(o.op.name)));
            break;
        case OpKind::query_images:
        case OpKind::query_logs:
            for (const std::string &line : table_lines(p.out)) parse_listed(o, line);
            break;
        case OpKind::delete_logs:
            for (int s = o.op.name; s <= plan_.logs; ++s)
                if (p.out.find("Success, deleted log " + log_name(s) + ".") != std::string::npos) o.deleted.insert(s);
            break;
        case OpKind::delete_image: break;
        }
    }

    // What a restore that did not finish left in its directory: the files at the names of pieces
    // (an image's "1", "2", ... while they follow each other, a log's name), and any other name
    // but, when it was killed, a copy under way (".db2vtool-partial."): one that failed removed
    // its own.
    void read_left(Running &r) const {
        Outcome &o = r.outcome;
        std::set<std::string> names;
        std::error_code ec;
        for (const fs::directory_entry &entry : fs::directory_iterator(r.dir, ec)) {
            const std::string name = entry.path().filename().string();
            if (!o.killed || name.rfind(".db2vtool-partial.", 0) != 0) names.insert(name);
        }
        if (o.op.kind == OpKind::retrieve_log) {
            if (names.erase(log_name(o.op.name)) != 0) o.left.push_back(label_of_file(r.dir + "/" + log_name(o.op.name)));
        } else {
            for (int piece = 1; names.erase(std::to_string(piece)) != 0; ++piece)
                o.left.push_back(label_of_file(r.dir + "/" + std::to_string(piece)));
        }
        o.stray.assign(names.begin(), names.end());
    }

    // A line of a query's table: an image's "dbName dbAlias timestamp #files", a log's
    // "dbName dbAlias filename".
    void parse_listed(Outcome &o, const std::string &line) const {
        std::istringstream fields(line);
        std::string database, alias, name, rest;
        int pieces = 0;
        const bool images = o.op.kind == OpKind::query_images;
        if (!(fields >> database >> alias >> name) || (images && !(fields >> pieces)) || (fields >> rest)) {
            o.strange.push_back(line);
            return;
        }
        if (images) {
            for (int t = 0; t < plan_.timestamps; ++t) {
                if (name == timestamp_text(t) && o.listed.count(t) == 0) {
                    o.listed[t] = pieces;
                    return;
                }
            }
        } else {
            for (int s = 1; s <= plan_.logs; ++s) {
                if (name == log_name(s) && o.listed.count(s) == 0) {
                    o.listed[s] = 1;
                    return;
                }
            }
        }
        o.strange.push_back(line);   // a name never written, or listed twice
    }

    // The stretch of the plan that starts at step `next` runs under the crash harness when
    // the first event in it is a power cut: its environment for the appliance.
    std::vector<std::string> environment_from(size_t next) {
        armed_ = false;
        for (size_t i = next; i < plan_.steps.size(); ++i) {
            const Event &event = plan_.steps[i].event;
            if (event.kind == EventKind::none) continue;
            if (event.kind != EventKind::cut) return {};
            return harness_environment(event.seed);
        }
        return {};
    }

    // The environment of an appliance under the harness, with an undo log of its own for the
    // power cut that ends its run.
    std::vector<std::string> harness_environment(uint64_t seed) {
        armed_ = true;
        undo_log_ = next_dir("undo") + "/undo.log";
        std::vector<std::string> environment{std::string("LD_PRELOAD=") + KESTRAN_CRASH_PRELOAD};
        for (const std::string &e :
             crash::preload_environment({appliance_->directory(), 0, crash::Action::kill, seed}, undo_log_))
            environment.push_back(e);
        return environment;
    }

    // Starts the appliance again for the plan from step `next`; the model learns that it
    // started (what dead writers' markers hid is settled, what it holds is on disk).
    bool restart(size_t next, int step) {
        const auto began = Clock::now();
        try {
            appliance_->restart(environment_from(next));
        } catch (const std::exception &e) {
            fail(step, "the appliance did not start", e.what());
            return false;
        }
        model_.started();
        deaths_.clear();
        note("  started again in " + std::to_string(seconds_since(began)) + " s" + (armed_ ? ", under the harness" : ""));
        return true;
    }

    // The event's second stop, kill or power cut, while the appliance starts again: whether
    // or not it said it was ready, it ends, a stop with exit status 0 within the bound, and
    // nothing else ends it first.
    void hit_while_starting(const Event &event, int step) {
        const bool cut = event.on_start == EventKind::cut;
        const int signal = event.on_start == EventKind::stop_int    ? SIGINT
                           : event.on_start == EventKind::stop_term ? SIGTERM
                                                                    : SIGKILL;
        std::thread hitter;
        const auto hit = [&](pid_t pid) {
            hitter = std::thread([pid, signal, delay = event.start_delay_ms] {
                std::this_thread::sleep_for(std::chrono::milliseconds(delay));   // the seeded moment
                ::kill(pid, signal);
            });
        };
        bool ready = true;
        std::optional<int> ended_status;
        std::string start_failure;
        try {
            appliance_->restart(cut ? harness_environment(event.start_seed) : std::vector<std::string>{}, hit);
        } catch (const appliance::ApplianceProcess::EndedBeforeReady &e) {
            ready = false;   // it ended before it served
            ended_status = e.status;
        } catch (const std::exception &e) {
            ready = false;
            start_failure = e.what();
        }
        if (hitter.joinable()) hitter.join();
        signal == SIGKILL ? ++result_.figures.kills : ++result_.figures.stops;
        std::string text = std::string(event_kind_name(event.on_start)) + " " + std::to_string(event.start_delay_ms) +
                           " ms into the start, " + (ready ? "after" : "before") + " it said it was ready";
        if (!start_failure.empty()) {
            fail(step, "the appliance did not start", text + ": " + start_failure);
        } else if (ended_status) {
            const int status = *ended_status;
            const bool as_asked = signal == SIGKILL ? WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL
                                                    : WIFEXITED(status) && WEXITSTATUS(status) == 0;
            if (!as_asked) {
                fail(step, signal == SIGKILL ? "the appliance ended while starting before it was killed"
                                             : "a stop did not end the appliance with exit status 0",
                     text + ": wait status " + std::to_string(status) + "\n" + appliance_log_tail());
            }
        }
        if (ready) {
            // The signal reached it, or reaches it now (again: a second stop changes nothing).
            const auto began = Clock::now();
            const std::optional<int> status = signal_and_wait(appliance_->process(), signal, bound_);
            if (!status) {
                fail(step, "a stop did not end the appliance within the bound",
                     text + "\n" + hang_report(appliance_->process().pid()));
                appliance_->process().kill();
            } else if (signal != SIGKILL && !(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)) {
                fail(step, "a stop did not end the appliance with exit status 0", text + ": wait status " +
                                                                                    std::to_string(*status));
            }
            if (signal != SIGKILL) result_.figures.longest_stop = std::max(result_.figures.longest_stop, seconds_since(began));
        }
        if (cut) {
            ++result_.figures.cuts;
            text += ": " + std::to_string(crash::power_cut(undo_log_, event.start_seed)) + " file calls under the harness";
            armed_ = false;
            model_.power_cut();
        }
        note("  event while starting: " + text);
    }

    // The last lines of the appliance's own log, for a start that ended as it should not.
    std::string appliance_log_tail() {
        const std::string path = appliance_->directory() + "/appliance.log";
        std::error_code ec;
        if (!fs::exists(path, ec)) return "";
        const std::string text = kestran::test::read_file(path);
        return text.size() <= 2000 ? text : "..." + text.substr(text.size() - 2000);
    }

    bool start() {
        std::vector<std::string> settings{kestran::test::kSmallPool, "mi_protocol=8",
                                          "writer_grace_ms=" + std::to_string(kWriterGrace.count())};
        // Compaction beside the operations, as an appliance whose interval has come round.
        if (plan_.compact_interval > 0) settings.push_back("store_compact_interval=" + std::to_string(plan_.compact_interval));
        {
            // The appliance's directory, its pool with it, on a small filesystem of its own when
            // its pool may fill: made there, so that the harness's undo directory beside it, whose
            // links must stay on the same filesystem, is there too.
            std::optional<kestran::test::ScopedEnv> on_small;
            if (pool_filesystem_bytes_ != 0) {
                small_ = std::make_unique<kestran::test::SmallFilesystem>(next_dir("pool-fs"), pool_filesystem_bytes_);
                on_small.emplace("TMPDIR", small_->path().c_str());
            }
            appliance_ = std::make_unique<RunningAppliance>(RunningAppliance::in_child, settings);
        }
        config_ = work_ / "plugin.conf";
        home_ = next_dir("home");
        kestran::test::write_file(config_, appliance_->plugin_config("ERROR"));
        // A database that archives logs has its log directory; a query of logs without one
        // fails instead of finding none.
        appliance_->place_directory(std::string(kNode) + "/LOG");
        bool stopped = false;
        {
            std::lock_guard<std::mutex> hold(fresh_mutex);
            if (!fresh_figures) {
                appliance_->process().stop();
                stopped = true;
                fresh_figures = read_pool_figures(pool_root(), true);
            }
        }
        std::vector<std::string> environment = environment_from(0);
        if (!stopped && environment.empty()) return true;
        if (!stopped) appliance_->process().stop();
        return restart(0, 0);
    }

    // The event: the appliance stopped, killed, or killed with a power cut. The figures count
    // the plan's events, not the stops of the checks after the last step (step -1).
    void apply(const Event &event, int step) {
        appliance::ApplianceProcess &child = appliance_->process();
        // An appliance that ended by itself before its event failed, whatever the clients saw.
        if (child.ends_within(0)) {
            const int status = child.wait();
            fail(step, "the appliance ended by itself",
                 WIFSIGNALED(status) ? "by signal " + std::to_string(WTERMSIG(status))
                                     : "with exit status " + std::to_string(WEXITSTATUS(status)));
        }
        const auto began = Clock::now();
        std::string text = std::string(event_kind_name(event.kind));
        if (event.kind == EventKind::stop_int || event.kind == EventKind::stop_term) {
            if (step >= 0) ++result_.figures.stops;
            const int signal = event.kind == EventKind::stop_int ? SIGINT : SIGTERM;
            const std::optional<int> status = signal_and_wait(child, signal, bound_);
            const double took = seconds_since(began);
            result_.figures.longest_stop = std::max(result_.figures.longest_stop, took);
            text += ": ended in " + std::to_string(took) + " s";
            if (!status) {
                fail(step, "a stop did not end the appliance within the bound",
                     std::string(event_kind_name(event.kind)) + ": still running after " + std::to_string(bound_.count()) +
                         " s\n" + hang_report(child.pid()));
                child.kill();
            } else if (!(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)) {
                fail(step, "a stop did not end the appliance with exit status 0",
                     std::string(event_kind_name(event.kind)) + ": wait status " + std::to_string(*status));
            }
        } else {
            child.kill();
            ++result_.figures.kills;
            if (event.kind == EventKind::cut) {
                ++result_.figures.cuts;
                text += ": " + std::to_string(crash::power_cut(undo_log_, event.seed)) + " file calls under the harness";
            }
        }
        note("  event: " + text);
    }

    // Where the appliance and every client still running wait.
    std::string hang_report(pid_t pid) {
        kestran::test::HangWatchdog watchdog("workload runner");
        if (pid > 0) watchdog.watch_process(pid);
        std::error_code ec;
        for (const fs::directory_entry &entry : fs::directory_iterator("/proc", ec)) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream stat(entry.path() / "stat");
            std::string text;
            std::getline(stat, text);
            // The parent's number is the second field after the name's closing parenthesis.
            const size_t close = text.rfind(')');
            std::istringstream fields(close == std::string::npos ? "" : text.substr(close + 2));
            std::string state;
            pid_t parent = 0;
            // Every child but the appliance: the clients, and one not yet become db2vtool.
            if (fields >> state >> parent && parent == ::getpid() && std::stol(name) != pid)
                watchdog.watch_process(static_cast<pid_t>(std::stol(name)));
        }
        watchdog.watch_port(10002);
        watchdog.watch_port(1062);
        return watchdog.report("an operation of the workload");
    }

    // Runs the operations together (and the event at its moment), with a client beside them
    // querying the appliance while it is up; the outcomes, in the order of the operations, and
    // then the other client's. An event before the step takes the appliance down before the
    // operations start and starts it again (for the plan from step `next`) while they run.
    std::vector<Outcome> run_ops(const std::vector<Op> &ops, const Event &event, int step, bool probe,
                                 size_t next = 0, std::vector<Clock::time_point> *ended = nullptr) {
        std::vector<std::unique_ptr<Running>> running;
        for (const Op &op : ops) {
            auto r = std::make_unique<Running>();
            r->outcome.op = op;
            r->prepared = prepare(op);
            r->outcome.piece_labels = r->prepared.labels;
            if (op.kind == OpKind::restore_image || op.kind == OpKind::retrieve_log) r->dir = next_dir("restore");
            running.push_back(std::move(r));
        }
        {
            std::lock_guard<std::mutex> hold(ended_mutex_);
            ended_ = 0;
        }
        std::optional<Clock::time_point> event_at;
        if (event.before) {
            event_at = Clock::now();
            apply(event, step);
            if (event.kind == EventKind::cut) model_.power_cut();
        }
        std::atomic<bool> probing{probe}, down{event.before};
        std::thread prober;
        std::mutex probe_mutex;
        std::condition_variable probe_wake;
        if (probe) prober = std::thread([&] { probe_loop(probing, down, probe_mutex, probe_wake, step); });
        const auto began = Clock::now();
        for (auto &r : running) r->thread = std::thread([this, &r] { execute(*r); });
        if (event.before) {
            std::unique_lock<std::mutex> hold(ended_mutex_);
            ended_changed_.wait_until(hold, began + std::chrono::milliseconds(event.up_delay_ms),
                                      [&] { return ended_ == running.size(); });
            hold.unlock();
            if (restart(next, step)) down = false;
        } else if (event.kind != EventKind::none && !event.after) {
            std::unique_lock<std::mutex> hold(ended_mutex_);
            ended_changed_.wait_until(hold, began + std::chrono::milliseconds(event.delay_ms),
                                      [&] { return ended_ == running.size(); });
            hold.unlock();
            event_at = Clock::now();
            down = true;
            apply(event, step);
        }
        {
            // Operations still running well into the bound hang: where the appliance and the
            // clients wait is shown while they still wait (it takes seconds), before the clients
            // are killed.
            std::unique_lock<std::mutex> hold(ended_mutex_);
            if (!ended_changed_.wait_until(hold, began + bound_ * 3 / 4,
                                           [&] { return ended_ == running.size(); })) {
                hold.unlock();
                note(hang_report(child_pid()));
            }
        }
        for (auto &r : running) r->thread.join();
        {
            std::lock_guard<std::mutex> hold(probe_mutex);
            probing = false;
        }
        probe_wake.notify_all();
        if (prober.joinable()) prober.join();
        if (event.kind != EventKind::none && event.after) {
            event_at = Clock::now();
            apply(event, step);
        }
        std::vector<Outcome> outcomes;
        for (auto &r : running) {
            Outcome &o = r->outcome;
            if (ended != nullptr) ended->push_back(r->ended);
            o.overlapped = event_at.has_value() && r->ended > *event_at;
            const double took = std::chrono::duration<double>(r->ended - began).count();
            result_.figures.longest_op = std::max(result_.figures.longest_op, took);
            ++result_.figures.ops;
            ++result_.figures.ops_by_kind[op_kind_name(o.op.kind)];
            if (o.killed) ++result_.figures.client_kills;
            if (o.dropped) ++result_.figures.drops;
            note("  " + outcome_line(o) + " in " + std::to_string(took) + " s");
            outcomes.push_back(std::move(o));
        }
        std::vector<std::unique_ptr<Running>> probes;
        {
            std::lock_guard<std::mutex> hold(probe_failures_mutex_);
            probes.swap(probes_);
        }
        for (auto &r : probes) {
            Outcome &o = r->outcome;
            o.overlapped = event_at.has_value() && r->ended > *event_at;
            ++result_.figures.queries;
            note("  (another client) " + outcome_line(o));
            outcomes.push_back(std::move(o));
        }
        return outcomes;
    }

    // What an operation answered, for the run's log: a backup's pieces by their labels.
    static std::string outcome_line(const Outcome &o) {
        std::ostringstream line;
        line << describe(o.op);
        if (!o.piece_labels.empty()) {
            line << " (pieces";
            for (const auto &labels : o.piece_labels) {
                line << " ";
                for (size_t i = 0; i < labels.size(); ++i) line << (i == 0 ? "" : " or ") << labels[i];
                if (labels.empty()) line << "(missing)";
            }
            line << ")";
        }
        line << ": "
             << (o.timed_out ? "killed at the bound"
                 : o.killed  ? "its client killed"
                             : "exit " + std::to_string(o.status));
        if (!o.got.empty()) line << ", restored " << copy_text(o.got);
        if (!o.listed.empty()) {
            line << ", listed";
            for (const auto &[n, pieces] : o.listed) line << " " << n << (o.op.kind == OpKind::query_images ? "(" + std::to_string(pieces) + ")" : "");
        }
        if (o.status > 0 && o.cause == Cause::nothing_found) line << ", nothing found";
        if (o.overlapped) line << " (cut by the event)";
        return line.str();
    }

    // Another client's queries while the step runs: the appliance answers them throughout, as
    // the model allows.
    void probe_loop(std::atomic<bool> &probing, std::atomic<bool> &down, std::mutex &m, std::condition_variable &wake,
                    int step) {
        bool images = true;
        while (probing) {
            if (!down) {
                auto r = std::make_unique<Running>();
                r->outcome.op.kind = images ? OpKind::query_images : OpKind::query_logs;
                images = !images;
                run_client(*r);
                std::lock_guard<std::mutex> hold(probe_failures_mutex_);
                if (r->outcome.timed_out && !down) {
                    probe_failures_.push_back({"the appliance answered no query within the bound",
                                               describe(r->outcome.op) + " from another client", step});
                } else if (!r->outcome.timed_out) {
                    probes_.push_back(std::move(r));
                }
            }
            std::unique_lock<std::mutex> hold(m);
            wake.wait_for(hold, std::chrono::milliseconds(250), [&] { return !probing; });
        }
    }

    void check(int step, const std::vector<Outcome> &outcomes) {
        for (Failure &f : model_.step(step, outcomes)) fail(step, f.kind, f.detail);
        if (std::getenv("KESTRAN_WORKLOAD_DEBUG_MODEL"))
            for (const Name &name : model_.names()) note("    model: " + name.text() + " " + model_.allowed_text(name));
        std::lock_guard<std::mutex> hold(probe_failures_mutex_);
        for (const Failure &f : probe_failures_) fail(step, f.kind, f.detail);
        probe_failures_.clear();
    }

    // The names whose marking writers' grace has passed, with the bound of the finish to spare,
    // and that no writer with a part in them has worked on within that bound: the appliance has
    // finished what those writers left (it finishes a gone writer's image once no writer at work
    // has a part in it). A writer kept out as busy has no part, and keeps nothing hidden.
    void settle_dead_writers() {
        const auto now = Clock::now();
        std::set<Name> gone;
        for (auto it = deaths_.begin(); it != deaths_.end();) {
            const auto worked = worked_.find(it->first);
            if (now >= it->second + kWriterGrace + kFinishBound &&
                (worked == worked_.end() || now >= worked->second + kFinishBound)) {
                gone.insert(it->first);
                it = deaths_.erase(it);
            } else {
                ++it;
            }
        }
        if (!gone.empty()) model_.writers_gone(gone);
    }
    // When the step's writers with a part in their names last worked on them, and, for the names
    // the model says the step may have left marked, when its writers of them ended (the grace of a
    // writer's marker runs from the end of its connection).
    void note_writers(const std::vector<Outcome> &outcomes, const std::vector<Clock::time_point> &ended) {
        for (size_t i = 0; i < outcomes.size() && i < ended.size(); ++i) {
            const Outcome &o = outcomes[i];
            if (!writes(o.op.kind)) continue;
            for (const Name &name : written_names(o.op, plan_.logs)) {
                if (takes_part(o)) worked_[name] = std::max(worked_[name], ended[i]);
                if (model_.marked().count(name) != 0) deaths_[name] = std::max(deaths_[name], ended[i]);
            }
        }
    }

    void plan_step(size_t index) {
        const Step &step = plan_.steps[index];
        ++result_.figures.steps;
        note("step " + std::to_string(step.number) +
             (step.event.kind != EventKind::none ? " (" + describe(step.event) + ")" : std::string()));
        settle_dead_writers();
        std::vector<Clock::time_point> ended;
        const std::vector<Outcome> outcomes = run_ops(step.ops, step.event, step.number, true, index + 1, &ended);
        check(step.number, outcomes);
        note_writers(outcomes, ended);
        // An event before the step was over, the appliance serving again, before its operations ended.
        if (step.event.kind != EventKind::none && !step.event.before && !result_.failed()) {
            if (step.event.kind == EventKind::cut) model_.power_cut();
            if (step.event.on_start != EventKind::none) hit_while_starting(step.event, step.number);
            if (!result_.failed()) restart(index + 1, step.number);
        }
    }

    Op op_of(OpKind kind, int name) {
        Op op;
        op.kind = kind;
        op.name = name;
        return op;
    }

    // After the last step: every name restores as the model allows and the queries list what
    // it must; then everything is deleted, nothing is listed, the appliance stops with exit 0
    // (and again after a start), and its pool, compacted, holds what a fresh pool holds.
    void final_checks() {
        note("after the last step");
        Event stop;
        stop.kind = EventKind::stop_term;
        // A name a dead writer's marker hides keeps its copy from the deletes below until the
        // appliance's start settles the marker.
        if (model_.hides_any()) {
            apply(stop, -1);
            if (result_.failed() || !restart(plan_.steps.size(), -1)) return;
        }
        std::vector<Op> reads{op_of(OpKind::query_images, 0), op_of(OpKind::query_logs, 0)};
        for (const Name &name : model_.names())
            reads.push_back(op_of(name.log ? OpKind::retrieve_log : OpKind::restore_image, name.number));
        check(-1, run_ops(reads, {}, -1, false));
        if (result_.failed()) return;
        std::vector<Op> deletes{op_of(OpKind::delete_logs, 1)};
        for (int t = 0; t < plan_.timestamps; ++t) deletes.push_back(op_of(OpKind::delete_image, t));
        check(-1, run_ops(deletes, {}, -1, false));
        if (result_.failed()) return;
        for (const Outcome &o :
             run_ops({op_of(OpKind::query_images, 0), op_of(OpKind::query_logs, 0)}, {}, -1, false)) {
            if (o.status != 0 && o.cause == Cause::nothing_found) continue;
            fail(-1, "a query lists what deleting everything left", describe(o.op) + ": exit " + std::to_string(o.status) +
                                                                      "\n" + o.output);
        }
        if (result_.failed()) return;
        // References left in doubt (a writer's hold beside the removal of its file) are settled
        // by the store's count at a start: the pool is judged after one.
        apply(stop, -1);
        if (result_.failed() || !restart(plan_.steps.size(), -1)) return;
        apply(stop, -1);
        if (result_.failed()) return;
        const PoolFigures left = read_pool_figures(pool_root(), true);
        const PoolFigures &fresh = *fresh_figures;
        note("  the pool, everything deleted and compacted: " + left.text() + "; a fresh pool: " + fresh.text());
        const std::string both = left.text() + "\nfresh: " + fresh.text();
        if (!left.failure.empty()) fail(-1, "the pool does not open, compact and close", left.failure);
        else if (left.partial != 0) fail(-1, "the pool keeps uncommitted BLOBs", both);
        else if (!(left.statistics == left.walked)) fail(-1, "the pool's statistics are not what a walk counts", both);
        else if (!(left.statistics == fresh.statistics) || !(left.walked == fresh.walked))
            fail(-1, "the pool does not hold what a fresh pool holds", both);
        else if (left.bodies > fresh.bodies + kPoolEmptyClusterBodies)
            fail(-1, "the pool's cluster bodies keep more than a fresh pool's", both);
    }

    const Plan &plan_;
    Model model_;
    const std::chrono::seconds bound_;
    const uint64_t pool_filesystem_bytes_;
    // The pool, the files and the harness's undo state live in memory, where syncs are free.
    kestran::test::ScopedEnv tmpdir_{"TMPDIR", ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::getenv("TMPDIR")};
    kestran::test::TempDir work_{"db2vtool-workload"};
    std::unique_ptr<kestran::test::SmallFilesystem> small_;   // the appliance's, when its pool may fill
    std::unique_ptr<RunningAppliance> appliance_;
    std::string config_, home_, undo_log_;
    bool armed_ = false;
    std::atomic<int> dirs_{0};   // numbers directories; clients' threads take them at once
    std::map<uint64_t, std::string> content_labels_;   // by the content seed
    std::map<Name, Clock::time_point> deaths_;   // names whose writer died, or lost its connection, when it ended
    std::map<Name, Clock::time_point> worked_;   // when a writer of each name last ended
    RunResult result_;
    std::mutex log_mutex_;
    std::mutex ended_mutex_;
    std::condition_variable ended_changed_;
    size_t ended_ = 0;
    std::mutex probe_failures_mutex_;   // and probes_
    std::vector<Failure> probe_failures_;
    std::vector<std::unique_ptr<Running>> probes_;   // the other client's queries of the step
};

}  // namespace

void RunFigures::add(const RunFigures &other) {
    steps += other.steps;
    ops += other.ops;
    stops += other.stops;
    kills += other.kills;
    cuts += other.cuts;
    client_kills += other.client_kills;
    drops += other.drops;
    queries += other.queries;
    seconds += other.seconds;
    longest_stop = std::max(longest_stop, other.longest_stop);
    longest_op = std::max(longest_op, other.longest_op);
    for (const auto &[kind, n] : other.ops_by_kind) ops_by_kind[kind] += n;
}

RunResult run_plan(const Plan &plan, const RunOptions &options) { return Run(plan, options).go(); }

namespace {

// The plan without one operation (op_number -1: the event) of the step numbered `step`; a step
// left with nothing goes.
Plan without(const Plan &plan, int step, int op_number) {
    Plan out = plan;
    out.steps.clear();
    for (Step s : plan.steps) {
        if (s.number == step) {
            if (op_number < 0) s.event = Event{};
            for (size_t i = 0; i < s.ops.size(); ++i) {
                if (s.op_numbers[i] != op_number) continue;
                s.ops.erase(s.ops.begin() + static_cast<std::ptrdiff_t>(i));
                s.op_numbers.erase(s.op_numbers.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
            if (s.ops.empty() && s.event.kind == EventKind::none) continue;
        }
        out.steps.push_back(std::move(s));
    }
    return out;
}

}  // namespace

Shrunk shrink(const Plan &failing, const RunResult &first, Clock::time_point deadline, const RunOptions &options) {
    Shrunk best{failing, first, 0, false};
    const std::string kind = first.failures.front().kind;
    // A candidate counts when it fails the same way.
    const auto try_plan = [&](const Plan &candidate) {
        if (candidate.steps.empty() || Clock::now() >= deadline) return false;
        ++best.runs;
        RunOptions shorter = options;
        shorter.bound = kShrinkBound;
        RunResult result = run_plan(candidate, shorter);
        if (!result.failed() || result.failures.front().kind != kind) return false;
        best.plan = candidate;
        best.result = std::move(result);
        return true;
    };
    // The steps after the failing one never ran.
    const int failed_at = first.failures.front().step;
    if (failed_at >= 0) {
        while (!best.plan.steps.empty() && best.plan.steps.back().number > failed_at) best.plan.steps.pop_back();
    }
    for (size_t chunk = std::max<size_t>(1, best.plan.steps.size() / 2);; chunk /= 2) {
        for (size_t at = 0; at < best.plan.steps.size() && best.plan.steps.size() > 1;) {
            Plan candidate = best.plan;
            const size_t end = std::min(candidate.steps.size(), at + chunk);
            candidate.steps.erase(candidate.steps.begin() + static_cast<std::ptrdiff_t>(at),
                                  candidate.steps.begin() + static_cast<std::ptrdiff_t>(end));
            if (!try_plan(candidate)) at += chunk;
            if (Clock::now() >= deadline) return best;
        }
        if (chunk == 1) break;
    }
    // Then the operations and events left, one at a time.
    std::vector<std::pair<int, int>> items;
    for (const Step &step : best.plan.steps) {
        for (int op : step.op_numbers) items.emplace_back(step.number, op);
        if (step.event.kind != EventKind::none) items.emplace_back(step.number, -1);
    }
    for (const auto &[step, op] : items) {
        try_plan(without(best.plan, step, op));
        if (Clock::now() >= deadline) return best;
    }
    best.finished = true;
    return best;
}

}  // namespace db2vtool::test::workload
