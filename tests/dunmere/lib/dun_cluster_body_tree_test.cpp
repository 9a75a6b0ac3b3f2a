// The cluster body tree: whole, random and temporary reads and writes, the replacement of a
// body by its temporary file and the settling of those a cut left, truncation, preservation,
// existence, directory syncs and the analysis strategy.
#include "dunmere/lib/dun_cluster_body_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dunmere/lib/dun_cluster_body.h"
#include "dunmere/lib/dun_error.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/trm_quarantine.h"
#include "tests/dunmere/lib/dunmere_test_util.h"
#include "tests/dunmere/lib/metrics_environment.h"  // random reads add their time to a metric
#include "tests/support/tempdir.h"

namespace cluster_body_tree_test {
using namespace dunmere_test;
namespace {

// A multiple of the 512-byte transfer size set in SetUp, so a full body qualifies for direct I/O,
// while the 1000-byte bodies of some tests do not.
constexpr uint64_t kBodySize = 8192;

// Lets a unique_ptr release the body through its own destroy function, also when a failed ASSERT
// leaves a test early.
struct BodyDeleter {
    void operator()(dun_cluster_body_t *body) const { dun_cluster_body_destroy(body); }
};
using Body = std::unique_ptr<dun_cluster_body_t, BodyDeleter>;

// A body of `length` bytes whose contents depend on the seed.
Body make_body(uint64_t length, uint8_t seed) {
    // Byte i is seed + 7 * i modulo 256, so seed 2 starts 2, 9, 16. Two different seeds differ at
    // every position, so a mixture of old and new contents cannot pass for either body. The
    // function returns a value, which is why it uses EXPECT: ASSERT needs a void function.
    dun_cluster_body_t *body = nullptr;
    EXPECT_FALSE(Error(dun_cluster_body_create(nullptr, "test", length, &body)));
    for (uint64_t i = 0; i < length; ++i) dun_cluster_body_get_data(body)[i] = static_cast<uint8_t>(seed + i * 7);
    return Body(body);
}

// The length comes from the body's size, so zero bytes inside the contents are kept and an empty
// body gives an empty string.
std::string bytes_of(const dun_cluster_body_t *body) {
    return std::string(reinterpret_cast<const char *>(dun_cluster_body_get_data(body)),
                       dun_cluster_body_get_size(body));
}

bool exists(const std::string &path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0;
}

// Bodies are written with direct I/O: in /dev/shm where its file system takes that (syncs
// cost nothing there), else in the temporary directory.
const char *body_tree_test_parent() {
    // A static initialised by a lambda, so the probe runs once per process and later calls reuse
    // its answer. The process id in the name keeps test processes running side by side from
    // removing each other's probe file.
    static const char *const parent = []() -> const char * {
        const char *shm = "/dev/shm";
        const std::string probe = std::string(shm) + "/dunmere-body-tree-probe." + std::to_string(getpid());
        const int fd = ::open(probe.c_str(), O_CREAT | O_RDWR | O_DIRECT, 0600);
        // The open fails where /dev/shm is absent or its file system refuses O_DIRECT. The tests
        // then stay with the TMPDIR that was set already.
        if (fd < 0) return getenv("TMPDIR");
        ::close(fd);
        unlink(probe.c_str());
        return shm;
    }();
    return parent;
}

class BodyTree : public ::testing::Test {
protected:
    // These values must be set before open(), which hands the settings to the new tree. A test
    // that needs another tree shape changes the settings in its body, also before open().
    void SetUp() override {
        dun_settings_set_integer(settings_.get(), DUN_SETTING_ClusterBodySize, kBodySize);
        dun_settings_set_integer(settings_.get(), DUN_SETTING_OptimumBlockTransferSize, 512);
        dun_settings_set_integer(settings_.get(), DUN_SETTING_DirectIO, 1);
    }
    void TearDown() override { close(); }

