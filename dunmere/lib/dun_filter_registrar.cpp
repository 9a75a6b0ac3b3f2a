// The filter registrar, its start-up and shut-down, the magic scanners and the option text of
// DisabledFilters.
#include "dunmere/lib/dun_filter_registrar.h"

#include <ctype.h>
#include <string.h>
#include <strings.h>

#include <vector>

#include "dunmere/lib/dun_error.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/block.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_scanner.h"

namespace {

// Collects the filter records handed over at start-up into one array, refuses clashing ones, and
// builds magic scanners from the result. dun_filter_framework_initialise sets the order: check the
// reference list, create the registrar, let the test hook or library register, then build the
// scanners. The queries read the two globals this leaves behind, so registration indexes, scanner
// indexes and needle numbers stay in step only while nothing registers later. The option functions
// walk the same array to turn filter names into mask bits and back.
constexpr dun_filter_reference_t kReferenceList[] = {
    {"none", DUN_FILTER_TYPE_NONE},
    {"null", DUN_FILTER_TYPE_NULL},
    {"unknown", DUN_FILTER_TYPE_UNKNOWN},
    {"random", DUN_FILTER_TYPE_RANDOM},
    {"playback", DUN_FILTER_TYPE_PLAYBACK},
    {"tar", DUN_FILTER_TYPE_TAR},
    {"commvault", DUN_FILTER_TYPE_COMMVAULT},
    {"networker", DUN_FILTER_TYPE_NETWORKER},
    {"tsm", DUN_FILTER_TYPE_TSM},
    {"hpdp", DUN_FILTER_TYPE_HPDP},
    {"rman2K", DUN_FILTER_TYPE_RMAN2K},
    {"rman4K", DUN_FILTER_TYPE_RMAN4K},
    {"rman8K", DUN_FILTER_TYPE_RMAN8K},
    {"rman16K", DUN_FILTER_TYPE_RMAN16K},
    {"rman32K", DUN_FILTER_TYPE_RMAN32K},
    {"cpio_newc", DUN_FILTER_TYPE_CPIO_NEWC},
    {"netappdump", DUN_FILTER_TYPE_NETAPPDUMP},
    {"mtf", DUN_FILTER_TYPE_MTF},
    {"luminex", DUN_FILTER_TYPE_LUMINEX},
    {nullptr, 0},
};

// These names may register like others, but the option text neither accepts nor lists them, so
// "All" leaves their mask bits set.
constexpr const char *kReserved[] = {"playback", "random", "unknown", "null", "none"};

// Registrations in registration order (copies of the filters' records).
array_t *g_registrar = nullptr;

// Built at start-up when at least one filter registered.
struct ScannerState {
    trm_scanner_t *all = nullptr;              // NULL when no registration has a magic
    // Needles are numbered without the registrations that lack a magic. If registrations 0 and 2
    // have one and 1 has none, the map is {0, 2} and needle 1 means registration 2.
    std::vector<uint64_t> needle_map;          // needle -> registration index
    // Indexed directly by registration index, which is why a registration without a magic still
    // needs an entry.
    std::vector<trm_scanner_t *> singles;      // one per registration
    uint32_t largest_header = 0;
};
// Stays NULL when start-up ends with no registrations, and the scanner queries take that as their
// "no filters" answer.
ScannerState *g_scanners = nullptr;

// Must be set before dun_filter_framework_initialise, the one place that calls it.
dun_filter_library_fn g_library = nullptr;
dun_filter_test_hook_fn g_test_hook = nullptr;

// The 64-bit one matters, since types above 31 would overflow a plain int shift. Type 10 gives
// 0x400; type 74 would give the same bit, because 74 % 64 is 10.
uint64_t mask_bit(uint8_t type) { return uint64_t{1} << (type % 64); }

// Requires an existing registrar; loops bounded by registration_count meet this, as the count is 0
// without one. The result points into the registrar's own storage, so it must not be used after
// dun_filter_finalise.
const dun_filter_registration_t *registration_at(uint64_t index) {
    return static_cast<const dun_filter_registration_t *>(array_get_element(g_registrar, index));
}

uint64_t registration_count() { return g_registrar == nullptr ? 0 : array_get_length(g_registrar); }

// Compares each row with the rows after it, so a pair is tested once. Unique names and types let
// dun_filter_register treat a row as the sole owner of both.
void check_reference_list() {
    for (const dun_filter_reference_t *a = kReferenceList; a->name != nullptr; a++) {
        for (const dun_filter_reference_t *b = a + 1; b->name != nullptr; b++) {
            if (strcmp(a->name, b->name) == 0) {
                TRM_FAIL("Filter name %s appears more than once in the reference list\n", a->name);
            }
            if (a->type == b->type) {
                TRM_FAIL("Filter type for filter %s appears more than once in the reference list\n", b->name);
            }
        }
    }
}

// Runs once, after the last registration: the needles point at the magic bytes inside the
// registrar's records rather than at copies made here.
void build_scanners() {
    auto *state = new ScannerState;
    const uint64_t count = registration_count();
    std::vector<block_t> needles;
    for (uint64_t i = 0; i < count; i++) {
        const dun_filter_registration_t *r = registration_at(i);
        block_t magic = {nullptr, 0};
        if (r->magic_length != 0) {
            magic = {const_cast<uint8_t *>(r->magic), r->magic_length};
            needles.push_back(magic);
            state->needle_map.push_back(i);
        }
        // A registration without a magic gets one empty needle, which matches at once.
        state->singles.push_back(trm_scanner_create_auto(&magic, 1));
        // The maximum covers filters without a magic too, as their headers also need that many
        // bytes to be decided.
        if (r->header_length > state->largest_header) state->largest_header = r->header_length;
    }
    // With no magic at all there is nothing to search for jointly, and the pointer stays NULL.
    if (!needles.empty()) state->all = trm_scanner_create_auto(needles.data(), needles.size());
    g_scanners = state;
}

// The selectable registered filter whose name equals the token (any case), or NULL.
const dun_filter_registration_t *find_selectable(const char *token, size_t length) {
    // The length test comes first because the token is a slice of the option text without a
    // terminator; it also keeps "rman2" from matching "rman2K".
    for (uint64_t i = 0; i < registration_count(); i++) {
        const dun_filter_registration_t *r = registration_at(i);
        if (dun_filter_is_selectable(r->name) && strlen(r->name) == length && strncasecmp(r->name, token, length) == 0) {
            return r;
        }
    }
    return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Start-up and shut-down

void dun_filter_initialise(void) {
    // A second start without dun_filter_finalise in between would lose the existing array and its
    // records.
    if (g_registrar != nullptr) TRM_FAIL("dun_filter_initialise: Registrar non-NULL!");
    g_registrar = array_create(sizeof(dun_filter_registration_t));
}

void dun_filter_finalise(void) {
    // Makes a repeated shut-down, or one without a start, harmless.
    if (g_registrar == nullptr) return;
    array_destroy(g_registrar);
    g_registrar = nullptr;
}

void dun_filter_set_library(dun_filter_library_fn library) { g_library = library; }

void dun_filter_set_test_hook(dun_filter_test_hook_fn hook) { g_test_hook = hook; }

void dun_filter_framework_initialise(void) {
    if (g_scanners != nullptr) TRM_FAIL("Filter scanner non-NULL.");
    check_reference_list();
    dun_filter_initialise();
    // The test hook replaces the library rather than adding to it, so a test sees just the filters
    // it registers itself.
    if (g_test_hook != nullptr) g_test_hook(&dun_filter_register);
    else if (g_library != nullptr) g_library(&dun_filter_register);
    // The empty registrar remains in place here, so dun_filter_framework_finalise still has to
    // run.
    if (registration_count() == 0) return;
    build_scanners();
}

void dun_filter_framework_finalise(void) {
    // Scanners go before the registrar, since they were built from magic bytes stored in its
    // records. Clearing the pointer lets the framework be initialised again.
    if (g_scanners != nullptr) {
        for (trm_scanner_t *s : g_scanners->singles) trm_scanner_destroy(s);
        if (g_scanners->all != nullptr) trm_scanner_destroy(g_scanners->all);
        delete g_scanners;
        g_scanners = nullptr;
    }
    dun_filter_finalise();
}

const dun_filter_reference_t *dun_filter_reference_list(void) { return kReferenceList; }

// ---------------------------------------------------------------------------------------
// Registration

int dun_filter_register(const dun_filter_registration_t *r) {
    if (r == nullptr) {
        TRM_FAIL("Filter registration is NULL.");
        return 0;
    }
    TRM_ASSERT(g_registrar != nullptr, "dun_filter_register: Registrar is NULL.");
    // The bound keeps the scan inside the 257-byte field. A name without a terminator yields 257,
    // which exceeds the maximum of 256 and is refused, so later code can use strlen on stored
    // names.
    const size_t name_length = strnlen(r->name, sizeof r->name);
    if (name_length > DUN_FILTER_NAME_MAX) TRM_FAIL("Filter registration name exceeds allocated size.");
    if (name_length == 0) TRM_FAIL("Filter registration name must have at least 1 character.");
    if (strnlen(r->version, sizeof r->version) > DUN_FILTER_VERSION_MAX) {
        TRM_FAIL("Filter registration version information exceeds allocated size.");
    }
    // All six operations are mandatory, which lets code that drives a filter call them without
    // testing for NULL.
    if (r->create == nullptr) TRM_FAIL("Filter registration create function is NULL.");
    if (r->destroy == nullptr) TRM_FAIL("Filter registration destroy function is NULL.");
    if (r->process_header == nullptr) TRM_FAIL("Filter registration process header function is NULL.");
    if (r->additional_information == nullptr) {
        TRM_FAIL("Filter registration additional information function is NULL.");
    }
    if (r->advance_offsets == nullptr) TRM_FAIL("Filter registration advance offsets function is NULL.");
    if (r->get_magic_offset == nullptr) TRM_FAIL("Filter registration get magic offset function is NULL.");
    if (dun_filter_registration_name_exists(r)) {
        TRM_FAIL("Filter registration name already registered. Filter registration names must be unique.");
    }
    // One text serves the type and the magic clash.
    if (dun_filter_registration_type_exists(r->type) || dun_filter_registration_magic_exists(r->magic, r->magic_length)) {
        TRM_FAIL("Filter registration magic already registered. Filter registration magics must be unique.");
    }
    bool known = false;
    // Checks both directions against the whole list. A filter "tar" with type 22 fails at the
    // "tar" row, whose type is 10; an unlisted name with type 10 fails there as well, because that
    // type belongs to "tar".
    for (const dun_filter_reference_t *row = kReferenceList; row->name != nullptr; row++) {
        if (strcmp(row->name, r->name) == 0) {
            known = true;
            if (row->type != r->type) {
                TRM_FAIL("Filter %s has registered with incorrect type %u. The known type for this filter is %u", r->name,
                         r->type, row->type);
            }
        } else if (row->type == r->type) {
            TRM_FAIL("Filter %s has registered with incorrect type %u. This type is reserved for the %s filter", r->name,
                     r->type, row->name);
        }
    }
    // An unlisted name with an unlisted type is accepted and merely noted in the log.
    if (!known) low_syslogf(LOG_LEVEL_DEBUG, nullptr, "Unrecognized filter %s registered", r->name);
    array_append(g_registrar, r);
    return 0;
}

// ---------------------------------------------------------------------------------------
// Queries

uint64_t dun_filter_registration_count(void) { return registration_count(); }

const dun_filter_registration_t *dun_filter_registration_get(uint64_t index) {
    TRM_ASSERT(g_registrar != nullptr, "dun_filter_registration_get: Registrar is NULL.");
    return registration_at(index);
}

const dun_filter_registration_t *dun_filter_registration_find_type(uint8_t type) {
    uint64_t index = 0;
    // The index is written only on success, so it is read only when the search reports true.
    return dun_filter_registration_index_of_type(type, &index) ? registration_at(index) : nullptr;
}

bool dun_filter_registration_index_of_type(uint8_t type, uint64_t *index) {
    for (uint64_t i = 0; i < registration_count(); i++) {
        if (registration_at(i)->type == type) {
            *index = i;
            return true;
        }
    }
    return false;
}

bool dun_filter_registration_name_exists(const dun_filter_registration_t *registration) {
    const size_t length = strnlen(registration->name, sizeof registration->name);
    for (uint64_t i = 0; i < registration_count(); i++) {
        const dun_filter_registration_t *r = registration_at(i);
        if (strnlen(r->name, sizeof r->name) == length && memcmp(r->name, registration->name, length) == 0) return true;
    }
    return false;
}

bool dun_filter_registration_type_exists(uint8_t type) { return dun_filter_registration_find_type(type) != nullptr; }

bool dun_filter_registration_magic_exists(const uint8_t *magic, uint8_t length) {
    // An empty magic never clashes, so several filters may register without one.
    if (length == 0) return false;
    for (uint64_t i = 0; i < registration_count(); i++) {
        const dun_filter_registration_t *r = registration_at(i);
        if (r->magic_length == 0) continue;
        // Comparing over the shorter length makes a prefix count as a clash: "AB" conflicts with
        // "ABC", since data holding the longer magic would match both.
        const uint8_t n = r->magic_length < length ? r->magic_length : length;
        if (memcmp(r->magic, magic, n) == 0) return true;
    }
    return false;
}

bool dun_filter_is_selectable(const char *name) {
    for (const char *reserved : kReserved) {
        if (strcmp(name, reserved) == 0) return false;
    }
    return true;
}

const char *dun_filter_type_name(uint8_t type) {
    // Answered before the lookup, so type 1 reads "unfiltered" even if a filter of that type is
    // registered. Other types need a registration: type 10 reads "unknown" until the tar filter
    // registers.
    if (type == DUN_FILTER_TYPE_NONE) return "unfiltered";
    const dun_filter_registration_t *r = dun_filter_registration_find_type(type);
    return r != nullptr ? r->name : "unknown";
}

const trm_scanner_t *dun_filter_all_magic_scanner(void) { return g_scanners != nullptr ? g_scanners->all : nullptr; }

// Valid only while scanners exist. An out-of-range needle makes at() throw instead of reading past
// the map.
uint64_t dun_filter_needle_registration(uint64_t needle) { return g_scanners->needle_map.at(needle); }

const trm_scanner_t *dun_filter_registration_scanner(uint64_t index) {
    // The bound also covers a filter registered after the scanners were built, which gets NULL.
    return g_scanners != nullptr && index < g_scanners->singles.size() ? g_scanners->singles[index] : nullptr;
}

bool dun_filter_scanners_exist(void) { return g_scanners != nullptr; }

uint32_t dun_filter_largest_header_length(void) { return g_scanners != nullptr ? g_scanners->largest_header : 0; }

// ---------------------------------------------------------------------------------------
// Option text

errstack_t *dun_filter_parse_options(uint64_t *mask, const char *text) {
    *mask = ~uint64_t{0};
    if (strcasecmp(text, "None") == 0) return nullptr;
    if (strcasecmp(text, "All") == 0) {
        // Test filters keep their bits.
        for (uint64_t i = 0; i < registration_count(); i++) {
            const dun_filter_registration_t *r = registration_at(i);
            if (dun_filter_is_selectable(r->name)) *mask &= ~mask_bit(r->type);
        }
        return nullptr;
    }
    const size_t end = strlen(text);
    size_t position = 0;
    // Each pass takes one name and its comma. With both filters registered, "tar, mtf" clears bit
    // 10, then bit 22. Blank text leaves the mask all ones.
    for (;;) {
        while (position < end && isspace(static_cast<unsigned char>(text[position]))) position++;
        if (position == end) return nullptr;
        const char *token = text + position;
        size_t length = 0;
        while (position + length < end && !isspace(static_cast<unsigned char>(token[length])) && token[length] != ',') {
            length++;
        }
        const dun_filter_registration_t *r = find_selectable(token, length);
        if (r == nullptr) {
            // Reached only after the name lookup failed. These words stand for the whole text, so
            // finding one as a list item, as in "tar, None", gets its own message.
            if (length == 4 && strncasecmp(token, "None", 4) == 0) {
                return es_create(DUN_ERROR_UNCODED, "\"None\" can only be used as a single option.");
            }
            if (length == 3 && strncasecmp(token, "All", 3) == 0) {
                return es_create(DUN_ERROR_UNCODED, "\"All\" can only be used as a single option.");
            }
            return es_create(DUN_ERROR_UNCODED, "Unknown ISV Filter option \"%.*s\".", static_cast<int>(length), token);
        }
        // A bit already clear here was cleared by an earlier item, so "tar, TAR" is refused at the
        // second name.
        if ((*mask & mask_bit(r->type)) == 0) {
            return es_create(DUN_ERROR_UNCODED, "Filter \"%s\" exists more than once in the options list.", r->name);
        }
        *mask &= ~mask_bit(r->type);
        position += length;
        while (position < end && isspace(static_cast<unsigned char>(text[position]))) position++;
        if (position == end) return nullptr;
        // Two names parted by white space alone, such as "tar mtf", end here.
        if (text[position] != ',') return es_create(DUN_ERROR_UNCODED, "Missing ',' delimiter.");
        position++;
        if (position == end) return es_create(DUN_ERROR_UNCODED, "Missing ISV Filter option after ','.");
    }
}

rope_t *dun_filter_options_to_string(uint64_t mask) {
    rope_t *text = rope_create(nullptr);
    uint64_t selectable = 0;
    uint64_t listed = 0;
    // Lists selectable filters whose bit is clear, in registration order. With tar and mtf
    // registered, a mask lacking only bit 10 gives "tar"; lacking bits 10 and 22, the finished
    // list is replaced by "All". Clear bits that belong to no registered filter leave no trace in
    // the text.
    for (uint64_t i = 0; i < registration_count(); i++) {
        const dun_filter_registration_t *r = registration_at(i);
        if (!dun_filter_is_selectable(r->name)) continue;
        selectable++;
        if ((mask & mask_bit(r->type)) != 0) continue;
        if (listed++ != 0) rope_append_string(text, ", ");
        rope_append_string(text, r->name);
    }
    if (listed == 0) rope_set_string(text, selectable == 0 ? "All" : "None");
    else if (listed == selectable) rope_set_string(text, "All");
    return text;
}
