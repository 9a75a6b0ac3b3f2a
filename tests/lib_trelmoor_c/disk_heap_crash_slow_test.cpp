// The disk heap under power cuts: a child stores, overwrites and deletes records with a flush
// after each round and dies at a seeded file call, its unsynced writes partly lost. The heap has
// no journal: the parent reopens and repairs (two threads) when the open or a verify fails.
// Every record flushed and untouched since reads back byte for byte; one overwritten or deleted
// since reads as a version it had, or fails with 122 or 161; none deleted before the last flush
// comes back; nothing reads back wrong. Half the seeds are repaired whatever the open says, and
// a third kill a repair part-way; the repair after it must succeed.
#include <gtest/gtest.h>

#include <signal.h>

#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/trm_disk_heap.h"
#include "tests/support/child_process.h"
#include "tests/lib_trelmoor_c/disk_heap_test_util.h"
#include "tests/lib_trelmoor_c/trelmoor_test_env.h"
#include "tests/support/crash_harness.h"
#include "tests/support/crash_loop.h"

namespace {

using heap_test::contents;
using heap_test::Heap;
using stash_test::ShmDir;
using stash_test::text_of;
using trelmoor_test::Child;
using trelmoor_test::report;
namespace crash = kestran::test::crash;

constexpr int kRounds = 20;

struct Geometry {
    uint64_t seed;
    uint32_t block_size;
    uint32_t growth;
    uint32_t span_blocks;   // 1: lists of four entries chain often
};

Geometry setup_for(uint64_t seed) {
    return {seed, seed % 2 == 0 ? 128u : 256u, (seed / 2) % 2 == 0 ? 16u : 48u, (seed / 4) % 2 == 0 ? 1u : 3u};
}

std::string record_data(uint64_t id, uint64_t version, uint64_t length, uint64_t seed) {
    return contents(id * 1000 + seed, version, length);
}

// The workload: rounds of stores, overwrites and deletes, each round ending with a flush. It
// reports each step as it goes (see Model::apply). Returns 0, or 3 after reporting an error.
int run_workload(const std::string &path, const Geometry &g, int fd, std::vector<uint64_t> *calls_after_flush) {
    Heap heap(path, g.block_size, g.growth, g.span_blocks, nullptr, false);
    if (std::string error = heap.open(); !error.empty()) {
        report(fd, "error open " + error + "\n");
        return 3;
    }
    std::mt19937_64 random(g.seed);
    auto pick = [&](uint64_t n) { return n == 0 ? 0 : random() % n; };
    std::map<uint64_t, uint64_t> live;   // address -> id
    std::map<uint64_t, uint64_t> versions;
    uint64_t next_id = 1;
    for (int round = 1; round <= kRounds; ++round) {
        for (uint64_t ops = 1 + pick(4); ops > 0; --ops) {
            const uint64_t kind = live.empty() ? 0 : pick(10);
            const uint64_t length = pick(4) == 0 ? pick(20) : pick(700);
            if (kind < 5) {
                const uint64_t id = next_id++;
                report(fd, "p " + std::to_string(id) + " 0 " + std::to_string(length) + "\n");
                const std::string data = record_data(id, 0, length, g.seed);
                uint64_t address = 0;
                if (errstack_t *error = trm_disk_heap_store(heap.get(), nullptr, data.data(), data.size(), 0, &address)) {
                    report(fd, "error store " + text_of(error) + "\n");
                    return 3;
                }
                live[address] = id;
                versions[id] = 0;
                report(fd, "s " + std::to_string(address) + " " + std::to_string(id) + " 0 " + std::to_string(length) +
                               "\n");
            } else {
                auto it = std::next(live.begin(), static_cast<long>(pick(live.size())));
                const uint64_t address = it->first;
                const uint64_t id = it->second;
                if (kind < 8) {
                    const uint64_t version = versions[id] + 1;
                    report(fd, "o " + std::to_string(address) + " " + std::to_string(id) + " " +
                                   std::to_string(version) + " " + std::to_string(length) + "\n");
                    const std::string data = record_data(id, version, length, g.seed);
                    errstack_t *error =
                        trm_disk_heap_overwrite(heap.get(), nullptr, address, data.data(), data.size(), false);
                    const int32_t code = heap_test::code_of(error);
                    if (code != 0 && code != TRM_DISK_HEAP_BAD_ADDRESS) {
                        report(fd, "error overwrite " + std::to_string(code) + "\n");
                        return 3;
                    }
                    if (code == 0) versions[id] = version;
                    report(fd, "O " + std::to_string(address) + " " + std::to_string(code) + "\n");
                } else {
                    report(fd, "d " + std::to_string(address) + "\n");
                    if (errstack_t *error = trm_disk_heap_delete(heap.get(), nullptr, address)) {
                        report(fd, "error delete " + text_of(error) + "\n");
                        return 3;
                    }
                    live.erase(it);
                    report(fd, "D " + std::to_string(address) + "\n");
                }
            }
        }
        if (errstack_t *error = trm_disk_heap_flush(heap.get(), nullptr, true)) {
            report(fd, "error flush " + text_of(error) + "\n");
            return 3;
        }
        report(fd, "f\n");
        if (calls_after_flush != nullptr) calls_after_flush->push_back(crash::calls());
    }
    return 0;
}

// What the child's reports allow each address to read back as.
struct Model {
    struct Address {
        bool durable = false;            // a record as of the last flush
        std::string durable_data;
        bool current = false;            // a record in the child's view
        std::string current_data;
        bool touched = false;            // overwritten, deleted or stored since the last flush
        std::set<std::string> since;     // contents written there since the last flush
    };
    std::map<uint64_t, Address> addresses;
    std::set<std::string> stored_since;  // contents of stores begun since the last flush
    uint64_t seed = 0;
    std::string error;

