// dunmere/lib/dun_filter.h: data filters. A data filter recognises the stream format of one
// backup application and reports where the format's own bytes (its meta-data: headers,
// markers, padding) lie, so that the BLOB parser can lift them out of the data before it is
// cut into blocklets. This header holds what a filter implements (the registration record and
// its six operations, the header result it fills) and the filter object, the engine that
// drives one filter over one BLOB's stream buffer by buffer and produces location records.
//
// The registrar of dun_filter_registrar.h keeps the registered filters. A wrong report from a
// filter costs deduplication only, never data: the engine logs it and goes on.
//
// Writing a filter (libfilter/): fill a dun_filter_registration_t in a descriptor and list
// the descriptor in the filter library's table, whose entry (dun_filter_library_fn, handed in
// through dun_filter_set_library) gives each record to dun_filter_register. Every operation
// receives the filter's private context (made by `create`), the filter object's log (may be
// NULL: test before logging) and the address of the object's 64-bit state word (zero, unused
// by the library's filters). 0 is success; DUN_FILTER_ERROR reports an absent argument or an
// exhausted resource.
#pragma once
#include <stdbool.h>
#include <stdint.h>

typedef struct log log_t;
typedef struct array array_t;
typedef struct rope rope_t;

enum : uint32_t { DUN_FILTER_ERROR = 0x3E4CAB2 };

// Filter types. In a 64-bit enabled mask the bit numbered by the type modulo 64 stands for
// the filter of that type (a set bit: the filter may be tried).
enum : uint8_t {
    DUN_FILTER_TYPE_NONE = 1,       // no filtering ("unfiltered")
    DUN_FILTER_TYPE_NULL = 2,       // reserved for a test filter
    DUN_FILTER_TYPE_UNKNOWN = 3,    // auto detect: try every registered filter
    DUN_FILTER_TYPE_RANDOM = 4,     // reserved for a test filter
    DUN_FILTER_TYPE_PLAYBACK = 5,   // reserved for a test filter
    DUN_FILTER_TYPE_TAR = 10,
    DUN_FILTER_TYPE_COMMVAULT = 11,
    DUN_FILTER_TYPE_NETWORKER = 12,
    DUN_FILTER_TYPE_TSM = 13,
    DUN_FILTER_TYPE_HPDP = 14,
    DUN_FILTER_TYPE_RMAN2K = 15,
    DUN_FILTER_TYPE_RMAN4K = 16,
    DUN_FILTER_TYPE_RMAN8K = 17,
    DUN_FILTER_TYPE_RMAN16K = 18,
    DUN_FILTER_TYPE_RMAN32K = 19,
    DUN_FILTER_TYPE_CPIO_NEWC = 20,
    DUN_FILTER_TYPE_NETAPPDUMP = 21,
    DUN_FILTER_TYPE_MTF = 22,
    DUN_FILTER_TYPE_LUMINEX = 26,
};

enum : uint32_t {
    DUN_FILTER_NAME_MAX = 256,      // characters of a name (at least 1)
    DUN_FILTER_VERSION_MAX = 256,   // characters of a version text
    DUN_FILTER_MAGIC_MAX = 256,     // bytes of a magic
};

// Status of a header result.
enum : uint32_t {
    DUN_FILTER_HEADER_NONE = 0x92F4D50,      // no header here
    DUN_FILTER_HEADER_FOUND = 0xBF68050,     // a header of header_length bytes begins here
    DUN_FILTER_HEADER_PARTIAL = 0x96D8889,   // more bytes are needed to decide
    DUN_FILTER_HEADER_SKIP = 0x3B910A9,      // no meta-data, but the format goes on to context_end
};

// Marker types of a header result and of additional-information records.
enum : uint32_t {
    DUN_FILTER_MARKER_NONE = 0xC6F0C38,
    DUN_FILTER_MARKER_META = 0xAEC17CE,       // a further meta-data region
    DUN_FILTER_MARKER_PAD = 0xC9F3E94,        // padding or unused bytes, also meta-data
    DUN_FILTER_MARKER_BOUNDARY = 0xB5604B6,   // a preferred cut point
    DUN_FILTER_MARKER_INVALID = 0x267E4D3,    // the filter's report of an unusable marker
};

// What process_header reports about the bytes at the examined position. Positions are in the
// current buffer's coordinates (negative for a header that began in an earlier buffer).
// The engine resets every field to the value in brackets before each call.
typedef struct dun_filter_header_result {
    uint32_t status;            // [NONE]
    uint32_t header_length;     // [0] bytes of meta-data from the examined position
    int64_t context_end;        // [0] where the next header is expected
    uint8_t boundary_flag;      // [0] a boundary (such as the end of one file's data) ...
    int64_t boundary_offset;    // [0] ... at this position
    uint32_t marker_type;       // [MARKER_NONE] one further region ...
    int64_t marker_offset;      // [0] ... at this position ...
    uint32_t marker_length;     // [0] ... of this many bytes
} dun_filter_header_result_t;