    // Pool type 0 stores bodies as files and 1 is the analysis strategy. The setting is written
    // again at each open, so a tree reopened without an argument is back at type 0.
    void open(int64_t pool_type = 0) {
        dun_settings_set_integer(settings_.get(), DUN_SETTING_PoolType_, pool_type);
        ASSERT_FALSE(Error(dun_cluster_body_tree_create(&tree_, nullptr, log_.get(), settings_.get(), nullptr,
                                                        statistics_.get(), root().c_str())));
    }
    // Clearing the pointer makes a second call harmless: a test may close and reopen the tree
    // itself, and TearDown still closes whatever is left. The destroy must report success.
    void close() {
        if (tree_ != nullptr) {
            EXPECT_FALSE(Error(dun_cluster_body_tree_destroy(tree_, log_.get(), true)));
        }
        tree_ = nullptr;
    }
    std::string root() const { return dir_ / "pool/"; }
    // Asks the tree for the path, so a tree must be open. The temporary name is made by swapping
    // the last four characters, which holds for file names of up to four figures: 12345.da would
    // turn into 1234.tmp, so the settling test builds that name by hand.
    std::string body_path(uint32_t cluster, bool temporary = false) const {
        std::string path = text_of(dun_cluster_body_tree_get_body_path(tree_, cluster));
        if (temporary) path.replace(path.size() - 4, 4, ".tmp");
        return path;
    }
    int64_t stat_of(uint32_t id) const { return dun_statistics_get(statistics_.get(), id); }
    // A temporary write then put in place, as the cluster queue does once the header that
    // describes it is durable.
    Error write(uint32_t cluster, const Body &body, bool temporary, int64_t size_delta) {
        // size_delta is a by-value parameter whose address is passed on, so whatever the tree does
        // to it stays in this call. The replacement is skipped when the write failed, and the
        // first error is the one returned.
        errstack_t *error = dun_cluster_body_tree_write(tree_, log_.get(), cluster, body.get(), temporary, &size_delta);
        if (error == nullptr && temporary) error = dun_cluster_body_tree_replace(tree_, log_.get(), cluster);
        return Error(error);
    }
    // Reads into an empty body, so the size of the result comes from the tree and a test can
    // compare lengths as well as bytes. A failed read is reported here and the test goes on.
    std::string read(uint32_t cluster) {
        Body body(dun_cluster_body_create_empty());
        Error error(dun_cluster_body_tree_read(tree_, log_.get(), cluster, body.get()));
        EXPECT_FALSE(error) << error.text();
        return bytes_of(body.get());
    }

