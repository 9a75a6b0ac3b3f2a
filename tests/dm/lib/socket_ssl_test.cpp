// Tests of the TLS stream classes: the receive buffer, the checked conversion and the
// argument contracts, and the plain TLS stream over a real TLS session on a socket pair.
#include "dm/inc/socket_ssl.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "dm/inc/socket_buffer.h"
#include "dm/inc/socket_utils.h"
#include "dm/inc/util.h"
#include "tests/dm/lib/socket_ssl_test_support.h"

namespace {

using dm::lib::socket::Buffer;
using dm::lib::socket::Interface;
using dm::lib::socket::Ssl;
using dm::lib::socket::utils::checked_cast;

// ---- Buffer --------------------------------------------------------------------------------

TEST(SocketBuffer, GetRemovesFromTheFrontAndMovesTheRestDown) {
    Buffer<std::byte> buf(8);
    EXPECT_EQ(buf.capacity(), 8u);
    // begin_put hands out all the free space, and the put stays open until end_put says how many
    // of those bytes were really written, here 5 of 8.
    auto put = buf.begin_put();
    ASSERT_EQ(put.size(), 8u);
    for (int i = 0; i < 5; ++i) put[i] = std::byte(i + 1);
    buf.end_put(5);
    EXPECT_EQ(buf.size(), 5u);

    auto got = buf.begin_get();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0], std::byte(1));
    // Consuming 2 of the 5 held bytes leaves 3, 4 and 5, which now start at index 0.
    buf.end_get(2);
    ASSERT_EQ(buf.size(), 3u);
    EXPECT_EQ(buf.data()[0], std::byte(3));   // moved to the front
    EXPECT_EQ(buf.data()[2], std::byte(5));

    EXPECT_EQ(buf.begin_put().size(), 5u);   // free space behind the held bytes
    // A put has to be closed even when nothing was added, since begin_get refuses to start while
    // one is open.
    buf.end_put(0);
    buf.begin_get();
    buf.end_get(3);
    EXPECT_EQ(buf.size(), 0u);
}

TEST(SocketBuffer, AllocatesZeroFilled) {
    auto data = Buffer<std::byte>::allocate(64);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(data[i], std::byte(0));
}

using SocketBufferDeathTest = ::testing::Test;

// Each statement runs in a child process and its error output is matched against the pattern, so
// rewording a condition in the buffer breaks these tests. GoogleTest runs suites whose names end
// in DeathTest ahead of the others.
TEST_F(SocketBufferDeathTest, BrokenContractsAbortWithTheCondition) {
    EXPECT_DEATH(Buffer<std::byte>::allocate(0), "capacity_ > 0");
    EXPECT_DEATH(
        {
            Buffer<std::byte> b(4);
            b.begin_put();
            b.begin_get();
        },
        "!m_get_active && !m_put_active");
    // An empty buffer of 4 has room for 4, so committing 5 is one too many. The parentheses are
    // escaped because the pattern is a regular expression.
    EXPECT_DEATH(
        {
            Buffer<std::byte> b(4);
            b.begin_put();
            b.end_put(5);
        },
        "nadded <= \\(m_capacity - m_size\\)");
    // Even a count of zero needs a begin_get before it.
    EXPECT_DEATH(
        {
            Buffer<std::byte> b(4);
            b.end_get(0);
        },
        "m_get_active");
    EXPECT_DEATH(
        {
            Buffer<std::byte> b(4);
            b.begin_get();
            b.end_get(1);   // more than is held
        },
        "nconsumed <= m_size");
    EXPECT_DEATH(
        {
            Buffer<std::byte> b(4);
            b.begin_get();
        },   // destroyed with a get in progress
        "!m_get_active && !m_put_active");
}

// ---- checked_cast, not_null, spans -------------------------------------------------------

