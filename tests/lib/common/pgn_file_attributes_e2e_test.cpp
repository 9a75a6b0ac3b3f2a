// Attribute operations against the test appliance: on an open file by its handle, and on
// paths below the share through the context (with its retry rule). The appliance keeps the
// last MI_SET_ATTR body it received, so the flags and values can be checked as sent.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "inc/common/mi_error.h"
#include "inc/common/pgn_context.h"
#include "inc/common/pgn_directory_ops.h"
#include "inc/common/pgn_file.h"
#include "inc/common/pgn_net_addr.h"
#include "inc/common/pgnconfig.h"
#include "tests/lib/common/captured_log.h"
#include "tests/lib/common/plugin_setting.h"
#include "tests/support/running_appliance.h"
#include "tests/support/sample_data.h"
#include "tests/support/tempdir.h"
#include "tests/support/zeda_double/zeda_double.h"

namespace {

using kestran::test::CapturedLog;
using kestran::test::RunningAppliance;
using kestran::test::TempDir;
using kestran::test::set_plugin_setting;

constexpr uint64_t kKiB = 1024;
// Both names start with a slash because they are paths below the share. The directory must exist
// on the appliance before a test opens the file, which SetUp sees to.
const std::string kAttrDir = "/db2-0-0-3/host/db2inst1/SAMPLE/SAMPLE/NODE0000/FULL_BACKUP/20240101120000";
const std::string kAttrName = kAttrDir + "/001";

// Gives each test its own appliance, store directory and context, and one file slot that
// open_for_writing fills. The store double, the plugin settings and the client host name source
// are process-wide, so SetUp sets them and TearDown resets them around each test.
class AttributeTest : public ::testing::Test {
protected:
    void SetUp() override {
        pgn::net::set_client_host_name_source([] { return std::string("client.test"); });
        zeda_double::reset();
        zeda_double::set_directory(store_dir.path());
        for (const char *line : {"WRITE_CACHE_SIZE=1", "READ_CACHE_SIZE=1", "IO_PATH=4"}) set_plugin_setting(line);
        context = std::make_unique<pgn::Context>(appliance.address(), RunningAppliance::kShare,
                                                 RunningAppliance::kUser, RunningAppliance::kPassword, false, "",
                                                 "attribute test");
        // Small segments let a modest write span several BLOBs: 300 KiB becomes one of 256 KiB and
        // one of 44 KiB.
        context->segment_size = 256 * kKiB;
        appliance.place_directory(kAttrDir);
    }
    void TearDown() override {
        // The file holds a raw pointer to the context, so it has to go first. Both go before the
        // store double is reset, as closing a file may still need it.
        file.reset();
        context.reset();
        pgn::net::set_client_host_name_source(nullptr);
        zeda_double::reset();
        for (const char *line : {"WRITE_CACHE_SIZE=16", "READ_CACHE_SIZE=16"}) set_plugin_setting(line);
    }

    // Uses EXPECT because GoogleTest's ASSERT macros return without a value and cannot be used in
    // a function that returns one. A failed open is therefore reported, but the test goes on with
    // the handle.
    pgn::image_handle &open_for_writing() {
        file = std::make_unique<pgn::image_handle>(context.get(), kAttrName);
        EXPECT_EQ(file->pgn_file_open(O_WRONLY | O_CREAT, 0600), 0);
        return *file;
    }
    // A write answers the number of bytes taken, not 0. A failed ASSERT here leaves only this
    // helper, and the calling test continues.
    void write(const std::vector<uint8_t> &bytes, uint64_t offset) {
        ASSERT_EQ(file->pgn_file_write(bytes.data(), bytes.size(), static_cast<off_t>(offset)),
                  static_cast<int>(bytes.size()));
    }
    appliance::ReceivedSetAttr last_set_attr() {
        appliance::ReceivedSetAttr received;
        EXPECT_TRUE(appliance.app().last_set_attr(received));
        return received;
    }
    // Looks at the file in the appliance's host directory, past the protocol, so a result can be
    // checked independently of what the plugin reports. lstat keeps a link from being followed.
    struct stat host_stat(const std::string &share_path) {
        struct stat st {};
        EXPECT_EQ(::lstat(appliance.host_path(share_path).c_str(), &st), 0) << share_path;
        return st;
    }

