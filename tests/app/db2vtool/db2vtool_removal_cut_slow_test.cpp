// A db2vtool image backup's removal of what it wrote, cut after each of its steps: the appliance
// answers every management request up to a step that changes the share, answers none after it
// (as a kill or a stop there leaves it), and starts again. Whatever the step, the image then
// restores whole, as the backup that returned, or not at all (exit 1, and no query lists it):
// never as fewer pieces, nor as pieces of two backups. The removals: of a backup that fails at
// its third piece, first under a new timestamp, then under a stored one, and of the pieces of an
// earlier backup above a shorter one's count, each from its first step on (before it, a backup
// again under a stored timestamp is cut between two of its own pieces, which the README leaves
// as the pieces written anew beside the earlier backup's others). Through the shipped plug-in
// against a test appliance in this process that serves the store.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tests/app/db2vtool/appliance_fixture.h"
#include "tests/app/db2vtool/request_hook.h"
#include "tests/support/sample_data.h"
#include "tools/appliance/mi_names.h"

namespace db2vtool::test {
namespace {

using kestran::test::read_file;
using kestran::test::sample_random_string;

// The requests after which a cut leaves the share another way than the request before.
const std::set<std::string> kChangesTheShare = {"MI_OPEN_FILE_V2", "MI_UNLINK", "MI_RMDIR"};

class RemovalCut : protected WithRequestHook, public ApplianceFixture {
protected:
    RemovalCut() : ApplianceFixture("db2vtool-removal-cut", Store::Appliance, hooked(config_for(Store::Appliance))) {}

