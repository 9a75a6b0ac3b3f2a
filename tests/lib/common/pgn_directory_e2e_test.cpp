// Directories on the test appliance: reading in batches of ten with the kept batch as a
// cache, seeking, the server's "beyond the end" answer (bounded restarts), reconnecting
// after a lost connection, closing, and making and removing directories and names.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "inc/common/pgn_context.h"
#include "inc/common/pgn_directory.h"
#include "inc/common/pgn_directory_ops.h"
#include "inc/common/pgn_file.h"
#include "inc/common/pgn_mi_session.h"
#include "inc/common/pgn_net_addr.h"
#include "tests/lib/common/captured_log.h"
#include "tests/support/running_appliance.h"
#include "tests/support/zeda_double/zeda_double.h"

namespace {

using kestran::test::CapturedLog;
using kestran::test::RunningAppliance;

// Drives directory handles and the path operations over a live context, and uses the appliance's
// request counts to tell an answer from the kept batch from one that was fetched. Tests place a
// tree, open a handle on it and read through read() or read_all(). Offsets count entries from 0
// with "." and ".." first, so the file fNN sits at offset NN + 2. Faults are mostly added after
// open(), so that they meet the request under test. Handle methods return positive errno values,
// while mkdir, rmdir and unlink return negative ones.
class DirectoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        pgn::net::set_client_host_name_source([] { return std::string("client.test"); });
        ctx = std::make_unique<pgn::Context>(appliance.address(), RunningAppliance::kShare,
                                             RunningAppliance::kUser, RunningAppliance::kPassword,
                                             false, "", "directory test");
    }
    void TearDown() override {
        // The context goes before the store double is reset, because its destructor still
        // finalises the store API. Handles are locals of the test bodies, so they are gone by now.
        ctx.reset();
        pgn::net::set_client_host_name_source(nullptr);
        zeda_double::reset();
    }

    // A directory of `files` files named f00, f01, ...: with "." and ".." it lists
    // files + 2 entries.
    void place(const std::string &dir, int files) {
        appliance.place_directory(dir);
        for (int i = 0; i < files; ++i) {
            char name[16];
            // Two digits keep the names equally long: i = 9 gives "f09", the entry at offset 11.
            std::snprintf(name, sizeof name, "f%02d", i);
            appliance.place_file(dir + "/" + name);
        }
    }

    struct Read {
        int result;
        std::string name;   // "<end>" at the end
        uint64_t next;
    };
    // The end of the directory is a result of 0 with a null name. A failed read that leaves the
    // name null also shows "<end>", so callers have to look at the result first.
    static Read read(pgn::directory_handle &dir, struct stat *st = nullptr) {
        const char *name = nullptr;
        // Starts at a value no test expects, so a read that leaves it unset is noticed.
        uint64_t next = 99;
        int result = dir.read(&name, st, &next);
        return {result, name ? name : "<end>", next};
    }
    // Every entry up to the end (or the first failure, as "<error N>").
    static std::vector<std::string> read_all(pgn::directory_handle &dir) {
        // Reading goes on from the handle's current position and does not rewind, which several
        // tests use to show where an earlier read left off.
        std::vector<std::string> names;
        for (;;) {
            Read r = read(dir);
            // Checked before the name, as a failure could otherwise pass for a normal end.
            if (r.result != 0) {
                names.push_back("<error " + std::to_string(r.result) + ">");
                return names;
            }
            if (r.name == "<end>") return names;
            names.push_back(r.name);
        }
    }

    CapturedLog log;
    RunningAppliance appliance;
    std::unique_ptr<pgn::Context> ctx;
};