    // Declared before dir_, since members are built in that order: TMPDIR must name the chosen
    // parent before the temporary directory is made.
    kestran::test::ScopedEnv parent_{"TMPDIR", body_tree_test_parent()};
    kestran::test::TempDir dir_{"dunmere-body-tree"};
    Settings settings_ = new_settings();
    // Lives as long as the fixture and not the tree, so counts add up over a close and reopen.
    // Most checks therefore compare a value taken before the step with one taken after it.
    Statistics statistics_ = new_statistics();
    CapturedLog log_;
    dun_cluster_body_tree_t *tree_ = nullptr;
};

// Cluster 1 is written straight into its file and cluster 300 through a temporary one. Both ways
// must give the same outcome: the disk statistic grows by 8192, the bytes read back are equal and
// no temporary file remains. The bodies have different seeds, so reading the wrong cluster would
// show.
TEST_F(BodyTree, WritesReadBackWholeInPlaceAndThroughATemporaryFile) {
    open();
    ASSERT_FALSE(Error(dun_cluster_body_tree_prepare(tree_, log_.get(), 300)));
    EXPECT_EQ(dun_cluster_body_tree_get_prepared_limit(tree_), 300u);
    for (bool temporary : {false, true}) {
        SCOPED_TRACE(temporary ? "temporary" : "in place");
        const uint32_t cluster = temporary ? 300 : 1;
        Body body = make_body(kBodySize, temporary ? 1 : 2);
        const int64_t disk = stat_of(DUN_STAT_DISK);
        ASSERT_FALSE(write(cluster, body, temporary, kBodySize));
        EXPECT_EQ(stat_of(DUN_STAT_DISK) - disk, static_cast<int64_t>(kBodySize));
        EXPECT_EQ(read(cluster), bytes_of(body.get()));
        EXPECT_FALSE(exists(body_path(cluster, true))) << "no temporary file is left";
    }
    // One write per cluster: putting the temporary file in place does not count as another.
    EXPECT_EQ(stat_of(DUN_STAT_CLUSTER_BODY_WRITE_COUNT), 2);
    EXPECT_EQ(stat_of(DUN_STAT_CLUSTER_BODY_READ_COUNT), 2);

    // A new tree over the same directory starts its prepared limit at the highest body.
    close();
    open();
    // The new tree was not asked to prepare anything, so 300 can only come from searching the
    // directory.
    EXPECT_EQ(dun_cluster_body_tree_get_prepared_limit(tree_), 300u);
}

TEST_F(BodyTree, AShorterBodyTruncatesTheFileAndTheDiskStatisticFalls) {
    open();
    ASSERT_FALSE(Error(dun_cluster_body_tree_prepare(tree_, log_.get(), 2)));
    for (bool temporary : {false, true}) {
        SCOPED_TRACE(temporary ? "temporary" : "in place");
        const uint32_t cluster = temporary ? 2 : 1;
        ASSERT_FALSE(write(cluster, make_body(kBodySize, 3), temporary, kBodySize));
        Body shorter = make_body(1000, 4);   // not a sector multiple: written without direct I/O
        // Both values are taken after the full-size write, so the differences belong to the
        // shorter one: the disk statistic moves by 1000 - 8192 = -7192 and one truncation is
        // counted, in place and through a temporary file alike.
        const int64_t disk = stat_of(DUN_STAT_DISK);
        const int64_t truncations = stat_of(DUN_STAT_TRUNCATE_COUNT);
        ASSERT_FALSE(write(cluster, shorter, temporary, 1000 - static_cast<int64_t>(kBodySize)));
        EXPECT_EQ(stat_of(DUN_STAT_DISK) - disk, 1000 - static_cast<int64_t>(kBodySize));
        EXPECT_EQ(stat_of(DUN_STAT_TRUNCATE_COUNT) - truncations, 1);
        // Equal bytes include equal length: a tail of the old 8192 bytes would make the result
        // longer than 1000.
        EXPECT_EQ(read(cluster), bytes_of(shorter.get()));
    }
}

TEST_F(BodyTree, ATemporaryFileLeftLongerIsRewrittenWhole) {
    open();
    ASSERT_FALSE(Error(dun_cluster_body_tree_prepare(tree_, log_.get(), 1)));
    // The leftover file has 24576 bytes, three times the new body. If the write merely overlaid
    // the first 8192, the remaining z bytes would be renamed into the body with them.
    kestran::test::write_file(body_path(1, true), std::string(3 * kBodySize, 'z'));   // left by a crash
    Body body = make_body(kBodySize, 5);
    ASSERT_FALSE(write(1, body, true, kBodySize));
    // Reads the file itself and not through the tree, so its true length on disk is compared.
    EXPECT_EQ(kestran::test::read_file(body_path(1)), bytes_of(body.get()));
}

TEST_F(BodyTree, ATemporaryBodyWaitsBesideTheBodyUntilItReplacesItInOneRename) {
    open();
    ASSERT_FALSE(Error(dun_cluster_body_tree_prepare(tree_, log_.get(), 1)));
    Body old_body = make_body(kBodySize, 20);
    ASSERT_FALSE(write(1, old_body, false, kBodySize));
    Body new_body = make_body(kBodySize / 2, 21);
    int64_t delta = -static_cast<int64_t>(kBodySize / 2);
    // Calls the tree directly, because the fixture's write would put the temporary file in place
    // at once and hide the state in between. The new body is half as long, so the delta is 4096 -
    // 8192 = -4096.
    ASSERT_FALSE(Error(dun_cluster_body_tree_write(tree_, log_.get(), 1, new_body.get(), true, &delta)));
    EXPECT_EQ(kestran::test::read_file(body_path(1)), bytes_of(old_body.get())) << "the body stays until replaced";
    EXPECT_EQ(kestran::test::read_file(body_path(1, true)), bytes_of(new_body.get()));
    // A read in this state must still give the old body: the temporary file counts for nothing
    // while the body exists.
    EXPECT_EQ(read(1), bytes_of(old_body.get()));

    const int64_t renames = stat_of(DUN_STAT_RENAME_COUNT);
    const int64_t deletes = stat_of(DUN_STAT_DELETE_COUNT);
    ASSERT_FALSE(Error(dun_cluster_body_tree_replace(tree_, log_.get(), 1)));
    EXPECT_EQ(stat_of(DUN_STAT_RENAME_COUNT) - renames, 1);
    EXPECT_EQ(stat_of(DUN_STAT_DELETE_COUNT) - deletes, 0) << "the rename replaces the body; nothing is deleted first";
    EXPECT_FALSE(exists(body_path(1, true)));
    EXPECT_EQ(read(1), bytes_of(new_body.get()));
    // Made again (a retry after a failure reported late): done already.
    EXPECT_FALSE(Error(dun_cluster_body_tree_replace(tree_, log_.get(), 1)));
    EXPECT_EQ(read(1), bytes_of(new_body.get()));
    // With neither file there is nothing to put in place.
    EXPECT_TRUE(Error(dun_cluster_body_tree_replace(tree_, log_.get(), 2)));
}

// The judge of the settling tests: keeps the temporary file when it begins with the byte
// asked for; records what it was shown.
struct SettleJudge {
    char keep_first = 't';
    std::vector<uint32_t> asked;
    static bool judge(void *context, log_t *, uint32_t cluster, const dun_cluster_body_t *body,
                      const dun_cluster_body_t *temporary) {
        auto *self = static_cast<SettleJudge *>(context);
        self->asked.push_back(cluster);
        EXPECT_NE(dun_cluster_body_get_size(body), 0u);
        return dun_cluster_body_get_data(temporary)[0] == static_cast<uint8_t>(self->keep_first);
    }
};

TEST_F(BodyTree, SettlingKeepsWhichOfTheTwoFilesTheJudgeSaysAndSyncsTheirDirectories) {
    // A furcation of 20000 allows five-figure digits, so that cut file names are settled too.
    // Cluster 12346 has the digit 12345, and all the clusters of the table share one leaf
    // directory.
    dun_settings_set_integer(settings_.get(), DUN_SETTING_ClusterTreeFurcation, 20000);
    dun_settings_set_integer(settings_.get(), DUN_SETTING_ClusterTreeDepth, 3);
    open();
    ASSERT_FALSE(Error(dun_cluster_body_tree_prepare(tree_, log_.get(), 12346)));
    struct Case {
        uint32_t cluster;
        const char *body, *temporary;   // nullptr: no such file
        const char *after;              // the body once settled
    } cases[] = {
        {1, "dat one", "tmp one", "tmp one"},           // the judge keeps the temporary file
        {2, "dat two", "old two", "dat two"},           // and removes this one
        {3, nullptr, "only three", "only three"},       // no body: the temporary file becomes it
        {4, "dat four", nullptr, "dat four"},           // nothing to settle
        {12346, "dat five", "tmp five", "tmp five"},    // a five-figure digit: "12345.tm"
    };
    for (const Case &c : cases) {
        if (c.body != nullptr) kestran::test::write_file(body_path(c.cluster), c.body);
        if (c.temporary != nullptr) {
            // For cluster 12346 the body's own name, 12345.da, is fetched and its last eight
            // characters are replaced, since the usual swap of four would damage the number.
            std::string temporary = body_path(c.cluster, c.cluster != 12346);
            if (c.cluster == 12346) temporary.replace(temporary.size() - 8, 8, "12345.tm");
            kestran::test::write_file(temporary, c.temporary);
        }
    }
    // Settles any directory sync still pending, so that the opens counted from here on come from
    // the settling.
    ASSERT_FALSE(Error(dun_cluster_body_tree_sync(tree_, log_.get())));
    SettleJudge judge;
    uint32_t settled = 0;
    const int64_t opens = stat_of(DUN_STAT_OPEN_COUNT);
    ASSERT_FALSE(Error(dun_cluster_body_tree_settle_temporaries(tree_, log_.get(), SettleJudge::judge, &judge, &settled)));
    // Clusters 1, 2, 3 and 12346 have a temporary file and count as settled, whichever file won.
    // Cluster 4 has none and does not count.
    EXPECT_EQ(settled, 4u);
    EXPECT_EQ(judge.asked, (std::vector<uint32_t>{1, 2, 12346})) << "asked only when both files are there";
    for (const Case &c : cases) {
        EXPECT_EQ(read(c.cluster), c.after) << c.cluster;
        const std::string kept = "Cluster " + std::to_string(c.cluster) +
                                 ": its header describes the temporary body file, which replaces the body.";
        const std::string removed = "Cluster " + std::to_string(c.cluster) +
                                    ": its header describes the body file; the temporary one is removed.";
        const bool settled_here = c.temporary != nullptr;
        // The expected message follows from the outcome: if the final contents are those of the
        // temporary file, it was kept, else it was removed. Cluster 3 logs the kept message
        // although the judge was not asked. For cluster 4 the level must be -1, which stands for a
        // message that was not logged.
        EXPECT_EQ(log_.level_of(std::string(c.after) == (c.temporary ? c.temporary : "") ? kept : removed),
                  settled_here ? LOG_LEVEL_WARNING : -1)
            << c.cluster;
    }
    EXPECT_FALSE(exists(body_path(1, true)));
    EXPECT_FALSE(exists(body_path(2, true)));
    // The names it changed became durable: their directory was synced.
    EXPECT_GE(stat_of(DUN_STAT_OPEN_COUNT) - opens, 1);
    // Nothing left: a second settling finds nothing and syncs nothing.
    const int64_t again = stat_of(DUN_STAT_OPEN_COUNT);
    // The result still holds 4 from the first call, so a 0 shows that it was written again. The
    // unchanged open count also shows that looking for temporary files is not itself counted as an
    // open.
    ASSERT_FALSE(Error(dun_cluster_body_tree_settle_temporaries(tree_, log_.get(), SettleJudge::judge, &judge, &settled)));
    EXPECT_EQ(settled, 0u);
    EXPECT_EQ(stat_of(DUN_STAT_OPEN_COUNT), again);
}

TEST_F(BodyTree, AMissingBodyIsTakenFromItsTemporaryFileOrReadsEmpty) {
    open();
    ASSERT_FALSE(Error(dun_cluster_body_tree_prepare(tree_, log_.get(), 2)));
    kestran::test::write_file(body_path(1, true), "settled by the read");
    // Clears pending directory syncs first, so that the single open counted further down belongs
    // to the rename made by the read.
    ASSERT_FALSE(Error(dun_cluster_body_tree_sync(tree_, log_.get())));
    // The read has a side effect: it finds no body, renames the temporary file into its place and
    // returns its contents. The file checks that follow confirm the rename.
    EXPECT_EQ(read(1), "settled by the read");
    EXPECT_TRUE(exists(body_path(1)));
    EXPECT_FALSE(exists(body_path(1, true)));
    EXPECT_TRUE(log_.has("Cluster body \"" + body_path(1) + "\" is missing. Checking temporary cluster."));
    // The rename becomes durable with the next sync, as a write's names do: its directory waits.
    const int64_t opens = stat_of(DUN_STAT_OPEN_COUNT);
    ASSERT_FALSE(Error(dun_cluster_body_tree_sync(tree_, log_.get())));
    EXPECT_EQ(stat_of(DUN_STAT_OPEN_COUNT) - opens, 1);

    // The read helper expects success, so this also checks that a missing body is not an error.
    // Two warnings come from it: one as the body is not found, another once the temporary file is
    // missing as well.
    EXPECT_EQ(read(2), "") << "neither file: an empty body, and success";
    EXPECT_EQ(log_.level_of("Cluster body \"" + body_path(2) + "\" is missing. Checking temporary cluster."),
              LOG_LEVEL_WARNING);
    EXPECT_EQ(log_.level_of("Cluster file \"" + body_path(2) + "\" is missing."), LOG_LEVEL_WARNING);
}

TEST_F(BodyTree, RandomReadsFillWhatTheBodyLacksWith0xFE) {
    open();
    ASSERT_FALSE(Error(dun_cluster_body_tree_prepare(tree_, log_.get(), 2)));
    Body body = make_body(1000, 6);
    ASSERT_FALSE(write(1, body, true, 1000));
    struct Case {
        uint32_t cluster;
        uint64_t offset, length, from_body;
    } cases[] = {
        {1, 0, 512, 512},      // inside, direct I/O
        {1, 512, 1024, 488},   // past the end, direct I/O
        {1, 900, 300, 100},    // past the end, unaligned
        {1, 4096, 512, 0},     // beyond the end
        {2, 0, 512, 0},        // no body at all
    };
    // Direct I/O needs an aligned buffer, so it starts on a 512-byte boundary. The 2048 bytes are
    // a multiple of that alignment and exceed the longest read, 1024.
    void *buffer = aligned_alloc(512, 2048);
    for (const Case &c : cases) {
        SCOPED_TRACE("offset " + std::to_string(c.offset) + " length " + std::to_string(c.length));
        // Zeroed for each case, so 0xFE bytes left by an earlier read cannot pass for the filling
        // of this one.
        memset(buffer, 0, 2048);
        uint64_t bytes = 99;
        ASSERT_FALSE(
            Error(dun_cluster_body_tree_read_random(tree_, log_.get(), c.cluster, c.offset, c.length, buffer, &bytes)));
        EXPECT_EQ(bytes, c.from_body);
        const auto *got = static_cast<const uint8_t *>(buffer);
        const std::string stored = bytes_of(body.get());
        // The offset is tested first because substr throws when it starts beyond the end, as 4096
        // does in a body of 1000 bytes.
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(got), bytes),
                  c.offset < stored.size() ? stored.substr(c.offset, bytes) : "");
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(got) + bytes, c.length - bytes),
                  std::string(c.length - bytes, '\xFE'));
    }
    free(buffer);
    // All five reads count, including those that took no byte from a body.
    EXPECT_EQ(stat_of(DUN_STAT_CLUSTER_BODY_RANDOM_READ_COUNT), 5);
}

