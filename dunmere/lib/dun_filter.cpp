// The filter engine: one filter object follows one stream, finds candidate headers by their
// magic (one directed filter, or every registered filter), lets the filter judge them and
// then walks from header to header, turning the filter's reports into location records.
#include "dunmere/lib/dun_filter.h"

#include <string.h>

#include <algorithm>

#include "dunmere/lib/dun_filter_registrar.h"
#include "dunmere/lib/dun_log.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_scanner.h"

namespace {

// Index 0 is a usable registration, so "none" needs a value of its own.
constexpr uint64_t kNoRegistration = ~uint64_t{0};
// One below the largest signed 64-bit value. Positions are kept as signed numbers, and a longer
// buffer could not be expressed in them.
constexpr uint64_t kLengthLimit = 0x7FFFFFFFFFFFFFFEull;

}  // namespace

// What must survive from one buffer to the next for a single stream. Between calls the offsets
// count from the first byte of the buffer to come, so a negative one points into bytes already
// passed. While in_context is true, current names a registration and its context exists.
struct dun_filter {
    uint32_t head_guard;
    // Zero turns the search off altogether. Otherwise this many bytes are scanned without a
    // candidate before skip_length bytes are passed over.
    uint32_t scan_window;
    uint32_t scanned;                  // bytes scanned in the current window
    uint32_t skip_length;
    uint32_t skipped;                  // bytes skipped so far
    uint64_t directed;                 // registration index, or kNoRegistration for auto detect
    uint64_t current;                  // registration index, or kNoRegistration
    const trm_scanner_t *scanner;      // the current registration's own scanner
    void *context;                     // the current filter's private context
    dun_filter_header_result_t result;
    uint8_t *partial;                  // a header split across buffers, rebuilt
    uint32_t partial_size;
    int64_t partial_base;              // buffer position of the partial buffer's first byte
    uint64_t partial_filled;           // bytes of it in use
    bool in_context;
    log_t *log;
    dun_filter_context_description_t description;
    // Handed by address to every callback of whichever filter is current. It starts at zero, and
    // the engine itself never changes it.
    uint64_t state;
    uint64_t enabled_mask;
    uint32_t magic_offset;             // of the last accepted candidate
    // Once this is above zero a rejected header no longer releases the filter, so the search stays
    // with that type.
    uint64_t accepted;                 // headers accepted so far
    uint32_t tail_guard;
};

