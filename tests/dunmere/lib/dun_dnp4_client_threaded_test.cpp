// The DNP4 client stream against a server played on a thread of the test with the DNP4
// commands: which blocklets go out and how, the menus and their flags, the tag checks, the
// faults of a server (each ends the stream with an error and, where the rules say, a cancel),
// stitches, and the handle store stream's DNP4 form.
#include "dunmere/lib/dun_dnp4_client.h"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dunmere/lib/dun_connect_info.h"
#include "dunmere/lib/dun_dnp4_commands.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_handle.h"
#include "dunmere/lib/dun_handle_store_stream.h"
#include "dunmere/lib/dun_session_handle.h"
#include "lib_trelmoor_c/clientsv.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/signature.h"
#include "lib_trelmoor_c/trm_socket.h"
#include "tests/dunmere/lib/dun_dnp4_client_test_util.h"
#include "tests/dunmere/lib/store_blob_util.h"
#include "tests/dunmere/lib/test_filter.h"
#include "tests/support/digest.h"
#include "tests/support/hang_watchdog.h"
#include "tests/support/sample_data.h"

namespace {

using dnp4_test::Error;
using dnp4_test::Link;
using kestran::test::md5_string;
using kestran::test::sample_random_string;

constexpr uint64_t kBlocklet = 4096;   // the fixed parser's length in the test settings
constexpr uint32_t kStoreFlags = DUN_DNP4_MENU_STORE | DUN_DNP4_MENU_COMPRESSED_ENABLED;

std::string bytes_of(const dun_blocklet_hash_t &hash) {
    return std::string(reinterpret_cast<const char *>(dun_blocklet_hash_get_data(&hash)),
                       dun_blocklet_hash_get_width(&hash));
}
// Blocklets alternately of zeros (they compress) and random bytes (they do not).
std::string client_mixed_data(uint64_t blocklets) {
    std::string data;
    for (uint64_t i = 0; i < blocklets; ++i) {
        data += i % 2 == 0 ? std::string(kBlocklet, '\0') : sample_random_string(kBlocklet, i);
    }
    return data;
}

// A seeded sample image of `size` bytes (text that compresses, empty pages that repeat) with
// every `random_every`-th blocklet random (it does not compress).
std::string client_seeded_pages(uint64_t size, uint64_t seed, uint64_t random_every) {
    std::string data(size, '\0');
    kestran::test::SampleImage(data.size(), seed).fill(0, reinterpret_cast<uint8_t *>(data.data()), data.size());
    for (uint64_t at = 0; at < data.size(); at += random_every * kBlocklet)
        data.replace(at, kBlocklet, sample_random_string(kBlocklet, at));
    return data;
}

struct Menu {
    uint16_t flags;
    uint64_t first;
    uint64_t stream_length;
    std::string tag;
    std::vector<std::string> hashes;
};
struct BlockletReply {
    uint16_t flags;            // reply flags
    uint32_t blocklet_flags;
    std::string hash;
    bool matches_hash;         // the data (decompressed) hashes to the hash
    std::string data;          // as sent
};
struct Stitch {
    uint32_t flag;
    std::string tag;
    uint64_t offset;
    uint64_t length;
};

// What the played server does. Tags go out on replies to menus with the last or tag flag.
struct Script {
    enum class Tag { computed, none, wrong, short_width };
    uint32_t menu_count = 4;
    // For a menu, the blocklet requests to send: indexes into the menu, in order.
    std::function<std::vector<std::vector<uint64_t>>(const Menu &)> requests = [](const Menu &) {
        return std::vector<std::vector<uint64_t>>{};
    };
    Tag tag = Tag::computed;
    bool reply_last = true;
    int error_menu = -1;          // this menu's reply carries the error
    int32_t error_code = 10013;
    int raw_menu = -1;            // this menu is answered with raw bytes instead
    uint32_t raw_channel = DUN_DNP4_CHANNEL_MENU;
    std::string raw;
    bool stitch_error = false;
    // Called with each menu's number before its requests go out (the server may hold them).
    std::function<void(size_t, const Menu &)> before_requests;
};

// One request a menu for each of its blocklets but every `every`-th of the stream (counted
// from `skipped`), which the server already holds.
std::function<std::vector<std::vector<uint64_t>>(const Menu &)> asking_all_but(uint64_t every, uint64_t skipped) {
    return [every, skipped](const Menu &menu) {
        std::vector<std::vector<uint64_t>> asked(1);
        for (uint64_t i = 0; i < menu.hashes.size(); ++i)
            if ((menu.first + i) % every != skipped) asked[0].push_back(i);
        if (asked[0].empty()) asked.clear();
        return asked;
    };
}

struct Seen {
    std::string keyword;
    uint32_t announced_flags = 0;
    std::vector<Menu> menus;
    std::vector<BlockletReply> replies;
    std::vector<Stitch> stitches;
    std::string sent_tag;             // the last tag the server named
    int cancels = 0;
    int32_t cancel_code = 0;
    std::string cancel_text;
    std::vector<std::string> order;   // "menu", "stitch", "cancel"
};

// Two runs offered, asked for and sent the same.
void expect_same_exchange(const Seen &one, const Seen &two) {
    ASSERT_GT(one.menus.size(), 20u);
    ASSERT_EQ(two.menus.size(), one.menus.size());
    for (size_t m = 0; m < one.menus.size(); ++m) {
        EXPECT_EQ(two.menus[m].flags, one.menus[m].flags) << m;
        EXPECT_EQ(two.menus[m].first, one.menus[m].first) << m;
        EXPECT_EQ(two.menus[m].stream_length, one.menus[m].stream_length) << m;
        EXPECT_EQ(two.menus[m].tag, one.menus[m].tag) << m;
        ASSERT_EQ(two.menus[m].hashes, one.menus[m].hashes) << m;
    }
    ASSERT_EQ(two.replies.size(), one.replies.size());
    for (size_t k = 0; k < one.replies.size(); ++k) {
        ASSERT_TRUE(two.replies[k].matches_hash) << k;
        ASSERT_EQ(two.replies[k].hash, one.replies[k].hash) << k;
        ASSERT_EQ(two.replies[k].blocklet_flags, one.replies[k].blocklet_flags) << k;
        ASSERT_EQ(two.replies[k].data, one.replies[k].data) << k;
    }
    EXPECT_EQ(two.order, one.order);
}

// Which requested blocklets the client finds: the first equal hash from where the request's
// last match ended (a request asks in menu order).
uint64_t expected_replies(const std::vector<std::string> &menu, const std::vector<uint64_t> &request) {
    uint64_t n = 0;
    uint64_t cursor = 0;
    for (uint64_t index : request) {
        for (uint64_t j = cursor; j < menu.size(); ++j) {
            if (menu[j] == menu[index]) {
                ++n;
                cursor = j + 1;
                break;
            }
        }
    }
    return n;
}

// Whether the next command is a blocklet reply; false when the client sent something on the
// menu channel instead (a client that gave up on a request cancels) or the link failed.
bool reply_next(transaction_t *t) {
    for (;;) {
        if (tr_available(t, DUN_DNP4_CHANNEL_BLOCKLET) > 0) return true;
        if (tr_available(t, DUN_DNP4_CHANNEL_MENU) > 0 || tr_channel_ended(t, DUN_DNP4_CHANNEL_BLOCKLET)) return false;
        bool arrived = false;
        if (Error(tr_wait_input(t, -1, &arrived)) || !arrived) return false;
    }
}

// The server's side of the version exchange and its configuration; false when the link failed.
bool answer_greeting(transaction_t *t, uint32_t menu_count, uint32_t *announced_flags, std::string *keyword) {
    uint16_t version = 0;
    return !Error(dun_dnp4_read_version(t, DUN_DNP4_CHANNEL_CONTROL, announced_flags, &version)) &&
           dun_trans_read_text(t, 0, 128, *keyword) && dun_trans_write_text(t, 0, "DNP4Server_V5") &&
           !Error(tr_reset_channel(t, 0)) &&
           !Error(dun_dnp4_write_server_config(t, DUN_DNP4_CHANNEL_CONTROL, 6, menu_count, 2));
}

void serve(transaction_t *t, const Script &script, Seen &seen) {
    if (!answer_greeting(t, script.menu_count, &seen.announced_flags, &seen.keyword)) return;
    sgf_t *running = sg_create(SG_MD5);
    sgf_t *check = sg_create(SG_MD5);
    std::vector<uint8_t> buffer(1 << 20);
    for (int n = 0;; ++n) {
        uint32_t command = 0;
        uint32_t length = 0;
        if (Error(dun_dnp4_read_header(t, DUN_DNP4_CHANNEL_MENU, &command, &length))) break;
        if (command == DUN_DNP4_CANCEL) {
            errstack_t *reason = nullptr;
            if (Error(dun_dnp4_read_cancel_body(t, DUN_DNP4_CHANNEL_MENU, length, &reason))) break;
            Error owner(reason);
            seen.cancels++;
            seen.cancel_code = owner.code();
            seen.cancel_text = owner.text();
            seen.order.push_back("cancel");
            if (Error(dun_dnp4_write_cancel_reply(t, DUN_DNP4_CHANNEL_MENU))) break;
            continue;
        }
        if (command == DUN_DNP4_STITCH_REQUEST) {
            dun_dnp4_stitch_request_t request{};
            if (Error(dun_dnp4_stitch_request_read(t, DUN_DNP4_CHANNEL_MENU, length, &request))) break;
            seen.stitches.push_back({request.flag,
                                     std::string(reinterpret_cast<const char *>(dun_blob_tag_get_data(&request.tag)),
                                                 dun_blob_tag_get_length(&request.tag)),
                                     request.offset, request.length});
            seen.order.push_back("stitch");
            errstack_t *error = script.stitch_error ? es_create(5, "No such BLOB.") : nullptr;
            Error sent = dun_dnp4_stitch_reply_write(t, DUN_DNP4_CHANNEL_MENU, request.length, request.flag, error);
            if (error != nullptr) es_destroy(error);
            if (sent || Error(tr_flush_e(t, DUN_DNP4_CHANNEL_MENU))) break;
            continue;
        }
        dun_dnp4_menu_request_t request;
        dun_dnp4_menu_request_initialise(&request);
        if (Error(dun_dnp4_menu_request_read(t, DUN_DNP4_CHANNEL_MENU, command, length, nullptr, &request))) break;
        Menu menu{request.flags, request.first, request.stream_length,
                  request.tag != nullptr ? std::string(reinterpret_cast<const char *>(dun_blob_tag_get_data(request.tag)),
                                                       dun_blob_tag_get_length(request.tag))
                                         : std::string(),
                  {}};
        for (uint64_t i = 0; i < request.count; ++i) {
            menu.hashes.push_back(bytes_of(request.blocklets[i].hash));
            sg_block(running, dun_blocklet_hash_get_data(&request.blocklets[i].hash),
                     dun_blocklet_hash_get_width(&request.blocklets[i].hash));
        }
        seen.menus.push_back(menu);
        seen.order.push_back("menu");
        if (script.before_requests) script.before_requests(seen.menus.size() - 1, menu);
        if (n == script.raw_menu) {
            dun_dnp4_menu_request_clear(&request);
            if (Error(tr_write_e(t, script.raw_channel, script.raw.data(), script.raw.size())) ||
                Error(tr_flush_e(t, script.raw_channel))) {
                break;
            }
            continue;
        }
        bool failed = false;
        bool abandoned = false;
        for (const std::vector<uint64_t> &indexes : script.requests(menu)) {
            if (abandoned) break;
            std::vector<dun_parsed_blocklet_t> asked;
            for (uint64_t index : indexes) asked.push_back(request.blocklets[index]);
            std::vector<dun_dnp4_menu_entry_t> entries(asked.size(), {DUN_DNP4_ENTRY_NEW, 0});
            uint64_t written = 0;
            failed = failed || Error(dun_dnp4_blocklet_request_write(t, DUN_DNP4_CHANNEL_BLOCKLET, 5, false, true,
                                                                     nullptr, asked.data(), entries.data(), asked.size(),
                                                                     0, nullptr, &written));
            for (uint64_t k = expected_replies(menu.hashes, indexes); k > 0 && !failed; --k) {
                if (!reply_next(t)) {
                    abandoned = true;
                    break;
                }
                dun_parsed_blocklet_t got{};
                got.data = buffer.data();
                dun_dnp4_blocklet_reply_t reply{};
                reply.blocklet = &got;
                failed = static_cast<bool>(Error(dun_dnp4_blocklet_reply_read(
                    t, DUN_DNP4_CHANNEL_BLOCKLET, buffer.size(), &reply, nullptr, nullptr)));
                if (failed) break;
                const uint64_t d = dun_dnp4_blocklet_data_length(&got);
                seen.replies.push_back({reply.flags, got.flags, bytes_of(got.hash),
                                        dun_parsed_blocklet_verify(nullptr, &got, check, true),
                                        std::string(reinterpret_cast<char *>(buffer.data()), d)});
            }
        }
        if (abandoned) {
            dun_dnp4_menu_request_clear(&request);
            continue;
        }
        dun_dnp4_menu_reply_t reply;
        dun_dnp4_menu_reply_initialise(&reply);
        reply.first = request.first;
        reply.count = request.count;
        reply.entries = new dun_dnp4_menu_entry_t[request.count + 1]();
        const bool ending = (request.flags & (DUN_DNP4_MENU_LAST | DUN_DNP4_MENU_TAG)) != 0;
        reply.last = script.reply_last && (request.flags & DUN_DNP4_MENU_LAST) != 0;
        if (ending && script.tag != Script::Tag::none) {
            std::string tag(reinterpret_cast<const char *>(sg_final_result(running)), 16);
            if (script.tag == Script::Tag::wrong) tag[0] ^= 1;
            if (script.tag == Script::Tag::short_width) tag.pop_back();
            reply.tag = dun_blob_tag_create(tag.data(), tag.size());
            seen.sent_tag = tag;
        }
        if (n == script.error_menu) reply.error = es_create(script.error_code, "Disk usage limit reached.");
        dun_statistics_operation_set(&reply.statistics, menu.stream_length, 1000 + n, 500 + n);
        failed = failed || Error(dun_dnp4_menu_reply_write(t, DUN_DNP4_CHANNEL_MENU, &reply, nullptr));
        dun_dnp4_menu_reply_clear(&reply);
        dun_dnp4_menu_request_clear(&request);
        if (failed) break;
    }
    sg_destroy(check);
    sg_destroy(running);
}

// A client connected to the played server, which runs until the connection is dropped.
struct Played {
    Link link;
    Script script;
    Seen seen;
    std::thread server;