TEST_F(BodyTree, AWriteIntoADeletedDirectoryRecreatesIt) {
    open();
    ASSERT_FALSE(Error(dun_cluster_body_tree_prepare(tree_, log_.get(), 1)));
    // Removing 03_0000 takes the whole chain of three directories with it, and the write has to
    // restore it without another call to prepare. The second round does the same for a write in
    // place, with another seed, so the body of the first round could not pass.
    for (bool temporary : {true, false}) {
        kestran::test::remove_tree(root() + "cluster_bodies/03_0000");
        Body body = make_body(kBodySize, temporary ? 7 : 8);
        ASSERT_FALSE(write(1, body, temporary, kBodySize));
        EXPECT_EQ(read(1), bytes_of(body.get()));
    }
    const std::string warning = "Cluster directory \"" + root() +
                                "cluster_bodies/03_0000/02_0000/01_0000\" is missing. Internal reference #50FF6D26. "
                                "Recreating...";
    // One warning per write, naming the leaf directory although its parents were missing too.
    EXPECT_EQ(log_.count(warning), 2u);
}

TEST_F(BodyTree, TruncationChangesTheFileAndAMissingBodyIsOnlyAWarning) {
    open();
    ASSERT_FALSE(Error(dun_cluster_body_tree_prepare(tree_, log_.get(), 2)));
    ASSERT_FALSE(write(1, make_body(kBodySize, 9), false, kBodySize));
    const int64_t disk = stat_of(DUN_STAT_DISK);
    // The caller supplies the change in size: 512 - 8192 = -7680, which the disk statistic must
    // follow exactly.
    ASSERT_FALSE(Error(dun_cluster_body_tree_truncate(tree_, log_.get(), 1, 512, 512 - int64_t{kBodySize})));
    EXPECT_EQ(read(1).size(), 512u);
    EXPECT_EQ(stat_of(DUN_STAT_DISK) - disk, 512 - int64_t{kBodySize});

    // The call succeeds although cluster 2 has no file. Its delta of -100 must leave no trace, so
    // the total stays at -7680.
    ASSERT_FALSE(Error(dun_cluster_body_tree_truncate(tree_, log_.get(), 2, 0, -100)));
    EXPECT_EQ(stat_of(DUN_STAT_DISK) - disk, 512 - int64_t{kBodySize}) << "given back when nothing was truncated";
    EXPECT_EQ(log_.level_of("Cluster body 2 not found for truncation. Ignored."), LOG_LEVEL_WARNING);
    // Counts the calls and not the files changed: the attempt on the missing body is included.
    EXPECT_EQ(stat_of(DUN_STAT_CLUSTER_BODY_TRUNCATE_COUNT), 2);
}

