// inc/common/com_util.h: small stateless helpers shared by the plug-in's layers and by
// db2vtool: a destructive tokenizer, the fatal assertion report, the names of the
// management interface's status codes, and string helpers.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// MI status codes are this base plus a small number; 0 means success.
constexpr int32_t MI_STS_BASE_CODE = 0x21E00000;
constexpr int32_t MI_STS_EINTERNAL_CODE = MI_STS_BASE_CODE + 22;
constexpr int32_t MI_STS_ENOSPC_CODE = MI_STS_BASE_CODE + 31;
constexpr int32_t MI_STS_ECMNMAX_CODE = MI_STS_BASE_CODE + 0x3FF;

// Cuts the next token off *cursor at the first delimiter, which is overwritten with a NUL.
// Returns the token (possibly empty) and advances *cursor past the delimiter, or sets it
// to null at the end of the text. Returns null when *cursor is null.
char *next_token(char **cursor, const char *delimiters);

// Reports a broken internal invariant to the current plug-in log and aborts.
[[noreturn]] void com_assert_failed(const char *file, const char *function, int line,
                                    const char *format, ...)
    __attribute__((format(printf, 4, 5)));

#define COM_ASSERT(cond)                                                                 \
    do {                                                                                 \
        if (!(cond)) com_assert_failed(__FILE__, __func__, __LINE__, "%s\n", #cond);      \
    } while (0)

// Static name of an MI status code; "UNKNOWN server error" for codes it does not know.
const char *mi_status_name(int32_t code);

// What an error entry of the plug-in's log adds, as its last line, when the appliance answered
// that it has no room left: the cause in an operator's words. db2vtool looks for these words in
// the entries it quotes.
constexpr const char *kApplianceOutOfSpace = "The appliance's pool is out of space.";
// Whether an MI reply status says so: MI_STS_ENOSPC, or ENOSPC as an appliance may answer it
// plainly.
bool mi_status_is_no_space(int32_t code);
// The line that carries kApplianceOutOfSpace, indented as a continuation of the entry before
// it, when `no_space`; else an empty text. For a "%s" at the end of an error line's format.
const char *out_of_space_line(bool no_space);
// What an error entry adds, the same way, when the appliance answered a space check with
// MI_STS_EINVALID_STORAGE: its disk cannot hold a backup beside its pool, which holds nothing,
// so no delete can make room.
constexpr const char *kApplianceDiskTooSmall = "The appliance's disk is too small for its pool.";
const char *disk_too_small_line(bool too_small);
// What an error entry adds, the same way, when the appliance turned a store connection away
// because it has no room for it (at its limit of clients, or crowded by connections that have not
// logged in): not a network or protocol error, and what waits and tries again.
constexpr const char *kApplianceRefusesConnections = "The appliance is refusing connections for want of room.";
const char *no_room_line(bool no_room);

std::string string_toupper(std::string_view text);

// Splits at the first '='; without one, key is the whole line and value is cleared.
void key_value_split(const std::string &line, std::string &key, std::string &value);

// printf into a string of any length. A formatting error yields an empty string.
std::string string_vformat(const char *format, va_list args);
std::string string_format(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Removes leading and trailing blanks and tabs in place (other white space stays).
void string_trim(std::string &text);

// Strips one level of double quotes with backslash escapes; other texts come back as is.
std::string string_unquote(const char *text);

// Splits at the first occurrence of c; returns whether c was found.
bool string_split_at(const char *text, char c, std::string &left, std::string &right);

// Splits a comma list, trimming white space around each element.
std::vector<std::string> string_split_commas(const char *text);