    CapturedLog log;
    TempDir store_dir{"kestran-zeda-store"};
    RunningAppliance appliance;
    std::unique_ptr<pgn::Context> context;
    std::unique_ptr<pgn::image_handle> file;
};

// The same three requests by path and by handle: what the appliance receives.
struct Target {
    const char *name;
    bool by_handle;
};
// Runs one test body for both ways of addressing a file. set_times and set_owner pick the call
// from the parameter, and expect_target checks that the request named the file in the matching
// way.
class SetAttrAsReceived : public AttributeTest, public ::testing::WithParamInterface<Target> {
protected:
    int set_times(const timespec times[2]) {
        return GetParam().by_handle ? file->pgn_file_set_times(times) : context->pgn_path_set_times(kAttrName, times);
    }
    int set_owner(uid_t uid, gid_t gid) {
        return GetParam().by_handle ? file->pgn_file_set_owner(uid, gid)
                                    : context->pgn_path_set_owner(kAttrName, uid, gid);
    }
    // By path, the share prefix ends in a slash and the name starts with one, so the expected text
    // has a double slash: "generic:/db2//db2-0-0-3/host/...". By handle, the number must be the
    // one the open returned.
    void expect_target(const appliance::ReceivedSetAttr &r) {
        EXPECT_EQ(r.body.target.is_handle != 0, GetParam().by_handle);
        if (GetParam().by_handle)
            EXPECT_EQ(r.body.target.u.handle, file->fh);
        else
            EXPECT_EQ(r.path, "generic:/db2/" + kAttrName);
    }
};

TEST_P(SetAttrAsReceived, FlagsAndValues) {
    // The path variant needs this too, since the open is what creates the file.
    open_for_writing();

    // The seconds 111 and 222 are there to be ignored: with UTIME_OMIT the request is still sent,
    // but with the flags off and zeros in place of the values.
    const timespec omit[2] = {{111, UTIME_OMIT}, {222, UTIME_OMIT}};
    EXPECT_EQ(set_times(omit), 0);
    auto r = last_set_attr();
    expect_target(r);
    EXPECT_FALSE(r.body.set_mode || r.body.set_uid || r.body.set_gid || r.body.set_atime || r.body.set_mtime);
    EXPECT_EQ(r.body.atime.seconds, 0);
    EXPECT_EQ(r.body.atime.nanoseconds, 0);
    EXPECT_EQ(r.body.mtime.seconds, 0);

    // As with chown, an id of -1 means leave it unchanged, so it must arrive as a cleared flag and
    // a 0, not as 4294967295. The result is not checked because the body is recorded whether or
    // not the change is permitted.
    set_owner(static_cast<uid_t>(-1), 1000);   // the appliance may not be allowed to give the file away
    r = last_set_attr();
    expect_target(r);
    EXPECT_FALSE(r.body.set_uid);
    EXPECT_EQ(r.body.uid, 0u);
    EXPECT_TRUE(r.body.set_gid);
    EXPECT_EQ(r.body.gid, 1000u);
    EXPECT_FALSE(r.body.set_mode || r.body.set_atime || r.body.set_mtime);

    // UTIME_NOW travels as it is; the appliance applies its own clock. The other time is set.
    const timespec now_and_fixed[2] = {{5, UTIME_NOW}, {1000000000, 250}};
    EXPECT_EQ(set_times(now_and_fixed), 0);
    r = last_set_attr();
    EXPECT_TRUE(r.body.set_atime);
    EXPECT_EQ(r.body.atime.seconds, 5);
    EXPECT_EQ(r.body.atime.nanoseconds, UTIME_NOW);
    EXPECT_TRUE(r.body.set_mtime);
    EXPECT_EQ(r.body.mtime.seconds, 1000000000);
    EXPECT_EQ(r.body.mtime.nanoseconds, 250);
    const struct stat st = host_stat(kAttrName);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 250);
    // Had the appliance used the seconds sent along with UTIME_NOW, the access time would be
    // exactly 5.
    EXPECT_GT(st.st_atim.tv_sec, 5);

    // An owner the appliance can give: its own group.
    EXPECT_EQ(set_owner(static_cast<uid_t>(-1), ::getegid()), 0);
}