TEST_F(BodyTree, ExistenceShrinkingAndTemporaryFilesSettled) {
    open();
    ASSERT_FALSE(Error(dun_cluster_body_tree_prepare(tree_, log_.get(), 4)));
    // 1: a written body; 2: a temporary file only; 3: preallocated and never written; 4: none.
    ASSERT_FALSE(write(1, make_body(4096, 10), false, 4096));
    kestran::test::write_file(body_path(2, true), "pending");
    const int fd = ::open(body_path(3).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // FALLOC_FL_KEEP_SIZE reserves 8192 bytes of blocks while the file length stays 0. That is the
    // state of a body with space set aside and nothing written.
    ASSERT_EQ(fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, kBodySize), 0);
    ::close(fd);
    struct Case {
        uint32_t cluster;
        bool counted, uncounted;   // with and without count_preallocated
    } cases[] = {{1, true, true}, {2, true, true}, {3, true, false}, {4, false, false}};
    for (const Case &c : cases) {
        // Starts as the opposite of the expected answer, so the first call has to store its result
        // to pass.
        bool found = !c.counted;
        ASSERT_FALSE(Error(dun_cluster_body_tree_body_exists(tree_, log_.get(), c.cluster, true, &found)));
        EXPECT_EQ(found, c.counted) << c.cluster;
        ASSERT_FALSE(Error(dun_cluster_body_tree_body_exists(tree_, log_.get(), c.cluster, false, &found)));
        EXPECT_EQ(found, c.uncounted) << c.cluster;
    }

    // Shrinking gives back the space beyond the length and keeps every byte.
    const std::string before = read(1);
    // Cluster 1 is written to its full length, so it has no spare space to give back. The
    // statistic checked after the next call is therefore the 8192 bytes of cluster 3 alone.
    ASSERT_FALSE(Error(dun_cluster_body_tree_shrink_allocation(tree_, log_.get(), 1)));
    EXPECT_EQ(read(1), before);
    ASSERT_FALSE(Error(dun_cluster_body_tree_shrink_allocation(tree_, log_.get(), 3)));
    EXPECT_EQ(stat_of(DUN_STAT_UNALLOC_BYTES), static_cast<int64_t>(kBodySize));
    // A missing file is logged and is not an error.
    ASSERT_FALSE(Error(dun_cluster_body_tree_shrink_allocation(tree_, log_.get(), 4)));
    EXPECT_TRUE(log_.has("Attempt to shrink missing cluster at \"" + body_path(4) + "\"."));

    // A temporary file beside a body goes; one without a body becomes the body.
    kestran::test::write_file(body_path(1, true), "stale");
    // The three clusters cover the three outcomes: 1 has both files and loses the temporary one, 2
    // has just the temporary one and gains a body, and 4 has neither, which still succeeds.
    ASSERT_FALSE(Error(dun_cluster_body_tree_delete_temporary(tree_, log_.get(), 1)));
    ASSERT_FALSE(Error(dun_cluster_body_tree_delete_temporary(tree_, log_.get(), 2)));
    ASSERT_FALSE(Error(dun_cluster_body_tree_delete_temporary(tree_, log_.get(), 4)));
    EXPECT_FALSE(exists(body_path(1, true)));
    EXPECT_EQ(read(1), before);
    EXPECT_EQ(kestran::test::read_file(body_path(2)), "pending");
}