TEST_F(DirectoryTest, TwentyFiveEntriesInThreeBatches) {
    // 23 files and the two dot entries make 25, which take batches of 10, 10 and 5.
    place("/d", 23);
    pgn::directory_handle dir(ctx.get(), "/d");
    ASSERT_EQ(dir.open(), 0);
    EXPECT_NE(dir.handle, 0u);
    std::vector<uint64_t> batch_offsets;
    for (int i = 0; i < 25; ++i) {
        struct stat st {};
        Read r = read(dir, &st);
        ASSERT_EQ(r.result, 0);
        EXPECT_EQ(r.next, static_cast<uint64_t>(i + 1));
        if (i == 0) { EXPECT_EQ(r.name, "."); }
        if (i == 2) {
            EXPECT_EQ(r.name, "f00");
            EXPECT_TRUE(S_ISREG(st.st_mode));
        }
        if (i < 2) { EXPECT_TRUE(S_ISDIR(st.st_mode)); }
        // The offset of the kept request changes only when a new batch is fetched, so noting each
        // change gives one offset per batch.
        if (batch_offsets.empty() || batch_offsets.back() != dir.readdir.request.offset)
            batch_offsets.push_back(dir.readdir.request.offset);
    }
    EXPECT_EQ(batch_offsets, (std::vector<uint64_t>{0, 10, 20}));
    EXPECT_EQ(dir.readdir.reply.entries.len, 5u);
    // A next offset of 0 marks the last batch, which is how the read below can report the end
    // without asking the server.
    EXPECT_EQ(dir.readdir.reply.next, 0u);
    EXPECT_EQ(appliance.count("MI_READDIR"), 3u);
    Read end = read(dir);
    EXPECT_EQ(end.result, 0);
    EXPECT_EQ(end.name, "<end>");
    EXPECT_EQ(end.next, 0u);
    EXPECT_EQ(appliance.count("MI_READDIR"), 3u) << "the end comes from the cache";
    EXPECT_TRUE(log.contains("End of stream reading directory handle "));
    EXPECT_EQ(dir.close(), 0);
    EXPECT_EQ(dir.handle, 0u);
    // The appliance's own count shows that the close reached the server and did not just clear the
    // handle here.
    EXPECT_EQ(appliance.app().tree().open_directories(), 0u);
}

TEST_F(DirectoryTest, DirectoryWithoutEntries) {
    place("/empty", 0);
    pgn::directory_handle dir(ctx.get(), "/empty");
    ASSERT_EQ(dir.open(), 0);
    EXPECT_EQ(read_all(dir), (std::vector<std::string>{".", ".."}));
    // Both dot entries and the end come out of a single batch.
    EXPECT_EQ(appliance.count("MI_READDIR"), 1u);
}

TEST_F(DirectoryTest, SeekIntoAndBelowTheKeptBatch) {
    place("/d", 23);
    pgn::directory_handle dir(ctx.get(), "/d");
    ASSERT_EQ(dir.open(), 0);
    // Twelve reads fetch the batches at 0 and 10 and leave the position at 12.
    for (int i = 0; i < 12; ++i) ASSERT_EQ(read(dir).result, 0);   // batch from 10 kept
    dir.seek(11);
    EXPECT_EQ(read(dir).name, "f09");
    EXPECT_EQ(appliance.count("MI_READDIR"), 2u) << "served from the kept batch";
    // Offset 3 lies before the kept batch, which covers 10 to 19, so a new batch is fetched that
    // starts exactly at 3 and not at a multiple of ten. Its first entry is f01.
    dir.seek(3);
    EXPECT_EQ(read(dir).name, "f01");
    EXPECT_EQ(appliance.count("MI_READDIR"), 3u);
    EXPECT_EQ(dir.readdir.request.offset, 3u);
}

TEST_F(DirectoryTest, BeyondTheEndRestartsFromTheFirstEntry) {
    place("/d", 23);
    pgn::directory_handle dir(ctx.get(), "/d");
    ASSERT_EQ(dir.open(), 0);
    // Ten reads use up the first batch, so the next one has to ask the server, at offset 10, and
    // meets the fault.
    for (int i = 0; i < 10; ++i) ASSERT_EQ(read(dir).result, 0);
    appliance.add_fault("MI_READDIR status 6 times 1");
    Read r = read(dir);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.name, ".");
    // The position starts over too: after "." the next offset is 1, not 11.
    EXPECT_EQ(r.next, 1u);
    EXPECT_TRUE(log.contains("Attempted to read beyond EOD /d, restarting from offset 0. Request "
                             "paramaters were: handle: "));
}

TEST_F(DirectoryTest, ServerThatAlwaysAnswersBeyondTheEndFailsTheRead) {
    place("/d", 23);
    pgn::directory_handle dir(ctx.get(), "/d");
    ASSERT_EQ(dir.open(), 0);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(read(dir).result, 0);
    // This fault has no "times" part, so the restart gets the same answer as the request before
    // it.
    appliance.add_fault("MI_READDIR status 6");
    EXPECT_EQ(read(dir).result, ENXIO);
    // The three requests are the good batch at 0, the refused one at 10 and the refused restart at
    // 0.
    EXPECT_EQ(appliance.count("MI_READDIR"), 3u) << "one restart, then the answer for offset 0 stands";
    EXPECT_TRUE(log.contains("Failed to get directory entries from server for handle "));
    // Each read may restart once more, up to the limit per open; then reads fail at once.
    dir.seek(10);
    EXPECT_EQ(read(dir).result, ENXIO);
    dir.seek(10);
    EXPECT_EQ(read(dir).result, ENXIO);
    // Counted just before the fourth failing read. A restart would add two requests, one at 10 and
    // one at 0; without it there is one.
    size_t before = appliance.count("MI_READDIR");
    dir.seek(10);
    EXPECT_EQ(read(dir).result, ENXIO);
    EXPECT_EQ(appliance.count("MI_READDIR"), before + 1) << "no restart after the limit";
}