namespace {

// With context_end at 0 and no boundary or marker, nothing is pending and the next search starts
// at the beginning of the buffer.
void reset_result(dun_filter_header_result_t *result) {
    result->status = DUN_FILTER_HEADER_NONE;
    result->header_length = 0;
    result->context_end = 0;
    result->boundary_flag = 0;
    result->boundary_offset = 0;
    result->marker_type = DUN_FILTER_MARKER_NONE;
    result->marker_offset = 0;
    result->marker_length = 0;
}

// Valid only while a registration is selected; callers make sure that current is not
// kNoRegistration.
const dun_filter_registration_t *current_of(const dun_filter_t *f) { return dun_filter_registration_get(f->current); }

// Does nothing when no filter is selected, so destroy can call it without a test. The callback
// runs before current is cleared, because current_of looks the registration up through it.
void release_current(dun_filter_t *f) {
    if (f->current == kNoRegistration) return;
    if (f->scanner == nullptr) TRM_FAIL("Invalid filter state: Scanner object does not exist for valid context.");
    current_of(f)->destroy(f->context, f->log, &f->state);
    f->context = nullptr;
    f->current = kNoRegistration;
    f->scanner = nullptr;
}

// The index is stored before create is called, since current_of depends on it, and is taken back
// on failure. A context whose create failed is never passed to the filter's destroy; a successful
// selection must be ended by release_current.
bool select_registration(dun_filter_t *f, uint64_t index) {
    f->current = index;
    f->context = nullptr;
    if (current_of(f)->create(f->log, &f->description, &f->state, &f->context) != 0) {
        f->current = kNoRegistration;
        f->context = nullptr;
        return false;
    }
    f->scanner = dun_filter_registration_scanner(index);
    return true;
}

bool magic_offset_fits(int64_t offset, uint64_t position) {
    // The offset is the distance from the header's start to its magic. A negative one means that
    // the filter refuses the match, and one larger than the position would put the header before
    // this buffer: offset 257 fits a match at 300 but not one at 100.
    return offset >= 0 && static_cast<uint64_t>(offset) <= position;
}

// Looks for the current filter's magic in [*p, limit); on success *p is the header's start.
bool find_current_magic(dun_filter_t *f, const uint8_t *data, int64_t *p, uint64_t limit) {
    // Only bytes of the present buffer can be searched, so a start that lies in an earlier buffer
    // is a programming error.
    if (*p < 0) TRM_FAIL("Filter cannot identify magic in a partial header.");
    if (static_cast<uint64_t>(*p) >= limit) TRM_FAIL("Filter offset exceeds buffer length while looking for magic.");
    uint64_t position = static_cast<uint64_t>(*p);
    const dun_filter_registration_t *r = current_of(f);
    while (position < limit) {
        trm_scanner_match_t match;
        if (!trm_scanner_find_one(f->scanner, data, limit, position, &match)) {
            position = limit;
            break;
        }
        // The filter turns a match into a header start: a match at 300 with offset 257 puts the
        // header at 43. The result may lie before the place where the scan began.
        const int64_t o = r->get_magic_offset(f->context, f->log, &f->state, match.position, data, limit);
        if (magic_offset_fits(o, match.position)) {
            f->magic_offset = static_cast<uint32_t>(o);
            *p = static_cast<int64_t>(match.position - static_cast<uint64_t>(o));
            return true;
        }
        // Moves on by one byte, not by the magic's length, so a match that overlaps the refused
        // one is still found.
        position = match.position + 1;
    }
    *p = static_cast<int64_t>(position);
    return false;
}

// Every registered filter's magic in [*p, limit), the enabled ones judged by their filter.
bool auto_detect(dun_filter_t *f, const uint8_t *data, int64_t *p, uint64_t limit) {
    // This scanner holds the magics of all registered filters, and the needle that matched tells
    // which filter to select. The caller enters with none selected.
    const trm_scanner_t *all = dun_filter_all_magic_scanner();
    uint64_t position = static_cast<uint64_t>(*p);
    while (position < limit) {
        trm_scanner_match_t match;
        // Without a match the whole stretch up to the limit counts as scanned, so the caller can
        // charge it to the window.
        if (all == nullptr || !trm_scanner_find_one(all, data, limit, position, &match)) {
            *p = static_cast<int64_t>(limit);
            return false;
        }
        // A filter that cannot start ends this scan where it began.
        if (!select_registration(f, dun_filter_needle_registration(match.needle))) return false;
        const dun_filter_registration_t *r = current_of(f);
        // One mask bit stands for a type modulo 64, so types 3 and 67 would share bit 3. A type
        // that is switched off is passed over like a refused match.
        if ((f->enabled_mask & (uint64_t{1} << (r->type % 64))) != 0) {
            const int64_t o = r->get_magic_offset(f->context, f->log, &f->state, match.position, data, limit);
            if (magic_offset_fits(o, match.position)) {
                f->magic_offset = static_cast<uint32_t>(o);
                *p = static_cast<int64_t>(match.position - static_cast<uint64_t>(o));
                // Returns with the registration still selected: the header's processing needs its
                // context.
                return true;
            }
        }
        position = match.position + 1;
        *p = static_cast<int64_t>(position);
        // The next match may belong to another type, so this candidate's context is ended before
        // the scan goes on.
        release_current(f);
    }
    *p = static_cast<int64_t>(position);
    return false;
}

bool filter_is_meta(const dun_filter_location_t &l) { return l.kind == DUN_FILTER_LOCATION_META; }

// Appends one record; a META record that continues the array's last META record extends it.
void append_merging(array_t *locations, const dun_filter_location_t &record) {
    if (array_get_length(locations) != 0) {
        auto *last = static_cast<dun_filter_location_t *>(array_get_last(locations));
        // Offsets must touch exactly: a record at 0 of length 512 followed by one at 512 of length
        // 512 becomes a single record of 1024. Only the last record is looked at, so a boundary
        // between two META records keeps them apart.
        if (filter_is_meta(*last) && filter_is_meta(record) && last->offset + static_cast<int64_t>(last->length) == record.offset) {
            last->length += record.length;
            return;
        }
    }
    array_append(locations, &record);
}

// Locations of the current header result: its header, and the boundary and marker when they
// fall in this buffer (else they stay pending), then the additional information.
void emit(dun_filter_t *f, int64_t start, uint64_t length, array_t *locations) {
    // Also called at the start of a new buffer for what is still pending. The status was cleared
    // once the header was accepted, so the header itself is not reported again.
    const dun_filter_registration_t *r = current_of(f);
    dun_filter_header_result_t &result = f->result;
    const int64_t end = static_cast<int64_t>(length);
    // Room for the header, one boundary and one marker, the most a single header result can give.
    dun_filter_location_t records[3];
    int count = 0;
    auto record = [&](uint32_t kind, int64_t offset, uint64_t record_length) {
        records[count++] = {kind, r->type, offset, record_length, r->meta_format};
    };
    if (result.status == DUN_FILTER_HEADER_FOUND) record(DUN_FILTER_LOCATION_META, start, result.header_length);
    if (result.boundary_flag) {
        // A boundary may stand exactly at the end of the context, while a marker must lie before
        // it: with the context ending at 1000, offset 1000 is accepted here and refused below.
        if (result.boundary_offset > result.context_end || result.boundary_offset < start) {
            DUN_LOG(f->log, LOG_LEVEL_DEBUG,
                    "Filter encountered unexpected meta-data. No data loss occurred. Filter boundary reported outside "
                    "of context.");
        } else if (result.boundary_offset < end) {
            record(DUN_FILTER_LOCATION_BOUNDARY, result.boundary_offset, 0);
            // Cleared once recorded, or the next buffer would report it again. A boundary at or
            // past the end of this buffer keeps its flag and waits.
            result.boundary_flag = 0;
            result.boundary_offset = 0;
        }
    }
    switch (result.marker_type) {
    case DUN_FILTER_MARKER_META:
    case DUN_FILTER_MARKER_PAD:
    case DUN_FILTER_MARKER_BOUNDARY:
        if (result.marker_offset >= result.context_end || result.marker_offset < start) {
            DUN_LOG(f->log, LOG_LEVEL_DEBUG,
                    "Filter encountered unexpected meta-data. No data loss occurred. Filter marker reported outside of "
                    "context.");
        } else if (result.marker_offset < end) {
            // Padding is recorded as META just as metadata is; only a boundary marker keeps a kind
            // of its own.
            record(result.marker_type == DUN_FILTER_MARKER_BOUNDARY ? DUN_FILTER_LOCATION_BOUNDARY
                                                                    : DUN_FILTER_LOCATION_META,
                   result.marker_offset, result.marker_length);
            result.marker_type = DUN_FILTER_MARKER_NONE;
            result.marker_offset = 0;
            result.marker_length = 0;
        }
        break;
    case DUN_FILTER_MARKER_INVALID:
        DUN_LOG(f->log, LOG_LEVEL_DEBUG,
                "Filter encountered unexpected meta-data. No data loss occurred. Invalid extra metadata marker type "
                "reported.");
        break;
    case DUN_FILTER_MARKER_NONE: break;
    default: TRM_FAIL("Unknown extra metadata marker type reported."); break;
    }
    // By offset, the shorter first at one offset; an insertion sort of at most three records
    // (this runs for every header, and std::stable_sort would allocate its buffer).
    for (int i = 1; i < count; i++) {
        for (int j = i; j > 0; j--) {
            // A boundary has length 0, so at a shared offset it comes before the header that
            // starts there.
            const dun_filter_location_t &a = records[j - 1], &b = records[j];
            if (a.offset < b.offset || (a.offset == b.offset && a.length <= b.length)) break;
            std::swap(records[j - 1], records[j]);
        }
    }
    for (int i = 0; i < count; i++) append_merging(locations, records[i]);
    // The filter is asked again and again until it returns non-zero or names an offset outside
    // this buffer's part, so a callback must at some point do one or the other. These records are
    // appended as they come, neither sorted nor merged.
    for (;;) {
        dun_filter_marker_t marker = {DUN_FILTER_MARKER_NONE, 0, 0};
        if (r->additional_information(f->context, f->log, &f->state, static_cast<uint32_t>(start),
                                      static_cast<uint32_t>(length), &marker) != 0) {
            break;
        }
        if (marker.offset < start || marker.offset > end) break;
        const uint32_t kind = marker.type == DUN_FILTER_MARKER_BOUNDARY ? DUN_FILTER_LOCATION_BOUNDARY
                              : (marker.type == DUN_FILTER_MARKER_META || marker.type == DUN_FILTER_MARKER_PAD)
                                  ? DUN_FILTER_LOCATION_META
                                  : DUN_FILTER_LOCATION_OTHER;
        const dun_filter_location_t extra = {kind, r->type, marker.offset, marker.length, r->meta_format};
        array_append(locations, &extra);
    }
}

// "loop" means look again at the new position; "end_of_buffer" means that this buffer has no more
// to give, because a header is cut off or the filter failed.
enum class Next { loop, end_of_buffer };

// The header at p, while in context: judge it and move p on.
Next process_header_at(dun_filter_t *f, const uint8_t *data, uint64_t length, int64_t *p, array_t *locations) {
    const dun_filter_registration_t *r = current_of(f);
    const int64_t start = *p;
    const int64_t end = static_cast<int64_t>(length);
    const uint8_t *bytes;
    uint64_t available;
    if (start < 0) {
        // The header's first -start bytes wait in the partial-header buffer. A header that
        // follows one rebuilt there and still begins before this buffer lies inside the bytes
        // held for that one: move its own bytes to the front first.
        if (start != f->partial_base) {
            // With the held bytes starting at -300 and this header at -100, skip is 200 and the
            // last 100 bytes move to the front. All 300 must really be held, else the context is
            // given up.
            const int64_t skip = start - f->partial_base;
            if (skip < 0 || static_cast<uint64_t>(skip - start) > f->partial_filled) {
                f->in_context = false;
                return Next::end_of_buffer;
            }
            memmove(f->partial, f->partial + skip, static_cast<size_t>(-start));
            f->partial_base = start;
        }
        // Takes only what the header still lacks: for a 512-byte header starting at -100 that is
        // 412 bytes, or the whole buffer when it is shorter.
        const int64_t n = std::min<int64_t>(end, static_cast<int64_t>(r->header_length) + start);
        if (n < 1) TRM_FAIL("Negative remaining bytes in partial filter buffer.");
        // The start is negative, so subtracting it steps forward past the bytes already held.
        memcpy(f->partial - start, data, static_cast<size_t>(n));
        f->partial_filled = static_cast<uint64_t>(n - start);
        bytes = f->partial;
        available = static_cast<uint64_t>(n - start);
    } else {
        bytes = data + start;
        available = length - static_cast<uint64_t>(start);
    }
    // Clears the previous header's result, so a field the callback leaves alone reads as "none"
    // and not as an old boundary or marker.
    reset_result(&f->result);
    if (r->process_header(f->context, f->log, &f->state, &f->result, start, bytes,
                          static_cast<uint32_t>(std::min<uint64_t>(available, 0xFFFFFFFFu))) != 0) {
        // The filter stays selected, but the rest of this buffer is left alone; the next buffer is
        // searched for its magic from the first byte.
        f->in_context = false;
        return Next::end_of_buffer;
    }
    dun_filter_header_result_t &result = f->result;
    switch (result.status) {
    case DUN_FILTER_HEADER_NONE:
    case DUN_FILTER_HEADER_FOUND:
    case DUN_FILTER_HEADER_PARTIAL:
    case DUN_FILTER_HEADER_SKIP: break;
    default:
        DUN_LOG(f->log, LOG_LEVEL_DEBUG,
                "Filter encountered unexpected meta-data. No data loss occurred. Invalid header code reported");
        // A cleared result has the status "none", which the switch further down treats as a
        // rejection.
        reset_result(&result);
        break;
    }
    if (result.status == DUN_FILTER_HEADER_FOUND && result.header_length == 0) {
        DUN_LOG(f->log, LOG_LEVEL_DEBUG,
                "Filter encountered unexpected meta-data. No data loss occurred. Zero length metadata found");
        reset_result(&result);
    }
    // Any judged candidate, even one about to be rejected, starts the window afresh.
    f->scanned = 0;

    bool reject = false;
    auto order_check = [&](int64_t h) {
        // The context must reach past the header and by at least one byte, or the walk would stand
        // still. A 512-byte header at 1000 needs an end of 1512 or more; a skip at 1000 needs 1001
        // or more.
        if (result.context_end < start + std::max<int64_t>(h, 1)) {
            result.status = DUN_FILTER_HEADER_NONE;
            DUN_LOG(f->log, LOG_LEVEL_DEBUG,
                    "Filter encountered unexpected meta-data. No data loss occurred. Meta-data is out of order.");
            reject = true;
            return;
        }
        // A skip moves the position without counting as an accepted header, so it does not yet tie
        // the object to this filter.
        if (result.status == DUN_FILTER_HEADER_FOUND) f->accepted++;
        *p = result.context_end;
        // Only the header's own part is cleared. The context's end and any boundary or marker not
        // yet reached stay for the buffers that follow.
        result.status = DUN_FILTER_HEADER_NONE;
        result.header_length = 0;
    };
    switch (result.status) {
    case DUN_FILTER_HEADER_FOUND:
        // Must come before order_check, which clears the status and the header length that the
        // records are made from.
        emit(f, start, length, locations);
        order_check(result.header_length);
        break;
    case DUN_FILTER_HEADER_SKIP: order_check(0); break;
    case DUN_FILTER_HEADER_PARTIAL: {
        // The first k bytes are already held and the fresh ones begin at q. A 512-byte header at
        // 900 in a 1000-byte buffer stores 100 bytes; if the next buffer has only 50, they go in
        // at position 100 and 150 are then held.
        const int64_t k = std::max<int64_t>(0, -start);
        const int64_t q = std::max<int64_t>(start, 0);
        if (end - q < static_cast<int64_t>(r->header_length) - k) {
            // The rest of the header is still to come: keep what this buffer holds of it.
            memcpy(f->partial + k, data + q, static_cast<size_t>(end - q));
            f->partial_base = start;
            f->partial_filled = static_cast<uint64_t>(k + end - q);
            const dun_filter_location_t partial = {DUN_FILTER_LOCATION_PARTIAL, r->type, start,
                                                   static_cast<uint64_t>(end - q), r->meta_format};
            array_append(locations, &partial);
            // The position stays at the header's start and the context stays open, so the end of
            // the search turns it into a negative offset for the next buffer.
            return Next::end_of_buffer;
        }
        // The whole header was at hand and the filter still called it partial; waiting for more
        // would not help.
        reject = true;
        break;
    }
    default: reject = true; break;
    }
    if (reject) {
        // Scanning resumes one byte after the start of the magic.
        *p = start + static_cast<int64_t>(f->magic_offset) + 1;
        // For a header at 43 with its magic at offset 257 the search goes on at 301, just past the
        // match. The later clamp to 0 covers a header that began in an earlier buffer.
        f->in_context = false;
        reset_result(&result);
        // After a first accepted header the filter stays for the life of the object.
        if (f->accepted == 0) release_current(f);
        *p = std::max<int64_t>(*p, 0);
    }
    if (*p <= start) {
        DUN_LOG(f->log, LOG_LEVEL_DEBUG,
                "Filter encountered unexpected condition. No data loss occurred. Inconsistent offset found.");
    }
    return Next::loop;
}

}  // namespace