TEST(SocketUtils, CheckedCastKeepsValuesThatFit) {
    EXPECT_EQ(checked_cast<int>(size_t{0}), 0);
    // The largest 32-bit int; one more is the first value the death test below expects to be
    // refused.
    EXPECT_EQ(checked_cast<int>(size_t{2147483647}), 2147483647);
    EXPECT_EQ(checked_cast<size_t>(524288), 524288u);
    EXPECT_EQ(checked_cast<size_t>(0), 0u);
}

using SocketUtilsDeathTest = ::testing::Test;

// Two conditions guard the cast: the value must survive the trip there and back, and its sign must
// not change. The second is needed because the maximum size_t less 5 becomes -6 as an int and
// converts back to the same size_t.
TEST_F(SocketUtilsDeathTest, CheckedCastAbortsWhenSomethingIsLost) {
    // Lost in the round trip.
    EXPECT_DEATH(checked_cast<int>(size_t{2147483648u}), "static_cast<From>\\(to\\) == from");
    // Survives the round trip but changes sign.
    EXPECT_DEATH(checked_cast<int>(std::numeric_limits<size_t>::max() - 5), "is_same_signedness");
    // -1 becomes the largest size_t and converts back to -1, so only the sign check catches it.
    EXPECT_DEATH(checked_cast<size_t>(-1), "is_same_signedness");
}

TEST_F(SocketUtilsDeathTest, NullPointersAndMalformedSpansEndTheProcess) {
    void *null = nullptr;
    // An empty pattern matches whatever is printed, so only the abnormal end of the process is
    // checked.
    EXPECT_DEATH(dm::lib::socket::not_null<void *>{null}, "");
    char byte = 0;
    // dynamic_extent is the largest size_t, a length no real block of memory can have.
    EXPECT_DEATH(dm::lib::socket::make_span(static_cast<void *>(&byte), std::dynamic_extent), "");
}

// ---- The TLS stream over a socket pair ---------------------------------------------------

using socket_test::pattern;

// Puts an uncompressed stream on the server's session, while the tests drive the client's session
// with plain OpenSSL calls and so decide what arrives and when. The pair owns both sessions; the
// stream only borrows one.
class SslStream : public socket_test::TlsPairTest {
protected:
    void SetUp() override {
        TlsPairTest::SetUp();
        stream_.reset(dm::lib::socket::make_ssl_stream(pair_->server, false));
        // A fatal failure here skips the test body but not TearDown, which is why TearDown checks
        // stream_ before using it.
        ASSERT_NE(stream_, nullptr);
        ssl_stream_ = dynamic_cast<Ssl *>(stream_.get());
        ASSERT_NE(ssl_stream_, nullptr);
    }
    // The order matters: a stream destroyed while it holds its session aborts, and the pair frees
    // the session, so the stream has to let go first. stream_ is already null when a test has
    // destroyed it itself.
    void TearDown() override {
        if (stream_) {
            stream_->release_ssl();
            stream_.reset();
        }
        TlsPairTest::TearDown();
    }

    // This name hides the base's two-argument helper, so the call has to be qualified.
    std::string read_exact(size_t n) { return TlsPairTest::read_exact(*stream_, n); }

    std::unique_ptr<Interface> stream_;
    // The same object as stream_, seen as its concrete type for calls such as fill and copy_out.
    // It owns nothing and dangles once stream_ is reset.
    Ssl *ssl_stream_ = nullptr;
};

TEST_F(SslStream, ReadsServedFromOneRecordMakeOneTlsRead) {
    const std::string data = pattern(124, 1);
    pair_->client_send(data);   // one record of 124 bytes

    char first[24];
    // Neither OpenSSL's error codes nor errno use -7, so finding it afterwards proves that the
    // reads did not write to these variables.
    int ssl_error = -7, sys_errno = -7;
    ASSERT_EQ(stream_->read(first, sizeof first, ssl_error, sys_errno), 24);
    EXPECT_EQ(stream_->received(), 124u);   // the whole record came in with the first read
    EXPECT_EQ(stream_->available(), 100);

    char rest[100];
    ASSERT_EQ(stream_->read(rest, sizeof rest, ssl_error, sys_errno), 100);
    EXPECT_EQ(stream_->received(), 124u);   // no further read of the session
    EXPECT_EQ(stream_->available(), 0);
    EXPECT_EQ(std::string(first, 24) + std::string(rest, 100), data);
    EXPECT_EQ(ssl_error, -7);   // untouched on success
    EXPECT_EQ(sys_errno, -7);
    // The largest length a caller asked for, not the 124 bytes that the first read brought in.
    EXPECT_EQ(stream_->max_read(), 100u);
}

