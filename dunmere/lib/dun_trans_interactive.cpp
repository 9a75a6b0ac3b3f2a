// The text greeting of a store connection, the client's end.
#include "dunmere/lib/dun_trans_interactive.h"

#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_trans_interactive_private.h"

#include <ctype.h>
#include <string.h>

#include <map>
#include <mutex>
#include <string>

#include "lib_trelmoor_c/clientsv.h"
#include "lib_trelmoor_c/i_stream.h"

namespace {

constexpr int32_t kExhausted = 10023;
constexpr uint64_t kGreetingLimit = 2001;
constexpr char kPromptEnd[] = "\r\nCommand> ";

// The next character of the connection's text input, or -1 at its end.
int next_char(is_t *input) {
    const int c = is_peek_code(input);
    if (c == IS_END) return -1;
    is_advance(input);
    return c;
}

errstack_t *protocol_error(const char *text) { return es_create(DUN_ERROR_PROTOCOL, "%s", text); }

// The end of input after "DNIP": what the connection recorded, else the early end. The
// connection records an orderly close by the server as a read failure too; that is the early
// end, not a failure.
errstack_t *ended_early(clientsv_t *connection) {
    if (errstack_t *error = cs_get_read_error(connection)) {
        if (es_get_count(error) == 0 || strcmp(es_get_entry(error, 0), "Socket has been closed at remote.") != 0) {
            return error;
        }
        es_destroy(error);
    }
    if (errstack_t *error = cs_get_write_error(connection)) return error;
    return protocol_error(
        "This server appears to be a Dunmere-compatible server. However, it terminated the connection during the "
        "DNIP phase.");
}

errstack_t *server_full() {
    return es_create(kExhausted,
                     "The server has reached its maximum number of client connections. It is unable to service this "
                     "request at this time.");
}

errstack_t *unknown_version() {
    return protocol_error(
        "This server appears to be a Dunmere-compatible server. However, it is running a version of the DNIP "
        "protocol unknown to this client.");
}

}  // namespace

errstack_t *dun_trans_interactive_connect(clientsv_t *connection) {
    is_t *input = cs_get_lexer(connection);
    int c = next_char(input);
    if (c < 0) {
        return protocol_error(
            "This server has either terminated the connection unexpectedly or is not a Dunmere-compatible server.");
    }
    for (const char expected : std::string("DNIP")) {
        if (c != expected) {
            return protocol_error(
                "This server is not a Dunmere-compatible server. It did not greet with \"DNIP\" following "
                "connection.");
        }
        if (expected != 'P') c = next_char(input);
    }

    if ((c = next_char(input)) < 0) return ended_early(connection);
    if (c != '-') return unknown_version();
    if ((c = next_char(input)) < 0) return ended_early(connection);
    if (c == 'E') {
        for (const char expected : std::string("XHAUSTED")) {
            if ((c = next_char(input)) < 0) return ended_early(connection);
            if (c != expected) return unknown_version();
        }
        return server_full();
    }
    if (c != 'V') return unknown_version();
    if ((c = next_char(input)) < 0) return ended_early(connection);
    if (c != '1') return unknown_version();

    // The rest of the greeting, up to the prompt at the end of a line.
    std::string greeting;
    const size_t prompt_length = strlen(kPromptEnd);
    bool prompted = false;
    while (greeting.size() < kGreetingLimit) {
        if ((c = next_char(input)) < 0) return ended_early(connection);
        greeting.push_back(static_cast<char>(c));
        if (c == ' ' && greeting.size() >= prompt_length &&
            greeting.compare(greeting.size() - prompt_length, prompt_length, kPromptEnd) == 0) {
            prompted = true;
            break;
        }
    }
    if (!prompted) {
        return protocol_error(
            "This server appears to be a Dunmere-compatible server. However, its greeting message was implausibly "
            "long.");
    }
    const std::string command = std::string(kInteractiveSwitch) + "\r\n";
    if (!cs_write(connection, command.data(), static_cast<int64_t>(command.size())) || !cs_flush(connection)) {
        return ended_early(connection);
    }
    // OK, or the line of a server that has no room for the connection after all: it closed it
    // for others while it waited, which the caller may try again, as it may a full server.
    const std::string reply = "OK\r\n", exhausted = "DNIP-EXHAUSTED";
    std::string read;
    while (read.size() < exhausted.size()) {
        if ((c = next_char(input)) < 0) return ended_early(connection);
        read.push_back(static_cast<char>(c));
        if (read == reply) return nullptr;
        if (reply.compare(0, read.size(), read) != 0 && exhausted.compare(0, read.size(), read) != 0) {
            return protocol_error(
                "This server appears to be a Dunmere-compatible server. However, it did not reply OK in response to "
                "the DNTP-V1 command.");
        }
    }
    return server_full();
}