TEST_F(BodyTree, DirectorySyncsWaitUntilWritingMovesToAnotherDirectory) {
    open();
    ASSERT_FALSE(Error(dun_cluster_body_tree_prepare(tree_, log_.get(), 257)));
    struct Step {
        uint32_t cluster;   // 0: an explicit sync
        // Clusters 1 and 2 share a leaf, so nothing is synced between them. Cluster 257 lies in
        // 01_0001, so its write first syncs 01_0000: 2 opens. The first explicit sync handles
        // 01_0001 and the second finds nothing pending. Cluster 3 goes back to 01_0000, but with
        // nothing pending it costs its own open alone.
        int64_t opens;      // the write's own open, and one more for each directory synced
    } steps[] = {{1, 1}, {2, 1}, {257, 2}, {258, 1}, {0, 1}, {0, 0}, {3, 1}};
    for (const Step &step : steps) {
        const int64_t before = stat_of(DUN_STAT_OPEN_COUNT);
        if (step.cluster == 0) {
            ASSERT_FALSE(Error(dun_cluster_body_tree_sync(tree_, log_.get())));
        } else {
            ASSERT_FALSE(write(step.cluster, make_body(512, 11), false, 512));
        }
        EXPECT_EQ(stat_of(DUN_STAT_OPEN_COUNT) - before, step.opens) << "cluster " << step.cluster;
    }
}