    void flush() {
        for (auto &[address, a] : addresses) {
            a.durable = a.current;
            a.durable_data = a.current_data;
            a.touched = false;
            a.since.clear();
        }
        stored_since.clear();
    }

    void apply(const std::string &line) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        uint64_t address = 0, id = 0, version = 0, length = 0;
        int32_t code = 0;
        if (kind == "error") {
            error = line;
        } else if (kind == "f") {
            flush();
        } else if (kind == "p") {
            words >> id >> version >> length;
            stored_since.insert(record_data(id, version, length, seed));
        } else if (kind == "s") {
            words >> address >> id >> version >> length;
            Address &a = addresses[address];
            a.current = true;
            a.current_data = record_data(id, version, length, seed);
            a.touched = true;
            a.since.insert(a.current_data);
        } else if (kind == "o") {
            words >> address >> id >> version >> length;
            Address &a = addresses[address];
            pending_touch_ = a.touched;
            pending_data_ = record_data(id, version, length, seed);
            a.touched = true;
            a.since.insert(pending_data_);
        } else if (kind == "O") {
            words >> address >> code;
            Address &a = addresses[address];
            if (code == 0) {
                a.current_data = pending_data_;
            } else {
                // Refused before anything was written: the record is as it was.
                a.touched = pending_touch_;
                a.since.erase(pending_data_);
            }
        } else if (kind == "d") {
            words >> address;
            addresses[address].touched = true;
        } else if (kind == "D") {
            words >> address;
            addresses[address].current = false;
        }
    }

    // Checks one address read back as `data` (or failed with `code`); "" when allowed.
    std::string check(uint64_t address, const Address &a, int32_t code, const std::string &data) const {
        const bool read = code == 0;
        if (!a.touched) {
            if (a.durable) {
                return read && data == a.durable_data ? "" : "durable record lost (" + std::to_string(code) + ")";
            }
            if (!read || stored_since.count(data)) return "";
            return "record deleted before the last flush came back";
        }
        if (!read) {
            return code == TRM_DISK_HEAP_DATA_CORRUPT || code == TRM_DISK_HEAP_BAD_ADDRESS
                       ? ""
                       : "unexpected code " + std::to_string(code);
        }
        if ((a.durable && data == a.durable_data) || a.since.count(data) || stored_since.count(data)) return "";
        return "record at " + std::to_string(address) + " reads back wrong";
    }

private:
    bool pending_touch_ = false;
    std::string pending_data_;
};

Model parse(const std::string &output, uint64_t seed) {
    Model model;
    model.seed = seed;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) model.apply(line);
    return model;
}

// Opens the heap as its users would after a crash: a failed open or verify means a repair.
// With `force` it is repaired anyway, to hold the repair to the same account.
std::string recover(Heap &heap, bool force, bool *repaired) {
    *repaired = false;
    std::string opened = heap.open();
    if (opened.empty()) opened = text_of(trm_disk_heap_verify(heap.get(), true, nullptr));
    if (opened.empty() && !force) return "";
    *repaired = true;
    return heap_test::repair(heap.get(), 2, nullptr, nullptr, 4);
}

class DiskHeapCrash : public ::testing::TestWithParam<uint64_t> {
protected:
    static void SetUpTestSuite() { file_initialise(); }
};