    explicit Played(Script s, int64_t tag_kind = DUN_SETTINGS_TAG_HASH_OF_HASHES)
        : link(dnp4_test::fixed_settings(tag_kind)), script(std::move(s)) {
        server = std::thread([this] { serve(link.server, script, seen); });
    }
    ~Played() { stop(); }
    // Drops the connection and waits for the server: `seen` is then complete.
    void stop() {
        link.drop();
        if (server.joinable()) server.join();
    }
    dun_dnp4_client_t *open(uint64_t shift = 0, uint64_t buffer = 1024) {
        dun_dnp4_client_t *stream = nullptr;
        Error error = dun_dnp4_client_create(link.client, 1, false, false, false, shift, nullptr, buffer, &stream);
        EXPECT_FALSE(error) << error.text();
        return stream;
    }
    // A stream whose requested blocklets are compressed by `threads` workers (0: by the caller)
    // and whose menus in flight are finished by the exchange thread or not.
    dun_dnp4_client_t *open_with_workers(uint32_t threads, uint32_t exchange = 1, uint64_t buffer = 1024) {
        dun_dnp4_client_t *stream = open(0, buffer);
        if (stream != nullptr) {
            stream->compression_threads = threads;
            stream->exchange_threads = exchange;
        }
        return stream;
    }
};

// Ten blocklets in menus of four; the server asks for every third one.
TEST(Dnp4ClientStream, SendsOnlyRequestedBlockletsCompressedWhenSmaller) {
    Script script;
    script.requests = [](const Menu &menu) {
        std::vector<uint64_t> asked;
        for (uint64_t i = 0; i < menu.hashes.size(); ++i) {
            if ((menu.first + i) % 3 == 0) asked.push_back(i);
        }
        return std::vector<std::vector<uint64_t>>{asked};
    };
    Played played(script);
    dun_dnp4_client_t *stream = played.open();
    ASSERT_NE(stream, nullptr);
    const std::string data = client_mixed_data(10);
    Error written = dun_dnp4_client_write(stream, data.data(), data.size(), DUN_DNP4_WRITE_FINISH);
    ASSERT_FALSE(written) << written.text();
    EXPECT_EQ(stream->state, DUN_DNP4_CLIENT_FINISHED);
    EXPECT_EQ(stream->offered, 10u);
    EXPECT_EQ(stream->menus, 3u);
    EXPECT_EQ(stream->menu_replies, 3u);
    EXPECT_EQ(stream->requested, 4u);
    EXPECT_EQ(stream->blocklet_requests, 3u);
    EXPECT_EQ(stream->blocklet_replies, 4u);
    EXPECT_EQ(stream->fill, 0u);
    std::string tag(16, '\0');
    dun_dnp4_client_get_tag(stream, tag.data());
    dun_statistics_operation_t statistics;
    dun_statistics_operation_initialise(&statistics);
    ASSERT_FALSE(Error(dun_dnp4_client_get_statistics(stream, &statistics)));
    EXPECT_EQ(statistics.unique_bytes, 1002u);
    dun_dnp4_client_destroy(stream);
    played.stop();

    const std::vector<Menu> &menus = played.seen.menus;
    EXPECT_EQ(played.seen.keyword, "DNP4Server");
    ASSERT_EQ(menus.size(), 3u);
    const uint16_t flags[] = {DUN_DNP4_MENU_OPEN | kStoreFlags, kStoreFlags, DUN_DNP4_MENU_LAST | kStoreFlags};
    std::vector<std::string> hashes;
    for (size_t m = 0; m < 3; ++m) {
        EXPECT_EQ(menus[m].flags, flags[m]) << m;
        EXPECT_EQ(menus[m].first, 4 * m);
        EXPECT_EQ(menus[m].stream_length, data.size());
        hashes.insert(hashes.end(), menus[m].hashes.begin(), menus[m].hashes.end());
    }
    ASSERT_EQ(hashes.size(), 10u);
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ(hashes[i], md5_string(data.substr(i * kBlocklet, kBlocklet))) << i;
    // The tag is the hash of the hashes, carried by the last menu too.
    std::string joined;
    for (const std::string &h : hashes) joined += h;
    EXPECT_EQ(tag, md5_string(joined));
    EXPECT_EQ(menus[2].tag, tag);

    const std::vector<BlockletReply> &replies = played.seen.replies;
    ASSERT_EQ(replies.size(), 4u);
    const size_t asked[] = {0, 3, 6, 9};
    for (size_t k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(replies[k].hash, hashes[asked[k]]);
        EXPECT_TRUE(replies[k].matches_hash);
        EXPECT_EQ(replies[k].flags, 0u);
        // Zeros compress; random bytes go as they are, marked incompressible.
        const bool zeros = asked[k] % 2 == 0;
        EXPECT_EQ(replies[k].blocklet_flags & (DUN_PARSED_BLOCKLET_COMPRESSED | DUN_PARSED_BLOCKLET_INCOMPRESSIBLE),
                  zeros ? DUN_PARSED_BLOCKLET_COMPRESSED : DUN_PARSED_BLOCKLET_INCOMPRESSIBLE);
        if (zeros) { EXPECT_LT(replies[k].data.size(), kBlocklet); }
        if (!zeros) { EXPECT_EQ(replies[k].data, data.substr(asked[k] * kBlocklet, kBlocklet)); }
    }
}

// Blocklets longer than the store's maximum (the fixed parser keeps only its mean) are longer
// than the compression work blocks: they go uncompressed rather than overrun them.
TEST(Dnp4ClientStream, BlockletsAboveTheMaximumGoUncompressed) {
    Script script;
    script.requests = [](const Menu &menu) {
        return menu.hashes.empty() ? std::vector<std::vector<uint64_t>>{} : std::vector<std::vector<uint64_t>>{{0}};
    };
    Played played(script);
    dun_settings_set_integer(dun_client_get_settings(played.link.client), DUN_SETTING_MaximumBlockletLength, 2048);
    dun_dnp4_client_t *stream = played.open();
    ASSERT_NE(stream, nullptr);
    const std::string data(kBlocklet, '\0');
    Error written = dun_dnp4_client_write(stream, data.data(), data.size(), DUN_DNP4_WRITE_FINISH);
    ASSERT_FALSE(written) << written.text();
    dun_dnp4_client_destroy(stream);
    played.stop();
    ASSERT_EQ(played.seen.replies.size(), 1u);
    EXPECT_EQ(played.seen.replies[0].blocklet_flags & DUN_PARSED_BLOCKLET_INCOMPRESSIBLE,
              DUN_PARSED_BLOCKLET_INCOMPRESSIBLE);
    EXPECT_EQ(played.seen.replies[0].data, data);
}

// A store of some MiB of pages (text that compresses, random pages that do not, empty pages
// that repeat) in menus of 512, the server asking for four blocklets of five in two requests
// a menu: whether the caller's thread compresses or one or the most workers do, every reply
// decodes to its hash, the replies come in request order, and the bytes on the wire are the same.
TEST(Dnp4ClientStream, WorkersSendTheSameRepliesInRequestOrder) {
    const std::string data = client_seeded_pages(6 << 20, 1, 7);
    Script script;
    script.menu_count = 512;
    script.requests = [](const Menu &menu) {
        std::vector<std::vector<uint64_t>> asked(2);
        for (uint64_t i = 0; i < menu.hashes.size(); ++i) {
            if (i % 5 != 0) asked[i < menu.hashes.size() / 2 ? 0 : 1].push_back(i);
        }
        std::erase_if(asked, [](const std::vector<uint64_t> &request) { return request.empty(); });
        return asked;
    };
    std::vector<BlockletReply> single;
    for (uint32_t threads : {0u, 1u, uint32_t{DUN_DNP4_CLIENT_COMPRESSION_THREADS}}) {
        SCOPED_TRACE(threads);
        Played played(script);
        dun_dnp4_client_t *stream = played.open_with_workers(threads);
        ASSERT_NE(stream, nullptr);
        Error written = dun_dnp4_client_write(stream, data.data(), data.size(), DUN_DNP4_WRITE_FINISH);
        ASSERT_FALSE(written) << written.text();
        EXPECT_EQ(stream->state, DUN_DNP4_CLIENT_FINISHED);
        EXPECT_EQ(stream->compressor != nullptr, threads > 0);
        dun_dnp4_client_destroy(stream);
        played.stop();

        // What the requests asked for, in their order, as the client's one forward scan finds it.
        std::vector<std::string> expected;
        for (const Menu &menu : played.seen.menus) {
            for (const std::vector<uint64_t> &request : script.requests(menu)) {
                uint64_t cursor = 0;
                for (uint64_t index : request) {
                    for (uint64_t j = cursor; j < menu.hashes.size(); ++j) {
                        if (menu.hashes[j] == menu.hashes[index]) {
                            expected.push_back(menu.hashes[j]);
                            cursor = j + 1;
                            break;
                        }
                    }
                }
            }
        }
        const std::vector<BlockletReply> &replies = played.seen.replies;
        ASSERT_EQ(replies.size(), expected.size());
        uint64_t compressed = 0;
        for (size_t k = 0; k < replies.size(); ++k) {
            ASSERT_EQ(replies[k].hash, expected[k]) << k;
            ASSERT_TRUE(replies[k].matches_hash) << k;
            if ((replies[k].blocklet_flags & DUN_PARSED_BLOCKLET_COMPRESSED) != 0) compressed++;
        }
        EXPECT_GT(compressed, replies.size() / 2);
        EXPECT_LT(compressed, replies.size());
        if (threads == 0) {
            single = replies;
            continue;
        }
        for (size_t k = 0; k < replies.size(); ++k) {
            ASSERT_EQ(replies[k].blocklet_flags, single[k].blocklet_flags) << k;
            ASSERT_EQ(replies[k].data, single[k].data) << k;
        }
    }
}

// A blocklet that fails to compress on a worker fails the write on the caller's thread, with
// the worker's error and a cancel, and no reply goes out for it or after it. (A stream never
// gets a header form other than 2 or 3 from a server; the test sets one to make the codec refuse.)
TEST(Dnp4ClientStream, CompressionErrorOfAWorkerFailsTheWrite) {
    Script script;
    script.menu_count = 64;
    script.requests = [](const Menu &menu) {
        std::vector<uint64_t> all(menu.hashes.size());
        for (uint64_t i = 0; i < all.size(); ++i) all[i] = i;
        return all.empty() ? std::vector<std::vector<uint64_t>>{} : std::vector<std::vector<uint64_t>>{all};
    };
    const std::string data = client_mixed_data(64);
    for (uint32_t threads : {0u, 1u, uint32_t{DUN_DNP4_CLIENT_COMPRESSION_THREADS}}) {
        SCOPED_TRACE(threads);
        Played played(script);
        dun_dnp4_client_t *stream = played.open_with_workers(threads);
        ASSERT_NE(stream, nullptr);
        stream->header_kind = 5;
        Error error = dun_dnp4_client_write(stream, data.data(), data.size(), DUN_DNP4_WRITE_FINISH);
        EXPECT_EQ(error.code(), DUN_ERROR_BAD_VALUE) << error.text();
        EXPECT_TRUE(error.has("Unsupported compressed block header version 5.")) << error.text();
        EXPECT_EQ(stream->state, DUN_DNP4_CLIENT_FAILED);
        EXPECT_EQ(stream->blocklet_replies, 0u);
        dun_dnp4_client_destroy(stream);
        played.stop();
        EXPECT_EQ(played.seen.replies.size(), 0u);
        EXPECT_EQ(played.seen.cancels, 1);
        EXPECT_EQ(played.seen.cancel_code, DUN_ERROR_BAD_VALUE);
    }
}

// A seeded image of 1.5 MiB written in pieces, in menus of 16, the server asking for most
// blocklets: with the exchange thread finishing each menu in flight while the next piece is
// taken and cut (into a buffer that fits a few pieces, so that the spare buffer takes turns
// with it; some pieces too short to cut a blocklet), the menus, the replies and their order
// are those of one thread, and so is the tag. With the spare limited to less than the
// longest piece, those pieces wait for the menu in flight instead: the same bytes again, and
// neither buffer grows, the spare staying within its limit.
TEST(Dnp4ClientStream, ExchangeThreadKeepsTheBytesOfOneThread) {
    const std::string data = client_seeded_pages(3 << 19, 7, 5);
    Script script;
    script.menu_count = 16;
    script.requests = asking_all_but(4, 3);
    struct Outcome {
        Seen seen;
        std::string tag;
    };
    std::vector<Outcome> outcomes;
    const struct {
        uint32_t exchange;
        uint64_t spare_limit;
    } runs[] = {{0, DUN_DNP4_CLIENT_SPARE_LIMIT}, {1, DUN_DNP4_CLIENT_SPARE_LIMIT}, {1, 120000}};
    for (const auto &run : runs) {
        SCOPED_TRACE(run.spare_limit);
        SCOPED_TRACE(run.exchange);
        Played played(script);
        const uint64_t buffer = 3 * 100000;
        dun_dnp4_client_t *stream = played.open_with_workers(2, run.exchange, buffer);
        ASSERT_NE(stream, nullptr);
        stream->spare_limit = run.spare_limit;
        // Pieces of a few sizes: some that fill the buffer, some too short to cut a blocklet.
        const uint64_t pieces[] = {100000, 1000, 150000, 3000, 60000};
        for (uint64_t at = 0, k = 0; at < data.size(); at += pieces[k++ % 5]) {
            const uint64_t n = std::min<uint64_t>(pieces[k % 5], data.size() - at);
            const bool last = at + n == data.size();
            Error written = dun_dnp4_client_write(stream, data.data() + at, n,
                                                  last ? DUN_DNP4_WRITE_FINISH : DUN_DNP4_WRITE_DATA);
            ASSERT_FALSE(written) << written.text();
            ASSERT_EQ(std::max(stream->capacity, stream->spare_capacity), buffer);
            ASSERT_LE(std::min(stream->capacity, stream->spare_capacity), run.spare_limit);
        }
        EXPECT_EQ(stream->state, DUN_DNP4_CLIENT_FINISHED);
        EXPECT_EQ(stream->exchange != nullptr, run.exchange > 0);
        EXPECT_EQ(stream->menu_replies, stream->menus);
        std::string tag(16, '\0');
        dun_dnp4_client_get_tag(stream, tag.data());
        dun_dnp4_client_destroy(stream);
        played.stop();
        outcomes.push_back({played.seen, tag});
    }
    for (size_t run = 1; run < outcomes.size(); ++run) {
        SCOPED_TRACE(run);
        expect_same_exchange(outcomes[0].seen, outcomes[run].seen);
        EXPECT_EQ(outcomes[run].tag, outcomes[0].tag);
    }
}

// Memory lent to a stream with handed writes: each block is poisoned and freed as soon as the
// stream gives it back, so that bytes the stream still needed then go out wrong (or are a use
// after free under the sanitizers).
struct Lender {
    std::thread::id caller = std::this_thread::get_id();
    std::map<void *, uint64_t> lent;   // block -> size, until given back
    uint64_t given_back = 0;
    bool other_thread = false;