TEST_F(DirectoryTest, LostConnectionReconnectsAndReopens) {
    place("/d", 3);
    pgn::directory_handle dir(ctx.get(), "/d");
    ASSERT_EQ(dir.open(), 0);
    // Kept to show that the reopen gave the handle a new value, since the old one belonged to the
    // lost session.
    uint64_t first_handle = dir.handle;
    appliance.add_fault("MI_READDIR drop times 1");
    Read r = read(dir);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.name, ".");
    EXPECT_EQ(appliance.connections(), 2u);
    EXPECT_EQ(appliance.count("MI_OPENDIR"), 2u);
    EXPECT_NE(dir.handle, first_handle);
    EXPECT_EQ(dir.session, ctx->current_session());
    EXPECT_TRUE(log.contains("Not closing directory handle "));
    EXPECT_TRUE(log.contains("Reopen was successful, directory handle is now "));
    // The position survives the reopen: "." was already returned, so the listing goes on with
    // "..".
    EXPECT_EQ(read_all(dir), (std::vector<std::string>{"..", "f00", "f01", "f02"}));
}

TEST_F(DirectoryTest, ConnectionLostTwiceFailsAfterTwoReconnects) {
    place("/d", 3);
    pgn::directory_handle dir(ctx.get(), "/d");
    ASSERT_EQ(dir.open(), 0);
    appliance.add_fault("MI_READDIR drop times 2");
    EXPECT_EQ(read(dir).result, EIO);
    EXPECT_EQ(appliance.count("MI_READDIR"), 2u);
    // One connection from SetUp and one for each of the two failures. The second reconnect does
    // not save the read that failed, but it leaves the handle usable.
    EXPECT_EQ(appliance.connections(), 3u) << "reconnected and reopened after each failure";
    EXPECT_EQ(appliance.count("MI_OPENDIR"), 3u);
    // The failed read did not move the position, so both dot entries and all three files are still
    // to come.
    EXPECT_EQ(read_all(dir).size(), 5u) << "the handle works on the last session";
}

TEST_F(DirectoryTest, OpenAndCloseFailures) {
    pgn::directory_handle missing(ctx.get(), "/nowhere");
    EXPECT_EQ(missing.open(), ENOENT);
    // A failed open leaves the handle at 0, the same value a closed one has.
    EXPECT_EQ(missing.handle, 0u);
    EXPECT_TRUE(log.contains("Failed to open directory '/nowhere': MI_STS_ENOENT\n"));

    place("/d", 1);
    pgn::directory_handle dir(ctx.get(), "/d");
    ASSERT_EQ(dir.open(), 0);
    appliance.add_fault("MI_CLOSEDIR status MI_STS_EBUSY times 1");
    EXPECT_EQ(dir.close(), EBUSY);
    EXPECT_EQ(dir.handle, 0u) << "closed here whatever the server said";
    EXPECT_EQ(dir.session, nullptr);
    EXPECT_TRUE(log.contains("Failed to close directory handle "));
}

TEST_F(DirectoryTest, CloseOnADeadSessionSendsNothing) {
    place("/d", 1);
    pgn::directory_handle dir(ctx.get(), "/d");
    ASSERT_EQ(dir.open(), 0);
    appliance.add_fault("MI_GET_VERSION drop times 1");
    // A dropped request outside the handle breaks the session it shares, so close() has to find
    // out for itself that the connection is gone.
    pgn_server_protocol(dir.session->client());   // the connection breaks
    // Counts as success even though nothing is sent.
    EXPECT_EQ(dir.close(), 0);
    EXPECT_EQ(appliance.count("MI_CLOSEDIR"), 0u);
    EXPECT_TRUE(log.contains("its session handle is no longer connected.\n"));
}