TEST_F(SslStream, AShortArrivalIsKeptUntilTheWholeReadCanBeServed) {
    const std::string a = pattern(100, 2), b = pattern(60, 3);
    pair_->client_send(a);

    char buf[150];
    int ssl_error = 0, sys_errno = 0;
    // Zero here means that some bytes came but too few, 100 of 150. The code tells it apart from a
    // close by the peer, which also returns 0 but with SSL_ERROR_ZERO_RETURN.
    EXPECT_EQ(stream_->read(buf, sizeof buf, ssl_error, sys_errno), 0);
    EXPECT_EQ(ssl_error, SSL_ERROR_WANT_READ);
    EXPECT_EQ(stream_->available(), 100);

    // Nothing new has arrived: the next read asks the session once and still waits.
    ssl_error = 0;
    EXPECT_EQ(stream_->read(buf, sizeof buf, ssl_error, sys_errno), -1);
    EXPECT_EQ(ssl_error, SSL_ERROR_WANT_READ);
    EXPECT_EQ(stream_->available(), 100);

    pair_->client_send(b);
    ssl_error = 0;
    // 100 held bytes and 60 new ones make 160; the read takes 150 and leaves 10.
    ASSERT_EQ(stream_->read(buf, sizeof buf, ssl_error, sys_errno), 150);
    EXPECT_EQ(std::string(buf, 150), (a + b).substr(0, 150));   // in the order received
    EXPECT_EQ(stream_->available(), 10);
}

TEST_F(SslStream, ExactLengthReadsAcrossRecords) {
    // 100000 bytes travel as several records of at most 16 KiB; the reads cut across
    // record boundaries at odd places.
    const std::string data = pattern(100000, 4);
    // Nobody reads during this call, so the socket has to take all the records at once.
    pair_->client_send(data);
    std::string got;
    // The first two reads end exactly at 16384, the end of the first full record; the third ends
    // at 32769, one byte into the third record. The five lengths add up to 100000.
    for (size_t n : {7u, 16377u, 16385u, 40000u, 27231u}) got += read_exact(n);
    EXPECT_EQ(got, data);
    EXPECT_EQ(stream_->available(), 0);
    EXPECT_EQ(stream_->received(), data.size());
}

TEST_F(SslStream, AStaleErrorOnTheThreadsQueueDoesNotMaskWhatTheReadDid) {
    // SSL_get_error also looks at this queue, so an entry left there could turn a plain wait for
    // data into SSL_ERROR_SSL. Nothing has been sent, so the right answer is SSL_ERROR_WANT_READ.
    ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);   // left over from some earlier failure
    char buf[10];
    int ssl_error = 0, sys_errno = 0;
    EXPECT_EQ(stream_->read(buf, sizeof buf, ssl_error, sys_errno), -1);
    EXPECT_EQ(ssl_error, SSL_ERROR_WANT_READ);
}

TEST_F(SslStream, ReadOfNothingReturnsZeroAndLeavesTheCodesAlone) {
    char buf[1];
    int ssl_error = -3, sys_errno = -3;
    EXPECT_EQ(stream_->read(buf, 0, ssl_error, sys_errno), 0);
    EXPECT_EQ(ssl_error, -3);
    EXPECT_EQ(sys_errno, -3);
}