TEST_F(BodyTree, ADirectoryWhoseSyncFailedStaysPendingUntilASyncWorks) {
    open();
    ASSERT_FALSE(Error(dun_cluster_body_tree_prepare(tree_, log_.get(), 257)));
    ASSERT_FALSE(write(1, make_body(512, 14), true, 512));
    const std::string leaf = root() + "cluster_bodies/03_0000/02_0000/01_0000";
    // Moving the leaf away makes its sync fail while keeping cluster 1's file, so the same
    // directory can come back later.
    ASSERT_EQ(rename(leaf.c_str(), (leaf + ".away").c_str()), 0);
    // Moving on to another directory syncs the first, which fails: the write says so.
    EXPECT_TRUE(write(257, make_body(512, 15), true, 512));
    // Cluster 1's directory was never synced, so no sync may succeed before it is.
    EXPECT_TRUE(Error(dun_cluster_body_tree_sync(tree_, log_.get())));
    // With the directory back under its name the pending sync can be made, so the failure does not
    // stick once its cause is gone.
    ASSERT_EQ(rename((leaf + ".away").c_str(), leaf.c_str()), 0);
    EXPECT_FALSE(Error(dun_cluster_body_tree_sync(tree_, log_.get())));
}

TEST_F(BodyTree, PreserveMovesTheOriginalIntoTheEventAndLeavesAFreshCopy) {
    open();
    ASSERT_FALSE(Error(dun_cluster_body_tree_prepare(tree_, log_.get(), 1)));
    Body body = make_body(kBodySize, 12);
    ASSERT_FALSE(write(1, body, true, kBodySize));
    // Remembers the inode of the body, to tell later whether the path still leads to the same file
    // or to a copy of it.
    struct stat original;
    ASSERT_EQ(stat(body_path(1).c_str(), &original), 0);

    trm_quarantine_t *quarantine = nullptr;
    ASSERT_FALSE(Error(trm_quarantine_create(log_.get(), (dir_ / "quarantine").c_str(), 1 << 20,
                                             TRM_QUARANTINE_EVENTS_UNLIMITED, &quarantine)));
    trm_quarantine_event_t *event = nullptr;
    ASSERT_FALSE(Error(trm_quarantine_event_create(quarantine, log_.get(), "test", &event)));
    ASSERT_FALSE(Error(dun_cluster_body_tree_preserve(tree_, event, log_.get(), 1)));
    // The path is copied before the event is closed, because it is read from the event object.
    const std::string kept = std::string(trm_file_path_get(&event->directory)) + "00-preserve.dat";
    trm_quarantine_event_close(event, log_.get(), nullptr);
    trm_quarantine_destroy(quarantine);

    EXPECT_EQ(kestran::test::read_file(kept), bytes_of(body.get()));
    struct stat fresh;
    ASSERT_EQ(stat(body_path(1).c_str(), &fresh), 0);
    // The moved original still exists in the quarantine, under the same temporary directory, so
    // its inode number cannot have been given to the new file. Different numbers therefore prove
    // that the body's path holds a fresh copy.
    EXPECT_NE(fresh.st_ino, original.st_ino);
    EXPECT_EQ(read(1), bytes_of(body.get()));
}

