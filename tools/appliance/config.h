// tools/appliance/config.h: the test appliance's configuration and its fault knobs.
//
// The file holds "key = value" lines; blank lines and lines starting with '#' are skipped.
// A UTF-8 byte-order mark at its start and a carriage return before a line feed are no part
// of a line; a line holding a NUL byte is refused, and so is a directory given as the file.
//   share = <name>              the storage unit the clients use ("generic:/<share>/...")
//   user = <name>               the one user the management service accepts
//   password = <text>           that user's password (never logged). The program refuses to
//                               start without one, and warns when it is longer than a login
//                               compares (kLoginPasswordLength characters)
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
//                drop_after             carry the request out, then close the connection
//                                       instead of answering (the answer is lost)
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
//
// The data-mover service (tools/appliance/dm_service.h), for the remote file client:
//   dm_port = <n>               serve it on "<n>@<address>" (0, the default: not served);
//                               the client's default port is 3095. TLS as tls_dir and
//                               tls_required say
//   dm_compress = 0|1           allow the compressed TLS stream (0)
//   dm_pref_bsz = <n>           the page size answered to the configuration request (262144)
//   dm_reserve_mb = <n>         the reservation answered to it, in MiB (0)
//   dm_fault = <command> <action> [<value>] [after <k>] [times <n>]
//       command: 0 to 11, or "*" for every command;
//       action:  status <n>        reply status n (the command is not carried out)
//                drop              close the connection instead of answering
//                short_reply [<n>] a reply of only its first n bytes (8)
//                read_past_page    read data running 4096 bytes past the requested page
//                ack_wrong_cmd     a write acknowledgement naming command 2
//                ack_bad_id        a write acknowledgement for slot 40
//                ignore_capacity   a get-attribute reply with the whole value, whatever the
//                                  capacity asked
//                request_cmd3      send the client a request of command 3 before answering
//                request_cmd4      the same with command 4
//       after, times: as for fault.
//
// The store (tools/appliance/store_service.h), for the store client:
//   store = 0|1                 serve it on "1062@<address>" (0, the default). The process
//                               must have started the store libraries (kestran-appliance
//                               does) and must not use the store client API itself
//   store_max_clients = <n>     the store server's client limit, 0 to 1500 (16)
//   store_link_compression = <name>
//                               the compression the store server offers for its network
//                               link: None, RLC, BZip2, GZip, FastGZip, LZJB, or * for all
//                               of them (*, the default; a client then picks LZJB). None
//                               suits a fast link, where compressing costs more than it saves
//   store_password_sha_aes = <text>
//                               the password of the SHA-AES and SHA-None virtual servers
//   store_password_sha256_aes256 = <hex>
//                               the password of SHA256-AES256: 32 hexadecimal digits in
//                               either case, served in upper case as the plug-in sends it
//     Both passwords are needed to serve the store; they are never logged.
//   store_pool_setting = <name> <value>
//                               a setting the store's pool is created with (a store setting
//                               name and its integer or text value, as "ReferenceCounting_ 0");
//                               the key may repeat. It applies only when the pool is made,
//                               on the first start with an empty directory, after the
//                               appliance's own "ScrubTypes 1" and "ScrubInterval 86400" (a
//                               fast cluster scrub at the pool's first open and daily after)
//                               and its cluster header log's settings for the disk
//                               (tools/appliance/pool_room.h); those five
//                               (ClusterHeaderMinimumCapacity, ClusterHeaderLowSpaceThreshold,
//                               ClusterHeaderCriticalSpaceThreshold, ClusterHeaderBufferSize,
//                               ClusterHeaderMinReadSize_) apply at every start, to a pool made
//                               before too
//   store_compact_interval = <s>
//                               seconds between two compactions of the store's pool (86400, a
//                               day); the first follows the pool's open at each start. 0: the
//                               appliance never compacts its pool
//
//   writer_grace_ms = <ms>      how long a writer whose management connection ended keeps its
//                               unfinished writes, to come back on another connection and commit
//                               or abort them (3000); after it the appliance finishes them as its
//                               start would: a file written again gets its last committed copy
//                               back, a new one goes, an image stays only whole
//   unauthenticated_limit = <s> seconds a connection to the management port or the store port
//                               may go without authenticating before it is closed, and a
//                               data-mover connection (the service has no login) without a
//                               request (0, the default: the store server's own limit, 30 seconds)
//
// A key given on more than one line keeps the last line's value (read_config warns of it),
// except those said to repeat, whose lines add up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace appliance {

enum class FaultAction {
    Status,
    TransportStatus,
    Drop,
    DropAfter,
    MalformedKind,
    MalformedCode,
    GarbageBody,
    ShortPayload,
    BadCommand,
};

enum class DmFaultAction {
    Status,
    Drop,
    ShortReply,
    ReadPastPage,
    AckWrongCmd,
    AckBadId,
    IgnoreCapacity,
    RequestCmd3,
    RequestCmd4,
};

struct DmFault {
    int command = -1;           // -1: every command
    DmFaultAction action = DmFaultAction::Status;
    int32_t value = 0;          // the status, or the bytes of a short reply
    int after = 0;
    int times = -1;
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
    int dm_port = 0;
    bool dm_compress = false;
    uint32_t dm_pref_bsz = 262144;
    uint16_t dm_reserve_mb = 0;
    std::vector<DmFault> dm_faults;
    bool store = false;
    uint32_t store_max_clients = 16;
    std::string store_link_compression = "*";
    std::string store_password_sha_aes;
    std::string store_password_sha256_aes256;
    std::vector<std::pair<std::string, std::string>> store_pool_settings;   // name, value
    uint64_t store_compact_interval = 86400;   // seconds; 0: never
    uint64_t unauthenticated_limit = 0;   // seconds; 0: the store server's own limit
    uint64_t writer_grace_ms = 3000;
    // Tests only: called on the serving thread with each management request's code, before
    // the request is handled, to act at that exact point (never set from a file).
    std::function<void(uint32_t)> before_handling;
};

// Parses one "fault" value; throws std::runtime_error naming what is wrong.
Fault parse_fault(const std::string &text);
// Parses one "dm_fault" value; throws std::runtime_error naming what is wrong.
DmFault parse_dm_fault(const std::string &text);
// Reads a configuration file over the defaults; throws std::runtime_error with the file,
// line number and the problem for a bad line or an unreadable file. A key that holds one value
// given on more than one line keeps the last line's value; `warnings`, when given, receives
// one line for each such key naming its lines (never a value).
Config read_config(const std::string &path, std::vector<std::string> *warnings = nullptr);
// Applies one key and value; throws std::runtime_error for an unknown key or a bad value.
void apply_setting(Config &config, const std::string &key, const std::string &value);
// Applies one "key = value" text, a line of the file or a --set argument: key and value lose
// blanks and carriage returns at either end. Returns the key; throws std::runtime_error as
// apply_setting does, and for a text without '='.
std::string apply_setting_text(Config &config, const std::string &text);

// The upper-case form of a SHA256-AES256 store key, the form the plug-in sends; throws
// std::runtime_error naming store_password_sha256_aes256 and what is wrong with it.
std::string sha256_store_key_form(const std::string &key);

// A login compares this many characters of the password (the client mixes no more of it
// into its digest).
constexpr size_t kLoginPasswordLength = 32;

// The settings as a whole, before the program serves them: throws std::runtime_error naming
// a setting no client could use (an empty password; a SHA256-AES256 store key that is not 32
// hexadecimal digits, when the store is served), and returns warnings for settings that work
// otherwise than they read (a password longer than a login compares).
std::vector<std::string> check_settings(const Config &config);

}  // namespace appliance