// After the cut: a third of the cuts also kill a repair part-way (the repair after it must
// succeed); half are repaired whatever the open says. Every address reads back as the model
// allows, and the heap goes on working.
void heap_crash_check(const std::string &path, const std::string &files, const Geometry &g, const crash::Cut &cut,
                      const trelmoor_test::ChildResult &ended) {
    ASSERT_TRUE(ended.signalled(SIGKILL)) << ended.output;
    const Model model = parse(ended.output, g.seed);
    ASSERT_EQ(model.error, "");
    std::mt19937_64 random(cut.seed);
    if (random() % 3 == 0) {
        const crash::Plan plan{files, 1 + random() % 40, crash::Action::kill, random()};
        Child repairer([&](int fd) {
            Heap heap(path, g.block_size, g.growth, g.span_blocks, nullptr, false);
            heap_test::code_of(trm_disk_heap_open(heap.get(), nullptr));
            crash::arm(plan);
            const std::string result = heap_test::repair(heap.get(), 2, nullptr, nullptr, 4);
            report(fd, result.empty() ? "repaired\n" : "error " + result + "\n");
            return 0;
        });
        const trelmoor_test::ChildResult second = repairer.finish();
        ASSERT_EQ(second.output.find("error"), std::string::npos) << second.output;
    }

    Heap heap(path, g.block_size, g.growth, g.span_blocks, nullptr, false);
    bool repaired = false;
    ASSERT_EQ(recover(heap, random() % 2 == 1, &repaired), "");
    ASSERT_TRUE(trm_disk_heap_is_writable(heap.get()));
    for (const auto &[address, a] : model.addresses) {
        void *data = nullptr;
        uint64_t length = 0;
        errstack_t *error = trm_disk_heap_read(heap.get(), nullptr, address, &data, &length);
        const int32_t code = heap_test::code_of(error);
        std::string bytes;
        if (code == 0) {
            bytes.assign(static_cast<const char *>(data), length);
            trm_mem_free(data);
        }
        ASSERT_EQ(model.check(address, a, code, bytes), "") << "address " << address << (repaired ? " after a repair" : "");
    }
    EXPECT_EQ(text_of(trm_disk_heap_verify(heap.get(), true, nullptr)), "");
    const std::string after = contents(g.seed, 99, 333);
    uint64_t address = 0;
    ASSERT_EQ(text_of(trm_disk_heap_store(heap.get(), nullptr, after.data(), after.size(), 0, &address)), "");
    EXPECT_EQ(heap_test::heap_read(heap.get(), address), after);
}

TEST_P(DiskHeapCrash, FlushedRecordsSurviveAndNothingReadsBackWrong) {
    const uint64_t first_seed = GetParam();
    crash::Loop loop("disk-heap");
    // The sample: forty workloads, one cut each (a quarter of them in the first rounds).
    // Exhaustively: one workload per instance, every call; the instances' workloads (seeds 1,
    // 42, 83 and so on) are of all eight geometries.
    const uint64_t first = loop.exhaustive() ? first_seed + (first_seed - 1) / 40 : first_seed;
    const uint64_t workloads = loop.exhaustive() ? 1 : 40;
    for (uint64_t seed = first; seed < first + workloads; ++seed) {
        SCOPED_TRACE("workload " + std::to_string(seed));
        const Geometry g = setup_for(seed);
        auto create = [&](const std::string &p) {
            rope_t *name = rope_create(p.c_str());
            uint64_t size = 0;
            EXPECT_EQ(text_of(trm_disk_heap_create_file(name, nullptr, g.block_size, g.growth, g.span_blocks, nullptr,
                                                        &size)),
                      "");
            rope_destroy(name);
        };

        // A run without a crash counts the workload's file calls.
        std::vector<uint64_t> calls_after;
        {
            ShmDir dir("heap_crash");
            const std::string dry = dir.name("dry.dat");
            create(dry);
            crash::arm({dir.files(), 0, crash::Action::kill, seed});
            ASSERT_EQ(run_workload(dry, g, -1, &calls_after), 0);
            crash::disarm();
            ASSERT_EQ(calls_after.size(), static_cast<size_t>(kRounds));
        }
        const uint64_t span = !loop.exhaustive() && seed % 4 == 0 ? calls_after[2] : calls_after.back();
        for (const crash::Cut &cut : loop.cuts(span, 1, "w" + std::to_string(seed))) {
            ShmDir dir("heap_crash");
            const std::string path = dir.name("heap.dat");
            create(path);
            const trelmoor_test::ChildResult ended =
                crash::cut_child(dir.files(), cut, [&](int fd) { return run_workload(path, g, fd, nullptr); });
            loop.check(cut, [&] { heap_crash_check(path, dir.files(), g, cut, ended); });
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, DiskHeapCrash, ::testing::Values(1, 41, 81, 121, 161, 201, 241, 281));

}  // namespace
