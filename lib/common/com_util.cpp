// lib/common/com_util.cpp: stateless helpers shared by the plug-in and db2vtool.
#include "inc/common/com_util.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "inc/common/log.h"

// Cuts up and formats short pieces of text, names server status codes, supplies optional message
// lines and ends the process on a failed assertion. Results come back as new strings, through
// reference parameters or as pointers to static text, and string_format does its work through
// string_vformat. next_token is the exception: it writes a NUL over the delimiter in the caller's
// buffer and moves the caller's cursor past it. Adjacent delimiters give empty tokens, so "a,,b"
// cut at "," yields "a", "", "b" and then nullptr.
char *next_token(char **cursor, const char *delimiters) {
    if (cursor == nullptr || *cursor == nullptr) return nullptr;
    char *start = *cursor;
    char *stop = start + std::strcspn(start, delimiters);
    if (*stop == '\0') {
        *cursor = nullptr;
    } else {
        *stop = '\0';
        *cursor = stop + 1;
    }
    return start;
}

// Without a current logger the report is skipped, but the process still ends, so callers can rely
// on this not returning.
void com_assert_failed(const char *file, const char *function, int line, const char *format,
                       ...) {
    LogHandle *log = LogGetCurrent();
    if (log != nullptr) {
        LogPrintMessage(LOG_LEVEL_ERROR, file, line, log, nullptr,
                        "******** An assertion failed! ********\n");
        LogPrintMessage(LOG_LEVEL_ERROR, file, line, log, nullptr, "*** In %s at %s:%d\n",
                        function ? function : "???", file ? file : "???", line);
        if (format != nullptr) {
            // The caller's arguments are formatted here first because LogPrintMessage takes its
            // own variable arguments, not a va_list. Text beyond 1023 characters is cut off. The
            // result is passed through "%s", so a percent sign in it is not read as a format
            // again.
            char message[1024];
            va_list args;
            va_start(args, format);
            std::vsnprintf(message, sizeof message, format, args);
            va_end(args);
            LogPrintMessage(LOG_LEVEL_ERROR, file, line, log, nullptr, "*** %s", message);
        }
    }
    std::abort();
}