TEST_F(SslStream, ReadLargerThanTheBufferFailsAtOnce) {
    // One byte more than the largest read that the second half of this test completes.
    std::vector<char> buf(2 * dm::lib::socket::kStreamBlockSize + 1);
    int ssl_error = 0, sys_errno = 0;
    EXPECT_EQ(stream_->read(buf.data(), buf.size(), ssl_error, sys_errno), -1);
    EXPECT_EQ(ssl_error, SSL_ERROR_SSL);
    EXPECT_EQ(sys_errno, EMSGSIZE);
    // The refused length is recorded too, so max_read follows what was asked for and not what was
    // delivered.
    EXPECT_EQ(stream_->max_read(), buf.size());

    // The largest read the buffer can hold works: the writer feeds records as the socket
    // takes them, the reader repeats its read until all of it has arrived.
    const std::string data = pattern(2 * dm::lib::socket::kStreamBlockSize, 5);
    std::string got(data.size(), '\0');
    size_t written = 0;
    bool done = false;
    // Writer and reader take turns on one thread, and the limit on rounds turns a stall into a
    // failure instead of a hang.
    for (int round = 0; round < 100000 && !done; ++round) {
        if (written < data.size()) {
            const int chunk = static_cast<int>(std::min<size_t>(16384, data.size() - written));
            // OpenSSL wants a write that stopped with SSL_ERROR_WANT_WRITE repeated with the same
            // arguments. written does not move on failure, so the next round computes the same
            // pointer and length.
            const int rc = SSL_write(pair_->client, data.data() + written, chunk);
            if (rc > 0) written += static_cast<size_t>(rc);
            else ASSERT_EQ(SSL_get_error(pair_->client, rc), SSL_ERROR_WANT_WRITE);
        }
        int e = 0, s = 0;
        const int rc = stream_->read(got.data(), got.size(), e, s);
        if (rc == static_cast<int>(got.size())) done = true;
        else ASSERT_EQ(e, SSL_ERROR_WANT_READ) << rc;
    }
    ASSERT_TRUE(done);
    EXPECT_EQ(got, data);
}

TEST_F(SslStream, PeerCloseReadsAsZeroWithTheSessionsCode) {
    // This sends the TLS close message but leaves the socket open, so the stream sees an orderly
    // end and not a broken connection.
    SSL_shutdown(pair_->client);
    char buf[10];
    int ssl_error = 0, sys_errno = 0;
    EXPECT_EQ(stream_->read(buf, sizeof buf, ssl_error, sys_errno), 0);
    EXPECT_EQ(ssl_error, SSL_ERROR_ZERO_RETURN);
}

TEST_F(SslStream, WritesGoOutWholeAndAreCounted) {
    const std::string data = pattern(5000, 6);
    // The server's stream writes; the client's session reads.
    int ssl_error = 0, sys_errno = 0;
    ASSERT_EQ(stream_->write(data.data(), data.size(), ssl_error, sys_errno), 5000);
    EXPECT_EQ(stream_->sent(), 5000u);
    EXPECT_EQ(stream_->max_write(), 5000u);
    std::string got(5000, '\0');
    // SSL_read returns data from one record at a time, so getting 5000 bytes in one call shows
    // that the write was not split.
    ASSERT_EQ(SSL_read(pair_->client, got.data(), 5000), 5000);
    EXPECT_EQ(got, data);
}

TEST_F(SslStream, FailedWriteReportsTheSystemError) {
    close(pair_->client_fd);
    // Keeps the pair's destructor from closing this number again, when it might already belong to
    // another descriptor.
    pair_->client_fd = -1;
    const std::string data = pattern(100, 7);
    int ssl_error = 0, sys_errno = 0;
    EXPECT_LE(stream_->write(data.data(), data.size(), ssl_error, sys_errno), 0);
    EXPECT_EQ(ssl_error, SSL_ERROR_SYSCALL);
    // The write can fail with EPIPE only because the suite's setup ignores SIGPIPE, which would
    // otherwise end the process.
    EXPECT_EQ(sys_errno, EPIPE);
    EXPECT_EQ(stream_->sent(), 0u);
    // Leaves the thread's OpenSSL error queue empty for the tests that follow.
    ERR_clear_error();
}