    // A block of `headroom` bytes and then `bytes`.
    void *lend(const std::string &bytes, uint64_t headroom) {
        auto *block = static_cast<uint8_t *>(std::malloc(headroom + bytes.size()));
        std::memset(block, 0x33, headroom);
        std::memcpy(block + headroom, bytes.data(), bytes.size());
        lent[block] = headroom + bytes.size();
        return block;
    }
    static void release(void *memory, void *user) {
        auto *self = static_cast<Lender *>(user);
        if (std::this_thread::get_id() != self->caller) self->other_thread = true;
        auto found = self->lent.find(memory);
        ASSERT_NE(found, self->lent.end()) << "a block given back twice, or never lent";
        std::memset(memory, 0xEE, found->second);
        std::free(memory);
        self->lent.erase(found);
        self->given_back++;
    }
    ~Lender() {
        for (auto &[block, size] : lent) std::free(block);
    }
};

// Handed writes cut, offer and send exactly what copied writes of the same pieces do, whether
// the tail fits the headroom (cut in place) or not (copied), mixed with copied writes, with
// and without the feeder and the exchange thread; every block goes back once, on the caller's
// thread, and none before the stream is done with its bytes (the poisoned blocks would show).
// Pieces too short to cut a blocklet are among them.
TEST(Dnp4ClientStream, HandedBuffersCutInPlaceAndGoBackOnceDone) {
    const std::string data = client_seeded_pages(3 << 19, 9, 5);
    Script script;
    script.menu_count = 16;
    script.requests = asking_all_but(3, 1);
    const struct {
        const char *name;
        uint32_t exchange;
        uint32_t feeder;
        uint64_t headroom;   // 0: copied writes
        bool mixed;          // every third piece copied
    } runs[] = {{"copied", 1, 1, 0, false},
                {"handed", 1, 1, 8 * kBlocklet, false},
                {"handed, no feeder", 1, 0, 8 * kBlocklet, false},
                {"handed, no exchange, no feeder", 0, 0, 8 * kBlocklet, false},
                {"tails over the headroom", 1, 1, 100, false},
                {"mixed", 1, 1, 8 * kBlocklet, true}};
    std::vector<Seen> seen;
    std::vector<std::string> tags;
    for (const auto &run : runs) {
        SCOPED_TRACE(run.name);
        Played played(script);
        Lender lender;
        dun_dnp4_client_t *stream = played.open_with_workers(2, run.exchange, 3 * 100000);
        ASSERT_NE(stream, nullptr);
        stream->feeder_threads = run.feeder;
        const uint64_t pieces[] = {100000, 1000, 150000, 3000, 60000};
        uint64_t handed = 0;
        for (uint64_t at = 0, k = 0; at < data.size(); at += pieces[k++ % 5]) {
            const uint64_t n = std::min<uint64_t>(pieces[k % 5], data.size() - at);
            Error written;
            if (run.headroom == 0 || (run.mixed && k % 3 == 2)) {
                written = dun_dnp4_client_write(stream, data.data() + at, n, DUN_DNP4_WRITE_DATA);
            } else {
                void *block = lender.lend(data.substr(at, n), run.headroom);
                written = dun_dnp4_client_write_handed(stream, block, run.headroom, n, &Lender::release, &lender);
                handed++;
            }
            ASSERT_FALSE(written) << written.text();
            ASSERT_EQ(dun_dnp4_client_get_length(stream), at + n);
        }
        ASSERT_FALSE(Error(dun_dnp4_client_finish(stream)));
        EXPECT_EQ(stream->feeder != nullptr, run.feeder > 0 && run.headroom != 0);
        EXPECT_EQ(stream->state, DUN_DNP4_CLIENT_FINISHED);
        EXPECT_TRUE(lender.lent.empty()) << "a finished stream holds no block";
        EXPECT_EQ(lender.given_back, handed);
        EXPECT_FALSE(lender.other_thread);
        std::string tag(16, '\0');
        dun_dnp4_client_get_tag(stream, tag.data());
        dun_dnp4_client_destroy(stream);
        played.stop();
        seen.push_back(played.seen);
        tags.push_back(tag);
    }
    for (size_t run = 1; run < seen.size(); ++run) {
        SCOPED_TRACE(runs[run].name);
        expect_same_exchange(seen[0], seen[run]);
        EXPECT_EQ(tags[run], tags[0]);
    }
}

// A handed block goes back only once the menu in flight no longer points into it: the server
// holds the requests of each menu until the caller has entered its next write, which takes
// the next block and cuts it while the exchange thread still waits to serve the menu.
TEST(Dnp4ClientStream, AHandedBlockOutlivesItsMenuInFlight) {
    for (uint32_t feeder : {0u, 1u}) {
    SCOPED_TRACE(feeder);
    const std::string data = client_seeded_pages(1 << 20, 4, 3);
    std::mutex mutex;
    std::condition_variable entered;
    uint64_t calls = 0;
    Script script;
    script.menu_count = 64;   // each piece below makes one menu
    script.requests = [](const Menu &menu) {
        std::vector<uint64_t> all(menu.hashes.size());
        for (uint64_t i = 0; i < all.size(); ++i) all[i] = i;
        return all.empty() ? std::vector<std::vector<uint64_t>>{} : std::vector<std::vector<uint64_t>>{all};
    };
    script.before_requests = [&](size_t number, const Menu &menu) {
        if ((menu.flags & DUN_DNP4_MENU_LAST) != 0) return;
        std::unique_lock<std::mutex> lock(mutex);
        entered.wait(lock, [&] { return calls >= number + 2; });
    };
    Played played(script);
    Lender lender;
    dun_dnp4_client_t *stream = played.open_with_workers(2, 1);
    ASSERT_NE(stream, nullptr);
    stream->feeder_threads = feeder;
    constexpr uint64_t kHeadroom = 2 * kBlocklet;
    const uint64_t pieces[] = {100000, 60000, 150000};
    auto call = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        ++calls;
        entered.notify_all();
    };
    for (uint64_t at = 0, k = 0; at < data.size(); at += pieces[k++ % 3]) {
        const uint64_t n = std::min<uint64_t>(pieces[k % 3], data.size() - at);
        call();
        void *block = lender.lend(data.substr(at, n), kHeadroom);
        ASSERT_FALSE(Error(dun_dnp4_client_write_handed(stream, block, kHeadroom, n, &Lender::release, &lender)));
    }
    call();
    ASSERT_FALSE(Error(dun_dnp4_client_finish(stream)));
    dun_dnp4_client_destroy(stream);
    played.stop();
    EXPECT_TRUE(lender.lent.empty());
    ASSERT_GT(played.seen.menus.size(), 8u);
    ASSERT_FALSE(played.seen.replies.empty());
    for (size_t k = 0; k < played.seen.replies.size(); ++k) ASSERT_TRUE(played.seen.replies[k].matches_hash) << k;
    }
}

