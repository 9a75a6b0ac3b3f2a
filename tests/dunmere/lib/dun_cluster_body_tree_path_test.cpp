// The body tree's layout: body paths, names recognised on disk, directory preparation and the
// highest cluster with a body.
#include "dunmere/lib/dun_cluster_body_tree_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/dunmere/lib/dunmere_test_util.h"
#include "tests/support/tempdir.h"

namespace cluster_body_tree_path_test {
using namespace dunmere_test;
namespace {

// The returned settings own their object and differ from the defaults in the two values that shape
// the tree. The furcation is the number of digits a level can have, and the depth counts the file
// level too: depth 4 gives three levels of directories, 03 down to 01, above the body files.
Settings tree_settings(int64_t furcation, int64_t depth) {
    Settings settings = new_settings();
    dun_settings_set_integer(settings.get(), DUN_SETTING_ClusterTreeFurcation, furcation);
    dun_settings_set_integer(settings.get(), DUN_SETTING_ClusterTreeDepth, depth);
    return settings;
}

// The text is copied into a std::string before the path is finalised, so the result outlives the
// path object.
std::string path_of(const dun::ClusterBodyTreePath &layout, uint32_t cluster, bool temporary) {
    trm_file_path_t path;
    trm_file_path_initialise(&path, "");
    layout.body_path(cluster, temporary, &path);
    std::string text = trm_file_path_get(&path);
    trm_file_path_finalise(&path);
    return text;
}

// A failing stat counts as no directory, so a missing entry and a plain file both give false.
bool is_directory(const std::string &path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Works like mkdir -p: it calls mkdir at each slash and at the full length, so parents come before
// children. The results are ignored because a prefix that exists already is no error here, and a
// path ending in a slash merely repeats its last mkdir. Starting at 1 keeps the leading slash from
// giving an empty prefix.
void make_directories(const std::string &path) {
    std::string prefix;
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at == path.size() || path[at] == '/') mkdir(path.substr(0, at).c_str(), 0777);
    }
}

void touch(const std::string &path) { kestran::test::write_file(path, "x"); }

// One row of the path table: the shape of the tree, the cluster asked for and the path expected
// below the pool root.
struct PathCase {
    uint32_t furcation, depth, cluster;
    bool temporary;
    const char *relative;
};

class BodyPaths : public ::testing::TestWithParam<PathCase> {};

TEST_P(BodyPaths, NameTheBodyFileByteForByte) {
    const PathCase &c = GetParam();
    Settings settings = tree_settings(c.furcation, c.depth);
    // The statistics pointer is null and nothing is created under /pool/: the path is worked out
    // from the numbers alone.
    dun::ClusterBodyTreePath layout("/pool/", nullptr, settings.get());
    EXPECT_EQ(path_of(layout, c.cluster, c.temporary), std::string("/pool/") + c.relative);
}

// The names are the digits of cluster - 1 in base furcation, the lowest naming the file. Cluster
// 300 gives 299 = 1 * 256 + 43, hence 01_0001/0043.dat, and 65537 gives 65536 = 1 * 256 * 256,
// hence 02_0001. The largest 32-bit number gives 255, 255, 255 and 254. With 20000, the cluster
// 20000 * 10001 + 1 has the digits 10001 and 0, and the directory name keeps all five figures.
INSTANTIATE_TEST_SUITE_P(
    Table, BodyPaths,
    ::testing::Values(PathCase{256, 4, 1, false, "cluster_bodies/03_0000/02_0000/01_0000/0000.dat"},
                      PathCase{256, 4, 256, false, "cluster_bodies/03_0000/02_0000/01_0000/0255.dat"},
                      PathCase{256, 4, 257, false, "cluster_bodies/03_0000/02_0000/01_0001/0000.dat"},
                      PathCase{256, 4, 300, false, "cluster_bodies/03_0000/02_0000/01_0001/0043.dat"},
                      PathCase{256, 4, 300, true, "cluster_bodies/03_0000/02_0000/01_0001/0043.tmp"},
                      PathCase{256, 4, 65537, false, "cluster_bodies/03_0000/02_0001/01_0000/0000.dat"},
                      PathCase{256, 4, 16777217, false, "cluster_bodies/03_0001/02_0000/01_0000/0000.dat"},
                      PathCase{256, 4, 4294967295u, false, "cluster_bodies/03_0255/02_0255/01_0255/0254.dat"},
                      // A five-figure digit: the file name is cut to 8 characters.
                      PathCase{20000, 3, 12346, false, "cluster_bodies/02_0000/01_0000/12345.da"},
                      PathCase{20000, 3, 12346, true, "cluster_bodies/02_0000/01_0000/12345.tm"},
                      PathCase{20000, 3, 20000 * 10001u + 1, false, "cluster_bodies/02_0000/01_10001/0000.dat"},
                      PathCase{65536, 1, 5, false, "cluster_bodies/0004.dat"}));

// The digit is the value the name must parse to, or -1 where it must be taken as foreign.
struct NameCase {
    uint32_t furcation;
    int level;   // -1: a level-0 file name
    const char *name;
    int64_t digit;
};

class BodyTreeNames : public ::testing::TestWithParam<NameCase> {};

// Checks both sides of the parsers' contract at once: an own name returns its digit and logs
// nothing, a foreign one returns a negative value and logs one warning. The directory argument
// shows up in the message and need not exist.
TEST_P(BodyTreeNames, OwnNamesGiveTheirDigitForeignOnesAreLogged) {
    const NameCase &c = GetParam();
    Settings settings = tree_settings(c.furcation, 4);
    dun::ClusterBodyTreePath layout("/pool/", nullptr, settings.get());
    CapturedLog log;
    // Directory names begin with their level, so that parser has to be told which level it is
    // reading; file names carry none.
    const int64_t digit = c.level < 0 ? layout.parse_file_name(log.get(), "/pool/leaf", c.name)
                                      : layout.parse_directory_name(log.get(), "/pool/leaf", c.name, c.level);
    EXPECT_EQ(digit, c.digit) << c.name;
    const std::string warning = std::string("Found foreign file \"/pool/leaf/") + c.name + "\" in repository. Ignored.";
    EXPECT_EQ(log.count(warning), c.digit < 0 ? 1u : 0u) << c.name;
    if (c.digit < 0) {
        EXPECT_EQ(log.level_of(warning), LOG_LEVEL_WARNING);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, BodyTreeNames,
                         ::testing::Values(NameCase{256, 3, "03_0000", 0}, NameCase{256, 1, "01_0255", 255},
                                           NameCase{256, 1, "01_00255", 255},   // eight characters
                                           NameCase{256, 3, "03_12", -1},       // too short
                                           NameCase{256, 3, "3_0001", -1},      // no '_' in third place
                                           NameCase{256, 3, "02_0001", -1},     // another level
                                           NameCase{256, 1, "01_0256", -1},     // not below the furcation
                                           NameCase{256, 1, "01_00x1", -1}, NameCase{256, -1, "0000.dat", 0},
                                           NameCase{256, -1, "0255.tmp", 255}, NameCase{256, -1, "0256.dat", -1},
                                           NameCase{256, -1, "00001.dat", -1},   // nine characters
                                           NameCase{256, -1, "0001.DAT", -1}, NameCase{256, -1, "12345.da", -1},
                                           NameCase{20000, -1, "12345.da", 12345},
                                           NameCase{20000, -1, "12345.tm", -1},   // a cut ".tmp" is foreign
                                           NameCase{20000, -1, "19999.da", 19999},
                                           NameCase{20000, -1, "20000.da", -1}));

// The fixture names the pool directory but does not create it. A test either calls
// ensure_root_directories or makes the directories it wants by hand, which lets it start from a
// missing root.
class BodyTreeLayout : public ::testing::Test {
protected:
    std::string root() const { return dir_ / "pool/"; }
    std::string bodies() const { return root() + "cluster_bodies/"; }
    CrashDir dir_{"dunmere-body-path"};   // on /dev/shm where it can: its syncs cost nothing
    Statistics statistics_ = new_statistics();
    CapturedLog log_;
};

TEST_F(BodyTreeLayout, PrepareCreatesOnlyTheLevelsWhoseDigitChanges) {
    Settings settings = tree_settings(256, 4);
    dun::ClusterBodyTreePath layout(root().c_str(), statistics_.get(), settings.get());
    ASSERT_FALSE(Error(layout.ensure_root_directories(log_.get())));
    // The steps run in order on one layout, because the change from the previous cluster decides
    // the work. Cluster 1 creates three levels at 2 opens each, 6 in all. Clusters 2 and 256 stay
    // in that leaf. Cluster 257 has a new level-1 digit, 2 opens, and 65537 changes levels 2 and
    // 1, 4 opens.
    struct Step {
        uint32_t cluster;
        int64_t opens;   // each creation and the sync of its parent count one open
        const char *created;
    } steps[] = {
        {1, 6, "03_0000/02_0000/01_0000"},     {2, 0, nullptr}, {256, 0, nullptr}, {257, 2, "03_0000/02_0000/01_0001"},
        {65537, 4, "03_0000/02_0001/01_0000"},
    };
    for (const Step &step : steps) {
        const int64_t before = dun_statistics_get(statistics_.get(), DUN_STAT_OPEN_COUNT);
        ASSERT_FALSE(Error(layout.prepare_directory(log_.get(), step.cluster))) << step.cluster;
        EXPECT_EQ(dun_statistics_get(statistics_.get(), DUN_STAT_OPEN_COUNT) - before, step.opens) << step.cluster;
        if (step.created != nullptr) {
            EXPECT_TRUE(is_directory(bodies() + step.created)) << step.cluster;
        }
    }
    // Cluster 16777217 would be the first to need this directory, so its presence would mean that
    // more than the asked path was created.
    EXPECT_FALSE(is_directory(bodies() + "03_0001"));
}

// Cluster 257 differs from cluster 1 in its level-1 digit alone, so by the digits a single mkdir
// would do. Its parents have been removed behind the layout's back, so the preparation must notice
// that and rebuild from 03_0000 down instead of relying on what it prepared last.
TEST_F(BodyTreeLayout, AMissingParentRecreatesTheWholeChain) {
    Settings settings = tree_settings(256, 4);
    dun::ClusterBodyTreePath layout(root().c_str(), statistics_.get(), settings.get());
    ASSERT_FALSE(Error(layout.ensure_root_directories(log_.get())));
    ASSERT_FALSE(Error(layout.prepare_directory(log_.get(), 1)));
    kestran::test::remove_tree(bodies() + "03_0000");
    ASSERT_FALSE(Error(layout.prepare_directory(log_.get(), 257)));
    EXPECT_TRUE(is_directory(bodies() + "03_0000/02_0000/01_0001"));

    // The root itself gone: re-created by the next ensure, with a warning as at the first.
    kestran::test::remove_tree(root());
    ASSERT_FALSE(Error(layout.ensure_root_directories(log_.get())));
    EXPECT_TRUE(is_directory(bodies()));
    EXPECT_EQ(
        log_.count("Cluster directory \"" + root() + "\" is missing. Internal reference #CFC22D9F. Recreating..."), 2u);
}

// At depth 1 the body files lie directly in cluster_bodies, so there is no directory to prepare
// and the open count must not move. The search still reads that single level: 0009.dat is digit 9,
// hence cluster 10.
TEST_F(BodyTreeLayout, DepthOnePreparesNothing) {
    Settings settings = tree_settings(65536, 1);
    dun::ClusterBodyTreePath layout(root().c_str(), statistics_.get(), settings.get());
    ASSERT_FALSE(Error(layout.ensure_root_directories(log_.get())));
    const int64_t before = dun_statistics_get(statistics_.get(), DUN_STAT_OPEN_COUNT);
    ASSERT_FALSE(Error(layout.prepare_directory(log_.get(), 1)));
    EXPECT_EQ(dun_statistics_get(statistics_.get(), DUN_STAT_OPEN_COUNT), before);
    touch(bodies() + "0009.dat");
    uint32_t highest = 0;
    ASSERT_FALSE(Error(layout.find_highest_cluster_number(log_.get(), &highest)));
    EXPECT_EQ(highest, 10u);
}

TEST_F(BodyTreeLayout, HighestClusterOverBodiesTemporaryFilesAndEmptyDirectories) {
    Settings settings = tree_settings(256, 4);
    dun::ClusterBodyTreePath layout(root().c_str(), statistics_.get(), settings.get());
    ASSERT_FALSE(Error(layout.ensure_root_directories(log_.get())));
    // Starts at a value the search cannot return here, so a 0 afterwards proves that the result
    // was stored for an empty tree too.
    uint32_t highest = 99;
    ASSERT_FALSE(Error(layout.find_highest_cluster_number(log_.get(), &highest)));
    EXPECT_EQ(highest, 0u) << "an empty tree";

    // Only temporary files: they count.
    make_directories(bodies() + "03_0000/02_0000/01_0001");
    // The digits 0, 0, 1 and 1 give 1 * 256 + 1 + 1 = 258.
    touch(bodies() + "03_0000/02_0000/01_0001/0001.tmp");
    ASSERT_FALSE(Error(layout.find_highest_cluster_number(log_.get(), &highest)));
    EXPECT_EQ(highest, 258u);

    // The highest directories are empty at each level: the search falls back to lower ones.
    touch(bodies() + "03_0000/02_0000/01_0001/0043.dat");
    // Each level now has a higher name that leads to no body: 01_0007 is empty, 02_0003 holds just
    // an empty 01_0000, and 03_0002 is empty. The search has to back out and try the next lower
    // name until 0043.dat gives 1 * 256 + 43 + 1 = 300.
    make_directories(bodies() + "03_0000/02_0000/01_0007");
    make_directories(bodies() + "03_0000/02_0003/01_0000");
    make_directories(bodies() + "03_0002");
    ASSERT_FALSE(Error(layout.find_highest_cluster_number(log_.get(), &highest)));
    EXPECT_EQ(highest, 300u);
}

TEST_F(BodyTreeLayout, ForeignEntriesAreLoggedOnceAndSkipped) {
    Settings settings = tree_settings(256, 4);
    dun::ClusterBodyTreePath layout(root().c_str(), statistics_.get(), settings.get());
    const std::string leaf = bodies() + "03_0000/02_0000/01_0000/";
    make_directories(leaf);
    // Digit 5 is cluster 6, the result expected below. Had the foreign 00009.dat or the directory
    // 0010.dat been accepted, the result would be 10 or 11.
    touch(leaf + "0005.dat");
    make_directories(bodies() + "03_12");
    make_directories(bodies() + "3_0001");
    make_directories(bodies() + "03_0001");   // empty, so the scan reads the top level twice
    touch(bodies() + "stray.dat");            // a file where directories belong
    touch(leaf + "00009.dat");                // nine characters
    make_directories(leaf + "0010.dat");      // a directory where files belong
    uint32_t highest = 0;
    ASSERT_FALSE(Error(layout.find_highest_cluster_number(log_.get(), &highest)));
    EXPECT_EQ(highest, 6u);
    // A count of exactly 1 shows that reading a directory again does not repeat its warnings.
    for (const std::string &foreign :
         {bodies() + "03_12", bodies() + "3_0001", bodies() + "stray.dat", leaf + "00009.dat", leaf + "0010.dat"}) {
        EXPECT_EQ(log_.count("Found foreign file \"" + foreign + "\" in repository. Ignored."), 1u) << foreign;
    }
}

// 12345.da is 12345.dat cut to 8 characters and stands for cluster 12346. 12399.tm has the higher
// digit but is passed over, else the result would be 12400. So a temporary file with a five-figure
// digit does not raise the highest number, unlike one whose name keeps its full .tmp.
TEST_F(BodyTreeLayout, FurcationAbove9999ScansTheCutNames) {
    Settings settings = tree_settings(20000, 3);
    dun::ClusterBodyTreePath layout(root().c_str(), statistics_.get(), settings.get());
    const std::string leaf = bodies() + "02_0000/01_0000/";
    make_directories(leaf);
    touch(leaf + "12345.da");
    touch(leaf + "12399.tm");
    uint32_t highest = 0;
    ASSERT_FALSE(Error(layout.find_highest_cluster_number(log_.get(), &highest)));
    EXPECT_EQ(highest, 12346u);
    EXPECT_TRUE(log_.has("Found foreign file \"" + leaf + "12399.tm\" in repository. Ignored."));
}

}  // namespace
}  // namespace cluster_body_tree_path_test