TEST_F(SslStream, CopyOutOfMoreThanIsHeldThrows) {
    char buf[4];
    // Nothing is held, so 4 bytes are too many. This breach throws, unlike the buffer's own
    // contracts, which abort.
    EXPECT_THROW(ssl_stream_->copy_out(buf, 4), std::runtime_error);
    EXPECT_EQ(ssl_stream_->copy_out(buf, 0), 0u);
}

TEST_F(SslStream, PeekAndGetWorkOnTheHeldBytes) {
    const std::string data = pattern(30, 8);
    pair_->client_send(data);
    int ssl_error = 0, sys_errno = 0;
    // Loads the bytes into the stream without copying any out, so all 30 are there to inspect.
    ASSERT_EQ(ssl_stream_->fill(30, ssl_error, sys_errno), 30);
    EXPECT_EQ(ssl_stream_->buffered(), 30u);
    auto view = ssl_stream_->peek();
    ASSERT_EQ(view.size(), 30u);
    EXPECT_EQ(std::memcmp(view.data(), data.data(), 30), 0);
    auto got = ssl_stream_->begin_get();
    EXPECT_EQ(got.size(), 30u);
    ssl_stream_->end_get(10);
    EXPECT_EQ(ssl_stream_->buffered(), 20u);
    // The view is taken anew, because the held bytes now begin with byte 10 of the data.
    EXPECT_EQ(std::memcmp(ssl_stream_->peek().data(), data.data() + 10, 20), 0);
}

TEST_F(SslStream, VerboseDestructionReportsTheCountersOnce) {
    const std::string data = pattern(50, 9);
    pair_->client_send(data);
    char buf[50];
    int ssl_error = 0, sys_errno = 0;
    ASSERT_EQ(stream_->read(buf, 50, ssl_error, sys_errno), 50);
    ASSERT_EQ(stream_->write(buf, 20, ssl_error, sys_errno), 20);

    // Installed after the traffic, so that only what is logged while the stream is released and
    // destroyed gets collected.
    socket_test::VerboseLog log;
    stream_->release_ssl();
    stream_.reset();

    ASSERT_EQ(log.lines().size(), 1u);
    // The part before the bar is the source name passed to the log hook; the counters match the 50
    // bytes read and the 20 written above.
    EXPECT_EQ(log.lines()[0],
              "dm/lib/socket_ssl|\nSsl Stats:\n"
              "    Sent:                  20\n"
              "    Received:              50\n"
              "    Max Read:              50\n"
              "    Max Write:             20\n\n");
}

using SslStreamDeathTest = SslStream;

TEST_F(SslStreamDeathTest, SessionContractsEndTheProcess) {
    // Destroying a stream that still holds its session.
    EXPECT_DEATH(
        {
            Interface *s = dm::lib::socket::make_ssl_stream(pair_->client, false);
            delete s;
        },
        "m_p_ssl == nullptr");
    // Releasing twice, and asking for the session after it was released.
    EXPECT_DEATH(
        {
            stream_->release_ssl();
            stream_->release_ssl();
        },
        "");
    EXPECT_DEATH(
        {
            stream_->release_ssl();
            stream_->ssl();
        },
        "");
    SSL *null_ssl = nullptr;
    EXPECT_DEATH(dm::lib::socket::make_ssl_stream(null_ssl, false), "");
    // The releases above happened in child processes, so this process's stream still holds the
    // server's session.
    EXPECT_EQ(stream_->ssl(), pair_->server);
}

TEST(SslStreamDefault, ADefaultStreamHoldsNothing) {
    // No release_ssl is needed before this one is destroyed, as it never got a session.
    Ssl s;
    EXPECT_EQ(s.buffered(), 0u);
    EXPECT_EQ(s.available(), 0);
    EXPECT_EQ(s.sent(), 0u);
    EXPECT_TRUE(s.peek().empty());
}

}  // namespace
