// The catalog of compression names (compress_names.h): one row a name, one column a use.
#include "lib_trelmoor_c/compress_names.h"

#include <strings.h>

#include <array>
#include <string>

#include "lib_trelmoor_c/compress.h"

namespace {

struct name_row {
    const char *name;
    uint32_t algorithm;
    bool is_short;   // compress_type_name gives it for its algorithm
    // The name's place in each use's order, from 1; 0: not in that use.
    uint8_t place[COMPRESS_NAMES_USES];
};

// clang-format off
constexpr name_row kNames[] = {
    //                                                    places in: lookup choice offer store appliance
    {"None",          COMPRESS_NONE,           true,  {  1,    6,     1,    1,    1}},
    {"Null",          COMPRESS_NULL,           true,  {  2,    7,     0,    0,    0}},
    {"RLC",           COMPRESS_RLC,            true,  {  3,    5,     2,    6,    2}},
    {"GZip",          COMPRESS_GZIP,           true,  {  4,    3,     5,    4,    4}},
    {"BZip2",         COMPRESS_BZIP2,          true,  {  5,    4,     3,    2,    3}},
    {"FastGZip",      COMPRESS_FAST_GZIP,      true,  {  6,    2,     4,    3,    5}},
    {"LZ",            COMPRESS_LZ,             false, {  7,    0,     0,    0,    0}},
    {"LZJB",          COMPRESS_LZ_JB,          true,  {  8,    1,     6,    5,    6}},
    {"Playback LZ",   COMPRESS_PLAYBACK_LZ,    false, {  9,    0,     0,    0,    0}},
    {"Playback LZJB", COMPRESS_PLAYBACK_LZ_JB, true,  { 10,    0,     0,    0,    0}},
    {"Toofast",       COMPRESS_TOOFAST,        true,  { 11,    0,     0,    0,    0}},
    // Any algorithm the server knows: what a configuration may say instead of a name.
    {"*",             COMPRESS_UNKNOWN,        false, {  0,    0,     0,    7,    7}},
};
// clang-format on
constexpr uint32_t kNameCount = sizeof kNames / sizeof kNames[0];

struct use_rule {
    bool any_case;
    const char *separator;        // between two names of the use's text
    const char *last_separator;   // before its last name
};

constexpr use_rule kUses[COMPRESS_NAMES_USES] = {
    {true, ",", ","},      // lookup
    {false, ",", ","},     // choice
    {false, ",", ","},     // offer: the list on the wire
    {true, ",", ","},      // store configuration: its message lists them so
    {false, ", ", " or "}, // appliance configuration: likewise
};

constexpr uint32_t count_of(uint32_t use) {
    uint32_t n = 0;
    for (const name_row &row : kNames) {
        n += row.place[use] != 0 ? 1 : 0;
    }
    return n;
}

// Each use's places run from 1 to its count, each once.
constexpr bool places_are_an_order() {
    for (uint32_t use = 0; use < COMPRESS_NAMES_USES; ++use) {
        for (uint32_t place = 1; place <= count_of(use); ++place) {
            uint32_t holders = 0;
            for (const name_row &row : kNames) {
                holders += row.place[use] == place ? 1 : 0;
            }
            if (holders != 1) {
                return false;
            }
        }
    }
    return true;
}
static_assert(places_are_an_order(), "each use of the catalog numbers its names 1, 2, 3 ... once each");

const name_row *row_at(compress_names_use use, uint32_t i) {
    for (const name_row &row : kNames) {
        if (row.place[use] == i + 1) {
            return &row;
        }
    }
    return nullptr;
}

}  // namespace

uint32_t compress_names_count(compress_names_use use) { return use < COMPRESS_NAMES_USES ? count_of(use) : 0; }

const char *compress_names_at(compress_names_use use, uint32_t i) {
    const name_row *row = use < COMPRESS_NAMES_USES ? row_at(use, i) : nullptr;
    return row != nullptr ? row->name : nullptr;
}

bool compress_names_accepts(compress_names_use use, const char *name, uint32_t *algorithm) {
    if (use >= COMPRESS_NAMES_USES || name == nullptr) {
        return false;
    }
    for (const name_row &row : kNames) {
        if (row.place[use] != 0 &&
            (kUses[use].any_case ? strcasecmp(name, row.name) == 0 : strcmp(name, row.name) == 0)) {
            if (algorithm != nullptr) {
                *algorithm = row.algorithm;
            }
            return true;
        }
    }
    return false;
}

const char *compress_names_text(compress_names_use use) {
    static const std::array<std::string, COMPRESS_NAMES_USES> texts = [] {
        std::array<std::string, COMPRESS_NAMES_USES> all;
        for (uint32_t use = 0; use < COMPRESS_NAMES_USES; ++use) {
            const uint32_t n = count_of(use);
            for (uint32_t i = 0; i < n; ++i) {
                if (i > 0) {
                    all[use] += i + 1 == n ? kUses[use].last_separator : kUses[use].separator;
                }
                all[use] += row_at(static_cast<compress_names_use>(use), i)->name;
            }
        }
        return all;
    }();
    return use < COMPRESS_NAMES_USES ? texts[use].c_str() : "";
}

const char *compress_names_short(uint32_t algorithm) {
    for (const name_row &row : kNames) {
        if (row.is_short && row.algorithm == algorithm) {
            return row.name;
        }
    }
    return nullptr;
}