namespace {

// Names indexed by (code - MI_STS_BASE_CODE) for 0..62; 33 has no name.
const char *const mi_status_names[] = {
    "MI_STS_BASE", "MI_STS_EINVAL", "MI_STS_EMALLOC", "MI_STS_EASYNCOPS",
    "MI_STS_EASYNCDATA", "MI_STS_EBUSY", "MI_STS_EEXIST", "MI_STS_ECLIENTVERSION",
    "MI_STS_EPLUGINVERSION", "MI_STS_ECLAIM", "MI_STS_EINIT", "MI_STS_EOFFSET",
    "MI_STS_EAGAIN", "MI_STS_ENOENT", "MI_STS_EABORT", "MI_STS_ESAVEAS",
    "MI_STS_ENOTSUP", "MI_STS_ESYS", "MI_STS_EFNOTFOUND", "MI_STS_ESOCKET",
    "MI_STS_ECONNECT", "MI_STS_EPROTO", "MI_STS_EINTERNAL", "MI_STS_ESHUTDOWN",
    "MI_STS_EINTERFACE", "MI_STS_ECLIENT", "MI_STS_ESERVER", "MI_STS_ESTARTFILE",
    "MI_STS_EDNS", "MI_STS_EAUTH", "MI_STS_EIMGOVERLAP", "MI_STS_ENOSPC",
    "MI_STS_EREPEATSTAT", nullptr, "MI_STS_ENOTENABLED", "MI_STS_EACCESS",
    "MI_STS_ESAVEAS_MISMATCH", "MI_STS_EPERM", "MI_STS_ENXIO", "MI_STS_EIMGSTATE",
    "MI_STS_ESTSVERSION", "MI_STS_EIMAGECOMPLETE", "MI_STS_EFULLNOTFOUND", "MI_STS_ENOEVENT",
    "MI_STS_EEFSCHK", "MI_STS_EPGNBUSY", "MI_STS_EPLUGIN", "MI_STS_ESERVERVERSION",
    "MI_STS_ESYS_DLOPEN", "MI_STS_ESYS_DLSYM", "MI_STS_ESYS_PTHREAD_COND_INIT",
    "MI_STS_EDUNDBM", "MI_STS_EDUNDBM_CRITICAL", "MI_STS_ESYS_LOADLIBRARY",
    "MI_STS_ESYS_GETPROCADDRESS", "MI_STS_ESYS_CREATEEVENT", "MI_STS_ESTH",
    "MI_STS_EOSTPXYPI", "MI_STS_EOSTPXYSRV", "MI_STS_EPGNCRASHED", "MI_STS_EINVALID_STORAGE",
    "MI_STS_EADMINALERTDISABLED", "MI_STS_EMAX",
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// The result points to static text and is not nullptr for any code, so it can go straight into a
// "%s".
const char *mi_status_name(int32_t code) {
    static const char unknown[] = "UNKNOWN server error";
    if (code == 0) return "MI_STS_EOK";
    if (code == MI_STS_ECMNMAX_CODE) return "MI_STS_ECMNMAX";
    // Turning away codes below the base keeps n from being negative; the next test bounds it from
    // above.
    if (code < MI_STS_BASE_CODE) return unknown;
    int32_t n = code - MI_STS_BASE_CODE;
    if (n >= static_cast<int32_t>(sizeof mi_status_names / sizeof mi_status_names[0])) {
        return unknown;
    }
    // The nullptr slot keeps the later names at their right offsets, so base + 33 has to be caught
    // here.
    return mi_status_names[n] ? mi_status_names[n] : unknown;
}

// Matches both the server's own code and the plain errno value, so callers need not know which
// kind they hold.
bool mi_status_is_no_space(int32_t code) { return code == MI_STS_ENOSPC_CODE || code == ENOSPC; }

// The empty string for false lets a caller insert the result into a message without a test of its
// own.
const char *out_of_space_line(bool no_space) {
    static constexpr char line[] = "     The appliance's pool is out of space.\n";
    // Skips the five leading spaces and drops the newline (5 + 1 = 6 characters), then compares
    // the bare sentence with the shared constant. Changing the wording in one place only stops the
    // build.
    static_assert(std::string_view(line).substr(5, std::string_view(line).size() - 6) == kApplianceOutOfSpace);
    return no_space ? line : "";
}

const char *disk_too_small_line(bool too_small) {
    static constexpr char line[] = "     The appliance's disk is too small for its pool.\n";
    static_assert(std::string_view(line).substr(5, std::string_view(line).size() - 6) == kApplianceDiskTooSmall);
    return too_small ? line : "";
}

const char *no_room_line(bool no_room) {
    static constexpr char line[] = "     The appliance is refusing connections for want of room.\n";
    static_assert(std::string_view(line).substr(5, std::string_view(line).size() - 6) == kApplianceRefusesConnections);
    return no_room ? line : "";
}

std::string string_toupper(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF, which a plain char can hold for bytes above 0x7F.
    for (char &c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Splits at the first '=' only, so "a=b=c" gives "a" and "b=c". Without an '=' the whole line
// becomes the key, which makes "a" and "a=" look alike to the caller. Blanks are kept. key must
// not be the same string as line, since it is assigned before value is cut from line.
void key_value_split(const std::string &line, std::string &key, std::string &value) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
        key = line;
        value.clear();
        return;
    }
    key = line.substr(0, eq);
    value = line.substr(eq + 1);
}

// Formats into a stack buffer first and allocates an exact size only when that is too small. Each
// pass consumes a copy of args, since a va_list cannot be walked twice. A formatting error gives
// an empty string.
std::string string_vformat(const char *format, va_list args) {
    char buffer[1024];
    va_list first;
    va_copy(first, args);
    int n = std::vsnprintf(buffer, sizeof buffer, format, first);
    va_end(first);
    if (n < 0) return std::string();
    // n leaves out the terminating NUL: 1023 characters still fit, while 1024 need the second pass
    // with 1025 bytes.
    if (n < static_cast<int>(sizeof buffer)) return std::string(buffer, static_cast<size_t>(n));
    std::string out(static_cast<size_t>(n) + 1, '\0');
    va_list second;
    va_copy(second, args);
    int m = std::vsnprintf(out.data(), out.size(), format, second);
    va_end(second);
    if (m < 0) return std::string();
    // Drops the extra byte that held vsnprintf's NUL.
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string string_format(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::string out = string_vformat(format, args);
    va_end(args);
    return out;
}

// Removes spaces and tabs only; line ends stay. For text that is all blanks, begin reaches the end
// and the second loop stops there, leaving an empty string.
void string_trim(std::string &text) {
    size_t begin = 0;
    while (begin < text.size() && is_blank(text[begin])) ++begin;
    size_t end = text.size();
    while (end > begin && is_blank(text[end - 1])) --end;
    text = text.substr(begin, end - begin);
}

// Text that does not start with a quote, or is a lone quote, comes back unchanged. Otherwise the
// scan ends at the closing quote and drops what follows, so "a\"b" tail becomes a"b. A missing
// closing quote is accepted.
std::string string_unquote(const char *text) {
    if (text == nullptr) return std::string();
    if (text[0] != '"' || text[1] == '\0') return std::string(text);
    std::string out;
    for (const char *p = text + 1; *p != '\0'; ++p) {
        if (*p == '"') break;
        if (*p == '\\') {
            // A trailing backslash has nothing to escape: it is dropped and the scan ends.
            if (p[1] == '\0') break;
            // Steps onto the escaped character, which is then copied as it stands: \" does not end
            // the scan, and \n gives the letter n, not a newline.
            ++p;
        }
        out.push_back(*p);
    }
    return out;
}

bool string_split_at(const char *text, char c, std::string &left, std::string &right) {
    const char *hit = text ? std::strchr(text, c) : nullptr;
    // strchr finds the terminator when asked for '\0', and hit + 1 would then lie past the string,
    // so that separator counts as not found.
    if (c == '\0' || hit == nullptr) {
        left = text ? text : "";
        right.clear();
        return false;
    }
    left.assign(text, static_cast<size_t>(hit - text));
    right = hit + 1;
    return true;
}

// Null or empty text gives no elements, but empty ones between commas are kept: "a, ,b," gives
// "a", "" and "b".
std::vector<std::string> string_split_commas(const char *text) {
    std::vector<std::string> out;
    if (text == nullptr || *text == '\0') return out;
    auto trimmed = [](const char *begin, const char *end) {
        while (begin < end && std::isspace(static_cast<unsigned char>(*begin))) ++begin;
        while (end > begin && std::isspace(static_cast<unsigned char>(end[-1]))) --end;
        return std::string(begin, static_cast<size_t>(end - begin));
    };
    const char *start = text;
    for (;;) {
        const char *comma = std::strchr(start, ',');
        if (comma == nullptr) {
            out.push_back(trimmed(start, start + std::strlen(start)));
            break;
        }
        out.push_back(trimmed(start, comma));
        start = comma + 1;
        if (*start == '\0') break;   // a final comma adds no element
    }
    return out;
}