// The last argument names the cases, so that a failure shows as
// Targets/SetAttrAsReceived.FlagsAndValues/ByPath instead of ending in an index.
INSTANTIATE_TEST_SUITE_P(Targets, SetAttrAsReceived,
                         ::testing::Values(Target{"ByPath", false}, Target{"ByHandle", true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(AttributeTest, ModeChangesByPathAndByHandle) {
    open_for_writing();
    EXPECT_EQ(context->pgn_path_set_mode(kAttrName, 0640), 0);
    // The mask removes the file type bits from st_mode and keeps the permission, set-id and sticky
    // bits.
    EXPECT_EQ(host_stat(kAttrName).st_mode & 07777, 0640u);
    EXPECT_EQ(file->pgn_file_set_mode(0604), 0);
    EXPECT_EQ(host_stat(kAttrName).st_mode & 07777, 0604u);
    auto r = last_set_attr();
    EXPECT_TRUE(r.body.set_mode);
    EXPECT_FALSE(r.body.set_uid || r.body.set_gid || r.body.set_atime || r.body.set_mtime);
}

// Bytes in the write-behind cache are the file's although the appliance has not seen them.
TEST_F(AttributeTest, StatReportsWhatTheHandleHasWrittenBeyondTheAppliancesSize) {
    open_for_writing();
    write(kestran::test::sample_random(4096, 1), 0);
    ASSERT_EQ(file->pgn_file_flush(), 0);
    // These 904 bytes fit in the write cache and are not flushed, so the appliance still knows
    // 4096 bytes while the handle answers for 4096 + 904 = 5000.
    write(kestran::test::sample_random(904, 2), 4096);

    struct stat by_path {};
    ASSERT_EQ(context->pgn_path_stat(kAttrName, &by_path), 0);
    EXPECT_EQ(by_path.st_size, 4096);
    EXPECT_TRUE(S_ISREG(by_path.st_mode));
    EXPECT_EQ(by_path.st_ino, host_stat(kAttrName).st_ino);

    struct stat by_handle {};
    ASSERT_EQ(file->pgn_file_stat(&by_handle), 0);
    EXPECT_EQ(by_handle.st_size, 5000);
    EXPECT_EQ(by_handle.st_ino, by_path.st_ino);

    // Once flushed the appliance knows the size itself.
    ASSERT_EQ(file->pgn_file_fsync(true), 0);
    ASSERT_EQ(context->pgn_path_stat(kAttrName, &by_path), 0);
    EXPECT_EQ(by_path.st_size, 5000);
    // The earlier pgn_file_flush sent no MI_FSYNC; the one counted here comes from pgn_file_fsync.
    EXPECT_EQ(appliance.count("MI_FSYNC"), 1u);
}

TEST_F(AttributeTest, ADroppedPathRequestIsSentOnceMoreOnANewSession) {
    // The fault breaks the connection on the first MI_STAT only. The second attempt goes out on a
    // new connection and succeeds, which makes two requests and two connections for a single call.
    appliance.add_fault("MI_STAT drop times 1");
    struct stat st {};
    EXPECT_EQ(context->pgn_path_stat(kAttrDir, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(appliance.count("MI_STAT"), 2u);
    EXPECT_EQ(appliance.connections(), 2u) << "one reconnect";
}

// A handle lives on the session it was opened on: after that session broke, every
// operation but set mode answers ESTALE without sending; set mode tries and fails.
TEST_F(AttributeTest, ADroppedHandleRequestFailsAndTheHandleGoesStale) {
    open_for_writing();
    appliance.add_fault("MI_STAT drop times 1");
    struct stat st {};
    // The call that loses the connection answers EIO; ESTALE is for the calls after it, which find
    // the session already down.
    EXPECT_EQ(file->pgn_file_stat(&st), EIO);
    EXPECT_EQ(appliance.connections(), 1u) << "a handle operation never reconnects";
    // Taken after the dropped request, so that comparing it again below proves that none of the
    // six following calls reached the appliance, including set mode with its different error.
    const size_t sent = appliance.request_names().size();

    const timespec times[2] = {{1, 0}, {2, 0}};
    EXPECT_EQ(file->pgn_file_fsync(false), ESTALE);
    EXPECT_EQ(file->pgn_file_set_times(times), ESTALE);
    EXPECT_EQ(file->pgn_file_set_owner(static_cast<uid_t>(-1), ::getegid()), ESTALE);
    EXPECT_EQ(file->pgn_file_stat(&st), ESTALE);
    EXPECT_EQ(file->pgn_file_truncate(0), ESTALE);
    EXPECT_EQ(file->pgn_file_set_mode(0600), EIO);
    EXPECT_EQ(appliance.request_names().size(), sent);
    EXPECT_EQ(appliance.connections(), 1u);
    EXPECT_TRUE(log.contains("Failed to stat handle"));
    EXPECT_TRUE(log.contains("Failed to set mode for handle"));
}

// A plain ENOENT is how a caller learns that a name is free and goes unlogged; the
// appliance's own status is a failure worth a line.
TEST_F(AttributeTest, StatOfAMissingPath) {
    // The fault answers only the first stat, with a bare status 2. The second stat gets the
    // appliance's own MI_STS_ENOENT. Both become ENOENT for the caller, and only the log tells
    // them apart, so the check for no log line must come before the second call.
    appliance.add_fault("MI_STAT status 2 times 1");
    struct stat st {};
    EXPECT_EQ(context->pgn_path_stat("/missing", &st), ENOENT);
    EXPECT_FALSE(log.contains("Failed to stat path"));
    EXPECT_EQ(context->pgn_path_stat("/missing", &st), ENOENT);
    EXPECT_TRUE(log.contains("Failed to stat path '/missing': MI_STS_ENOENT"));
}

TEST_F(AttributeTest, SymbolicLinks) {
    ASSERT_EQ(context->pgn_path_symlink("0123456789", "/link"), 0);
    char target[256] = {};
    // readlink does not terminate its result. Passing one byte less than the zeroed buffer leaves
    // a terminator for the string comparison.
    ASSERT_EQ(::readlink(appliance.host_path("/link").c_str(), target, sizeof target - 1), 10);
    EXPECT_STREQ(target, "0123456789");

    // Filled with 'x' so that a missing terminator would show. Unlike readlink(2),
    // pgn_path_readlink returns 0 instead of a length and always leaves room for the NUL: of ten
    // characters, a buffer of 4 gets "012", and the cut is not reported as an error.
    char small[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(context->pgn_path_readlink("/link", small, sizeof small), 0);
    EXPECT_STREQ(small, "012");
    char whole[64];
    EXPECT_EQ(context->pgn_path_readlink("/link", whole, sizeof whole), 0);
    EXPECT_STREQ(whole, "0123456789");

    EXPECT_EQ(context->pgn_path_symlink("elsewhere", "/link"), EEXIST);
    EXPECT_TRUE(log.contains("Failed to create symlink '/link' with content elsewhere"));
    EXPECT_EQ(context->pgn_path_readlink("/nothing", whole, sizeof whole), ENOENT);
}

// The appliance serves a directory of this host, so its answer must match a local statvfs of that
// directory. The free block and file counts are not compared, as they can change between the two
// calls.
TEST_F(AttributeTest, FileSystemFigures) {
    struct statvfs remote {};
    ASSERT_EQ(context->pgn_path_statfs("/", &remote), 0);
    struct statvfs local {};
    ASSERT_EQ(::statvfs(appliance.host_path("/").c_str(), &local), 0);
    EXPECT_EQ(remote.f_bsize, local.f_bsize);
    EXPECT_EQ(remote.f_frsize, local.f_frsize);
    EXPECT_EQ(remote.f_blocks, local.f_blocks);
    EXPECT_EQ(remote.f_files, local.f_files);
    EXPECT_EQ(remote.f_fsid, local.f_fsid);
    EXPECT_EQ(remote.f_namemax, local.f_namemax);
    EXPECT_EQ(context->pgn_path_statfs("/missing", &remote), ENOENT);
    EXPECT_TRUE(log.contains("Failed to get filesystem info for path '/missing'"));
}

TEST_F(AttributeTest, TruncateByPath) {
    appliance.place_file("/notes", std::string(100, 'n'));
    EXPECT_EQ(context->pgn_path_truncate("/notes", 10), 0);
    EXPECT_EQ(host_stat("/notes").st_size, 10);
    EXPECT_EQ(context->pgn_path_truncate("/absent", 10), ENOENT);
    EXPECT_TRUE(log.contains("Failed to truncate path '/absent' to 10"));
}

// Truncating an open file cuts what the appliance maps: the extents beyond the new length
// go, and the one across it is shortened.
TEST_F(AttributeTest, TruncateByHandleCutsTheExtents) {
    // Without a write cache the data goes to the store during the write. The first 256 KiB fill a
    // BLOB, and the remaining 44 KiB sit in a second one that is still open when the truncate
    // comes.
    set_plugin_setting("WRITE_CACHE_SIZE=0");
    open_for_writing();
    write(kestran::test::sample_random(300 * kKiB, 3), 0);
    EXPECT_EQ(file->pgn_file_truncate(100 * kKiB), 0);
    auto extents = appliance.app().files().extents_of(appliance.host_path(kAttrName));
    // Before the cut there are two extents, 0 to 256 KiB and 256 to 300 KiB. A length of 100 KiB
    // removes the second one whole and shortens the first.
    ASSERT_EQ(extents.size(), 1u);
    EXPECT_EQ(extents[0].offset, 0u);
    EXPECT_EQ(extents[0].length, 100 * kKiB);
    EXPECT_EQ(host_stat(kAttrName).st_size, static_cast<off_t>(100 * kKiB));
    struct stat st {};
    // A handle reports its own written end when that lies beyond the appliance's size, so one that
    // still remembered 300 KiB would answer that here.
    ASSERT_EQ(file->pgn_file_stat(&st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(100 * kKiB)) << "the flush before the cut forgot the written end";
    EXPECT_EQ(appliance.count("MI_ZEDA_BLOB_REPORT"), 2u) << "the flush finished the second BLOB first";
    EXPECT_EQ(file->pgn_file_close(), 0);
}

// A link made in the share leads nowhere outside it: names through it are refused, and
// the operations on the link itself act on the link.
TEST_F(AttributeTest, NoOperationFollowsALinkOutOfTheShare) {
    TempDir outside{"kestran-outside"};
    kestran::test::write_file(outside / "secret", "keep");
    // Set explicitly, since the mode a new file gets depends on the umask and the check at the end
    // needs a known value.
    ASSERT_EQ(::chmod((outside / "secret").c_str(), 0600), 0);
    // Two kinds of link are tried: /out points to a directory and is used as a middle part of a
    // path, while /secret points to a file and is itself the last part.
    ASSERT_EQ(context->pgn_path_symlink(outside.path(), "/out"), 0);
    ASSERT_EQ(context->pgn_path_symlink(outside / "secret", "/secret"), 0);

    struct stat st {};
    EXPECT_EQ(context->pgn_path_stat("/out/secret", &st), EINVAL);
    EXPECT_EQ(context->pgn_path_truncate("/out/secret", 0), EINVAL);
    EXPECT_EQ(context->pgn_path_set_mode("/out/secret", 0666), EINVAL);
    // pgn::mkdir answers a negative errno, whereas the context's path methods answer a positive
    // one.
    EXPECT_EQ(pgn::mkdir(*context, "/out/made", 0700), -EINVAL);

    // When the link is the last part of the path, truncate and set mode must fail, but the exact
    // error is left open. Setting times and stat succeed, because they can act on the link itself.
    EXPECT_NE(context->pgn_path_truncate("/secret", 0), 0);
    EXPECT_NE(context->pgn_path_set_mode("/secret", 0666), 0);
    const timespec times[2] = {{1, 0}, {1, 0}};
    EXPECT_EQ(context->pgn_path_set_times("/secret", times), 0);
    ASSERT_EQ(context->pgn_path_stat("/secret", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    // The file outside must be as it was made: the 4 bytes of "keep", mode 0600, and a
    // modification time other than the 1 that was given to the link.
    struct stat kept {};
    ASSERT_EQ(::stat((outside / "secret").c_str(), &kept), 0);
    EXPECT_EQ(kept.st_size, 4);
    EXPECT_EQ(kept.st_mode & 07777, 0600u);
    EXPECT_NE(kept.st_mtim.tv_sec, 1);
    EXPECT_FALSE(std::filesystem::exists(outside / "made"));
}

// A renamed handle goes by its new name in what it reports.
TEST_F(AttributeTest, ARenamedHandleGoesByItsNewName) {
    open_for_writing();
    file->pgn_file_set_name(kAttrDir + "/002");
    EXPECT_EQ(file->current_name(), kAttrDir + "/002");
    // The display path carries the handle number between the prefix and the name, and again a
    // double slash: a handle of 7 would give "generic:7:/db2//db2-0-0-3/...". The log line checked
    // below uses the bare name without that prefix.
    EXPECT_EQ(file->display_path(), "generic:" + std::to_string(file->fh) + ":/db2/" + kAttrDir + "/002");
    // A forced failure is needed to see the name in the log, since the message under test is the
    // one for a failed stat.
    appliance.add_fault("MI_STAT status MI_STS_EINTERNAL times 1");
    struct stat st {};
    EXPECT_NE(file->pgn_file_stat(&st), 0);
    EXPECT_TRUE(log.contains("Failed to stat handle " + std::to_string(file->fh) + ", path '" + kAttrDir + "/002'"));
}

}  // namespace
