// The text greeting of a store connection, the server's end: the greeting, the help text and
// the switch to transactions.
#include "dunmere/lib/dun_trans_interactive.h"

#include <ctype.h>
#include <string.h>

#include <map>
#include <mutex>
#include <string>

#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_misc.h"
#include "dunmere/lib/dun_trans_interactive_private.h"
#include "lib_trelmoor_c/clientsv.h"
#include "lib_trelmoor_c/i_stream.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/o_stream.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/server.h"
#include "lib_trelmoor_c/server_admission.h"
#include "lib_trelmoor_c/trm_net_addr.h"
#include "lib_trelmoor_c/trm_program.h"

namespace {

void write_line(os_t *out, const char *text) {
    os_write_string(out, text);
    os_write_string(out, "\r\n");
}

// The name of the server's own address that the greeting shows, looked up once per address
// and kept: a lookup for every connection would let peers that connect again and again send as
// many name queries, and a client's greeting would then wait behind them for the resolver. A
// failed lookup is kept as such too.
std::string greeting_host_name(const trm_net_addr_t *local) {
    static std::mutex mutex;
    static std::map<server_peer_key_t, std::string> names;
    constexpr size_t kNamesKept = 64;
    const server_peer_key_t key = server_peer_key(local);
    std::lock_guard<std::mutex> hold(mutex);
    if (auto it = names.find(key); it != names.end()) return it->second;
    rope_t *host = rope_create(nullptr);
    errstack_t *error = trm_net_addr_to_text(local, TRM_NET_ADDR_NAMES, host);
    std::string name = error == nullptr ? rope_get_data(host) : "<cannot reverse map>";
    if (error != nullptr) es_destroy(error);
    rope_destroy(host);
    if (names.size() < kNamesKept) names.emplace(key, name);
    return name;
}

void write_greeting(clientsv_t *connection, os_t *out) {
    os_printf(out, "DNIP-V1 protocol on %s:%u.\r\n", greeting_host_name(cs_get_local_address(connection)).c_str(),
              static_cast<unsigned>(cs_get_local_port(connection)));
    char version[DUN_VERSION_TEXT_SIZE];
    dun_version_text(version);
    os_printf(out, "This is %s %s %s for %s.\r\n", trm_program_name(), trm_program_edition(), version, "Linux");
    write_line(out, "This service stores and returns deduplicated data for its authorised clients.");
    write_line(out, "");
    write_line(out, "This software is provided as is, without warranty of any kind, and its makers");
    write_line(out, "accept no liability for any loss arising from its use.");
    write_line(out, "Type HELP for help and QUIT to end the session.");
}

// Flushes what was written: false when the connection could not take it.
bool flushed(clientsv_t *connection, os_t *out) {
    os_flush(out);
    errstack_t *failed = cs_get_write_error(connection);
    if (failed == nullptr) return true;
    es_destroy(failed);
    return false;
}

void upper_case(std::string &text) {
    for (char &ch : text) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
}

constexpr const char *kHelp[] = {
    "   HELP            - Writes out this help message.",
    "   DNTP-V1         - Switch to the Dunmere Network Transaction Protocol V1.",
    "                     You should only attempt this if you are a computer.",
    "   QUIT            - Terminates the interactive session.",
    "                     (EXIT, LOGOUT and BYE also work).",
};

}  // namespace

bool dun_trans_interactive_greet(clientsv_t *connection) {
    os_t *out = cs_get_ostream(connection);
    write_greeting(connection, out);
    os_write_string(out, "Command> ");
    return flushed(connection, out);
}

int dun_trans_interactive_prompt(clientsv_t *connection, log_t *log) {
    os_t *out = cs_get_ostream(connection);
    is_t *input = cs_get_lexer(connection);
    rope_t *line = rope_create(nullptr);
    int result = 2;
    for (bool prompt = false;; prompt = true) {
        if (prompt) {
            os_write_string(out, "Command> ");
            os_flush(out);
        }
        if (!server_read_command(input, line)) break;
        if (rope_is_empty(line)) continue;
        std::string command(rope_get_data(line), rope_get_length(line));
        DUN_LOG(log, LOG_LEVEL_DEBUG, "DNIP-V1 command \"%s\".", command.c_str());
        if (command.size() > 3 && command.compare(0, 4, "YOHO") == 0) write_line(out, "BOTRUM");
        upper_case(command);
        if (command == kInteractiveSwitch) {
            write_line(out, "OK");
            os_flush(out);
            result = 0;
            break;
        }
        if (command == "QUIT" || command == "EXIT" || command == "LOGOUT" || command == "BYE") break;
        if (command == "HELP") {
            for (const char *help : kHelp) write_line(out, help);
        } else if (command == "TESTING123") {
            write_line(out, "Loud and clear!");
        } else {
            os_printf(out, "Unknown command \"%s\".\r\n", command.c_str());
        }
    }
    rope_destroy(line);
    return result;
}

int dun_trans_interactive_server(clientsv_t *connection, log_t *log) {
    dun_trans_interactive_greet(connection);
    return dun_trans_interactive_prompt(connection, log);
}

size_t dun_trans_interactive_answered(const char *bytes, size_t length) {
    is_t *input = is_create();
    is_attach_block(input, bytes, length);
    rope_t *line = rope_create(nullptr);
    size_t answer = SERVER_ANSWER_NONE;
    // Lines the prompt would pass over come first; the end of the bytes before a whole line is
    // no answer yet.
    while (server_read_command(input, line)) {
        if (rope_is_empty(line)) continue;
        std::string command(rope_get_data(line), rope_get_length(line));
        upper_case(command);
        answer = command == kInteractiveSwitch ? static_cast<size_t>(is_position(input)) : SERVER_ANSWER_OTHER;
        break;
    }
    rope_destroy(line);
    is_destroy(input);
    return answer;
}

bool dun_trans_interactive_reply(clientsv_t *connection) {
    os_t *out = cs_get_ostream(connection);
    write_line(out, "OK");
    return flushed(connection, out);
}
