// WriteFile and Tunnel, both halves over a real connection: the file area's confinement, block
// acknowledgements, the synchronisation after the last announced block, and the relay to a
// Unix socket with its endings. The copies that drive WriteFile are ReplicateBLOBV2's test.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dunmere/lib/dun_client.h"
#include "dunmere/lib/dun_connection.h"
#include "dunmere/lib/dun_server_features.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_trans_io.h"
#include "dunmere/lib/dun_trans_tunnel.h"
#include "dunmere/lib/dun_trans_write_file.h"
#include "dunmere/lib/dun_write_file.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/transact.h"
#include "tests/support/sample_data.h"
#include "tests/support/tempdir.h"
#include "tests/support/transaction_pair.h"

namespace {

using kestran::test::ErrorStack;
using kestran::test::TempDir;
using kestran::test::TransactionPair;

// Reads the whole file as bytes. A file that can't be opened gives an empty string, so comparing
// with non-empty contents also proves that the file is there.
std::string files_read(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// Uses lstat, so a symbolic link counts as existing by itself, even when its target is missing.
bool files_exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A client over one end of a connection whose other end runs one server half on a thread.
struct FilesLink {
    // Declared before the thread, and the destructor joins first, because the server half works on
    // pair.server until it returns.
    TransactionPair pair;
    dun_client_t *client;
    std::thread server;
    // Stays at -1 until the server half returns. The server thread writes it, so a test reads the
    // final value only after join().
    std::atomic<int> result{-1};

    FilesLink() {
        // The pair gives up both client ends here, because the client built from them is torn down
        // by this struct's destructor.
        transaction_t *t = pair.client.release();
        client = dun_client_create_connected(pair.connections.client.release(), t, rope_create("test"),
                                             dun_server_features_create(nullptr, version_t{}, ""), rope_create(""), 0,
                                             dun_settings_create());
    }
    ~FilesLink() {
        // A test that has already called join() leaves nothing joinable, and a second join would
        // throw. A thread still joinable when destroyed would end the program.
        if (server.joinable()) server.join();
        // Tests may leave the connection already ended or failed, so an error from the drop is
        // freed and not reported.
        if (errstack_t *error = dun_client_drop(client)) es_destroy(error);
        dun_client_destroy(client);
    }
    template <typename Half>
    void serve(Half half) {
        server = std::thread([this, half] { result = half(pair.server.get()); });
    }
    void serve_write_file(const rope_t *root) {
        // root may be null, which stands for a server with no file area configured.
        serve([root](transaction_t *t) { return dun_trans_write_file_server(t, nullptr, root, 0); });
    }
    void join() { server.join(); }
};

// A FileWriteRoot directory with a trailing separator, and a directory outside it.
struct FileArea {
    // Must stay ahead of dir: members are initialised in declaration order, so TMPDIR is set while
    // the temporary directory is made and is restored only after dir is gone.
    kestran::test::ScopedEnv in_memory{"TMPDIR", "/dev/shm"};
    TempDir dir{"write-file"};
    std::string root = dir / "root/";
    std::string outside = dir / "outside";
    // Built from root, so it has to be declared after it.
    rope_t *rope = rope_create(root.c_str());

    FileArea() {
        ::mkdir(root.c_str(), 0700);
        ::mkdir(outside.c_str(), 0700);
    }
    ~FileArea() { rope_destroy(rope); }
};

// Writes the blocks through the client half and closes: the server's answer.
ErrorStack files_write(FilesLink &link, const std::string &name, const std::vector<std::string> &blocks,
                       bool sync, uint64_t offset = 0) {
    dun_replicate_file_t target;
    target.name = name;
    target.offset = offset;
    // Announced as 512 whatever the blocks hold; the tests send as little as one byte.
    target.block_size = 512;
    dun_trans_write_file_t *record = nullptr;
    ErrorStack opened = dun_trans_write_file_open(link.client, &target, &record);
    // A failed open returns before record is used or destroyed. Releasing the error into a new
    // ErrorStack passes its ownership to the caller.
    if (opened) return ErrorStack(opened.release());
    ErrorStack error;
    for (const std::string &block : blocks) {
        // The first failed send stops the loop and also skips the finish or close below, so that
        // error is the one returned.
        if (error) break;
        error = dun_trans_write_file_send(record, block.data(), block.size());
    }
    if (!error) error = sync ? dun_trans_write_file_finish(record) : dun_trans_write_file_close(record);
    // The transfer is still closed after a failure. The wrapper frees whatever this second close
    // reports, leaving the first error as the answer.
    if (error) ErrorStack ignored = dun_trans_write_file_close(record);
    dun_trans_write_file_destroy(record);
    return ErrorStack(error.release());
}

// One transfer of `data` over a connection of its own, synchronised at the end: the server's
// answer, and the server half's result in `result`.
ErrorStack files_write_once(const rope_t *root, const std::string &name, const std::string &data, int &result,
                            uint64_t offset = 0) {
    FilesLink link;
    link.serve_write_file(root);
    ErrorStack error = files_write(link, name, {data}, true, offset);
    // The server half must have returned before its result is copied out; until then it would read
    // as -1.
    link.join();
    result = link.result;
    return ErrorStack(error.release());
}

// Names that leave the root are refused, and so is a link at the name, even one that leads to a
// file inside the root: the name is opened in its directory without following a link.
TEST(WriteFile, NamesOutsideTheRootAndLinksAreRefused) {
    FileArea area;
    ASSERT_EQ(::symlink(area.outside.c_str(), (area.root + "away").c_str()), 0);
    // The target doesn't exist. Following this link would create outside/file, which is checked
    // for after the loop.
    ASSERT_EQ(::symlink((area.outside + "/file").c_str(), (area.root + "escape").c_str()), 0);
    std::ofstream(area.root + "kept", std::ios::binary) << "kept";
    ASSERT_EQ(::symlink((area.root + "kept").c_str(), (area.root + "inside-link").c_str()), 0);
    ASSERT_EQ(::mkdir((area.root + "sub").c_str(), 0700), 0);
    // The target is resolved from root/sub, so it leads to root/kept: inside the root, yet still
    // refused for being a link.
    ASSERT_EQ(::symlink("../kept", (area.root + "sub/relative-link").c_str()), 0);
    // The explicit length keeps the zero byte in the name. Cut off at that byte the name would be
    // "a", hence the later check that root/a doesn't exist.
    const std::string nul("a\0b", 3);
    for (const std::string &name :
         {std::string("../x"), std::string("../outside/x"), nul, std::string("away/x"), std::string("escape"),
          std::string("sub/../../x"), std::string(""), std::string("inside-link"), std::string("sub/relative-link")}) {
        SCOPED_TRACE(name);
        int result = -1;
        ErrorStack error = files_write_once(area.rope, name, "data", result);
        EXPECT_EQ(error.code(), 8) << error.text();
        // The name with a zero byte gets the same code 8, but its message is not held to this
        // wording.
        if (name != nul) {
            EXPECT_NE(error.text().find("outside the FileWriteRoot directory"), std::string::npos) << error.text();
        }
        // The server half returns 2 for a refused or aborted transfer and 0 for a completed one.
        EXPECT_EQ(result, 2);
    }
    // Both "../x" and "sub/../../x" would land here, one level above the root.
    EXPECT_FALSE(files_exists(area.dir / "x"));
    // Reached by "../outside/x" directly and by "away/x" through the directory link.
    EXPECT_FALSE(files_exists(area.outside + "/x"));
    EXPECT_FALSE(files_exists(area.outside + "/file"));
    EXPECT_FALSE(files_exists(area.root + "a"));
    // Either link to this file would have replaced its contents with "data" had it been followed.
    EXPECT_EQ(files_read(area.root + "kept"), "kept");
    // A file in a subdirectory is reached through the directories as they are.
    int result = -1;
    ErrorStack written = files_write_once(area.rope, "sub/plain", "plain", result);
    EXPECT_FALSE(written) << written.text();
    EXPECT_EQ(files_read(area.root + "sub/plain"), "plain");

    // Without a root nothing is written anywhere.
    FilesLink link;
    link.serve_write_file(nullptr);
    ErrorStack error = files_write(link, "/tmp/x", {"data"}, false);
    link.join();
    // A missing root has its own code, 11, distinct from the 8 given for a bad name.
    EXPECT_EQ(error.code(), 11) << error.text();
    EXPECT_EQ(link.result, 2);
}

// A copy from the start leaves exactly what it wrote, whatever the file held before; one at an
// offset writes into the file and keeps the rest.
TEST(WriteFile, ACopyFromTheStartLeavesExactlyWhatItWrote) {
    // before is used only when exists is true. after is the complete expected content, so a
    // leftover tail fails the comparison.
    struct Case {
        bool exists;
        std::string before;
        uint64_t offset;
        std::string data;
        std::string after;
    };
    // In turn: 4096 old bytes shrink to the 12 written; at offset 4, "xy" replaces "ef" and "gh"
    // stays; offset 5 in a 3-byte file leaves bytes 3 and 4 as zeros, giving 6 bytes; a missing
    // file is created. The explicit length 6 keeps the zeros in the expected string.
    const std::vector<Case> cases{{true, std::string(4096, 'o'), 0, "twelve bytes", "twelve bytes"},
                                  {true, "abcdefgh", 4, "xy", "abcdxygh"},
                                  {true, "abc", 5, "z", std::string("abc\0\0z", 6)},
                                  {false, "", 0, "new", "new"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.data);
        // A fresh area for each case, because they all write to the same name.
        FileArea area;
        const std::string path = area.root + "copy";
        if (c.exists) std::ofstream(path, std::ios::binary) << c.before;
        int result = -1;
        ErrorStack error = files_write_once(area.rope, "copy", c.data, result, c.offset);
        EXPECT_FALSE(error) << error.text();
        EXPECT_EQ(result, 0);
        EXPECT_EQ(files_read(path), c.after);
    }
}

TEST(WriteFile, AMalformedRequestIsAnsweredWithAnErrorAndDropped) {
    FileArea area;
    // An offset of 3 bytes, a direct flag that is neither "Yes" nor "No", a block size of 0.
    const std::string zero(8, '\0');
    // Raw field contents, so that values the client half would not produce can be sent. Each
    // request below breaks one field and keeps the other two valid.
    struct Bad {
        std::string offset;
        std::string direct;
        std::string block;
    };
    for (const Bad &bad : {Bad{"abc", "No", std::string("\0\0\0\0\0\0\2\0", 8)},
                           Bad{zero, "Maybe", std::string("\0\0\0\0\0\0\2\0", 8)}, Bad{zero, "No", zero}}) {
        FilesLink link;
        link.serve_write_file(area.rope);
        transaction_t *t = dun_client_get_connection(link.client);
        // The request is written by hand in field order: function name, file name, offset, direct
        // flag, block size.
        ASSERT_TRUE(dun_trans_write_text(t, 0, "WriteFile") && dun_trans_write_text(t, 1, "bad") &&
                    dun_trans_write_text(t, 2, bad.offset) && dun_trans_write_text(t, 3, bad.direct) &&
                    dun_trans_write_text(t, 4, bad.block));
        bool lost = false;
        ErrorStack error = dun_trans_client_exchange(t, &lost);
        link.join();
        EXPECT_EQ(error.code(), 8) << error.text();
        EXPECT_EQ(link.result, 2);
    }
    // All the requests used this name, so its absence shows that none of them got as far as
    // creating the file.
    EXPECT_FALSE(files_exists(area.root + "bad"));
}

uint64_t files_synced_at = 0;
// The probe is a plain function pointer and can't carry state, hence the global. The test reads it
// only after joining the server thread.
void files_sync_probe(uint64_t written) { files_synced_at = written; }

TEST(WriteFile, BlocksAreAcknowledgedWithTheRunningTotalAndSyncedAfterTheLast) {
    FileArea area;
    const std::string data = kestran::test::sample_random_string(3 << 20, 1);
    std::vector<std::string> blocks;
    // Each block is 1 << 20 bytes: block i starts at i × 1048576, and the three together make up
    // the 3145728 bytes of data.
    for (int i = 0; i < 3; ++i) blocks.push_back(data.substr(static_cast<size_t>(i) << 20, 1 << 20));
    // All three blocks and the request to synchronise are announced before any data: the
    // synchronisation waits for the last block, and the last acknowledgement is the total.
    dun_trans_write_file_set_sync_probe(files_sync_probe);
    FilesLink delayed;
    delayed.serve_write_file(area.rope);
    dun_replicate_file_t target;
    target.name = "synced";
    target.block_size = 4096;
    dun_trans_write_file_t *record = nullptr;
    ASSERT_FALSE(ErrorStack(dun_trans_write_file_open(delayed.client, &target, &record)));
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(ErrorStack(dun_trans_write_file_command(record, DUN_WRITE_FILE_BLOCK)));
    ASSERT_FALSE(ErrorStack(dun_trans_write_file_command(record, DUN_WRITE_FILE_SYNC)));
    transaction_t *t = dun_client_get_connection(delayed.client);
    for (const std::string &block : blocks) {
        // The commands have already gone out, so the blocks are written directly: the length in
        // field 6, the bytes in field 7, each field flushed after every block.
        ASSERT_FALSE(dun_trans_failed(tr_write_u64(t, 6, block.size())));
        ASSERT_FALSE(dun_trans_failed(tr_write_e(t, 7, block.data(), block.size())));
        ASSERT_FALSE(dun_trans_failed(tr_flush_e(t, 6)));
        ASSERT_FALSE(dun_trans_failed(tr_flush_e(t, 7)));
    }
    ErrorStack closed = dun_trans_write_file_close(record);
    EXPECT_FALSE(closed) << closed.text();
    // 3 × 1048576. The total is complete once the close has returned, and must be read before the
    // record is destroyed.
    EXPECT_EQ(record->acknowledged, 3145728u);
    dun_trans_write_file_destroy(record);
    delayed.join();
    dun_trans_write_file_set_sync_probe(nullptr);
    // A synchronisation that ran as soon as its command arrived would have recorded a smaller
    // total.
    EXPECT_EQ(files_synced_at, 3145728u);
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print megabytes of random data.
    EXPECT_TRUE(files_read(area.root + "synced") == data);
}

TEST(WriteFile, AnAbortEndsTheTransferWithCode10017) {
    FileArea area;
    FilesLink link;
    link.serve_write_file(area.rope);
    dun_replicate_file_t target;
    target.name = "aborted";
    target.block_size = 512;
    dun_trans_write_file_t *record = nullptr;
    ASSERT_FALSE(ErrorStack(dun_trans_write_file_open(link.client, &target, &record)));
    // A block goes first, so the abort ends a transfer that is already under way.
    ASSERT_FALSE(ErrorStack(dun_trans_write_file_send(record, "abc", 3)));
    ErrorStack error = dun_trans_write_file_abort(record);
    dun_trans_write_file_destroy(record);
    link.join();
    EXPECT_EQ(error.code(), 10017) << error.text();
    EXPECT_EQ(link.result, 2);
}

// A Unix socket listening in a directory; each accepted connection is echoed back, or closed
// at once.
struct UnixPeer {
    std::string path;
    int listener = -1;
    bool echo;
    std::thread thread;

    UnixPeer(const std::string &where, bool echo_bytes) : path(where), echo(echo_bytes) {
        listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address is zeroed and the copy stops one byte short, so the path stays terminated.
        strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        // Listening starts in the constructor, before the thread, so a client may connect as soon
        // as the object exists; the connection waits in the queue until accept.
        EXPECT_EQ(::listen(listener, 4), 0);
        thread = std::thread([this] {
            // Takes a single connection, after which the thread ends.
            const int peer = ::accept(listener, nullptr, nullptr);
            if (peer < 0) return;
            std::vector<char> buffer(65536);
            while (echo) {
                const ssize_t n = ::read(peer, buffer.data(), buffer.size());
                if (n <= 0) break;
                // A write may take only part of the bytes, so it is repeated from where the last
                // one stopped.
                for (ssize_t done = 0; done < n;) {
                    const ssize_t w = ::write(peer, buffer.data() + done, static_cast<size_t>(n - done));
                    if (w <= 0) break;
                    done += w;
                }
            }
            ::close(peer);
        });
    }
    // If nobody ever connected, the thread is still blocked in accept. On Linux, shutting down the
    // listening socket makes accept fail, which lets the join finish.
    ~UnixPeer() {
        ::shutdown(listener, SHUT_RDWR);
        ::close(listener);
        // An echoing thread ends only with its connection, so tests close the tunnel before the
        // peer goes out of scope.
        thread.join();
    }
};

struct TunnelLink {
    TempDir dir{"tunnel"};
    rope_t *server_dir = rope_create(dir.path().c_str());
    FilesLink link;
    dun_tunnel_t *tunnel = nullptr;

    ~TunnelLink() { rope_destroy(server_dir); }
    void open(const std::string &path) {
        link.serve([this](transaction_t *t) { return dun_trans_tunnel_server(t, nullptr, server_dir); });
        ErrorStack error = dun_trans_tunnel_open(link.client, path.c_str(), nullptr, &tunnel);
        // Passes even for a path the server rejects: that failure is reported by the first read. A
        // failed assertion here leaves only this method, not the calling test.
        ASSERT_FALSE(error) << error.text();
    }
    // One read: the bytes, with the error of a read that returned none.
    std::string read(ErrorStack &error) {
        std::string out(65536, '\0');
        uint64_t count = 0;
        error = dun_tunnel_read(tunnel, out.data(), out.size(), &count);
        out.resize(count);
        return out;
    }
    // Joins the relay as well, so link.result is final afterwards. The caller owns the returned
    // error and wraps it in an ErrorStack.
    errstack_t *close() {
        errstack_t *error = dun_tunnel_close(tunnel);
        tunnel = nullptr;
        link.join();
        return error;
    }
};

TEST(Tunnel, OneMebibyteIsEchoedThroughASocketUnderServerDir) {
    TunnelLink t;
    // Declared after t because its socket lies in t's directory, and so destroyed before that
    // directory.
    UnixPeer peer(t.dir / "echo.sock", true);
    t.open(peer.path);
    const std::string data = kestran::test::sample_random_string(1 << 20, 4);
    std::string back;
    for (size_t at = 0; at < data.size(); at += 65536) {
        ASSERT_FALSE(ErrorStack(dun_tunnel_write(t.tunnel, data.data() + at, 65536)));
        ASSERT_FALSE(ErrorStack(dun_tunnel_flush(t.tunnel)));
        // The echo may come back in pieces. Each round reads until all bytes sent so far have
        // returned: 65536 after the first, 131072 after the second, so at most one chunk is in
        // flight.
        while (back.size() < at + 65536) {
            ErrorStack error;
            const std::string piece = t.read(error);
            ASSERT_FALSE(error) << error.text();
            // An empty read without an error means the peer has closed; without this check the
            // loop could not make progress.
            ASSERT_FALSE(piece.empty());
            back += piece;
        }
    }
    EXPECT_TRUE(back == data);
    // The client ending the transaction while the socket is silent ends the relay normally.
    ErrorStack closed = t.close();
    EXPECT_FALSE(closed) << closed.text();
    EXPECT_EQ(t.link.result, 0);
}

TEST(Tunnel, PathsThatAreNotSocketsUnderServerDirFailLikeAFailedOpen) {
    TempDir elsewhere{"tunnel-elsewhere"};
    // A live listener, so the refusals below come from the path and not from a lack of anyone to
    // connect to.
    UnixPeer outside(elsewhere / "out.sock", true);
    for (const std::string &which : {std::string("outside"), std::string("link"), std::string("dots"),
                                     std::string("plain file"), std::string("missing")}) {
        SCOPED_TRACE(which);
        TunnelLink t;
        std::string path = outside.path;
        if (which == "link") {
            path = t.dir / "link.sock";
            ASSERT_EQ(::symlink(outside.path.c_str(), path.c_str()), 0);
        } else if (which == "dots") {
            // Begins with the server directory as text but resolves beside it: with directories
            // /tmp/a and /tmp/b it reads /tmp/a/../b/out.sock. This relies on both having the same
            // parent.
            path = t.dir.path() + "/../" + elsewhere.path().substr(elsewhere.path().rfind('/') + 1) + "/out.sock";
        } else if (which == "plain file") {
            path = t.dir / "file";
            std::ofstream(path) << "x";
        } else if (which == "missing") {
            path = t.dir / "none.sock";
        }
        t.open(path);
        ErrorStack error;
        EXPECT_EQ(t.read(error), "");
        EXPECT_TRUE(error) << "nothing reported";
        ErrorStack after;
        t.read(after);
        // The first read delivers the reason; later reads find the tunnel ended and give 10007.
        EXPECT_EQ(after.code(), 10007);
        EXPECT_FALSE(ErrorStack(t.close()));
        EXPECT_EQ(t.link.result, 0);
    }
}

TEST(Tunnel, ThePeerClosingGivesZeroBytesThen10007) {
    TunnelLink t;
    UnixPeer peer(t.dir / "closer.sock", false);
    t.open(peer.path);
    ErrorStack error;
    EXPECT_EQ(t.read(error), "");
    // An orderly end is an empty read with no error, unlike a failed open, where the first read
    // carries one.
    EXPECT_FALSE(error) << error.text();
    ErrorStack after;
    t.read(after);
    EXPECT_EQ(after.code(), 10007);
    EXPECT_FALSE(ErrorStack(t.close()));
}

TEST(Tunnel, ATerminatedConnectionEndsTheRelayWith50013) {
    TunnelLink t;
    UnixPeer peer(t.dir / "echo.sock", true);
    // The two promises fix the order: the server thread hands over its connection record, then
    // waits until the test has terminated it before starting the relay.
    std::promise<dun_connection_t *> made;
    std::promise<void> terminated;
    t.link.serve([&](transaction_t *) {
        dun_connection_t *record = dun_connection_create(t.link.pair.connections.server.get());
        made.set_value(record);
        terminated.get_future().wait();
        int result = dun_trans_tunnel_server(record->transaction, nullptr, t.server_dir);
        dun_connection_destroy(record);
        return result;
    });
    // Opened directly because t.open() would start a second server half, and this test already
    // runs its own.
    ASSERT_FALSE(ErrorStack(dun_trans_tunnel_open(t.link.client, peer.path.c_str(), nullptr, &t.tunnel)));
    dun_connection_terminate(made.get_future().get(), 30);
    terminated.set_value();
    // Gives the relay traffic to act on after the termination.
    ASSERT_FALSE(ErrorStack(dun_tunnel_write(t.tunnel, "wake", 4)));
    ASSERT_FALSE(ErrorStack(dun_tunnel_flush(t.tunnel)));
    ErrorStack error;
    EXPECT_EQ(t.read(error), "");
    // The read carries the termination to the client; the close afterwards has nothing more to
    // report.
    EXPECT_EQ(error.code(), 50013) << error.text();
    EXPECT_FALSE(ErrorStack(t.close()));
}

}  // namespace