// ---------------------------------------------------------------------------------------

void dun_filter_check(const dun_filter_t *filter) {
    // The return keeps the guards from being read through a NULL pointer should the failure macro
    // come back.
    if (filter == nullptr) {
        TRM_FAIL("Filter is NULL.");
        return;
    }
    if (filter->head_guard != DUN_FILTER_GUARD_HEAD) TRM_FAIL("Filter MAG1.");
    if (filter->tail_guard != DUN_FILTER_GUARD_TAIL) TRM_FAIL("Filter MAG2.");
}

// The description keeps the pointer to the context's bytes and is used whenever a filter is
// selected, not only here, so those bytes must outlive the object. The log is borrowed in the same
// way.
dun_filter_t *dun_filter_create(const rope_t *context, uint8_t type, uint32_t scan_window, uint32_t skip_length,
                                log_t *log) {
    auto *f = static_cast<dun_filter_t *>(trm_mem_alloc(sizeof(dun_filter_t)));
    memset(f, 0, sizeof *f);
    f->head_guard = DUN_FILTER_GUARD_HEAD;
    f->scan_window = scan_window;
    f->skip_length = skip_length;
    f->directed = kNoRegistration;
    f->current = kNoRegistration;
    reset_result(&f->result);
    f->log = log;
    if (context != nullptr) {
        f->description.data = rope_get_data(context);
        f->description.length = static_cast<uint32_t>(rope_get_length(context));
    }
    f->enabled_mask = ~uint64_t{0};
    // Sized for the longest header registered at this moment, so one buffer serves whichever
    // filter is selected later.
    f->partial_size = dun_filter_largest_header_length();
    f->partial = f->partial_size != 0 ? static_cast<uint8_t *>(trm_mem_alloc(f->partial_size)) : nullptr;
    if (type != DUN_FILTER_TYPE_UNKNOWN) {
        uint64_t index = 0;
        // A type that is not registered leaves the object in auto detect, and only a type other
        // than "unknown" and "none" is logged for it.
        if (dun_filter_registration_index_of_type(type, &index)) {
            f->directed = index;
        } else if (type != DUN_FILTER_TYPE_NONE) {
            DUN_LOG(log, LOG_LEVEL_DEBUG,
                    "Directed filter type is not registered. Filter type is set to \"auto detect\".");
        }
    }
    f->tail_guard = DUN_FILTER_GUARD_TAIL;
    return f;
}

