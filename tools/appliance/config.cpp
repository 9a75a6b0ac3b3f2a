// tools/appliance/config.cpp: reading the appliance's configuration.
#include "tools/appliance/config.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <type_traits>
#include <variant>

#include "dunmere/lib/dun_settings.h"
#include "inc/common/config_lines.h"
#include "inc/common/pgnconfig.h"
#include "lib_trelmoor_c/compress_names.h"
#include "tools/appliance/mi_names.h"

namespace appliance {

namespace {

std::string trim(const std::string &s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Base 0 takes C notation: "0x10" is 16 and "010" is 8. The empty text needs its own test, because
// strtol would stop at its end at once and give 0. Anything after the number, or a value outside
// 32 bits, is refused.
int to_int(const std::string &key, const std::string &value) {
    char *end = nullptr;
    long n = std::strtol(value.c_str(), &end, 0);
    if (value.empty() || *end != '\0' || n < INT32_MIN || n > INT32_MAX)
        throw std::runtime_error("bad number for " + key + ": '" + value + "'");
    return static_cast<int>(n);
}

// Digits only, so a sign is refused here: strtoull would accept "-1" and wrap it to a huge number.
// The base is 10, so "010" is 10, unlike in to_int.
uint64_t to_u64(const std::string &key, const std::string &value) {
    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos)
        throw std::runtime_error("bad number for " + key + ": '" + value + "'");
    // strtoull sets errno on overflow but does not clear it on success, so an older ERANGE would
    // otherwise be taken for this call's.
    errno = 0;
    unsigned long long n = std::strtoull(value.c_str(), nullptr, 10);
    if (errno == ERANGE) throw std::runtime_error("number out of range for " + key + ": '" + value + "'");
    return n;
}

// The comma-separated parts of a value, trimmed; an empty value has none.
std::vector<std::string> comma_parts(const std::string &value) {
    std::vector<std::string> parts;
    if (trim(value).empty()) return parts;
    // An empty part between commas is kept for the callers to refuse: "a,,b" gives three parts. A
    // single comma at the end adds none, as getline finds nothing after it: "a," gives one.
    std::istringstream in(value);
    std::string part;
    while (std::getline(in, part, ',')) parts.push_back(trim(part));
    return parts;
}

// Two digits make a byte, the high one first: "0aFF" gives 10 and 255. The size is checked to be
// even before the loop, which keeps value[i + 1] within the text. An empty value gives no bytes.
std::vector<unsigned char> hex_bytes(const std::string &key, const std::string &value) {
    auto digit = [&](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::runtime_error("bad hexadecimal text for " + key + ": '" + value + "'");
    };
    if (value.size() % 2 != 0) throw std::runtime_error(key + " needs two digits a byte: '" + value + "'");
    std::vector<unsigned char> bytes;
    for (size_t i = 0; i < value.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(digit(value[i]) * 16 + digit(value[i + 1])));
    return bytes;
}

bool to_bool(const std::string &key, const std::string &value) {
    if (value == "1" || value == "yes" || value == "true") return true;
    if (value == "0" || value == "no" || value == "false") return false;
    throw std::runtime_error("bad switch for " + key + ": '" + value + "'");
}

// The options that end a fault line: "name <n>" (where the fault has a name), "after <k>"
// and "times <n>", in this order, each at most once.
void parse_options(std::istringstream &in, std::string *name, int &after, int &times) {
    // The enumerators' order is the order the options must come in. Each branch asks that seen be
    // lower than its own rank, which refuses both a repeated option and one out of place: in
    // "times 2 after 1" the word "after" is refused.
    enum { kNone, kName, kAfter, kTimes } seen = kNone;
    std::string word;
    while (in >> word) {
        std::string count;
        // With a null name pointer, as parse_dm_fault passes, the word "name" falls through to the
        // error below. An option whose argument is missing ends there too, since the read is part
        // of the condition.
        if (word == "name" && name && seen < kName && (in >> *name)) {
            seen = kName;
        } else if (word == "after" && seen < kAfter && (in >> count)) {
            seen = kAfter;
            after = to_int("after", count);
            if (after < 0) throw std::runtime_error("after must not be negative");
        } else if (word == "times" && seen < kTimes && (in >> count)) {
            seen = kTimes;
            times = to_int("times", count);
            // Leaving the option out is the way to ask for every request: times then keeps its
            // default of -1.
            if (times <= 0) throw std::runtime_error("times must be positive");
        } else {
            throw std::runtime_error("unexpected '" + word + "'");
        }
    }
}

}  // namespace

// Reads the message and action, then a status for the two actions that take one, and leaves the
// rest of the stream to parse_options. "MI_STAT status 5 after 2 times 1" gives value 5, after 2
// and times 1. A word that belongs to none of these is refused there, so an action without a value
// cannot be given one.
Fault parse_fault(const std::string &text) {
    std::istringstream in(text);
    std::string message, action;
    if (!(in >> message >> action)) throw std::runtime_error("fault needs a message and an action");
    Fault fault;
    if (message != "*") {
        auto code = mi_message_code(message);
        // Code 0 stands for every message in Fault, so a message given as 0 is refused; only "*"
        // leaves the field at 0.
        if (!code || *code == 0) throw std::runtime_error("unknown message '" + message + "'");
        fault.code = *code;
    }
    std::string word;
    // Shared by status and transport_status. It takes a name or a number and sets no bounds of its
    // own; transport_status adds its range of 1 to 65535 after the call.
    auto status_value = [&] {
        if (!(in >> word)) throw std::runtime_error(action + " needs a status");
        auto status = mi_status_code(word);
        if (!status) throw std::runtime_error("bad status '" + word + "'");
        fault.value = *status;
    };
    if (action == "status") {
        fault.action = FaultAction::Status;
        status_value();
    } else if (action == "transport_status") {
        fault.action = FaultAction::TransportStatus;
        status_value();
        if (fault.value <= 0 || fault.value > 0xFFFF)
            throw std::runtime_error("transport_status must be 1 to 65535");
    } else if (action == "drop") {
        fault.action = FaultAction::Drop;
    } else if (action == "malformed_kind") {
        fault.action = FaultAction::MalformedKind;
    } else if (action == "malformed_code") {
        fault.action = FaultAction::MalformedCode;
    } else if (action == "garbage_body") {
        fault.action = FaultAction::GarbageBody;
    } else if (action == "short_payload") {
        fault.action = FaultAction::ShortPayload;
    } else if (action == "bad_command") {
        fault.action = FaultAction::BadCommand;
    } else {
        throw std::runtime_error("unknown fault action '" + action + "'");
    }
    parse_options(in, &fault.name, fault.after, fault.times);
    return fault;
}

// Works as parse_fault does, but commands are plain numbers and "*" leaves command at -1, since 0
// is a command of its own here.
DmFault parse_dm_fault(const std::string &text) {
    std::istringstream in(text);
    std::string command, action;
    if (!(in >> command >> action)) throw std::runtime_error("dm_fault needs a command and an action");
    DmFault fault;
    if (command != "*") {
        fault.command = to_int("dm_fault command", command);
        if (fault.command < 0 || fault.command > 11) throw std::runtime_error("dm_fault command must be 0 to 11");
    }
    static const std::pair<const char *, DmFaultAction> kActions[] = {
        {"status", DmFaultAction::Status},
        {"drop", DmFaultAction::Drop},
        {"short_reply", DmFaultAction::ShortReply},
        {"read_past_page", DmFaultAction::ReadPastPage},
        {"ack_wrong_cmd", DmFaultAction::AckWrongCmd},
        {"ack_bad_id", DmFaultAction::AckBadId},
        {"ignore_capacity", DmFaultAction::IgnoreCapacity},
        {"request_cmd3", DmFaultAction::RequestCmd3},
        {"request_cmd4", DmFaultAction::RequestCmd4},
    };
    bool known = false;
    for (const auto &[name, value] : kActions) {
        if (action == name) {
            fault.action = value;
            known = true;
        }
    }
    if (!known) throw std::runtime_error("unknown dm_fault action '" + action + "'");
    // The value of a status, or the optional length of a short reply.
    if (fault.action == DmFaultAction::Status || fault.action == DmFaultAction::ShortReply) {
        // The length of a short reply is optional, so the place before the next word is kept in
        // case that word turns out to be an option.
        std::streampos at = in.tellg();
        std::string word;
        if (in >> word && word.find_first_not_of("0123456789") == std::string::npos) {
            fault.value = to_int(action, word);
        } else if (fault.action == DmFaultAction::Status) {
            throw std::runtime_error("dm_fault status needs a number");
        } else {
            // The word was no length, so the stream goes back for parse_options to read it again.
            // "* short_reply after 3" gives value 8 and after 3, while "* short_reply 20 after 3"
            // gives value 20.
            in.clear();
            in.seekg(at);
            fault.value = 8;
        }
        // Only a status has this range; a short reply may have length 0.
        if (fault.action == DmFaultAction::Status && (fault.value <= 0 || fault.value > 0xFFFF))
            throw std::runtime_error("dm_fault status must be 1 to 65535");
    }
    parse_options(in, nullptr, fault.after, fault.times);
    return fault;
}

namespace {

// ---------------------------------------------------------------------------------------------
// The settings table: one row a key, with how its value is read, its bounds, its check, and
// whether every line of it adds to what the earlier ones gave (any other key holds one value).

enum class Kind {
    text,     // kept as written, once the row's check passes
    flag,     // 1, yes, true or 0, no, false
    number,   // an integer as C writes it (to_int), within the bounds
    count,    // decimal digits (to_u64), within the bounds
    own,      // the row's reader takes the value
};

using Target = std::variant<std::monostate, std::string Config::*, bool Config::*, int Config::*, uint16_t Config::*,
                            uint32_t Config::*, uint64_t Config::*>;

// The kind decides which other fields a row needs, and nothing checks this at compile time. A text
// row needs a std::string target and a flag row a bool one, or std::get in apply_setting throws;
// number and count rows need an integer target; an own row needs read, which is called without a
// null test.
struct Setting {
    const char *key;
    Kind kind;
    Target target = {};
    // A number outside them is refused with "<key> must be <minimum> to <maximum>".
    int64_t minimum = INT64_MIN;
    int64_t maximum = INT64_MAX;
    // Run for text rows only, before the value is stored; it throws to refuse the value.
    void (*check)(const std::string &value) = nullptr;
    void (*read)(Config &config, const std::string &key, const std::string &value) = nullptr;
    // Read only by read_config, to leave the key out of its repeated-key warnings. The adding up
    // itself is done by the row's reader, so a row marked here needs a reader that appends.
    bool repeatable = false;
};

// A share is a single path component, so a slash, "." and ".." are refused along with the empty
// name.
void share_name(const std::string &value) {
    if (value.empty() || value.find('/') != std::string::npos || value == "." || value == "..")
        throw std::runtime_error("bad share name '" + value + "'");
}

// The check and the list of names in the message use the same set,
// COMPRESS_NAMES_APPLIANCE_CONFIG. The name is stored as it was written.
void link_compression(const std::string &value) {
    if (!compress_names_accepts(COMPRESS_NAMES_APPLIANCE_CONFIG, value.c_str(), nullptr))
        throw std::runtime_error(std::string("store_link_compression must be ") +
                                 compress_names_text(COMPRESS_NAMES_APPLIANCE_CONFIG));
}

// Checks only that each part is there and holds no blank inside; whether it is a usable address is
// not decided here. One bad part refuses the line, but the parts before it have already been added
// to config.
void add_extra_addresses(Config &config, const std::string &, const std::string &value) {
    for (const std::string &address : comma_parts(value)) {
        if (address.empty() || address.find_first_of(" \t") != std::string::npos)
            throw std::runtime_error("bad address in extra_addresses: '" + value + "'");
        config.extra_addresses.push_back(address);
    }
}

// Assigns instead of appending, so a later server_id line replaces the earlier one.
void read_server_id(Config &config, const std::string &key, const std::string &value) {
    config.server_id = hex_bytes(key, value);
}

void add_server_addresses(Config &config, const std::string &key, const std::string &value) {
    for (const std::string &row : comma_parts(value)) {
        std::istringstream fields(row);
        std::string address, preference, cost, more;
        // Reading a fourth field must fail: a row has exactly three. "a 1 10, b 2 20" gives two
        // rows, with preferences 1 and 2 and costs 10 and 20.
        if (!(fields >> address >> preference >> cost) || (fields >> more))
            throw std::runtime_error("server_addresses rows are '<address> <preference> <cost>': '" + row + "'");
        config.server_addresses.push_back(ServerAddress{address, to_u64(key, preference), to_u64(key, cost)});
    }
}

void add_fault(Config &config, const std::string &, const std::string &value) {
    // Faults keep the order of their lines.
    config.faults.push_back(parse_fault(value));
}

void add_dm_fault(Config &config, const std::string &, const std::string &value) {
    config.dm_faults.push_back(parse_dm_fault(value));
}

// Splits at the first blank, and the rest is the value with any blanks inside it. For
// "ReferenceCounting_ 0" space is 18 and start is 19, giving the value "0". Without a blank, start
// is npos and the line is refused.
void add_pool_setting(Config &config, const std::string &, const std::string &value) {
    const size_t space = value.find_first_of(" \t");
    const std::string name = value.substr(0, space);
    const size_t start = space == std::string::npos ? std::string::npos : value.find_first_not_of(" \t", space);
    if (name.empty() || start == std::string::npos)
        throw std::runtime_error("store_pool_setting needs a setting name and a value");
    // The id serves only to refuse an unknown name. The name and the value's text are what is
    // kept, and the value is not checked against the setting here.
    const int64_t id = dun_settings_find_id(name.c_str());
    if (id < 0) throw std::runtime_error("store_pool_setting: unknown setting '" + name + "'");
    config.store_pool_settings.emplace_back(name, value.substr(start));
}

// clang-format off
const Setting kSettings[] = {
    {.key = "share", .kind = Kind::text, .target = &Config::share, .check = share_name},
    {.key = "user", .kind = Kind::text, .target = &Config::user},
    {.key = "password", .kind = Kind::text, .target = &Config::password},
    {.key = "tls_dir", .kind = Kind::text, .target = &Config::tls_dir},
    {.key = "tls_required", .kind = Kind::flag, .target = &Config::tls_required},
    {.key = "mi_protocol", .kind = Kind::number, .target = &Config::mi_protocol, .minimum = 0, .maximum = 0xFFFF},
    {.key = "transport_version", .kind = Kind::number, .target = &Config::transport_version, .minimum = 0,
     .maximum = 0xFFFF},
    {.key = "file_flags", .kind = Kind::number, .target = &Config::file_flags},
    {.key = "extra_addresses", .kind = Kind::own, .read = add_extra_addresses, .repeatable = true},
    {.key = "server_id", .kind = Kind::own, .read = read_server_id},
    {.key = "server_addresses", .kind = Kind::own, .read = add_server_addresses, .repeatable = true},
    {.key = "fault", .kind = Kind::own, .read = add_fault, .repeatable = true},
    {.key = "dm_port", .kind = Kind::number, .target = &Config::dm_port, .minimum = 0, .maximum = 0xFFFF},
    {.key = "dm_compress", .kind = Kind::flag, .target = &Config::dm_compress},
    {.key = "dm_pref_bsz", .kind = Kind::count, .target = &Config::dm_pref_bsz, .minimum = 1, .maximum = UINT32_MAX},
    {.key = "dm_reserve_mb", .kind = Kind::count, .target = &Config::dm_reserve_mb, .minimum = 0, .maximum = 0xFFFF},
    {.key = "dm_fault", .kind = Kind::own, .read = add_dm_fault, .repeatable = true},
    {.key = "store", .kind = Kind::flag, .target = &Config::store},
    {.key = "store_max_clients", .kind = Kind::count, .target = &Config::store_max_clients, .minimum = 0,
     .maximum = 1500},
    {.key = "store_link_compression", .kind = Kind::text, .target = &Config::store_link_compression,
     .check = link_compression},
    {.key = "store_compact_interval", .kind = Kind::count, .target = &Config::store_compact_interval, .minimum = 0,
     .maximum = 31536000},
    {.key = "unauthenticated_limit", .kind = Kind::count, .target = &Config::unauthenticated_limit, .minimum = 0,
     .maximum = 86400},
    {.key = "store_pool_setting", .kind = Kind::own, .read = add_pool_setting, .repeatable = true},
    {.key = "store_password_sha_aes", .kind = Kind::text, .target = &Config::store_password_sha_aes},
    {.key = "store_password_sha256_aes256", .kind = Kind::text, .target = &Config::store_password_sha256_aes256},
};
// clang-format on

const Setting *setting_named(const std::string &key) {
    // Keys match exactly, case included. The pointer returned is into the static table, so it
    // stays valid; null means an unknown key.
    for (const Setting &setting : kSettings) {
        if (key == setting.key) return &setting;
    }
    return nullptr;
}

bool within(const Setting &setting, int64_t n) { return n >= setting.minimum && n <= setting.maximum; }
bool within(const Setting &setting, uint64_t n) {
    // Tested before the cast, because a count above INT64_MAX would turn negative in it. The
    // bounds are signed so that one pair serves both number and count rows.
    return n <= static_cast<uint64_t>(INT64_MAX) && within(setting, static_cast<int64_t>(n));
}

// A number within the row's bounds, into the row's field of whatever integer type it is.
template <typename N>
void store_number(Config &config, const Setting &setting, N n) {
    // The bounds must fit the field, since the cast below cuts off what does not: dm_reserve_mb is
    // 16 bits wide, and without its maximum of 65535 a value of 65536 would be stored as 0.
    if (!within(setting, n))
        throw std::runtime_error(std::string(setting.key) + " must be " + std::to_string(setting.minimum) + " to " +
                                 std::to_string(setting.maximum));
    std::visit(
        [&](auto member) {
            // std::visit compiles this body for each alternative of Target, the string, bool and
            // empty ones included. The if constexpr tests drop the assignment for those, which
            // leaves them only the throw. bool is excluded by name because it counts as an
            // integral type.
            if constexpr (!std::is_same_v<decltype(member), std::monostate>) {
                using Field = std::remove_reference_t<decltype(config.*member)>;
                if constexpr (std::is_integral_v<Field> && !std::is_same_v<Field, bool>) {
                    config.*member = static_cast<Field>(n);
                    return;
                }
            }
            // Reached only when a number or count row has a target that is no integer, a mistake
            // in the table and not in the file. As a logic_error it passes by the handler in
            // read_config, which catches runtime_error.
            throw std::logic_error(std::string(setting.key) + " has no number to hold");
        },
        setting.target);
}

}  // namespace

// Finds the key's row and reads the value as its kind says. For every kind but own, the value is
// converted and checked before the field is assigned, so a refused value leaves config as it was.
void apply_setting(Config &config, const std::string &key, const std::string &value) {
    const Setting *setting = setting_named(key);
    if (setting == nullptr) throw std::runtime_error("unknown key '" + key + "'");
    switch (setting->kind) {
        case Kind::text:
            if (setting->check != nullptr) setting->check(value);
            config.*std::get<std::string Config::*>(setting->target) = value;
            return;
        case Kind::flag:
            config.*std::get<bool Config::*>(setting->target) = to_bool(key, value);
            return;
        case Kind::number:
            // The cast to int64_t picks the signed overload of within; a count arrives as uint64_t
            // and takes the other one.
            store_number(config, *setting, static_cast<int64_t>(to_int(key, value)));
            return;
        case Kind::count:
            store_number(config, *setting, to_u64(key, value));
            return;
        case Kind::own:
            setting->read(config, key, value);
            return;
    }
}

// Splits at the first '=', so a value may hold more of them: "user = a=b" sets user to "a=b". An
// empty value is passed on, and the key's own reading decides whether it will do.
std::string apply_setting_text(Config &config, const std::string &text) {
    const size_t eq = text.find('=');
    if (eq == std::string::npos) throw std::runtime_error("no '=' in line");
    std::string key = trim(text.substr(0, eq));
    apply_setting(config, key, trim(text.substr(eq + 1)));
    return key;
}

Config read_config(const std::string &path, std::vector<std::string> *warnings) {
    // Owned by the unique_ptr, so the file is closed on the throws below as well.
    std::unique_ptr<FILE, int (*)(FILE *)> file(config_file_open(path.c_str()), std::fclose);
    if (!file) throw std::runtime_error("cannot read configuration " + path + ": " + std::strerror(errno));
    Config config;
    ConfigLineReader reader(file.get());
    // The lines each key that holds one value was given on, in order: the last one's value stands.
    std::vector<std::pair<std::string, std::vector<size_t>>> given;
    std::string line;
    while (reader.next(line)) {
        const std::string where = path + ":" + std::to_string(reader.line_number()) + ": ";
        // Tested before comments are skipped, so a comment line holding a NUL is refused too.
        // Reading through c_str() stops at a NUL, and to_int would take the number before it as
        // the whole value.
        if (reader.has_nul()) throw std::runtime_error(where + "the line holds a NUL byte");
        std::string text = trim(line);
        // '#' starts a comment only as the first character after blanks; further on it is part of
        // the value.
        if (text.empty() || text[0] == '#') continue;
        std::string key;
        try {
            key = apply_setting_text(config, text);
        } catch (const std::runtime_error &e) {
            // Puts the file and line in front of the message. The first bad line ends the reading,
            // and the settings read so far go with the local config.
            throw std::runtime_error(where + e.what());
        }
        // setting_named cannot return null here, because apply_setting_text has already thrown for
        // an unknown key.
        if (setting_named(key)->repeatable) continue;
        // A vector and not a map, so that the warnings come in the order the keys first appear.
        auto at = std::find_if(given.begin(), given.end(), [&](const auto &g) { return g.first == key; });
        if (at == given.end()) at = given.insert(given.end(), {key, {}});
        at->second.push_back(reader.line_number());
    }
    // The loop also ends when reading fails, so without this test a file read in part would pass
    // for a complete one.
    if (reader.error() != 0)
        throw std::runtime_error("cannot read configuration " + path + ": " + std::strerror(reader.error()));
    if (warnings != nullptr) {
        for (const auto &[key, lines] : given) {
            if (lines.size() < 2) continue;
            std::string warning = config_repeated_key_warning(key, path, lines, lines.back());
            while (!warning.empty() && warning.back() == '\n') warning.pop_back();
            warnings->push_back(warning);
        }
    }
    return config;
}

// Converts a copy in place and returns it, so the caller's key keeps its form. The exception names
// the setting and the problem without quoting the key.
std::string sha256_store_key_form(const std::string &key) {
    std::string form = key;
    if (const char *problem = pgnconfig_sha256_store_key_form(form))
        throw std::runtime_error(std::string("store_password_sha256_aes256 ") + problem +
                                 ": the SHA256-AES256 store key is 32 hexadecimal digits");
    return form;
}

// Throws for what would keep clients out and only then collects warnings, so a caller gets one or
// the other. The store key is looked at only when the store is to be served.
std::vector<std::string> check_settings(const Config &config) {
    if (config.password.empty())
        throw std::runtime_error("password is empty: the plug-in takes an empty PASSWORD for a missing one");
    if (config.store) {
        std::string form = sha256_store_key_form(config.store_password_sha256_aes256);
        // The converted key was needed only for its check. explicit_bzero is used because a plain
        // memset of a buffer about to be freed may be optimised away.
        explicit_bzero(form.data(), form.size());
    }
    std::vector<std::string> warnings;
    // Exactly 32 gives no warning, 33 does. The text gives the length and never the password
    // itself.
    if (config.password.size() > kLoginPasswordLength)
        warnings.push_back("password has " + std::to_string(config.password.size()) +
                           " characters: a login compares only the first " + std::to_string(kLoginPasswordLength));
    return warnings;
}

}  // namespace appliance