// One answer of additional_information.
typedef struct dun_filter_marker {
    uint32_t type;   // a DUN_FILTER_MARKER_ code
    int64_t offset;
    uint32_t length;
} dun_filter_marker_t;

// The optional context text of a stream (from the master filter), for the filter's create.
typedef struct dun_filter_context_description {
    const void *data;   // NULL when there is none
    uint32_t length;
} dun_filter_context_description_t;

// The six operations of a filter.
typedef uint32_t (*dun_filter_create_fn)(log_t *log, const dun_filter_context_description_t *description,
                                         uint64_t *state, void **context);
// `position` is the header's position in the current buffer (negative when it began in an
// earlier buffer); `header` points at its first byte and `available` bytes follow from there.
typedef uint32_t (*dun_filter_process_header_fn)(void *context, log_t *log, uint64_t *state,
                                                 dun_filter_header_result_t *result, int64_t position,
                                                 const uint8_t *header, uint32_t available);
// 0 while it delivers a record; anything else ends the query.
typedef uint32_t (*dun_filter_additional_information_fn)(void *context, log_t *log, uint64_t *state, uint32_t start,
                                                         uint32_t length, dun_filter_marker_t *marker);
// 0 to stay in context after a buffer of `length` bytes, anything else to leave it.
typedef uint32_t (*dun_filter_advance_offsets_fn)(void *context, log_t *log, uint64_t *state, uint32_t length);
// The offset of the magic found at `position` inside its header (the header starts that many
// bytes before the magic), or a negative value to reject the find. The buffer holds `limit`
// bytes that the search may look at.
typedef int64_t (*dun_filter_get_magic_offset_fn)(void *context, log_t *log, uint64_t *state, uint64_t position,
                                                  const uint8_t *buffer, uint64_t limit);
typedef uint32_t (*dun_filter_destroy_fn)(void *context, log_t *log, uint64_t *state);

// The registration record a filter fills; the registrar keeps a copy.
typedef struct dun_filter_registration {
    char name[DUN_FILTER_NAME_MAX + 1];         // 1 to 256 characters, terminated
    uint8_t type;
    char version[DUN_FILTER_VERSION_MAX + 1];   // informative only
    uint8_t meta_format;                        // copied into every location and meta-data record
    uint8_t magic[DUN_FILTER_MAGIC_MAX];        // marks a candidate header
    uint8_t magic_length;                       // 0: no magic
    uint32_t header_length;                     // the most bytes needed to decide on one header
    dun_filter_create_fn create;
    dun_filter_process_header_fn process_header;
    dun_filter_additional_information_fn additional_information;
    dun_filter_advance_offsets_fn advance_offsets;
    dun_filter_get_magic_offset_fn get_magic_offset;
    dun_filter_destroy_fn destroy;
} dun_filter_registration_t;

// Location records, appended to the caller's array (of dun_filter_location_t).
enum : uint32_t {
    DUN_FILTER_LOCATION_BOUNDARY = 0,   // a cut position (length: the marker's, 0 for a boundary flag)
    DUN_FILTER_LOCATION_META = 1,       // meta-data bytes to lift out
    DUN_FILTER_LOCATION_PARTIAL = 2,    // a header that begins here and continues into the next buffer
    DUN_FILTER_LOCATION_OTHER = 3,      // an additional-information record of another marker type
};

typedef struct dun_filter_location {
    uint32_t kind;
    uint8_t type;           // the filter type that produced it
    int64_t offset;         // in the current buffer; negative for a header begun earlier
    uint64_t length;
    uint8_t meta_format;
} dun_filter_location_t;

// ---------------------------------------------------------------------------------------
// The filter object: one stream, one thread at a time.

enum : uint32_t {
    DUN_FILTER_GUARD_HEAD = 0xC977C1AE,
    DUN_FILTER_GUARD_TAIL = 0x9CFBCB28,
    DUN_FILTER_DEAD_HEAD = 0x36883E51,
    DUN_FILTER_DEAD_TAIL = 0x630434D7,
};

typedef struct dun_filter dun_filter_t;

// Type 3 auto detects; any other type directs the object at the first registration of that
// type, or auto detects when there is none (with a Debug warning for types other than 1).
// The context text is referred to, not copied: it must outlive the object.
dun_filter_t *dun_filter_create(const rope_t *context, uint8_t type, uint32_t scan_window, uint32_t skip_length,
                                log_t *log);
void dun_filter_set_enabled_mask(dun_filter_t *filter, uint64_t mask);
// Scans the next buffer of the stream and appends its locations (offsets relative to data).
void dun_filter_find_next(dun_filter_t *filter, const void *data, uint64_t length, array_t *locations);
// The stream jumps elsewhere: leaves context; the chosen filter and the accepted count stay.
void dun_filter_reset(dun_filter_t *filter);
void dun_filter_destroy(dun_filter_t *filter);
void dun_filter_check(const dun_filter_t *filter);