// A handed write that fails (the server's error on a menu the exchange thread finishes, met
// by a later write) leaves the block of the call that returns the error to the caller, with
// its bytes as they were; every block handed over before it goes back, and nothing after.
// Without the feeder the third call meets the second menu's error; with it the fourth, the
// third write having been taken over before it failed.
TEST(Dnp4ClientStream, AFailedHandedWriteLeavesItsBlockToTheCaller) {
    const std::string data = client_mixed_data(16);
    for (uint32_t feeder : {0u, 1u}) {
        SCOPED_TRACE(feeder);
        Script script;
        script.error_menu = 1;
        Played played(script);
        Lender lender;
        dun_dnp4_client_t *stream = played.open_with_workers(1, 1);
        ASSERT_NE(stream, nullptr);
        stream->feeder_threads = feeder;
        constexpr uint64_t kHeadroom = 2 * kBlocklet;
        std::vector<void *> blocks;
        Error error;
        for (uint64_t at = 0; at < data.size() && !error; at += 4 * kBlocklet) {
            blocks.push_back(lender.lend(data.substr(at, 4 * kBlocklet), kHeadroom));
            error = dun_dnp4_client_write_handed(stream, blocks.back(), kHeadroom, 4 * kBlocklet, &Lender::release,
                                                 &lender);
        }
        EXPECT_EQ(error.code(), 10013) << error.text();
        const uint64_t calls = feeder == 0 ? 3 : 4;
        ASSERT_EQ(blocks.size(), calls);
        EXPECT_EQ(stream->state, DUN_DNP4_CLIENT_FAILED);
        EXPECT_EQ(lender.given_back, calls - 1);
        ASSERT_EQ(lender.lent.count(blocks.back()), 1u);
        EXPECT_EQ(std::memcmp(static_cast<uint8_t *>(blocks.back()) + kHeadroom,
                              data.data() + (calls - 1) * 4 * kBlocklet, 4 * kBlocklet),
                  0);
        dun_dnp4_client_destroy(stream);
        EXPECT_EQ(lender.given_back, calls - 1) << "the failed call's block is the caller's";
        played.stop();
        EXPECT_EQ(played.seen.cancels, 1);
    }
}