    std::string local(const std::string &name, const std::string &bytes) const {
        const std::string path = dir_ / name;
        kestran::test::write_file(path, bytes);
        return path;
    }
    std::string timestamp() { return "2024050100" + std::to_string(1000 + ++timestamps_); }
    // The image of three pieces stored under `at` before the backup that is cut.
    void store_earlier(const std::string &at) {
        ProcessResult r = vtool({"backup", "images", at, "-x", earlier_[0], "-x", earlier_[1], "-x", earlier_[2]});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    ProcessResult backup(const std::string &at, const std::vector<std::string> &files) {
        std::vector<std::string> words{"backup", "images", at};
        for (const std::string &file : files) words.insert(words.end(), {"-x", file});
        return vtool(words);
    }
    // The names of the requests the appliance handles during `run`.
    std::vector<std::string> requests_of(const std::function<void()> &run) {
        std::mutex mutex;
        std::vector<std::string> names;
        hook->set([&](uint32_t code) {
            std::lock_guard<std::mutex> guard(mutex);
            names.push_back(appliance::mi_message_name(code));
        });
        run();
        hook->set(nullptr);
        return names;
    }
    // `run` with the appliance answering its first `answered` requests and dropping every later
    // one, then the appliance started again.
    void cut_after(size_t answered, const std::function<void()> &run) {
        std::atomic<size_t> seen{0};
        hook->set([&](uint32_t) {
            if (++seen == answered) appliance_.add_fault("* drop");
        });
        run();
        hook->set(nullptr);
        appliance_.app().mi().clear_faults();
        appliance_.restart();
    }
    // The image at `at` restores as `whole`, or, when `whole` is empty or it does not restore,
    // is neither listed nor restored.
    void expect_whole_or_absent(const std::string &at, const std::vector<std::string> &whole) {
        const std::string out = dir_ / ("restored-" + at);
        ProcessResult r = vtool({"restore", "images", at, "-d", out});
        if (r.status == 0) {
            ASSERT_FALSE(whole.empty()) << "a failed backup restores:\n" << r.out;
            for (size_t piece = 1; piece <= whole.size(); ++piece)
                EXPECT_TRUE(read_file(out + "/" + std::to_string(piece)) == read_file(whole[piece - 1])) << piece;
            EXPECT_FALSE(std::filesystem::exists(out + "/" + std::to_string(whole.size() + 1))) << r.out;
            return;
        }
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_EQ(r.out.find("successfully restored"), std::string::npos) << r.out;
        r = vtool({"query", "images", at});
        EXPECT_EQ(r.out.find(at), std::string::npos) << "listed:\n" << r.out;
    }

    // A backup of `files` under a new timestamp (with the earlier image stored there first when
    // `again`), cut after every step of its removal that changes the share; `whole` is what it
    // restores as when the backup returns.
    void cut_every_step(bool again, const std::vector<std::string> &files, const std::vector<std::string> &whole) {
        // A run without a cut: the requests of the backup and its removal, in order.
        const std::string first = timestamp();
        if (again) ASSERT_NO_FATAL_FAILURE(store_earlier(first));
        ProcessResult uncut;
        const std::vector<std::string> names = requests_of([&] { uncut = backup(first, files); });
        ASSERT_EQ(uncut.status, whole.empty() ? 1 : 0) << uncut.out << uncut.err;
        ASSERT_NO_FATAL_FAILURE(expect_whole_or_absent(first, whole));
        // The removal's first step is the first file it makes, after the last piece's cut.
        const auto cut = std::find(names.rbegin(), names.rend(), "MI_TRUNCATE");
        ASSERT_NE(cut, names.rend());
        const size_t from = std::find(cut.base(), names.end(), "MI_OPEN_FILE_V2") - names.begin();
        ASSERT_LT(from, names.size());
        size_t cuts = 0;
        for (size_t step = from; step < names.size(); ++step) {
            if (kChangesTheShare.count(names[step]) == 0) continue;
            SCOPED_TRACE("cut after request " + std::to_string(step) + ", " + names[step]);
            const std::string at = timestamp();
            if (again) ASSERT_NO_FATAL_FAILURE(store_earlier(at));
            cut_after(step + 1, [&] { backup(at, files); });
            ASSERT_NO_FATAL_FAILURE(expect_whole_or_absent(at, whole));
            ++cuts;
        }
        std::cout << cuts << " cuts of " << names.size() - from << " requests of the removal" << std::endl;
        EXPECT_GT(cuts, 3u);
    }

    std::vector<std::string> earlier_{local("earlier-1", "earlier 1"), local("earlier-2", sample_random_string(70000, 31)),
                                      local("earlier-3", "earlier 3")};
    std::vector<std::string> pieces_{local("piece-1", sample_random_string(90000, 32)), local("piece-2", "piece 2")};
    // A third "file" that fails its read once its piece's session has begun.
    std::string unreadable_ = dir_ / "a-directory";
    int timestamps_ = 0;
};

// A backup that fails at its third piece, after two were committed: its image goes whole. Its
// report names the cause alone: the plug-in is never asked to remove a directory that still holds
// pieces, so it logs no error of its own for db2vtool to quote.
TEST_F(RemovalCut, AFailedBackupsImageIsGoneWholeAfterACutAtAnyStepOfItsRemoval) {
    ASSERT_TRUE(std::filesystem::create_directory(unreadable_));
    const std::vector<std::string> files{pieces_[0], pieces_[1], unreadable_};
    ProcessResult r = backup(timestamp(), files);
    ASSERT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("ERROR: Unable to read local file '" + unreadable_ + "'", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(": 2 pieces were written before the failure.\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("The plug-in's log"), std::string::npos) << r.err;
    {
        SCOPED_TRACE("a new timestamp");
        cut_every_step(false, files, {});
    }
    {
        SCOPED_TRACE("a stored timestamp");
        cut_every_step(true, files, {});
    }
}

// A backup of one piece under a timestamp that held three: the earlier backup's pieces above it go
// after its commit. Cut at any step of that removal, the image is the new backup, whole, or gone.
TEST_F(RemovalCut, ABackupAgainWithFewerPiecesIsWholeOrGoneAfterACutAtAnyStepOfTheRemoval) {
    cut_every_step(true, {pieces_[0]}, {pieces_[0]});
}

}  // namespace
}  // namespace db2vtool::test
