// tools/appliance/config.h: the test appliance's configuration and its fault knobs.
//
// The file holds "key = value" lines; blank lines and lines starting with '#' are skipped.
//   share = <name>              the storage unit the clients use ("generic:/<share>/...")
//   user = <name>               the one user the management service accepts
//   password = <text>           that user's password (never logged)
//   tls_dir = <dir>             server TLS files: cacert.pem, cert.pem, key.pem
//   tls_required = 0|1          refuse clients that do not speak TLS
//   mi_protocol = <n>           MI protocol version answered to MI_GET_VERSION (12)
//   transport_version = <n>     transport version answered beside it (12)
//   file_flags = <n>            capability flags answered to MI_OPEN_FILE_V2 (0); they choose
//                               the client's store credential and virtual server
//   extra_addresses = <a>[, <a>...]
//                               further IPv4 addresses the management service also serves
//                               on (port 10002); the key may repeat
//   server_id = <hex>           the identifier answered to MI_GET_SERVER_ADDRESSES and
//                               MI_IDENTITY, two hexadecimal digits a byte (empty)
//   server_addresses = <address> <preference> <cost>[, ...]
//                               the rows answered to MI_GET_SERVER_ADDRESSES, in order; the
//                               key may repeat. Without rows that message answers
//                               MI_STS_ENOTENABLED.
//   fault = <message> <action> [<value>] [name <pattern>] [after <k>] [times <n>]
//       message: a name ("MI_GET_VERSION"), a code, or "*" for every message;
//       action:  status <status>        reply body status (the handler does not run)
//                transport_status <n>   status in the reply's management header
//                drop                   close the connection instead of answering
//                malformed_kind         reply header of kind 0 (a request)
//                malformed_code         reply header naming another message
//                garbage_body           valid header, body bytes all 0xFF
//                short_payload          an xcomm reply of 100 bytes
//                bad_command            management command 0 in the reply
//       name:    only requests that name a path whose last component matches the
//                pattern (fnmatch) are hit; requests that name no path never are;
//       after:   how many matching requests pass untouched before the fault hits (0);
//       times:   how many requests the fault hits (every one when omitted).
//     Status values take names ("MI_STS_EAUTH") or numbers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace appliance {

enum class FaultAction {
    Status,
    TransportStatus,
    Drop,
    MalformedKind,
    MalformedCode,
    GarbageBody,
    ShortPayload,
    BadCommand,
};

struct Fault {
    uint32_t code = 0;          // 0: every message
    FaultAction action = FaultAction::Status;
    int32_t value = 0;          // status of Status and TransportStatus
    std::string name;           // pattern for the last component of the request's path; empty: any
    int after = 0;              // matching requests to let pass first
    int times = -1;             // requests left to hit; -1: all
};

// One row of MI_GET_SERVER_ADDRESSES.
struct ServerAddress {
    std::string address;
    uint64_t preference = 0;
    uint64_t cost = 0;
};

struct Config {
    std::string share = "share";
    std::string user = "user";
    std::string password;
    std::string tls_dir;
    bool tls_required = false;
    int mi_protocol = 12;
    int transport_version = 12;
    uint32_t file_flags = 0;
    std::vector<std::string> extra_addresses;
    std::vector<unsigned char> server_id;
    std::vector<ServerAddress> server_addresses;
    std::vector<Fault> faults;
};

// Parses one "fault" value; throws std::runtime_error naming what is wrong.
Fault parse_fault(const std::string &text);
// Reads a configuration file over the defaults; throws std::runtime_error with the file,
// line number and the problem for a bad line or an unreadable file.
Config read_config(const std::string &path);
// Applies one key and value; throws std::runtime_error for an unknown key or a bad value.
void apply_setting(Config &config, const std::string &key, const std::string &value);

}  // namespace appliance