// Cluster 300 was neither prepared nor written: the description gives the path the body would
// have, without looking for the file.
TEST_F(BodyTree, DescribeNamesTheStrategy) {
    open();
    Rope text(rope_create(nullptr));
    dun_cluster_body_tree_describe(tree_, 300, text.get());
    EXPECT_EQ(std::string(rope_get_data(text.get())),
              "  Strategy     : File system\n  Body location: " + body_path(300) + "\n");
}

// The calls are those used for stored bodies and must succeed in the same way, with no file made.
// A whole read gives a body of full size, and its contents are left unchecked. A random read takes
// 0 bytes from a body and fills the range with 0xFE, as for a missing file.
TEST_F(BodyTree, TheAnalysisStrategyStoresNothing) {
    open(1);
    ASSERT_FALSE(Error(dun_cluster_body_tree_prepare(tree_, log_.get(), 1)));
    ASSERT_FALSE(write(1, make_body(kBodySize, 13), true, kBodySize));
    EXPECT_FALSE(exists(body_path(1)));
    EXPECT_FALSE(exists(body_path(1, true)));
    EXPECT_EQ(read(1).size(), kBodySize);
    std::vector<uint8_t> buffer(512, 0);
    uint64_t bytes = 99;
    ASSERT_FALSE(Error(dun_cluster_body_tree_read_random(tree_, log_.get(), 1, 0, 512, buffer.data(), &bytes)));
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(buffer, std::vector<uint8_t>(512, 0xFE));
    Rope text(rope_create(nullptr));
    dun_cluster_body_tree_describe(tree_, 1, text.get());
    EXPECT_EQ(std::string(rope_get_data(text.get())), "  Strategy: Analysis\n");
}

// Creates the tree directly, since open() asserts success. The pointer must still be null after
// the refusal, so there is nothing to destroy; values 0 and 1 are the ones the other tests open
// with.
TEST_F(BodyTree, AnUnknownPoolTypeIsRefused) {
    dun_settings_set_integer(settings_.get(), DUN_SETTING_PoolType_, 2);
    dun_cluster_body_tree_t *tree = nullptr;
    Error error(dun_cluster_body_tree_create(&tree, nullptr, log_.get(), settings_.get(), nullptr, statistics_.get(),
                                             root().c_str()));
    EXPECT_EQ(error.code(), DUN_ERROR_BAD_VALUE);
    EXPECT_TRUE(error.has("Pool type must be one of \"Normal\" or \"Analysis\".")) << error.text();
    EXPECT_EQ(tree, nullptr);
}

// The deep check adds the statistics to the guards: a tree counting into none fails it, and a
// destroyed tree fails the guard check first.
TEST_F(BodyTree, TheDeepCheckWantsStatistics) {
    open();
    dun_cluster_body_tree_check_deep(tree_);
    dun_cluster_body_tree_t *uncounted = nullptr;
    // A second tree over the same root, this time with a null statistics pointer. Creation and the
    // plain check both accept that, and the deep check is the one that refuses it.
    ASSERT_FALSE(Error(dun_cluster_body_tree_create(&uncounted, nullptr, log_.get(), settings_.get(), nullptr, nullptr,
                                                    root().c_str())));
    dun_cluster_body_tree_check(uncounted);
    // The statement of a death test runs in a child process, so the abort does not touch this one
    // and the tree can still be destroyed below.
    EXPECT_DEATH(dun_cluster_body_tree_check_deep(uncounted), "Stats is NULL\\.");
    EXPECT_FALSE(Error(dun_cluster_body_tree_destroy(uncounted, log_.get(), false)));
    EXPECT_DEATH(dun_cluster_body_tree_check_deep(nullptr), "Cluster body tree is NULL\\.");
}

}  // namespace
}  // namespace cluster_body_tree_test
