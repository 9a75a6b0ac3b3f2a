// Server features: the feature table, the version tables for servers that send no names, and
// this server's own offer.
#include "dunmere/lib/dun_server_features.h"

#include <ctype.h>
#include <strings.h>

#include <string>

#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_text.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/version.h"

namespace {

struct Feature {
    const char *name;
    bool offered;
};

constexpr Feature kFeatures[DUN_SERVER_FEATURES_COUNT] = {
    {"DUN_SERVER_FEATURES_REPLICATE_SESSION", true},
    {"DUN_SERVER_FEATURES_REPORT_SET", true},
    {"DUN_SERVER_FEATURES_DNP3_V2", false},
    {"DUN_SERVER_FEATURES_REPLICATE_BLOB_V2", true},
    {"DUN_SERVER_FEATURES_SML", false},
    {"DUN_SERVER_FEATURES_DNP4", true},
    {"DUN_SERVER_FEATURES_VERIFY2", true},
    {"DUN_SERVER_FEATURES_PATTERN_BLOCKLETS", true},
    {"DUN_SERVER_FEATURES_STORE_READ_WRITE", false},
    {"DUN_SERVER_FEATURES_TAG_AND_FINISH", true},
    {"DUN_SERVER_FEATURES_STORE_FROM_TAG", true},
    {"DUN_SERVER_FEATURES_COMPACT_STATISTICS", true},
    {"DUN_SERVER_FEATURES_MUNGE", false},
    {"DUN_SERVER_FEATURES_QUERY_BLOB_LENGTH", true},
    {"DUN_SERVER_FEATURES_STORE_OPERATION_STATISTICS", true},
    {"DUN_SERVER_FEATURES_REPLICATE_OPERATION_STATISTICS", true},
    {"DUN_SERVER_FEATURES_DELETE_OPERATION_STATISTICS", true},
    {"DUN_SERVER_FEATURES_ASYNCHRONOUS_RETRIEVE", true},
    {"DUN_SERVER_FEATURES_NON_BLOCKING_BLOB_STITCH", true},
    {"DUN_SERVER_FEATURES_TERMINATE", true},
    {"DUN_SERVER_FEATURES_SNAPSHOT", false},
    {"DUN_SERVER_FEATURES_REPLICATE_PULL", true},
    {"DUN_SERVER_FEATURES_FLUSH_BLOB_TREE_ALL", true},
    {"DUN_SERVER_FEATURES_DUMP_BLOBS_REPORT", true},
};

constexpr unsigned kAny = VERSION_SLOT_ANY;

// Versions major.minor.first to major.minor.last of one release kind (kAny: any) share a
// feature word. A run stands for the entries of its versions, in order.
struct VersionRun {
    unsigned kind;
    unsigned major;
    unsigned minor;
    unsigned first;
    unsigned last;
    uint32_t word;
};

constexpr VersionRun kVersions[] = {
    {kAny, 2, 10, 5, 5, 0x001},   {kAny, 2, 11, 11, 12, 0x001}, {kAny, 2, 11, 14, 14, 0x001},
    {kAny, 2, 12, 1, 1, 0x001},   {kAny, 2, 12, 3, 11, 0x001},  {kAny, 3, 0, 0, 0, 0x007},
    {kAny, 3, 1, 0, 21, 0x007},   {kAny, 3, 1, 22, 22, 0x047},  {kAny, 3, 1, 23, 24, 0x007},
    {kAny, 3, 1, 25, 25, 0x047},  {kAny, 3, 1, 26, 27, 0x007},  {kAny, 3, 1, 28, 28, 0x047},
    {kAny, 3, 1, 29, 29, 0x007},  {kAny, 3, 1, 30, 30, 0x047},  {kAny, 3, 1, 31, 34, 0x007},
    {kAny, 3, 1, 35, 37, 0x047},  {kAny, 3, 1, 38, 38, 0x007},  {kAny, 3, 1, 39, 40, 0x047},
    {kAny, 3, 1, 41, 41, 0x007},  {13, 3, 1, 42, 42, 0x047},    {kAny, 3, 1, 42, 42, 0x007},
    {kAny, 3, 1, 43, 43, 0x047},  {kAny, 3, 2, 0, 3, 0x01F},    {kAny, 3, 3, 0, 14, 0x03F},
    {kAny, 3, 4, 0, 11, 0x0FF},   {kAny, 3, 5, 0, 6, 0x2FF},
};

constexpr VersionRun kFallback[] = {
    {kAny, 1, kAny, kAny, kAny, 0x000}, {kAny, 2, kAny, kAny, kAny, 0x001}, {kAny, 3, 0, kAny, kAny, 0x007},
    {kAny, 3, 1, kAny, kAny, 0x007},    {kAny, 3, 2, kAny, kAny, 0x01F},    {kAny, 3, 3, kAny, kAny, 0x03F},
    {kAny, 3, 4, kAny, kAny, 0x0FF},    {kAny, 3, 5, kAny, kAny, 0x2FF},    {kAny, 3, 7, kAny, kAny, 0xAFF},
};

template <size_t N>
bool find_word(const VersionRun (&table)[N], version_t version, uint32_t *word) {
    for (const VersionRun &run : table) {
        for (unsigned patch = run.first;; ++patch) {
            if (version_match(version_pack(run.kind, run.major, run.minor, patch), version)) {
                *word = run.word;
                return true;
            }
            if (patch >= run.last) break;
        }
    }
    return false;
}

// The item without blanks, for a comparison without regard to case.
std::string without_blanks(const std::string &item) {
    std::string out;
    for (char c : item)
        if (!isspace(static_cast<unsigned char>(c))) out.push_back(c);
    return out;
}

uint32_t bits_from_names(const char *names) {
    uint32_t bits = 0;
    for (const std::string &piece : dun_split(names, ',')) {
        const std::string item = without_blanks(piece);
        for (uint32_t bit = 0; bit < DUN_SERVER_FEATURES_COUNT; ++bit) {
            if (strcasecmp(item.c_str(), kFeatures[bit].name) == 0) bits |= 1u << bit;
        }
    }
    return bits;
}

dun_server_features_t *make(uint32_t bits, const char *names) {
    auto *set = static_cast<dun_server_features_t *>(trm_mem_alloc(sizeof(dun_server_features_t)));
    set->head_guard = DUN_SERVER_FEATURES_GUARD_HEAD;
    set->bits = bits;
    set->names = names != nullptr ? rope_create(names) : nullptr;
    set->tail_guard = DUN_SERVER_FEATURES_GUARD_TAIL;
    return set;
}

}  // namespace