TEST_F(DirectoryTest, DestructorClosesAnOpenHandle) {
    place("/d", 1);
    {
        // The handle goes out of scope without a close() call, so only its destructor can bring
        // the server's count back to 0.
        pgn::directory_handle dir(ctx.get(), "/d");
        ASSERT_EQ(dir.open(), 0);
        EXPECT_EQ(appliance.app().tree().open_directories(), 1u);
    }
    EXPECT_EQ(appliance.app().tree().open_directories(), 0u);
}

TEST_F(DirectoryTest, NewPathReopensAtTheNextRead) {
    place("/a", 1);
    place("/b", 2);
    pgn::directory_handle dir(ctx.get(), "/a");
    ASSERT_EQ(dir.open(), 0);
    dir.set_path("/b");
    EXPECT_EQ(dir.get_path(), "/b");
    // Setting the path only marks the handle; the reopen is left to the first read, which clears
    // the mark.
    EXPECT_TRUE(dir.reopen_needed);
    EXPECT_EQ(read_all(dir), (std::vector<std::string>{".", "..", "f00", "f01"}));
    EXPECT_FALSE(dir.reopen_needed);
}

// A path changed after reads: the next read reopens on the new directory and never answers
// from the batch kept of the old one.
TEST_F(DirectoryTest, NewPathAfterReadsForgetsTheOldBatch) {
    place("/a", 1);
    place("/b", 2);
    pgn::directory_handle dir(ctx.get(), "/a");
    ASSERT_EQ(dir.open(), 0);
    EXPECT_EQ(read(dir).name, ".");
    dir.set_path("/b");
    // The position carries over to the new directory: one entry was read from /a, so /b is listed
    // from offset 1 and its "." is left out. f01 exists only in /b.
    EXPECT_EQ(read_all(dir), (std::vector<std::string>{"..", "f00", "f01"}));
}

// One row of the table below: an operation, the fault to place before it, and what it should
// return and log. An empty fault places none, and an empty logged text skips the log check.
struct OpCase {
    const char *what;
    const char *fault;   // appliance fault, or ""
    // A plain function pointer, so the lambdas in the table cannot capture anything and get the
    // context as an argument.
    int (*op)(pgn::Context &);
    int result;
    const char *logged;
};

TEST_F(DirectoryTest, MakeRemoveAndUnlink) {
    appliance.place_file("/file");
    appliance.place_file("/full/x");
    appliance.place_directory("/there");
    const std::string long_name(5000, 'x');
    // Static so that a lambda without captures can use it.
    static std::string too_long;
    too_long = "/" + long_name;
    // The rows run in order on one tree and build on each other: /there must still exist for the
    // mkdir that meets it and is removed later, and the second unlink of /file fails because the
    // first one worked.
    const OpCase cases[] = {
        {"mkdir new", "", [](pgn::Context &c) { return pgn::mkdir(c, "/new", 0600); }, 0, ""},
        {"mkdir existing", "", [](pgn::Context &c) { return pgn::mkdir(c, "/there", 0600); }, -EEXIST,
         "Received error from server: MI_STS_EEXIST\n"},
        {"mkdir without parent", "", [](pgn::Context &c) { return pgn::mkdir(c, "/no/such", 0600); }, -ENOENT,
         "Received error from server: MI_STS_ENOENT\n"},
        {"mkdir refused", "MI_MKDIR status MI_STS_EACCESS times 1",
         [](pgn::Context &c) { return pgn::mkdir(c, "/refused", 0600); }, -EACCES, ""},
        {"mkdir name too long to send", "", [](pgn::Context &c) { return pgn::mkdir(c, too_long, 0600); }, -EIO,
         "Message(MI_MKDIR) send failed: Numerical result out of range\n"},
        {"rmdir empty", "", [](pgn::Context &c) { return pgn::rmdir(c, "/there"); }, 0, ""},
        {"rmdir not empty", "", [](pgn::Context &c) { return pgn::rmdir(c, "/full"); }, -ENOTEMPTY, ""},
        {"rmdir missing", "", [](pgn::Context &c) { return pgn::rmdir(c, "/gone"); }, -ENOENT, ""},
        {"unlink", "", [](pgn::Context &c) { return pgn::unlink(c, "/file"); }, 0, ""},
        {"unlink missing", "", [](pgn::Context &c) { return pgn::unlink(c, "/file"); }, -ENOENT, ""},
        {"unlink a directory", "", [](pgn::Context &c) { return pgn::unlink(c, "/full"); }, -EISDIR, ""},
        {"rmdir the share itself", "", [](pgn::Context &c) { return pgn::rmdir(c, ""); }, -EPERM, ""},
        {"unlink outside the share", "", [](pgn::Context &c) { return pgn::unlink(c, "/../escape"); }, -EINVAL,
         ""},
    };
    for (const OpCase &c : cases) {
        if (*c.fault) appliance.add_fault(c.fault);
        EXPECT_EQ(c.op(*ctx), c.result) << c.what;
        if (*c.logged) { EXPECT_TRUE(log.contains(c.logged)) << c.what; }
    }
    EXPECT_TRUE(appliance.exists("/new"));
    EXPECT_FALSE(appliance.exists("/there"));
    EXPECT_FALSE(appliance.exists("/file"));
    EXPECT_TRUE(log.contains("ENTER unlink: path '/full'\n"));
    // -21 is -EISDIR in Linux numbering, from the attempt to unlink /full.
    EXPECT_TRUE(log.contains("EXIT unlink: rc -21 \n"));
}