void dun_filter_set_enabled_mask(dun_filter_t *filter, uint64_t mask) {
    dun_filter_check(filter);
    // Read only during auto detection; a directed filter, or one already selected, works on
    // whatever its bit says.
    filter->enabled_mask = mask;
}

void dun_filter_find_next(dun_filter_t *f, const void *data_pointer, uint64_t length, array_t *locations) {
    dun_filter_check(f);
    if (length > kLengthLimit) TRM_FAIL("Data buffer exceeds maximum filter buffer length.");
    if (f->scan_window == 0) return;
    if (!dun_filter_scanners_exist() || data_pointer == nullptr || length == 0) return;
    const auto *data = static_cast<const uint8_t *>(data_pointer);
    const int64_t end = static_cast<int64_t>(length);
    // A boundary or marker announced by an earlier header may fall in this buffer, and it has to
    // be recorded before the walk goes on to newer headers.
    if (f->in_context) emit(f, 0, length, locations);
    // Where the next header is due, counted from this buffer's start: negative for a split header,
    // at or past the end when the context covers the whole buffer, in which case the loop ends at
    // once.
    int64_t p = f->result.context_end;
    for (;;) {
        if (p >= end) break;
        if (f->in_context) {
            if (process_header_at(f, data, length, &p, locations) == Next::end_of_buffer) break;
            continue;
        }
        // Scan what is left of the window.
        const uint64_t window_left = f->scan_window - f->scanned;
        // With a window of 4096, 1000 bytes already scanned and the position at 500, the scan may
        // go up to 3596. A used-up window makes the limit equal to the position, and the scan is
        // passed over.
        const uint64_t limit = std::min<uint64_t>(length, std::min<uint64_t>(static_cast<uint64_t>(p) + window_left,
                                                                             0xFFFFFFFFu));
        if (limit > static_cast<uint64_t>(p)) {
            const int64_t from = p;
            bool found = false;
            // A filter already selected has precedence, then the directed one, and auto detection
            // comes last.
            if (f->current != kNoRegistration) {
                found = find_current_magic(f, data, &p, limit);
            } else if (f->directed != kNoRegistration) {
                if (!select_registration(f, f->directed)) {
                    DUN_LOG(f->log, LOG_LEVEL_DEBUG,
                            "Failed to set persistent filter \"%s\". Switching filter mode to auto detect.",
                            dun_filter_registration_get(f->directed)->name);
                    // Nothing was scanned in this round, so an unfinished window ends the call
                    // below; auto detection takes over from the next buffer.
                    f->directed = kNoRegistration;
                } else {
                    found = find_current_magic(f, data, &p, limit);
                }
            } else {
                found = auto_detect(f, data, &p, limit);
            }
            // A header may begin before where this scan started: count forward moves only.
            if (p > from) f->scanned += static_cast<uint32_t>(p - from);
            f->in_context = found;
            if (found) {
                if (p >= end) TRM_FAIL("Filter offset exceeds buffer length.");
                continue;
            }
        }
        // Part of the window is left, so the scan stopped for lack of data or because a filter
        // could not start. The count is kept and the window goes on in the next buffer.
        if (f->scanned < f->scan_window) break;
        // The window is used up: let the skip length pass unscanned, then open a new window.
        const uint64_t skip = std::min<uint64_t>(f->skip_length, static_cast<uint64_t>(end - p));
        p += static_cast<int64_t>(skip);
        f->skipped += static_cast<uint32_t>(skip);
        // Until the skip is complete the scanned count stays at the full window, so the next
        // buffer goes on skipping before it scans. A skip length of 0 opens the new window at
        // once.
        if (f->skipped >= f->skip_length) {
            f->scanned = 0;
            f->skipped = 0;
        }
    }
    // Shifts the offsets to the start of the next buffer: after 1000 bytes a header due at 1512 is
    // due at 512, and one cut off at 900 starts at -100. The filter must agree to the shift, else
    // its context is dropped.
    if (f->in_context) {
        if (current_of(f)->advance_offsets(f->context, f->log, &f->state, static_cast<uint32_t>(length)) == 0) {
            f->result.context_end = p - end;
            f->partial_base -= end;
            if (f->result.boundary_flag) f->result.boundary_offset -= end;
            // The other two marker types carry no offset that is used later, so they are left
            // alone.
            if (f->result.marker_type != DUN_FILTER_MARKER_NONE && f->result.marker_type != DUN_FILTER_MARKER_INVALID) {
                f->result.marker_offset -= end;
            }
        } else {
            f->in_context = false;
            f->result.context_end = 0;
        }
    } else {
        f->result.context_end = 0;
    }
}

// Drops the walk but keeps the selected filter, its context and the accepted count, so the next
// buffer is searched for the same magic. Outside a context there is nothing to undo, as the search
// already left the start at 0.
void dun_filter_reset(dun_filter_t *filter) {
    dun_filter_check(filter);
    if (!filter->in_context) return;
    filter->in_context = false;
    reset_result(&filter->result);
}

void dun_filter_destroy(dun_filter_t *filter) {
    dun_filter_check(filter);
    if (filter->partial != nullptr) trm_mem_free(filter->partial);
    // Runs while the object is still whole, since the filter's destroy is given its log and state.
    release_current(filter);
    // The guards are overwritten before the memory is freed, so the object no longer carries the
    // values that dun_filter_check expects.
    filter->head_guard = DUN_FILTER_DEAD_HEAD;
    filter->tail_guard = DUN_FILTER_DEAD_TAIL;
    trm_mem_free(filter);
}