// With the data filters on, a menu's blocklets may lie in the parser's own memory (the meta
// data lifted out of the stream, the data moved together behind it), which the next write's
// parse frees or overwrites: while the exchange thread still serves that menu, the next write
// waits for it first. Records of the test filter written in pieces that each hold a header;
// the server asks for every blocklet, and every reply must hash to the hash the menu named
// (a freed meta-data blocklet is also a use after free under the sanitizers).
TEST(Dnp4ClientStream, FilteredMenuInFlightOutlivesTheNextParse) {
    filter_test::Framework framework({filter_test::null_filter()});
    std::vector<uint8_t> data;
    const std::string pages = client_seeded_pages(1 << 20, 3, 3);
    for (uint32_t k = 0; data.size() < (600u << 10); ++k) {
        filter_test::Header header;
        header.h = 64;
        header.d = 3000 + (k * 7) % 100;
        filter_test::append(data, header);
        data.insert(data.end(), pages.begin() + data.size(), pages.begin() + data.size() + header.d);
    }
    Script script;
    script.menu_count = 8;
    script.requests = [](const Menu &menu) {
        std::vector<std::vector<uint64_t>> asked(1);
        for (uint64_t i = 0; i < menu.hashes.size(); ++i) asked[0].push_back(i);
        if (asked[0].empty()) asked.clear();
        return asked;
    };
    Played played(script);
    dun_dnp4_client_t *stream = nullptr;
    Error created = dun_dnp4_client_create(played.link.client, DUN_FILTER_TYPE_UNKNOWN, false, false, false, 0,
                                           nullptr, 1 << 20, &stream);
    ASSERT_FALSE(created) << created.text();
    stream->exchange_threads = 1;
    const uint64_t pieces[] = {20000, 3500};
    for (uint64_t at = 0, k = 0; at < data.size(); at += pieces[k++ % 2]) {
        const uint64_t n = std::min<uint64_t>(pieces[k % 2], data.size() - at);
        const bool last = at + n == data.size();
        Error written = dun_dnp4_client_write(stream, data.data() + at, n,
                                              last ? DUN_DNP4_WRITE_FINISH : DUN_DNP4_WRITE_DATA);
        ASSERT_FALSE(written) << written.text();
    }
    EXPECT_EQ(stream->state, DUN_DNP4_CLIENT_FINISHED);
    EXPECT_EQ(dun_blob_parser_get_filter_type(stream->blob_parser), DUN_FILTER_TYPE_NULL);
    dun_dnp4_client_destroy(stream);
    played.stop();
    uint64_t offered = 0;
    for (const Menu &menu : played.seen.menus) offered += menu.hashes.size();
    const std::vector<BlockletReply> &replies = played.seen.replies;
    ASSERT_EQ(replies.size(), offered);
    uint64_t meta = 0;
    for (size_t k = 0; k < replies.size(); ++k) {
        EXPECT_TRUE(replies[k].matches_hash) << k;
        if ((replies[k].blocklet_flags & DUN_PARSED_BLOCKLET_META_DATA) != 0) meta++;
    }
    EXPECT_GT(meta, 20u);
}

// A server's error on the reply to a menu the exchange thread finishes comes back from the
// caller's next call, on the caller's thread, and takes the write's error path: one cancel
// carrying it, the stream failed, no menu after it. With a menu in flight, an abort finishes
// that menu first and then cancels; either way nothing of the stream's threads is left.
TEST(Dnp4ClientStream, ExchangeErrorsAndAbortsReachTheCaller) {
    const std::string data = client_mixed_data(16);
    for (uint32_t exchange : {0u, 1u}) {
        SCOPED_TRACE(exchange);
        Script script;
        script.error_menu = 1;
        Played played(script);
        dun_dnp4_client_t *stream = played.open_with_workers(1, exchange);
        ASSERT_NE(stream, nullptr);
        Error error;
        int calls = 0;
        for (uint64_t at = 0; at < data.size() && !error; at += 4 * kBlocklet, ++calls)
            error = dun_dnp4_client_write(stream, data.data() + at, 4 * kBlocklet, DUN_DNP4_WRITE_DATA);
        if (!error) error = dun_dnp4_client_finish(stream);
        EXPECT_EQ(error.code(), 10013) << error.text();
        EXPECT_TRUE(error.has("Disk usage limit reached.")) << error.text();
        // Without the exchange the second write fails; with it, the third call.
        EXPECT_EQ(calls, exchange == 0 ? 2 : 3);
        EXPECT_EQ(stream->state, DUN_DNP4_CLIENT_FAILED);
        dun_dnp4_client_destroy(stream);
        played.stop();
        EXPECT_EQ(played.seen.menus.size(), 2u);
        EXPECT_EQ(played.seen.cancels, 1);
        EXPECT_EQ(played.seen.cancel_code, 10013);
    }
    for (uint32_t exchange : {0u, 1u}) {
        SCOPED_TRACE(exchange);
        Script script;
        script.requests = [](const Menu &menu) {
            std::vector<uint64_t> all(menu.hashes.size());
            for (uint64_t i = 0; i < all.size(); ++i) all[i] = i;
            return all.empty() ? std::vector<std::vector<uint64_t>>{} : std::vector<std::vector<uint64_t>>{all};
        };
        Played played(script);
        dun_dnp4_client_t *stream = played.open_with_workers(2, exchange);
        ASSERT_NE(stream, nullptr);
        ASSERT_FALSE(Error(dun_dnp4_client_write(stream, data.data(), 6 * kBlocklet, DUN_DNP4_WRITE_DATA)));
        Error aborted = dun_dnp4_client_abort(stream);
        EXPECT_FALSE(aborted) << aborted.text();
        EXPECT_EQ(stream->state, DUN_DNP4_CLIENT_CANCELLED);
        EXPECT_EQ(stream->menu_replies, 2u);
        const uint64_t offered = stream->offered;
        dun_dnp4_client_destroy(stream);
        played.stop();
        EXPECT_EQ(played.seen.order, (std::vector<std::string>{"menu", "menu", "cancel"}));
        EXPECT_GE(offered, 5u);
        EXPECT_EQ(played.seen.replies.size(), offered);
        EXPECT_EQ(played.seen.cancel_code, 0);
    }
}