TEST_F(DirectoryTest, MakeRecursively) {
    // Makes /a and /a/b only. A path ending in a slash, as in the second call, has its last
    // directory made too.
    EXPECT_EQ(pgn::mkdir_recursive(*ctx, "/a/b/c", 0600), 0);
    EXPECT_TRUE(appliance.exists("/a/b"));
    EXPECT_FALSE(appliance.exists("/a/b/c")) << "the last component is the caller's";
    EXPECT_EQ(pgn::mkdir_recursive(*ctx, "/a/b/c/", 0600), 0);
    EXPECT_TRUE(appliance.exists("/a/b/c"));
    size_t before = appliance.count("MI_MKDIR");
    // The only component is the last one, so no request is sent.
    EXPECT_EQ(pgn::mkdir_recursive(*ctx, "/x", 0600), 0);
    EXPECT_EQ(appliance.count("MI_MKDIR"), before) << "nothing to make";
    // A path without a leading slash is taken from the top of the share.
    EXPECT_EQ(pgn::mkdir_recursive(*ctx, "rel/dir/name", 0600), 0);
    EXPECT_TRUE(appliance.exists("/rel/dir"));
    // A file where a directory should be: its EEXIST is passed over, the next one fails.
    appliance.place_file("/plain");
    // /plain answers that it exists, which is accepted without checking that it is a directory.
    // The mistake surfaces one level down, at /plain/sub.
    EXPECT_EQ(pgn::mkdir_recursive(*ctx, "/plain/sub/leaf", 0600), -ENOTDIR);
    EXPECT_TRUE(log.contains("ENTER mkdir: path '/plain/sub', mode 0600\n"));
}

// Directories that exist already are what a backup meets every time (the image and log trees
// of earlier sessions): no ERROR line, a DEBUG one; a real refusal is still an ERROR.
TEST_F(DirectoryTest, MakeRecursivelyOverExistingDirectoriesLogsNoError) {
    ASSERT_EQ(pgn::mkdir_recursive(*ctx, "/a/b/c/", 0600), 0);
    // Drops the lines of the first pass, which really made the directories, so that only the
    // second pass is judged.
    log.clear();
    EXPECT_EQ(pgn::mkdir_recursive(*ctx, "/a/b/c/", 0600), 0);
    // Reads the log afresh on each call, so it can be used again after the log is cleared.
    auto errors = [&] {
        int n = 0;
        for (const CapturedLog::Line &line : log.lines()) n += line.level == LOG_LEVEL_ERROR ? 1 : 0;
        return n;
    };
    EXPECT_EQ(errors(), 0);
    int answered = 0;
    for (const CapturedLog::Line &line : log.lines()) {
        if (line.text == "Server answered MI_STS_EEXIST to MI_MKDIR\n") {
            EXPECT_EQ(line.level, LOG_LEVEL_DEBUG);
            ++answered;
        }
    }
    // One answer each for /a, /a/b and /a/b/c.
    EXPECT_EQ(answered, 3);
    log.clear();
    appliance.add_fault("MI_MKDIR status MI_STS_EACCESS times 1");
    EXPECT_EQ(pgn::mkdir_recursive(*ctx, "/refused/leaf", 0600), -EACCES);
    // Only /refused is attempted, since leaf is the last component, so the refusal gives exactly
    // one ERROR line.
    EXPECT_EQ(errors(), 1);
    EXPECT_TRUE(log.contains("Received error from server: MI_STS_EACCESS\n"));
}

}  // namespace