dun_server_features_t *dun_server_features_create(log_t *log, version_t version, const char *names) {
    if (names != nullptr) return make(bits_from_names(names), names);
    uint32_t word = 0;
    if (!find_word(kVersions, version, &word)) {
        if (log != nullptr) {
            char text[VERSION_TEXT_SIZE];
            version_to_text(version, text);
            DUN_LOG(log, LOG_LEVEL_WARNING,
                    "The server features for server version \"%s\" are unknown, looking up fallback.", text);
        }
        if (!find_word(kFallback, version, &word)) word = 0;
    }
    return make(word & ((1u << DUN_SERVER_FEATURES_COUNT) - 1), nullptr);
}

void dun_server_features_check(const dun_server_features_t *set) {
    TRM_ASSERT(set != nullptr, "Server feature is NULL.");
    TRM_ASSERT(set->head_guard == DUN_SERVER_FEATURES_GUARD_HEAD, "Server feature MAG1.");
    TRM_ASSERT(set->tail_guard == DUN_SERVER_FEATURES_GUARD_TAIL, "Server feature MAG2.");
}

bool dun_server_features_has(const dun_server_features_t *set, uint32_t bit) {
    dun_server_features_check(set);
    TRM_ASSERT(bit < DUN_SERVER_FEATURES_COUNT, "Server feature out of range.");
    return (set->bits >> bit) & 1u;
}

const char *dun_server_features_name(uint32_t bit) {
    TRM_ASSERT(bit < DUN_SERVER_FEATURES_COUNT, "Server feature out of range.");
    return kFeatures[bit].name;
}

namespace {

rope_t *names_of(uint32_t bits) {
    rope_t *rope = rope_create(nullptr);
    for (uint32_t bit = 0; bit < DUN_SERVER_FEATURES_COUNT; ++bit) {
        if (((bits >> bit) & 1u) == 0) continue;
        if (!rope_is_empty(rope)) rope_append_char(rope, ',');
        rope_append_string(rope, kFeatures[bit].name);
    }
    return rope;
}

uint32_t offered_word() {
    uint32_t bits = 0;
    for (uint32_t bit = 0; bit < DUN_SERVER_FEATURES_COUNT; ++bit)
        if (kFeatures[bit].offered) bits |= 1u << bit;
    return bits;
}

}  // namespace

rope_t *dun_server_features_to_string(const dun_server_features_t *set) {
    dun_server_features_check(set);
    if (set->names != nullptr) return rope_clone(set->names);
    return names_of(set->bits);
}

bool dun_server_features_from_names(const dun_server_features_t *set) {
    dun_server_features_check(set);
    return set->names != nullptr;
}

dun_server_features_t *dun_server_features_clone(const dun_server_features_t *set, log_t *log) {
    dun_server_features_check(set);
    (void)log;
    rope_t *text = dun_server_features_to_string(set);
    dun_server_features_t *copy = make(bits_from_names(rope_get_data(text)), rope_get_data(text));
    rope_destroy(text);
    return copy;
}

void dun_server_features_destroy(dun_server_features_t *set) {
    dun_server_features_check(set);
    if (set->names != nullptr) rope_destroy(set->names);
    set->head_guard = DUN_SERVER_FEATURES_DEAD_HEAD;
    set->tail_guard = DUN_SERVER_FEATURES_DEAD_TAIL;
    trm_mem_free(set);
}

rope_t *dun_server_features_offered_bits(void) {
    uint8_t bytes[3] = {0, 0, 0};
    const uint32_t bits = offered_word();
    for (uint32_t bit = 0; bit < DUN_SERVER_FEATURES_COUNT; ++bit) {
        if ((bits >> bit) & 1u) bytes[bit / 8] |= static_cast<uint8_t>(0x80u >> (bit % 8));
    }
    return rope_create_bytes(bytes, sizeof bytes);
}

rope_t *dun_server_features_offered_names(void) { return names_of(offered_word()); }