// The server asks for every blocklet of a menu, stops reading while the replies fill the
// connection, and then ends its side of it: the exchange thread, waiting for room to write,
// fails at the server's end of stream rather than at the end of the write time-out, and the
// caller's next call returns the error.
TEST(Dnp4ClientStream, HangUpWhileRepliesWaitForRoomFailsTheNextCall) {
    constexpr uint32_t kMenuBlocklets = 128;
    Link link;
    clientsv_t *client_side = tr_get_connection(link.transaction());
    cs_set_write_timeout(client_side, 20000);   // a write that waits it out fails the test
    const int client_fd = trm_socket_get_descriptor(cs_get_socket(client_side));
    const int server_fd = trm_socket_get_descriptor(cs_get_socket(tr_get_connection(link.server)));
    const int small = 4096;   // so that a menu's replies overfill the client's end and the server's window
    ASSERT_EQ(::setsockopt(client_fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    bool stuck = false;   // the client's writer had no room when the server hung up
    std::thread server([&] {
        transaction_t *t = link.server;
        uint32_t flags = 0;
        std::string keyword;
        uint32_t command = 0;
        uint32_t length = 0;
        dun_dnp4_menu_request_t request;
        dun_dnp4_menu_request_initialise(&request);
        if (answer_greeting(t, kMenuBlocklets, &flags, &keyword) &&
            !Error(dun_dnp4_read_header(t, DUN_DNP4_CHANNEL_MENU, &command, &length)) &&
            !Error(dun_dnp4_menu_request_read(t, DUN_DNP4_CHANNEL_MENU, command, length, nullptr, &request))) {
            std::vector<dun_dnp4_menu_entry_t> entries(request.count, {DUN_DNP4_ENTRY_NEW, 0});
            uint64_t written = 0;
            if (!Error(dun_dnp4_blocklet_request_write(t, DUN_DNP4_CHANNEL_BLOCKLET, 5, false, true, nullptr,
                                                       request.blocklets, entries.data(), request.count, 0, nullptr,
                                                       &written)) &&
                !Error(tr_flush_e(t, DUN_DNP4_CHANNEL_BLOCKLET))) {
                // Nothing is read from here on: the server's window closes and the client's
                // send buffer fills.
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
                while (!stuck && std::chrono::steady_clock::now() < deadline) {
                    // Held back, with nothing in flight: the server's window is closed.
                    pollfd writable{client_fd, POLLOUT, 0};
                    int queued = 0;
                    int unsent = 0;
                    stuck = ::poll(&writable, 1, 0) == 0 && ::ioctl(client_fd, SIOCOUTQ, &queued) == 0 &&
                            ::ioctl(client_fd, SIOCOUTQNSD, &unsent) == 0 && unsent > 0 && unsent == queued;
                    if (!stuck) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
        }
        dun_dnp4_menu_request_clear(&request);
        // The server's end of stream goes out; its window stays closed and no reset follows,
        // as when the far end of a dropped link is closed with the window it last offered.
        ::shutdown(server_fd, SHUT_WR);
    });
    dun_dnp4_client_t *stream = nullptr;
    Error error = dun_dnp4_client_create(link.client, 1, false, false, false, 0, nullptr, 1024, &stream);
    if (!error) {
        stream->exchange_threads = 1;
        const std::string data = sample_random_string(uint64_t{kMenuBlocklets} * kBlocklet, 73);
        error = dun_dnp4_client_write(stream, data.data(), data.size(), DUN_DNP4_WRITE_DATA);
        if (!error) error = dun_dnp4_client_finish(stream);
    }
    server.join();
    ASSERT_NE(stream, nullptr) << error.text();
    EXPECT_TRUE(stuck);
    ASSERT_TRUE(error);
    EXPECT_EQ(error.text().find("Timeout"), std::string::npos) << error.text();
    EXPECT_EQ(stream->state, DUN_DNP4_CLIENT_FAILED);
    EXPECT_EQ(stream->menu_replies, 0u);
    dun_dnp4_client_destroy(stream);
}

// Each request of a menu is served by one forward scan: a hash asked twice in it, or one before
// its last match, goes once, in menu order. A second request that starts before the first one's
// last blocklet (the server asks again from a blocklet it had matched and found gone as it
// referred to it) is answered whole, so that neither side waits for the other.
TEST(Dnp4ClientStream, EachRequestIsServedByItsOwnForwardScan) {
    struct Case {
        const char *name;
        std::vector<std::vector<uint64_t>> requests;
        std::vector<size_t> sent;  // the blocklets the replies carry, in order
    };
    const Case cases[] = {
        {"twice, and behind the last match", {{1, 1}, {3, 2}}, {1, 3}},
        {"again from an earlier blocklet", {{0, 2, 3}, {1, 2, 3}}, {0, 2, 3, 1, 2, 3}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Script script;
        script.requests = [&c](const Menu &menu) {
            if (menu.hashes.size() < 4) return std::vector<std::vector<uint64_t>>{};
            return c.requests;
        };
        Played played(script);
        dun_dnp4_client_t *stream = played.open();
        ASSERT_NE(stream, nullptr);
        const std::string data = sample_random_string(4 * kBlocklet, 9);
        uint64_t requested = 0;
        for (const std::vector<uint64_t> &request : c.requests) requested += request.size();
        kestran::test::HangWatchdog watchdog(c.name);
        watchdog.begin("the stream's write", std::chrono::seconds(60));
        Error written = dun_dnp4_client_write(stream, data.data(), data.size(), DUN_DNP4_WRITE_FINISH);
        watchdog.done();
        ASSERT_FALSE(written) << written.text();
        EXPECT_EQ(stream->requested, requested);
        EXPECT_EQ(stream->blocklet_replies, c.sent.size());
        dun_dnp4_client_destroy(stream);
        played.stop();
        ASSERT_EQ(played.seen.replies.size(), c.sent.size());
        for (size_t k = 0; k < c.sent.size(); ++k)
            EXPECT_EQ(played.seen.replies[k].hash, md5_string(data.substr(c.sent[k] * kBlocklet, kBlocklet))) << k;
    }
}

// A stream takes the buffers the last one on its connection left, the larger as its buffer
// when that holds what it asks for, and leaves its own for the next: the same bytes go out
// from them, and a parked buffer smaller than asked for is dropped.
TEST(Dnp4ClientStream, BuffersStayWithTheConnection) {
    const std::string data = sample_random_string(6 * kBlocklet + 77, 5);
    std::vector<std::vector<std::string>> offered;
    for (uint64_t larger : {uint64_t{200000}, uint64_t{2000}}) {
        SCOPED_TRACE(larger);
        Played played{Script()};
        dun_client_t *client = played.link.client;
        void *parked[2] = {trm_mem_alloc(3000), trm_mem_alloc(larger)};
        memset(parked[0], 0xA5, 3000);
        memset(parked[1], 0x5A, larger);
        client->parked_buffers[0] = parked[0];
        client->parked_buffers[1] = parked[1];
        client->parked_sizes[0] = 3000;
        client->parked_sizes[1] = larger;
        dun_dnp4_client_t *stream = played.open_with_workers(1, 1, 100000);
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(client->parked_buffers[0], nullptr);
        EXPECT_EQ(client->parked_buffers[1], nullptr);
        if (larger >= 100000) {
            EXPECT_EQ(stream->buffer, parked[1]);
            EXPECT_EQ(stream->capacity, larger);
        } else {
            EXPECT_EQ(stream->capacity, 100000u);
        }
        // The smaller of the two is the spare.
        EXPECT_EQ(stream->spare, larger >= 3000 ? parked[0] : parked[1]);
        EXPECT_EQ(stream->spare_capacity, std::min<uint64_t>(larger, 3000));
        for (uint64_t at = 0; at < data.size(); at += 50000) {
            const uint64_t n = std::min<uint64_t>(50000, data.size() - at);
            Error written = dun_dnp4_client_write(stream, data.data() + at, n,
                                                  at + n == data.size() ? DUN_DNP4_WRITE_FINISH : DUN_DNP4_WRITE_DATA);
            ASSERT_FALSE(written) << written.text();
        }
        const void *kept[2] = {stream->buffer, stream->spare};
        const uint64_t sizes[2] = {stream->capacity, stream->spare_capacity};
        dun_dnp4_client_destroy(stream);
        EXPECT_EQ(client->parked_buffers[0], kept[0]);
        EXPECT_EQ(client->parked_buffers[1], kept[1]);
        EXPECT_EQ(client->parked_sizes[0], sizes[0]);
        EXPECT_EQ(client->parked_sizes[1], sizes[1]);
        played.stop();
        std::vector<std::string> hashes;
        for (const Menu &menu : played.seen.menus) hashes.insert(hashes.end(), menu.hashes.begin(), menu.hashes.end());
        offered.push_back(hashes);
    }
    ASSERT_EQ(offered[0].size(), 7u);
    EXPECT_EQ(offered[1], offered[0]);
}

// Writes of any size cut the stream at the same places as one write; the buffer grows only
// when a write does not fit, to a sixteenth more than it needs, and the uncut tail moves to
// its front.
TEST(Dnp4ClientStream, PiecewiseWritesCutLikeOneWrite) {
    const std::string data = sample_random_string(10 * kBlocklet + 123, 3);
    std::vector<std::string> tags;
    std::vector<std::vector<std::string>> offered;
    for (uint64_t piece : {data.size(), uint64_t{3000}, uint64_t{5000}}) {
        SCOPED_TRACE(piece);
        Played played{Script()};
        // Without the exchange thread the one buffer holds every write.
        dun_dnp4_client_t *stream = played.open_with_workers(1, 0, 1024);
        ASSERT_NE(stream, nullptr);
        uint64_t most = 1024;
        for (uint64_t at = 0; at < data.size(); at += piece) {
            const uint64_t n = std::min<uint64_t>(piece, data.size() - at);
            if (stream->fill + n > most) most = stream->fill + n + (stream->fill + n) / 16;
            const bool last = at + n == data.size();
            Error written = dun_dnp4_client_write(stream, data.data() + at, n,
                                                  last ? DUN_DNP4_WRITE_FINISH : DUN_DNP4_WRITE_DATA);
            ASSERT_FALSE(written) << written.text();
            EXPECT_EQ(stream->capacity, most);
            EXPECT_EQ(stream->stream_length, at + n);
        }
        std::string tag(16, '\0');
        dun_dnp4_client_get_tag(stream, tag.data());
        tags.push_back(tag);
        dun_dnp4_client_destroy(stream);
        played.stop();
        std::vector<std::string> hashes;
        for (const Menu &menu : played.seen.menus) hashes.insert(hashes.end(), menu.hashes.begin(), menu.hashes.end());
        offered.push_back(hashes);
    }
    ASSERT_EQ(offered[0].size(), 11u);
    EXPECT_EQ(offered[1], offered[0]);
    EXPECT_EQ(offered[2], offered[0]);
    EXPECT_EQ(tags[1], tags[0]);
    EXPECT_EQ(tags[2], tags[0]);
}

// Every fault of a server ends the stream with an error, never the process; the server hears
// of it through a cancel unless the error says the menus themselves were inconsistent.
TEST(Dnp4ClientStream, ServerFaultsFailTheStream) {
    auto header = [](uint32_t command, uint32_t length) {
        std::string out(8, '\0');
        for (int i = 0; i < 4; ++i) {
            out[i] = static_cast<char>(command >> (24 - 8 * i));
            out[4 + i] = static_cast<char>(length >> (24 - 8 * i));
        }
        return out;
    };
    struct Case {
        const char *name;
        int64_t tag_kind;
        std::function<void(Script &)> setup;
        int32_t code;
        const char *entry;
        bool cancel;
    } cases[] = {
        {"hash of hashes differs", DUN_SETTINGS_TAG_HASH_OF_HASHES, [](Script &s) { s.tag = Script::Tag::wrong; },
         10031, "Unexpected BLOB tag.", true},
        {"tag of another width", DUN_SETTINGS_TAG_HASH_OF_HASHES,
         [](Script &s) { s.tag = Script::Tag::short_width; }, 10031, "Unexpected BLOB tag.", true},
        {"no tag for sequence tags", DUN_SETTINGS_TAG_SEQUENCE, [](Script &s) { s.tag = Script::Tag::none; }, 10031,
         "Unexpected BLOB tag.", true},
        {"last menu answered without last or tag", DUN_SETTINGS_TAG_HASH_OF_HASHES,
         [](Script &s) {
             s.tag = Script::Tag::none;
             s.reply_last = false;
         },
         10031, "Unexpected BLOB tag.", true},
        {"reply carries an error", DUN_SETTINGS_TAG_HASH_OF_HASHES, [](Script &s) { s.error_menu = 0; }, 10013,
         "Disk usage limit reached.", true},
        {"reply says the menus are inconsistent", DUN_SETTINGS_TAG_HASH_OF_HASHES,
         [](Script &s) {
             s.error_menu = 0;
             s.error_code = 10022;
         },
         10022, "Disk usage limit reached.", false},
        {"reply with a count beyond its length", DUN_SETTINGS_TAG_HASH_OF_HASHES,
         [&](Script &s) {
             s.raw_menu = 0;
             s.raw = header(DUN_DNP4_MENU_REPLY, 100) + std::string("\0\0\0\0\0\4\0\0\0\0\0\0\0\0\0\0\x03\xE8", 18);
         },
         10031, "The package size 100 is too small.", true},
        {"another command for a reply", DUN_SETTINGS_TAG_HASH_OF_HASHES,
         [&](Script &s) {
             s.raw_menu = 0;
             s.raw = header(999, 0);
         },
         10031, "Unexpected command received.", true},
        {"blocklet request of no blocklets", DUN_SETTINGS_TAG_HASH_OF_HASHES,
         [&](Script &s) {
             s.raw_menu = 0;
             s.raw_channel = DUN_DNP4_CHANNEL_BLOCKLET;
             s.raw = header(DUN_DNP4_BLOCKLET_REQUEST, 7) + std::string(7, '\0');
         },
         10031, "Received blocklet request with zero blocklets", true},
        {"blocklet request for a hash of no bytes", DUN_SETTINGS_TAG_HASH_OF_HASHES,
         [&](Script &s) {
             s.raw_menu = 0;
             s.raw_channel = DUN_DNP4_CHANNEL_BLOCKLET;
             s.raw = header(DUN_DNP4_BLOCKLET_REQUEST, 7 + 17) + std::string(6, '\0') + std::string("\1\0\x0F\0\0", 5) +
                     std::string(13, '\0');
         },
         10031, "Incorrect hash length.", true},
        {"blocklet request above the largest menu", DUN_SETTINGS_TAG_HASH_OF_HASHES,
         [&](Script &s) {
             s.raw_menu = 0;
             s.raw_channel = DUN_DNP4_CHANNEL_BLOCKLET;
             s.raw = header(DUN_DNP4_BLOCKLET_REQUEST, 0xFFFFFFFF) + std::string("\0\0\0\x7F\xFF\xFF\xFF", 7);
         },
         10031, "Received blocklet count 2147483647 is above the largest menu of 32768 blocklets.", true},
        {"reply above the largest menu", DUN_SETTINGS_TAG_HASH_OF_HASHES,
         [&](Script &s) {
             s.raw_menu = 0;
             s.raw = header(DUN_DNP4_MENU_REPLY, 0xFFFFFFFF) +
                     std::string("\0\0\0\0\0\4\0\0\0\0\0\0\0\0\x7F\xFF\xFF\xFF", 18);
         },
         10031, "Received blocklet count 2147483647 is above the largest menu of 32768 blocklets.", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Script script;
        c.setup(script);
        Played played(script, c.tag_kind);
        dun_dnp4_client_t *stream = played.open();
        ASSERT_NE(stream, nullptr);
        const std::string data = sample_random_string(3 * kBlocklet, 5);
        Error error = dun_dnp4_client_write(stream, data.data(), data.size(), DUN_DNP4_WRITE_FINISH);
        EXPECT_EQ(error.code(), c.code) << error.text();
        EXPECT_TRUE(error.has(c.entry)) << error.text();
        EXPECT_EQ(stream->state, DUN_DNP4_CLIENT_FAILED);
        EXPECT_TRUE(dun_dnp4_client_is_done(stream));
        EXPECT_FALSE(dun_dnp4_client_has_tag(stream));
        dun_dnp4_client_destroy(stream);
        played.stop();
        EXPECT_EQ(played.seen.cancels, c.cancel ? 1 : 0);
        if (c.cancel) {
            EXPECT_EQ(played.seen.cancel_code, c.code);
            EXPECT_NE(played.seen.cancel_text.find(c.entry), std::string::npos) << played.seen.cancel_text;
        }
    }
}

// Only a hash of hashes of a stream without stitches is checked against the server's tag; the
// server's tag is taken otherwise, and a tag kind 0 stream without one names itself.
TEST(Dnp4ClientStream, TagsTheServerNames) {
    struct Case {
        const char *name;
        int64_t tag_kind;
        Script::Tag tag;
        bool stitch;
        bool server_tag;   // else the data's own hash
    } cases[] = {
        {"sequence tag taken as sent", DUN_SETTINGS_TAG_SEQUENCE, Script::Tag::wrong, false, true},
        {"stitched hash of hashes taken as sent", DUN_SETTINGS_TAG_HASH_OF_HASHES, Script::Tag::wrong, true, true},
        {"hash of the data", DUN_SETTINGS_TAG_HASH, Script::Tag::none, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Script script;
        script.tag = c.tag;
        Played played(script, c.tag_kind);
        dun_dnp4_client_t *stream = played.open();
        ASSERT_NE(stream, nullptr);
        const std::string data = sample_random_string(5000, 9);
        ASSERT_FALSE(Error(dun_dnp4_client_write(stream, data.data(), data.size(), DUN_DNP4_WRITE_DATA)));
        if (c.stitch) {
            dun_blob_tag_t *source = dun_blob_tag_create("0123456789abcdef", 16);
            uint64_t stitched = 0;
            uint8_t flag = 0;
            Error error = dun_dnp4_client_stitch(stream, source, 1, 7, 1000, &stitched, &flag);
            dun_blob_tag_destroy(source);
            ASSERT_FALSE(error) << error.text();
            EXPECT_EQ(stitched, 1000u);
            EXPECT_EQ(flag, 1u);
            EXPECT_EQ(dun_dnp4_client_get_length(stream), 6000u);
        }
        Error finished = dun_dnp4_client_finish(stream);
        ASSERT_FALSE(finished) << finished.text();
        std::string tag(dun_dnp4_client_has_tag(stream) ? stream->tag_width : 0, '\0');
        dun_dnp4_client_get_tag(stream, tag.data());
        dun_dnp4_client_destroy(stream);
        played.stop();
        if (c.server_tag) {
            EXPECT_EQ(tag, played.seen.sent_tag);
        } else {
            EXPECT_EQ(tag, md5_string(data));
        }
        if (c.stitch) {
            // Everything buffered was offered before the stitch; the stitch went as asked.
            EXPECT_EQ(played.seen.order, (std::vector<std::string>{"menu", "menu", "stitch", "menu"}));
            ASSERT_EQ(played.seen.stitches.size(), 1u);
            EXPECT_EQ(played.seen.stitches[0].tag, "0123456789abcdef");
            EXPECT_EQ(played.seen.stitches[0].offset, 7u);
            EXPECT_EQ(played.seen.stitches[0].length, 1000u);
            EXPECT_EQ(played.seen.stitches[0].flag, 1u);
            EXPECT_EQ(played.seen.menus.back().stream_length, 6000u);
            EXPECT_EQ(played.seen.menus.back().hashes.size(), 0u);
        }
    }
}

TEST(Dnp4ClientStream, StitchRefusedFailsWithoutCancel) {
    Script script;
    script.stitch_error = true;
    Played played(script);
    dun_dnp4_client_t *stream = played.open();
    ASSERT_NE(stream, nullptr);
    dun_blob_tag_t *source = dun_blob_tag_create("0123456789abcdef", 16);
    uint64_t stitched = 9;
    uint8_t flag = 9;
    Error error = dun_dnp4_client_stitch(stream, source, 0, 0, 10, &stitched, &flag);
    dun_blob_tag_destroy(source);
    EXPECT_EQ(error.code(), 5);
    EXPECT_TRUE(error.has("No such BLOB.")) << error.text();
    EXPECT_EQ(stitched, 0u);
    EXPECT_EQ(stream->state, DUN_DNP4_CLIENT_FAILED);
    EXPECT_EQ(stream->stitch_requests, 1u);
    EXPECT_EQ(stream->stitch_replies, 1u);
    dun_dnp4_client_destroy(stream);
    played.stop();
    EXPECT_EQ(played.seen.cancels, 0);
}

// The flags of the menus that end a stream.
TEST(Dnp4ClientStream, EndingMenus) {
    {
        SCOPED_TRACE("finish of an empty stream");
        Played played{Script()};
        dun_dnp4_client_t *stream = played.open();
        ASSERT_NE(stream, nullptr);
        ASSERT_FALSE(Error(dun_dnp4_client_finish(stream)));
        EXPECT_EQ(stream->state, DUN_DNP4_CLIENT_FINISHED);
        ASSERT_FALSE(Error(dun_dnp4_client_finish(stream)));   // finished: nothing more goes out
        dun_dnp4_client_destroy(stream);
        played.stop();
        ASSERT_EQ(played.seen.menus.size(), 1u);
        EXPECT_EQ(played.seen.menus[0].flags, DUN_DNP4_MENU_OPEN | DUN_DNP4_MENU_LAST | kStoreFlags);
        EXPECT_TRUE(played.seen.menus[0].hashes.empty());
    }
    {
        SCOPED_TRACE("tag, then finish");
        Played played{Script()};
        dun_dnp4_client_t *stream = played.open();
        ASSERT_NE(stream, nullptr);
        const std::string data = sample_random_string(2 * kBlocklet, 11);
        ASSERT_FALSE(Error(dun_dnp4_client_write(stream, data.data(), data.size(), DUN_DNP4_WRITE_DATA)));
        Error tagged = dun_dnp4_client_tag(stream);
        ASSERT_FALSE(tagged) << tagged.text();
        EXPECT_EQ(stream->state, DUN_DNP4_CLIENT_TAGGED);
        std::string tag(16, '\0');
        dun_dnp4_client_get_tag(stream, tag.data());
        ASSERT_FALSE(Error(dun_dnp4_client_finish(stream)));
        EXPECT_EQ(stream->state, DUN_DNP4_CLIENT_FINISHED);
        std::string after(16, '\0');
        dun_dnp4_client_get_tag(stream, after.data());
        EXPECT_EQ(after, tag);
        dun_dnp4_client_destroy(stream);
        played.stop();
        const std::vector<Menu> &menus = played.seen.menus;
        ASSERT_EQ(menus.size(), 3u);
        EXPECT_EQ(menus[0].flags, DUN_DNP4_MENU_OPEN | kStoreFlags);   // the last blocklet waits for more data
        EXPECT_EQ(menus[0].hashes.size(), 1u);
        EXPECT_EQ(menus[1].flags, DUN_DNP4_MENU_TAG | kStoreFlags);
        EXPECT_EQ(menus[1].hashes.size(), 1u);
        EXPECT_EQ(menus[2].flags, DUN_DNP4_MENU_LAST | kStoreFlags);
        EXPECT_TRUE(menus[2].hashes.empty());
    }
}

// The shift is added to every 16-bit word before the data is cut and hashed.
TEST(Dnp4ClientStream, ShiftChangesTheDataBeforeHashing) {
    Script script;
    script.requests = [](const Menu &menu) {
        return menu.hashes.empty() ? std::vector<std::vector<uint64_t>>{} : std::vector<std::vector<uint64_t>>{{0}};
    };
    Played played(script);
    dun_dnp4_client_t *stream = played.open(0x0102);
    ASSERT_NE(stream, nullptr);
    const std::string data = sample_random_string(kBlocklet, 13);
    ASSERT_FALSE(Error(dun_dnp4_client_write(stream, data.data(), data.size(), DUN_DNP4_WRITE_FINISH)));
    dun_dnp4_client_destroy(stream);
    played.stop();
    std::string shifted = data;
    for (size_t i = 0; i + 1 < shifted.size(); i += 2) {
        uint16_t word;
        memcpy(&word, &shifted[i], 2);
        word = static_cast<uint16_t>(word + 0x0102);
        memcpy(&shifted[i], &word, 2);
    }
    ASSERT_EQ(played.seen.replies.size(), 1u);
    EXPECT_EQ(played.seen.replies[0].data, shifted);
    EXPECT_EQ(played.seen.replies[0].hash, md5_string(shifted));
}

TEST(Dnp4ClientStream, AbortCancelsWithoutAnError) {
    Played played{Script()};
    dun_dnp4_client_t *stream = played.open();
    ASSERT_NE(stream, nullptr);
    const std::string data = sample_random_string(kBlocklet, 17);
    ASSERT_FALSE(Error(dun_dnp4_client_write(stream, data.data(), data.size(), DUN_DNP4_WRITE_DATA)));
    Error aborted = dun_dnp4_client_abort(stream);
    EXPECT_FALSE(aborted) << aborted.text();
    EXPECT_EQ(stream->state, DUN_DNP4_CLIENT_CANCELLED);
    dun_statistics_operation_t statistics;
    dun_statistics_operation_initialise(&statistics);
    Error none = dun_dnp4_client_get_statistics(stream, &statistics);
    EXPECT_EQ(none.code(), 7);
    EXPECT_TRUE(none.has("Dunmere feature is not supported.")) << none.text();
    dun_dnp4_client_destroy(stream);
    played.stop();
    EXPECT_EQ(played.seen.cancels, 1);
    EXPECT_EQ(played.seen.cancel_code, 0);
}

// The handle store stream of a remote session with differencing protocol 4.
struct RemoteSession {
    Played played;
    dun_handle_t *handle = dun_handle_create(DUN_HANDLE_TYPE_REMOTE, nullptr, "test", nullptr);
    dun_session_handle_t *session = nullptr;

    RemoteSession() : played(Script()) {
        dun_client_destroy(handle->client);
        handle->client = played.link.client;
        handle->differencing_protocol = 4;
        played.link.client = nullptr;
        Error made = dun_session_handle_create(handle, nullptr, &session);
        EXPECT_FALSE(made) << made.text();
    }
    ~RemoteSession() {
        if (errstack_t *error = dun_client_drop(handle->client)) es_destroy(error);
        played.stop();
        if (errstack_t *error = dun_session_handle_destroy(session, nullptr)) es_destroy(error);
        dun_handle_destroy(handle);
    }
    dun_store_stream_handle_t *create() {
        dun_store_stream_handle_t *stream = nullptr;
        Error made = dun_store_stream_handle_create(session, nullptr, nullptr, nullptr, 0, 0, true, nullptr, &stream);
        EXPECT_FALSE(made) << made.text();
        return stream;
    }
};

TEST(Dnp4HandleStoreStream, WritesTagsAndFinishes) {
    RemoteSession remote;
    dun_store_stream_handle_t *stream = remote.create();
    ASSERT_NE(stream, nullptr);
    ASSERT_NE(stream->dnp4_stream, nullptr);
    uint64_t position = 9;
    Error seek = dun_store_stream_handle_seek(stream, nullptr, 0);
    EXPECT_EQ(seek.code(), 7);
    EXPECT_TRUE(seek.has("Seeking in a DNP store is not supported.")) << seek.text();
    Error tell = dun_store_stream_handle_tell(stream, &position);
    EXPECT_EQ(tell.code(), 7);
    EXPECT_EQ(position, 0u);
    // Neither shared-memory call is carried by the differencing protocol, and neither reaches
    // the connection.
    const uint64_t sent = dun_client_get_bytes_sent(remote.handle->client);
    store_blob_util_expect_shared_memory_refused(stream, "0012AE66", "7CE3658A",
                                                 "The shared memory interface is not supported in a DNP store.");
    EXPECT_EQ(dun_client_get_bytes_sent(remote.handle->client), sent);
    const std::string data = sample_random_string(3 * kBlocklet + 100, 19);
    ASSERT_FALSE(Error(dun_store_stream_handle_write(stream, nullptr, data.data(), data.size(), false)));
    ASSERT_FALSE(Error(dun_store_stream_handle_write(stream, nullptr, data.data(), 0, false)));
    uint64_t maximum = 0;
    ASSERT_FALSE(Error(dun_store_stream_handle_get_maximum(stream, &maximum)));
    EXPECT_EQ(maximum, data.size());
    std::string tag(16, '\0');
    Error tagged = dun_store_stream_handle_get_tag(stream, nullptr, tag.data());
    ASSERT_FALSE(tagged) << tagged.text();
    EXPECT_FALSE(dun_store_stream_handle_is_finished(stream));
    std::string finished_tag(16, '\0');
    Error finished = dun_store_stream_handle_finish(stream, nullptr, finished_tag.data());
    ASSERT_FALSE(finished) << finished.text();
    EXPECT_EQ(finished_tag, tag);
    EXPECT_TRUE(dun_store_stream_handle_is_finished(stream));
    dun_statistics_operation_t statistics;
    dun_statistics_operation_initialise(&statistics);
    ASSERT_FALSE(Error(dun_store_stream_handle_get_operation_statistics(stream, &statistics)));
    EXPECT_EQ(statistics.input_bytes, data.size());
    dun_store_link_statistics_t link{};
    dun_store_stream_handle_get_link_statistics(stream, &link);
    EXPECT_EQ(link.bytes_written, data.size());
    EXPECT_GT(link.link_bytes_sent, 0u);
    EXPECT_GT(link.link_bytes_received, 0u);
    EXPECT_FALSE(Error(dun_store_stream_handle_destroy(stream, nullptr)));
}

TEST(Dnp4HandleStoreStream, CancelClearsTheByteCounts) {
    RemoteSession remote;
    dun_store_stream_handle_t *stream = remote.create();
    ASSERT_NE(stream, nullptr);
    const std::string data = sample_random_string(2 * kBlocklet, 23);
    ASSERT_FALSE(Error(dun_store_stream_handle_write(stream, nullptr, data.data(), data.size(), false)));
    Error cancelled = dun_store_stream_handle_cancel(stream, nullptr);
    ASSERT_FALSE(cancelled) << cancelled.text();
    EXPECT_TRUE(dun_store_stream_handle_is_finished(stream));
    dun_store_link_statistics_t link{};
    dun_store_stream_handle_get_link_statistics(stream, &link);
    EXPECT_EQ(link.bytes_written, 0u);
    EXPECT_EQ(link.reserved, 0u);
    EXPECT_GT(link.link_bytes_sent, 0u);
    // Finishing a cancelled stream has no tag to give.
    std::string tag(16, '\0');
    EXPECT_EQ(Error(dun_store_stream_handle_finish(stream, nullptr, tag.data())).code(), 10010);
    EXPECT_FALSE(Error(dun_store_stream_handle_destroy(stream, nullptr)));
}

}  // namespace
