// The disk stash: files, commit, journal read and replay, and the block side (allocation,
// free chain, commit slots).
#include "lib_trelmoor_c/trm_disk_stash.h"

#include <stdarg.h>
#include <stddef.h>
#include <string.h>

#include <string>

#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/filemisc.h"
#include "lib_trelmoor_c/filetype.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/mem_aligned.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/sf_md5.h"
#include "lib_trelmoor_c/sysop.h"
#include "lib_trelmoor_c/trm_array_file.h"
#include "lib_trelmoor_c/trm_endian.h"
#include "lib_trelmoor_c/trm_free_list.h"

namespace {

using stash_t = trm_disk_stash_t;
using overflow_t = trm_disk_stash_overflow_t;

constexpr uint32_t kFormat = 2;
constexpr uint64_t kDigest = SF_MD5_WIDTH;
constexpr uint64_t kUserHeader = TRM_DISK_STASH_USER_HEADER_OFFSET;
// The two digests lie on either side of what this leaves free: one closes the primary header just
// before the user header, the other fills the last bytes of the header blocks.
constexpr uint64_t kHeaderOverhead = kUserHeader + kDigest;   // around the user header and the list
// With the user header at 108 and a 16-byte MD5 digest the overhead is 124, which leaves 56 bytes
// for the list. kMinBlockSize gives an overflow list the same 56 bytes: 72 less the digest.
constexpr uint64_t kMinHeaderBytes = 180;                      // overhead plus the smallest list
constexpr uint32_t kMinBlockSize = 72;
// Four slots are the fewest for which the rounding in trm_disk_stash_create reaches
// kMinHeaderBytes at any block size: 8 * 4 + 147 is 179, so the header blocks hold at least the
// user header plus 180 bytes.
constexpr uint32_t kMinSlots = 4;
constexpr uint64_t kCacheAlignment = 512;
constexpr uint32_t kUnknownBlockSize = 512;   // until the header names the block size

// Primary header fields.
constexpr uint64_t kFormatAt = 0;
constexpr uint64_t kStashBlockSizeAt = 4;
constexpr uint64_t kHeaderBlocksAt = 8;
// Stays zero in a valid header: write_primary clears it with the rest of the block and
// parse_primary refuses anything else.
constexpr uint64_t kZeroWordAt = 12;
constexpr uint64_t kUserLengthAt = 16;
constexpr uint64_t kStashTotalAt = 20;

// Journal preamble fields, from the end of the header image.
constexpr uint64_t kWriteIdAt = 0;
constexpr uint64_t kBlocksBeforeAt = 8;
constexpr uint64_t kJournalTotalAt = 16;
constexpr uint64_t kJournalLengthAt = 24;
// The first digest takes bytes 60 to 75 of the preamble and covers the header image and the 60
// bytes before itself. The second takes 76 to 91. Neither covers the other, so they can be
// computed independently once the contents are in place.
constexpr uint64_t kFirstDigestAt = 60;
constexpr uint64_t kSecondDigestAt = 76;
constexpr uint64_t kSecondPartAt = 92;      // the second digest covers from here to the end
constexpr uint64_t kOverflowCountAt = 100;
constexpr uint64_t kUserCountAt = 104;
constexpr uint64_t kIndicesAt = 108;

// The decoded fixed fields of a header. parse_primary fills it before the stash itself is touched,
// so a header that fails its checks leaves the stash's own fields as they were.
struct Primary {
    uint32_t format;
    uint32_t block_size;
    uint32_t header_blocks;
    uint32_t user_header_length;
    uint64_t total_blocks;
};

// ---------------------------------------------------------------------------------------
// Small helpers

std::string data_path(const char *name) { return std::string(name) + ".dat"; }
std::string journal_path(const char *name) { return std::string(name) + "_journal.dat"; }

// The code matters as much as the text: trm_disk_stash_open tries a repair from the journal only
// for TRM_DISK_STASH_CORRUPT, not for a failed read.
errstack_t *corrupt(const char *text) { return es_create(TRM_DISK_STASH_CORRUPT, "%s", text); }

// A file-layer failure takes the stash's code for its kind of operation.
errstack_t *as_stash_error(errstack_t *error, int32_t kind) {
    // A null error passes straight through, so a call can be wrapped without testing its result
    // first. Lack of space and lack of memory keep their own codes; everything else becomes
    // `kind`.
    if (error != nullptr) {
        const int32_t code = es_get_code(error);
        es_set_code(error, code == TRM_ERROR_NO_SPACE    ? TRM_DISK_STASH_NO_SPACE
                           : code == TRM_ERROR_NO_MEMORY ? TRM_DISK_STASH_NO_MEMORY
                                                         : kind);
    }
    return error;
}

errstack_t *write_error(errstack_t *error) { return as_stash_error(error, TRM_DISK_STASH_WRITE_FAILED); }
errstack_t *read_error(errstack_t *error) { return as_stash_error(error, TRM_DISK_STASH_READ_FAILED); }

// Takes a null log and then does nothing. The format attribute lets the compiler check the
// arguments against the format string, which it could not do for a plain variadic function.
__attribute__((format(printf, 3, 4))) void stash_note(log_t *log, int level, const char *format, ...) {
    if (log == nullptr) {
        return;
    }
    va_list args;
    va_start(args, format);
    log_vprintf(log, level, __FILE__, nullptr, __LINE__, format, args);
    va_end(args);
}

const char *stash_name_of(const stash_t *stash) { return rope_get_data(stash->display_name); }
// The block size has no field in the stash; the data file object holds it. Until stash_build has
// read a header it is the placeholder given at open, so offsets computed from it before then mean
// nothing.
uint32_t block_size_of(const stash_t *stash) { return trm_array_file_get_block_size(stash->data_file); }
// Widened before the multiplication, because the product of two 32-bit values may not fit in 32
// bits.
uint64_t header_bytes(const stash_t *stash) { return uint64_t{stash->header_blocks} * block_size_of(stash); }
uint8_t *cache_bytes(const stash_t *stash) { return static_cast<uint8_t *>(stash->journal_cache.blk_adr); }

// A journal is the header image, the preamble rounded up to whole blocks, then one block per slot.
// The preamble takes 108 + 8 * blocks bytes, and (8 * blocks + 107) / bs + 1 is that rounded up.
// With 512-byte blocks, one header block and 3 slots: 1 + 1 + 3 blocks, 2560 bytes. Up to 50 slots
// fit a one-block preamble (508 bytes); 51 need a second block.
uint64_t journal_length(uint64_t bs, uint64_t header_blocks, uint64_t blocks) {
    return bs * ((8 * blocks + 107) / bs + header_blocks + 1) + blocks * bs;
}

// Where the slots start in a journal of `blocks` slots.
uint64_t slots_offset(const stash_t *stash, uint64_t blocks) {
    // Subtracting the slots from the whole length leaves the header image and the rounded
    // preamble: 2560 - 3 * 512 = 1024 in the example above. The offset depends on the slot count,
    // so it moves when the preamble gains a block.
    const uint64_t bs = block_size_of(stash);
    return journal_length(bs, stash->header_blocks, blocks) - blocks * bs;
}

void size_cache(stash_t *stash, uint64_t length) {
    // The allocation is rounded up to the alignment, while blk_len keeps the exact length: 2600
    // bytes allocate 3072. The buffer grows but is not shrunk, so cache_high_water is also its
    // present capacity. Growing may move it, which invalidates views handed out earlier.
    const uint64_t allocated = (length + kCacheAlignment - 1) / kCacheAlignment * kCacheAlignment;
    if (allocated > stash->cache_high_water) {
        if (stash->journal_cache.blk_adr == nullptr) {
            stash->journal_cache.blk_adr = mem_aligned_alloc(allocated, kCacheAlignment);
        } else {
            mem_aligned_realloc(&stash->journal_cache.blk_adr, allocated);
        }
        stash->cache_high_water = allocated;
    }
    stash->journal_cache.blk_len = length;
}

// ---------------------------------------------------------------------------------------
// Overflow records

overflow_t *overflow_create(uint64_t index, bool modified, trm_free_list_t *list) {
    // Index 0 is a header block and also the mark for "no overflow" in a list's overflow_index, so
    // no record can carry it. The record takes ownership of `list`. A null list means that just
    // the block index is known, as after a journal read.
    TRM_ASSERT(index != 0, "Attempt to create overflow at index 0.");
    auto *record = static_cast<overflow_t *>(trm_mem_alloc(sizeof(overflow_t)));
    record->head_guard = TRM_DISK_STASH_OVERFLOW_GUARD_HEAD;
    link_init(&record->link);
    record->block_index = index;
    record->modified = modified ? 1 : 0;
    record->list = list;
    record->tail_guard = TRM_DISK_STASH_OVERFLOW_GUARD_TAIL;
    return record;
}

// Steps back from the embedded link to the record that contains it. The list head is a bare link
// in the stash, not a record, so passing the head here would read unrelated fields as guards.
overflow_t *stash_record_of(link_t *link) {
    auto *record = reinterpret_cast<overflow_t *>(reinterpret_cast<char *>(link) - offsetof(overflow_t, link));
    TRM_ASSERT(record->head_guard == TRM_DISK_STASH_OVERFLOW_GUARD_HEAD &&
                   record->tail_guard == TRM_DISK_STASH_OVERFLOW_GUARD_TAIL,
               "Overflow record corrupt.");
    return record;
}

void overflow_destroy(overflow_t *record) {
    // Unlinking comes first, while the neighbours are still reachable through the link. The guards
    // are cleared before the memory is released, so a stale pointer no longer looks like a live
    // record.
    link_remove(&record->link);
    if (record->list != nullptr) {
        trm_free_list_destroy(record->list);
    }
    record->head_guard = 0;
    record->tail_guard = 0;
    trm_mem_free(record);
}

void drop_records(link_t *head) {
    // Ends because overflow_destroy unlinks the record it frees, so head->next moves on at each
    // turn. The head itself stays usable as an empty list.
    while (!link_is_empty(head)) {
        overflow_destroy(stash_record_of(head->next));
    }
}

// Drops the record at `link` and every record after it.
void drop_from(link_t *head, link_t *link) {
    while (link != head) {
        // The successor has to be read before the record holding the link is freed.
        link_t *next = link->next;
        overflow_destroy(stash_record_of(link));
        link = next;
    }
}

overflow_t *first_record(const stash_t *stash) {
    return link_is_empty(&stash->overflows) ? nullptr : stash_record_of(stash->overflows.next);
}

// The ring size counts the head as well, hence the one less.
uint64_t record_count(const stash_t *stash) { return link_ring_size(&stash->overflows) - 1; }

// Counts the modified records at the front of the chain. They form an unbroken run: allocation and
// freeing change the first list or put a new one before it, and no other record is marked. This
// count is the number of overflow slots in the next journal, so preparing a commit and writing it
// must both see the same value.
uint64_t leading_modified(const stash_t *stash) {
    uint64_t m = 0;
    auto *head = const_cast<link_t *>(&stash->overflows);
    for (link_t *l = link_next(head, head); l != nullptr && stash_record_of(l)->modified; l = link_next(head, l)) {
        ++m;
    }
    return m;
}

void copy_records(const link_t *from, link_t *to) {
    auto *head = const_cast<link_t *>(from);
    for (link_t *l = link_next(head, head); l != nullptr; l = link_next(head, l)) {
        const overflow_t *record = stash_record_of(l);
        // A record without a list holds nothing to copy, and the chain beyond it could not be
        // followed, so the copy ends there.
        if (record->list == nullptr) {
            return;
        }
        // The copy gets its own list, so later changes to the live chain cannot reach the
        // snapshot. It is marked unmodified because a snapshot is taken when memory and data file
        // agree.
        overflow_t *copy = overflow_create(record->block_index, false, trm_free_list_copy(record->list));
        link_insert_before(to, &copy->link);
    }
}

// The allocator as committed: what a rollback returns to.
void take_snapshot(stash_t *stash) {
    // The old snapshot goes first and everything is copied afresh. Call this only when the state
    // in memory matches the data file: after opening, after a finished commit and after a replay.
    // Any earlier and a rollback would return to uncommitted changes.
    if (stash->saved_list != nullptr) {
        trm_free_list_destroy(stash->saved_list);
    }
    drop_records(&stash->saved_overflows);
    stash->saved_list = trm_free_list_copy(stash->free_list);
    copy_records(&stash->overflows, &stash->saved_overflows);
    stash->saved_total_blocks = stash->total_blocks;
}

// One overflow list of the chain from the data file, with the checks of a chain load.
errstack_t *read_overflow(stash_t *stash, uint64_t index, overflow_t **out) {
    *out = nullptr;
    // The bound is the committed file size, not total_blocks: allocation raises total_blocks
    // before the data file has those blocks, so a reference beyond blocks_in_file names something
    // not yet written.
    if (index >= stash->blocks_in_file) {
        return corrupt("Disk stash free list corrupt, read reference out of range.");
    }
    const uint64_t bs = block_size_of(stash);
    void *buffer = trm_mem_alloc(bs);
    bool fill = false;
    errstack_t *error = read_error(trm_array_file_read_blocks(stash->data_file, stash->stats, index, 1, &fill, buffer));
    // An overflow block carries its digest in its last bytes, which is why the list is parsed from
    // bs - kDigest bytes. The digest is checked before the parser sees the contents.
    if (error == nullptr && !sf_md5_sealed_ok(buffer, bs)) {
        error = corrupt("Disk stash free list overflow corrupt.");
    }
    trm_free_list_t *list = nullptr;
    if (error == nullptr) {
        error = trm_free_list_deserialise(&list, buffer, bs - kDigest, stash->header_blocks, stash->total_blocks - 1);
        if (error != nullptr) {
            // The parser's own code is replaced so that trm_disk_stash_open recognises the damage
            // as something the journal may repair. A failed read above keeps its read code and
            // starts no repair.
            es_set_code(error, TRM_DISK_STASH_CORRUPT);
        }
    }
    trm_mem_free(buffer);
    if (error == nullptr) {
        *out = overflow_create(index, false, list);
    }
    return error;
}

// Walks the chain from the main list, keeping the records in memory and reading lists from the
// data file until the entries held reach the limit (the first list is always read).
errstack_t *load_chain(stash_t *stash) {
    trm_free_list_t *main = stash->free_list;
    // stash_build parses the main list with these same bounds. Code that changes total_blocks has
    // to move the list's highest index too, as trm_disk_stash_allocate and replay do, or this
    // check fails.
    TRM_ASSERT(main->highest == stash->total_blocks - 1, "Free list out of sync with file size.");
    TRM_ASSERT(main->lowest == stash->header_blocks, "Free list out of sync with header size.");
    link_t *head = &stash->overflows;
    overflow_t *first = first_record(stash);
    // Records without lists come from a journal read and name the journal's blocks, not
    // necessarily the data file's chain. They are dropped and the chain is read afresh.
    if (first != nullptr && first->list == nullptr) {
        drop_records(head);
    }
    uint64_t next = main->overflow_index;
    uint64_t held = main->count;
    // Records in memory are the front part of the chain, in chain order. `position` walks them
    // beside `next`; once it reaches the head, the remaining lists come from the data file and are
    // appended.
    link_t *position = head->next;
    // A chain cannot be longer than the file has blocks; a longer one loops.
    for (uint64_t steps = 0; next != 0; ++steps) {
        if (steps >= stash->blocks_in_file) {
            return corrupt("Disk stash free list corrupt, read reference out of range.");
        }
        if (position != head && stash_record_of(position)->list == nullptr) {
            // Nothing after a record without a list can be matched to the chain, so the rest is
            // dropped and the walk continues from the file.
            drop_from(head, position);
            position = head;
        }
        overflow_t *record = nullptr;
        if (position != head) {
            record = stash_record_of(position);
            TRM_ASSERT(record->block_index == next, "Overflow list inconsistent.");
            position = position->next;
        } else {
            if (errstack_t *error = read_overflow(stash, next, &record)) {
                return error;
            }
            // Inserting before the head appends at the end of the ring, which keeps the records in
            // chain order. If a later read fails, the lists read so far stay linked.
            link_insert_before(head, &record->link);
        }
        held += record->list->count;
        next = record->list->overflow_index;
        // Tested after a list has been added, so a limit of 0 still holds one list. With a limit
        // of 100, 60 entries in the main list and 50 in the first overflow list, the walk stops at
        // 110. Records already in memory beyond this point are kept.
        if (held >= stash->free_entry_limit) {
            return nullptr;
        }
    }
    // Records past the end of the chain belong to no list.
    drop_from(head, position);
    return nullptr;
}

// The first overflow list of the chain in memory, read from the data file when an earlier
// drain or the entry limit left it out.
errstack_t *ensure_first(stash_t *stash, overflow_t **out) {
    overflow_t *first = first_record(stash);
    // As in load_chain, records without lists cannot serve as the chain, so the first list is read
    // from the file instead.
    if (first != nullptr && first->list == nullptr) {
        drop_records(&stash->overflows);
        first = nullptr;
    }
    if (first == nullptr) {
        // Callers come here when the main list needs its overflow list, so the main list must name
        // one.
        TRM_ASSERT(stash->free_list->overflow_index != 0, "Overflow free list missing.");
        if (errstack_t *error = read_overflow(stash, stash->free_list->overflow_index, &first)) {
            return error;
        }
        // The ring is empty at this point, so the record becomes both first and last. Lists
        // further down the chain stay on disk until they are needed.
        link_insert_after(&stash->overflows, &first->link);
    }
    TRM_ASSERT(first->block_index == stash->free_list->overflow_index, "Overflow list inconsistent.");
    *out = first;
    return nullptr;
}

// ---------------------------------------------------------------------------------------
// Header blocks

// Checks of a primary header that hold for the data file and the journal's image alike.
errstack_t *parse_primary(const uint8_t *bytes, Primary *primary) {
    // The digest comes before the fields are looked at, so a torn or foreign block is refused as a
    // whole and not judged by its contents.
    if (!sysop_digest_equal(nullptr, nullptr, bytes, TRM_DISK_STASH_PRIMARY_HEADER,
                            bytes + TRM_DISK_STASH_PRIMARY_HEADER)) {
        return corrupt("Disk stash primary header corrupt.");
    }
    if (en_get_le4(bytes + kZeroWordAt) != 0) {
        return corrupt("Disk stash primary header contains invalid magic number.");
    }
    primary->format = en_get_le4(bytes + kFormatAt);
    primary->block_size = en_get_le4(bytes + kStashBlockSizeAt);
    primary->header_blocks = en_get_le4(bytes + kHeaderBlocksAt);
    primary->user_header_length = en_get_le4(bytes + kUserLengthAt);
    primary->total_blocks = en_get_le8(bytes + kStashTotalAt);
    const uint64_t bytes_of_header = uint64_t{primary->block_size} * primary->header_blocks;
    // Also refuses a block size or block count of zero, since the product is then 0.
    if (bytes_of_header < uint64_t{primary->user_header_length} + kMinHeaderBytes) {
        return corrupt("Disk stash header size mismatch.");
    }
    // This has to come before the next test, which divides by the block size.
    if (primary->block_size < kMinBlockSize) {
        return corrupt("Disk stash header corrupt, blocks too small.");
    }
    // Equality with the header blocks is allowed: such a stash has no blocks beyond its header.
    // The second bound keeps total_blocks * block_size within 64 bits, so later byte offsets
    // cannot wrap.
    if (primary->total_blocks < primary->header_blocks ||
        primary->total_blocks > UINT64_MAX / primary->block_size) {
        return corrupt("Disk stash header corrupt, total blocks out of range.");
    }
    return nullptr;
}

void write_primary(const stash_t *stash, uint8_t *image) {
    // Clearing the area first gives the zero word its value and makes the bytes between the fields
    // the same in every header, since the digest covers them too.
    memset(image, 0, kUserHeader);
    en_put_le4(image + kFormatAt, stash->format);
    en_put_le4(image + kStashBlockSizeAt, block_size_of(stash));
    en_put_le4(image + kHeaderBlocksAt, stash->header_blocks);
    en_put_le4(image + kUserLengthAt, stash->user_header_length);
    en_put_le8(image + kStashTotalAt, stash->total_blocks);
    sf_md5_buffer(image, TRM_DISK_STASH_PRIMARY_HEADER, image + TRM_DISK_STASH_PRIMARY_HEADER);
}

// The header blocks as they are after a commit; the user header at 108 is left as it is.
void write_header_image(const stash_t *stash, uint8_t *image) {
    const uint64_t total = header_bytes(stash);
    // The primary header ends where the user header begins, so the two steps do not overlap. The
    // extended digest comes last because it covers the user header and the list. With one 512-byte
    // header block it covers bytes 108 to 495 and is stored at 496. The caller must have put the
    // user header in place before this runs.
    write_primary(stash, image);
    const uint64_t list_at = kUserHeader + stash->user_header_length;
    trm_free_list_serialise(stash->free_list, image + list_at, total - kDigest - list_at);
    sf_md5_buffer(image + kUserHeader, total - kHeaderOverhead, image + total - kDigest);
}

// The extended digest and the main list of a header image.
errstack_t *parse_header_image(const stash_t *stash, const uint8_t *image, uint64_t highest, const char *digest_text,
                               trm_free_list_t **list) {
    // Sizes come from the stash, not from the image, so the block size, header block count and
    // user header length must already be set to match it.
    const uint64_t total = header_bytes(stash);
    if (!sysop_digest_equal(nullptr, nullptr, image + kUserHeader, total - kHeaderOverhead, image + total - kDigest)) {
        return corrupt(digest_text);
    }
    // The user header has no padding after it; the list begins at the very next byte and may use
    // everything up to the digest. A 20-byte user header in one 512-byte block puts the list at
    // 128 with room for 368 bytes.
    const uint64_t list_at = kUserHeader + stash->user_header_length;
    errstack_t *error =
        trm_free_list_deserialise(list, image + list_at, total - kDigest - list_at, stash->header_blocks, highest);
    if (error != nullptr) {
        es_set_code(error, TRM_DISK_STASH_CORRUPT);
    }
    return error;
}

// Returns null for a user header of length zero, so a null result does not by itself mean failure.
// A non-null block belongs to the caller.
block_t *copy_user_header(const stash_t *stash, const uint8_t *image) {
    return stash->user_header_length > 0 ? block_create_copy(image + kUserHeader, stash->user_header_length) : nullptr;
}

// Builds the stash's state from the header blocks of `source` (the data file, or the journal
// when repairing from its image).
errstack_t *stash_build(stash_t *stash, trm_array_file_t *source, bool is_data, uint32_t growth, log_t *log,
                  block_t **user_header) {
    iostat_t *stats = stash->stats;
    // Tested before the read, so that an empty or very short file is reported as corrupt rather
    // than as a read failure.
    if (trm_array_file_get_data_end(source) < kUserHeader) {
        return corrupt("Disk stash corrupt, too small.");
    }
    uint8_t primary_bytes[kUserHeader];
    bool fill = false;
    if (errstack_t *error = trm_array_file_read_bytes(source, stats, 0, 0, &fill, primary_bytes, kUserHeader)) {
        return read_error(error);
    }
    Primary primary{};
    if (errstack_t *error = parse_primary(primary_bytes, &primary)) {
        return error;
    }
    const uint64_t bs = primary.block_size;
    // Both files were opened with a placeholder block size. From here on each block number counts
    // in the real size, for the journal too, whichever of the two files is the source.
    trm_array_file_set_block_size(stash->data_file, primary.block_size);
    trm_array_file_set_block_size(stash->journal_file, primary.block_size);
    if (trm_array_file_get_data_end(source) < bs * primary.header_blocks) {
        return corrupt("Disk stash corrupt, too small.");
    }
    bool trimmed = false;
    uint64_t cut = 0;
    // A write cut off in the middle of a block may leave a fragment at the end. It goes before any
    // count in whole blocks is taken.
    if (errstack_t *error = trm_array_file_trim_partial_block(source, stats, &trimmed, &cut)) {
        return write_error(error);
    }
    if (is_data) {
        const uint64_t blocks = trm_array_file_get_data_blocks(source);
        // Blocks past the header's total belong to no commit: they may come from one that extended
        // the file but did not get as far as its header. The journal skips this section, because
        // its length has nothing to do with the stash's total.
        if (blocks > primary.total_blocks) {
            if (errstack_t *error = trm_array_file_truncate(source, stats, primary.total_blocks)) {
                return write_error(error);
            }
            trimmed = true;
        }
        const uint64_t reserved = trm_array_file_get_block_count(source);
        // A file shorter than its total is accepted and room is reserved for the rest.
        if (reserved < primary.total_blocks) {
            errstack_t *error = trm_array_file_resize_by(source, stats, static_cast<int64_t>(primary.total_blocks - reserved), true);
            if (error != nullptr) {
                return write_error(error);
            }
        }
    }
    if (trimmed) {
        stash_note(log, LOG_LEVEL_WARNING, "Ignoring excess trailing bytes in %s.", stash_name_of(stash));
    }
    // These three are set before the image is parsed, because parse_header_image works out its
    // offsets from them. The remaining state changes only after the parse succeeds.
    stash->format = primary.format;
    stash->header_blocks = primary.header_blocks;
    stash->user_header_length = primary.user_header_length;
    const uint64_t total = bs * primary.header_blocks;
    auto *image = static_cast<uint8_t *>(trm_mem_alloc(total));
    errstack_t *error = read_error(trm_array_file_read_bytes(source, stats, 0, 0, &fill, image, total));
    trm_free_list_t *list = nullptr;
    if (error == nullptr) {
        error = parse_header_image(stash, image, primary.total_blocks - 1, "Disk stash extended header corrupt.", &list);
    }
    if (error == nullptr) {
        if (stash->free_list != nullptr) {
            trm_free_list_destroy(stash->free_list);
        }
        stash->free_list = list;
        *user_header = copy_user_header(stash, image);
        // trm_disk_stash_allocate pushes a whole growth step onto the main list at once, so a step
        // must fit in it. With a capacity of 40, a growth of 0 or 100 becomes 40, while 8 stays 8.
        stash->growth_blocks = growth == 0 || growth > list->capacity ? list->capacity : growth;
        stash->blocks_in_file = primary.total_blocks;
        stash->total_blocks = primary.total_blocks;
        // The header blocks do not supply a write id. It starts at 0 and journal_read raises it
        // when there is a readable journal.
        stash->write_id = 0;
        stash->journal_total = 0;
        // Marks the cache as unprepared, which trm_disk_stash_get_user_header checks. The buffer
        // itself is kept.
        stash->journal_cache.blk_len = 0;
    }
    trm_mem_free(image);
    return error;
}

// ---------------------------------------------------------------------------------------
// Journal

// Reads the journal file into the cache and checks every part of it; on success the overflow
// records and user block indices are those of the journal's commit.
errstack_t *journal_read(stash_t *stash, block_t **user_header) {
    const uint64_t bs = block_size_of(stash);
    const uint64_t header_total = header_bytes(stash);
    const uint64_t length = trm_array_file_get_data_end(stash->journal_file);
    // The limit is applied before the cache is sized, so an oversized file cannot cause an equally
    // large allocation. trm_disk_stash_write refuses the same length, so a commit cannot produce a
    // journal that is turned away here.
    if (length > TRM_DISK_STASH_JOURNAL_LIMIT) {
        return corrupt("Disk stash journal too big.");
    }
    if (length == 0) {
        return corrupt("Disk stash journal empty.");
    }
    // The smallest journal has no slots: the header image and one preamble. Passing this test
    // means that the fixed preamble fields lie within what is read.
    if (length < journal_length(bs, stash->header_blocks, 0)) {
        return corrupt("Disk stash journal too small.");
    }
    // The read replaces whatever the cache held, so a commit being prepared does not survive a
    // journal read, even one that fails.
    size_cache(stash, length);
    uint8_t *cache = cache_bytes(stash);
    bool fill = false;
    if (errstack_t *error = trm_array_file_read_bytes(stash->journal_file, stash->stats, 0, 0, &fill, cache, length)) {
        return read_error(error);
    }
    Primary primary{};
    if (errstack_t *error = parse_primary(cache, &primary)) {
        return error;
    }
    // The offsets used below come from the stash's own sizes, so a journal with different ones
    // could not be taken apart correctly even with valid digests.
    if (primary.block_size != bs) {
        return corrupt("Journal block size mismatch.");
    }
    if (primary.header_blocks != stash->header_blocks) {
        return corrupt("Journal header block count mismatch.");
    }
    if (primary.user_header_length != stash->user_header_length) {
        return corrupt("Journal user header size mismatch.");
    }
    if (!sysop_digest_equal(nullptr, nullptr, cache + kUserHeader, header_total - kHeaderOverhead,
                            cache + header_total - kDigest)) {
        return corrupt("Disk stash journal extended header corrupt.");
    }
    const uint8_t *preamble = cache + header_total;
    const uint64_t write_id = en_get_le8(preamble + kWriteIdAt);
    const uint64_t journal_total = en_get_le8(preamble + kJournalTotalAt);
    const uint64_t recorded = en_get_le4(preamble + kJournalLengthAt);
    // The recorded length lies under this digest, so it is verified before it is used to decide
    // how far the second digest reaches.
    if (!sysop_digest_equal(nullptr, nullptr, cache, header_total + kFirstDigestAt, preamble + kFirstDigestAt)) {
        return corrupt("Disk stash journal corrupt.");
    }
    if (length < recorded) {
        return corrupt("Disk stash journal incomplete.");
    }
    // A journal longer than its commit is the tail of an earlier, longer one.
    stash->journal_cache.blk_len = recorded;
    // Keeps the subtraction in the next digest check from going below zero.
    if (recorded < journal_length(bs, stash->header_blocks, 0)) {
        return corrupt("Journal length mismatch.");
    }
    if (!sysop_digest_equal(nullptr, nullptr, preamble + kSecondPartAt, recorded - header_total - kSecondPartAt,
                            preamble + kSecondDigestAt)) {
        return corrupt("Disk stash journal corrupt.");
    }
    // The id stands in both halves, each under its own digest. If a cut leaves the first half of
    // one commit beside the second half of another, both digests may hold, but the ids differ.
    if (en_get_le8(preamble + kSecondPartAt) != write_id) {
        return corrupt("Disk stash journal incomplete, ID mismatch.");
    }
    const uint64_t m = en_get_le4(preamble + kOverflowCountAt);
    const uint64_t n = en_get_le4(preamble + kUserCountAt);
    // The first test bounds the slot count by the blocks really there, so the product inside
    // journal_length cannot wrap and match by accident. The second then demands an exact fit.
    if (m + n > recorded / bs || journal_length(bs, stash->header_blocks, m + n) != recorded) {
        return corrupt("Journal length mismatch.");
    }
    // Replay uses journal_total - 1 as the highest index and multiplies by the block size, so both
    // ends are bounded here.
    if (journal_total < stash->header_blocks || journal_total > UINT64_MAX / bs) {
        return corrupt("Disk stash journal corrupt.");
    }
    // Indices below the header blocks are as far out of range as those past the end: a replay
    // must never write over the header.
    const uint8_t *indices = preamble + kIndicesAt;
    for (uint64_t j = 0; j < m + n; ++j) {
        const uint64_t index = en_get_le8(indices + 8 * j);
        if (index >= journal_total || index < stash->header_blocks) {
            return corrupt(j < m ? "Disk stash journal has overflow blocks out of range."
                                 : "Disk stash journal has user blocks out of range.");
        }
    }
    // The stash's records and indices change only from here on, after all the checks. A refused
    // journal leaves them alone, though the cache has already been overwritten.
    drop_records(&stash->overflows);
    for (uint64_t j = 0; j < m; ++j) {
        // The records carry indices without lists: the lists themselves sit in the slots of the
        // cache. Appending keeps them in slot order, which apply_cache relies on.
        overflow_t *record = overflow_create(en_get_le8(indices + 8 * j), false, nullptr);
        link_insert_before(&stash->overflows, &record->link);
    }
    array_set_length(stash->user_blocks, n);
    for (uint64_t k = 0; k < n; ++k) {
        *static_cast<uint64_t *>(array_get_element(stash->user_blocks, k)) = en_get_le8(indices + 8 * (m + k));
    }
    stash->journal_total = journal_total;
    // The id does not go back, so the next commit's id is higher than both the journal's and the
    // stash's own.
    stash->write_id = write_id > stash->write_id ? write_id : stash->write_id;
    *user_header = copy_user_header(stash, cache);
    return nullptr;
}

// Makes room in the data file for `blocks` blocks; the file itself grows as they are written.
errstack_t *reserve_data_blocks(stash_t *stash, uint64_t blocks) {
    const uint64_t reserved = trm_array_file_get_block_count(stash->data_file);
    // The reservation is not shrunk here, so it may exceed what is asked for.
    if (reserved >= blocks) {
        return nullptr;
    }
    return write_error(
        trm_array_file_resize_by(stash->data_file, stash->stats, static_cast<int64_t>(blocks - reserved), true));
}

// Writes the slots of the journal in the cache to their blocks, syncs, then the header blocks,
// and syncs again: the header moves to the new commit only once every block it names is there.
errstack_t *apply_cache(stash_t *stash, iostat_t *stats, uint64_t m) {
    trm_array_file_t *data = stash->data_file;
    const uint64_t n = array_get_length(stash->user_blocks);
    const uint64_t bs = block_size_of(stash);
    // The m overflow lists come first and the user blocks follow, so user block k sits in slot m +
    // k. The header image at the front of the same cache is written last.
    const uint8_t *slots = cache_bytes(stash) + slots_offset(stash, m + n);
    errstack_t *error = nullptr;
    auto *head = &stash->overflows;
    link_t *l = link_next(head, head);
    // The first m records and the first m slots are walked side by side, so the records must still
    // be in the order in which the journal lists them.
    for (uint64_t j = 0; j < m && error == nullptr; ++j, l = link_next(head, l)) {
        error = trm_array_file_write_blocks(data, stats, stash_record_of(l)->block_index, 1, slots + j * bs);
    }
    // The first failure stops both loops and skips what follows, so the header blocks are not
    // written unless all the slots were written and synced.
    for (uint64_t k = 0; k < n && error == nullptr; ++k) {
        const uint64_t index = *static_cast<uint64_t *>(array_get_element(stash->user_blocks, k));
        error = trm_array_file_write_blocks(data, stats, index, 1, slots + (m + k) * bs);
    }
    if (error == nullptr) {
        error = trm_array_file_sync(data);
    }
    if (error == nullptr) {
        error = trm_array_file_write_blocks(data, stats, 0, stash->header_blocks, cache_bytes(stash));
    }
    if (error == nullptr) {
        error = trm_array_file_sync(data);
    }
    return write_error(error);
}

// Makes the data file what the journal in the cache says (after a journal read).
errstack_t *replay(stash_t *stash, iostat_t *stats) {
    // Must follow a successful journal_read: the cache, the overflow records, the user block
    // indices and journal_total are all taken from it. The journal's main list replaces the
    // current one only after it has parsed.
    trm_free_list_t *list = nullptr;
    if (errstack_t *error = parse_header_image(stash, cache_bytes(stash), stash->journal_total - 1,
                                               "Disk stash extended header corrupt.", &list)) {
        return error;
    }
    trm_free_list_destroy(stash->free_list);
    stash->free_list = list;
    // The total is raised but not lowered. A stash of 100 blocks with a journal for 140 becomes
    // 140; with a journal for 90 it stays at 100.
    if (stash->total_blocks < stash->journal_total) {
        stash->total_blocks = stash->journal_total;
    }
    if (errstack_t *error = reserve_data_blocks(stash, stash->total_blocks)) {
        es_push(error, "Unable to increase stash size to accommodate journal.");
        return error;
    }
    if (stash->blocks_in_file < stash->total_blocks) {
        stash->blocks_in_file = stash->total_blocks;
    }
    // The list was parsed with the journal's highest index. If the stash kept a larger total, the
    // list has to follow it, or load_chain's check on the highest index fails.
    if (errstack_t *error = trm_free_list_set_max(list, stash->total_blocks - 1)) {
        es_set_code(error, TRM_DISK_STASH_CORRUPT);
        return error;
    }
    // After a journal read each record in memory belongs to the journal, so the full count is the
    // number of overflow slots.
    if (errstack_t *error = apply_cache(stash, stats, record_count(stash))) {
        return error;
    }
    // The records hold indices alone. With the blocks now written, the chain is read back from the
    // data file with its digests checked.
    drop_records(&stash->overflows);
    if (errstack_t *error = load_chain(stash)) {
        return error;
    }
    // The data file is whole again, so commits are allowed once more. The snapshot moves along,
    // and a later rollback returns to the replayed state.
    stash->apply_pending = 0;
    take_snapshot(stash);
    return nullptr;
}

// A commit rewrites in place the first overflow list the header names when it changes that
// list, and when it empties the list it hands the list's block out like any free block. So a cut
// after the commit's writes in place but before its header leaves the header of the commit
// before naming a block that no longer holds that list. Every commit syncs its journal before
// it touches the data file, so a whole journal is never older than the header: it is the newer
// commit whole, and replaying it moves the header past the block. `user_header` becomes the
// journal's.
errstack_t *replay_over_chain(stash_t *stash, iostat_t *stats, block_t **user_header) {
    block_t *journal_user = nullptr;
    // The journal is read again even though trm_disk_stash_open has just read it: the load_chain
    // in between drops the records of that first read, and replay needs them.
    errstack_t *error = journal_read(stash, &journal_user);
    if (error == nullptr) {
        error = replay(stash, stats);
    }
    // On failure the caller's user header stays as it was, since the journal's was not yet handed
    // over.
    if (error != nullptr) {
        if (journal_user != nullptr) {
            block_destroy(journal_user);
        }
        return error;
    }
    if (*user_header != nullptr) {
        block_destroy(*user_header);
    }
    *user_header = journal_user;
    return nullptr;
}

// ---------------------------------------------------------------------------------------
// Commit

// The preamble and slots of the journal, after the header image; the second digest last.
void write_preamble(stash_t *stash, uint64_t m, uint64_t blocks_before) {
    const uint64_t bs = block_size_of(stash);
    const uint64_t n = array_get_length(stash->user_blocks);
    TRM_ASSERT(n <= UINT32_MAX, "Serialization length error.");
    // The length was fixed by trm_disk_stash_prepare_write from the same m and n. The slots are
    // placed from m + n, so a different count would put them elsewhere than where the caller
    // filled in its blocks.
    const uint64_t length = stash->journal_cache.blk_len;
    const uint64_t header_total = header_bytes(stash);
    uint8_t *cache = cache_bytes(stash);
    uint8_t *preamble = cache + header_total;
    const uint64_t slots = slots_offset(stash, m + n);
    TRM_ASSERT(header_total + kIndicesAt + 8 * (m + n) <= slots, "Journal preamble length error.");
    // Clears up to the first slot and no further, because the user blocks are already in their
    // slots. Padding after the indices becomes zero and is covered by the second digest.
    memset(preamble, 0, slots - header_total);
    en_put_le8(preamble + kWriteIdAt, stash->write_id);
    en_put_le8(preamble + kBlocksBeforeAt, blocks_before);
    en_put_le8(preamble + kJournalTotalAt, stash->total_blocks);
    en_put_le4(preamble + kJournalLengthAt, static_cast<uint32_t>(length));
    en_put_le8(preamble + kSecondPartAt, stash->write_id);
    en_put_le4(preamble + kOverflowCountAt, static_cast<uint32_t>(m));
    en_put_le4(preamble + kUserCountAt, static_cast<uint32_t>(n));
    uint8_t *indices = preamble + kIndicesAt;
    // Follows the chain while writing it: the main list names the first record, and each list
    // names the next. The check fails if a record in memory is out of order or an unmodified one
    // is counted.
    uint64_t expected = stash->free_list->overflow_index;
    auto *head = &stash->overflows;
    link_t *l = link_next(head, head);
    for (uint64_t j = 0; j < m; ++j, l = link_next(head, l)) {
        const overflow_t *record = stash_record_of(l);
        TRM_ASSERT(record->block_index == expected && record->modified, "Overflow list inconsistent.");
        en_put_le8(indices + 8 * j, record->block_index);
        uint8_t *slot = cache + slots + j * bs;
        // A slot holds just what the block will hold in the data file, digest included, so
        // apply_cache can copy it unchanged and read_overflow can verify it later.
        trm_free_list_serialise(record->list, slot, bs - kDigest);
        sf_md5_seal(slot, bs);
        expected = record->list->overflow_index;
    }
    for (uint64_t k = 0; k < n; ++k) {
        en_put_le8(indices + 8 * (m + k), *static_cast<uint64_t *>(array_get_element(stash->user_blocks, k)));
    }
    // Both digests cover fields set above, so nothing under them may change after this point. The
    // first takes in the header image too, which must be complete by now.
    sf_md5_buffer(cache, header_total + kFirstDigestAt, preamble + kFirstDigestAt);
    sf_md5_buffer(preamble + kSecondPartAt, length - header_total - kSecondPartAt, preamble + kSecondDigestAt);
}

// Steps after the journal is synced. A failure here leaves the data file between two commits;
// only the journal can finish it.
errstack_t *finish_commit(stash_t *stash, iostat_t *stats, uint64_t m) {
    stash->journal_total = stash->total_blocks;
    // Room for new blocks is secured before any block is written, so a lack of space shows up
    // while the data file still holds the previous commit.
    if (errstack_t *error = reserve_data_blocks(stash, stash->total_blocks)) {
        return error;
    }
    // Raised before load_chain runs, since the chain may now lead through blocks added by this
    // commit and read_overflow refuses anything past blocks_in_file.
    stash->blocks_in_file = stash->total_blocks;
    if (errstack_t *error = apply_cache(stash, stats, m)) {
        return error;
    }
    auto *head = &stash->overflows;
    // The flags are cleared only after the apply. Until then they mark lists whose current
    // contents are not yet known to be in the data file.
    for (link_t *l = link_next(head, head); l != nullptr; l = link_next(head, l)) {
        stash_record_of(l)->modified = 0;
    }
    return load_chain(stash);
}

stash_t *stash_new(const char *display_name, uint64_t limit, iostat_t *stats) {
    auto *stash = static_cast<stash_t *>(trm_mem_alloc(sizeof(stash_t)));
    // Starting from zero leaves the files and lists null, so stash_free can be called at whatever
    // stage an open or a create gives up.
    memset(stash, 0, sizeof *stash);
    stash->head_guard = TRM_DISK_STASH_GUARD_HEAD;
    stash->user_blocks = array_create(sizeof(uint64_t));
    stash->free_entry_limit = limit;
    link_init(&stash->overflows);
    link_init(&stash->saved_overflows);
    stash->stats = stats;
    stash->display_name = rope_create(display_name);
    stash->tail_guard = TRM_DISK_STASH_GUARD_TAIL;
    return stash;
}

void close_file(trm_array_file_t *file, iostat_t *stats, log_t *log) {
    if (file != nullptr) {
        // Errors at closing are dropped, because the callers have no way left to act on them.
        if (errstack_t *ignored = trm_array_file_destroy(file, stats, log)) {
            es_destroy(ignored);
        }
    }
}

// Releases everything without writing any state, so changes since the last commit are lost. The
// files and lists may be null, but the name and the index array must exist.
void stash_free(stash_t *stash, iostat_t *stats, log_t *log) {
    if (stash->journal_cache.blk_adr != nullptr) {
        mem_aligned_free(stash->journal_cache.blk_adr);
    }
    array_destroy(stash->user_blocks);
    close_file(stash->journal_file, stats, log);
    // Both files close before the rest of the state goes. The guards get their dead values at the
    // end, so later use of the handle fails the checks while the memory has not been reused.
    close_file(stash->data_file, stats, log);
    if (stash->free_list != nullptr) {
        trm_free_list_destroy(stash->free_list);
    }
    if (stash->saved_list != nullptr) {
        trm_free_list_destroy(stash->saved_list);
    }
    drop_records(&stash->overflows);
    drop_records(&stash->saved_overflows);
    rope_destroy(stash->display_name);
    stash->head_guard = TRM_DISK_STASH_DEAD_HEAD;
    stash->tail_guard = TRM_DISK_STASH_DEAD_TAIL;
    trm_mem_free(stash);
}

}  // namespace

// Gives the size of a journal without an open stash: a block size of 512, one header block and 3
// blocks give 2560 bytes. `blocks` counts overflow lists and user blocks together.
uint64_t trm_disk_stash_journal_length(uint32_t block_size, uint32_t header_blocks, uint64_t blocks) {
    return journal_length(block_size, header_blocks, blocks);
}

// ---------------------------------------------------------------------------------------
// Files and lifecycle

errstack_t *trm_disk_stash_create(const char *data_tag, const char *journal_tag, const char *name,
                                  const block_t *user_header, uint32_t block_size, uint32_t free_list_slots,
                                  uint64_t initial_free_blocks, iostat_t *stats, uint64_t *header_size, log_t *log) {
    TRM_ASSERT(user_header != nullptr, "Passed NULL user header handle.");
    TRM_ASSERT(block_size >= kMinBlockSize, "Block size too small.");
    TRM_ASSERT(free_list_slots >= kMinSlots, "Free list size too small.");
    const uint64_t user_length = block_get_length(user_header);
    // Rounds the user header, 8 bytes per slot and 148 fixed bytes up to whole blocks. With
    // 512-byte blocks and 16 slots, a 20-byte user header needs 296 bytes and one block; a
    // 400-byte one needs 676 bytes and two.
    const uint64_t header_blocks = (user_length + 8 * uint64_t{free_list_slots} + 147) / block_size + 1;
    const uint64_t total = header_blocks * block_size;
    TRM_ASSERT(total >= user_length + kMinHeaderBytes && header_blocks <= UINT32_MAX, "Header too short.");
    *header_size = 0;
    const std::string data = data_path(name);
    stash_t *stash = stash_new(name, 0, stats);
    stash->format = kFormat;
    stash->header_blocks = static_cast<uint32_t>(header_blocks);
    stash->user_header_length = static_cast<uint32_t>(user_length);
    stash->free_list =
        trm_free_list_create_for_size(static_cast<uint32_t>(total - user_length - kHeaderOverhead), header_blocks, UINT64_MAX);
    // The free blocks of a new stash must all fit in the main list, since no overflow list is
    // created here. A larger request is cut to the capacity, and the stash grows later by
    // allocation.
    const uint64_t free_blocks =
        initial_free_blocks < stash->free_list->capacity ? initial_free_blocks : stash->free_list->capacity;
    stash->total_blocks = header_blocks + free_blocks;
    errstack_t *error = read_error(
        trm_array_file_create_file(stats, data.c_str(), block_size, stash->total_blocks, data_tag, log));
    if (error == nullptr) {
        error = read_error(trm_array_file_create(data.c_str(), block_size, false, true, stats, &stash->data_file));
    }
    if (error == nullptr) {
        trm_free_list_push_range(stash->free_list, header_blocks, free_blocks);
        auto *image = static_cast<uint8_t *>(trm_mem_alloc(total));
        memset(image, 0, total);
        // The user header goes in before write_header_image, whose extended digest covers it.
        memcpy(image + kUserHeader, block_get_address(user_header), user_length);
        write_header_image(stash, image);
        error = write_error(trm_array_file_write_blocks(stash->data_file, stats, 0, stash->header_blocks, image));
        trm_mem_free(image);
        errstack_t *closing = write_error(trm_array_file_destroy(stash->data_file, stats, log));
        // The file is closed whether or not the write worked. Clearing the pointer keeps
        // stash_free from closing it a second time, and the error of the write takes precedence
        // over that of the close.
        stash->data_file = nullptr;
        error = es_keep_first(error, closing);
    }
    if (error == nullptr) {
        // The journal starts empty, which trm_disk_stash_open treats the same as a missing one.
        error = read_error(
            trm_array_file_create_file(stats, journal_path(name).c_str(), block_size, 0, journal_tag, log));
    }
    stash_free(stash, stats, log);
    if (error == nullptr) {
        *header_size = total;
    }
    return error;
}

errstack_t *trm_disk_stash_open(const char *journal_tag, const char *name, bool try_journal, uint64_t free_entry_limit,
                                uint32_t growth_blocks, const char *display_name, iostat_t *stats, log_t *log,
                                trm_disk_stash_t **out, block_t **user_header, bool *journal_existed,
                                bool *journal_used, block_t **journal_header) {
    TRM_ASSERT(out != nullptr, "Passed NULL stash handle.");
    TRM_ASSERT(user_header != nullptr, "Passed NULL user header handle.");
    TRM_ASSERT(journal_header != nullptr, "Passed NULL journal header handle.");
    TRM_ASSERT(journal_used != nullptr, "Passed NULL used journal pointer.");
    TRM_ASSERT(journal_existed != nullptr, "Passed NULL journal existed pointer.");
    TRM_ASSERT(log != nullptr, "Passed NULL log object.");
    *out = nullptr;
    *user_header = nullptr;
    *journal_header = nullptr;
    *journal_existed = false;
    *journal_used = false;
    const std::string data = data_path(name);
    const std::string journal = journal_path(name);
    // The display name serves messages alone; the paths come from `name`.
    stash_t *stash = stash_new(display_name != nullptr ? display_name : name, free_entry_limit, stats);
    errstack_t *error =
        read_error(trm_array_file_create(data.c_str(), kUnknownBlockSize, false, true, stats, &stash->data_file));
    if (error == nullptr) {
        bool exists = false;
        uint64_t size = 0;
        error = read_error(sysop_file_exists(stats, log, 0, journal.c_str(), &exists));
        if (error == nullptr && exists) {
            error = read_error(sysop_file_size_by_name(stats, log, 0, journal.c_str(), journal.size(), true, &size));
        }
        *journal_existed = exists && size > 0;
        // A journal that is missing or has no bytes counts as not existing and is created, so that
        // the stash has both files from here on.
        if (error == nullptr && !*journal_existed) {
            error = write_error(
                trm_array_file_create_file(stats, journal.c_str(), kUnknownBlockSize, 0, journal_tag, log));
        }
    }
    if (error == nullptr) {
        error = read_error(
            trm_array_file_create(journal.c_str(), kUnknownBlockSize, false, true, stats, &stash->journal_file));
    }
    if (error == nullptr) {
        error = stash_build(stash, stash->data_file, true, growth_blocks, log, user_header);
        if (error == nullptr) {
            if (*journal_existed) {
                // A journal that cannot be read is no failure while the data file is sound: it may
                // be one cut off before its commit took effect. The reason is logged and the error
                // dropped. A successful read also raises the write id.
                if (errstack_t *unread = journal_read(stash, journal_header)) {
                    stash_note(log, LOG_LEVEL_DEBUG, "%s journal error: %s", stash_name_of(stash),
                         es_text(unread, ES_LAYOUT_ONE_LINE));
                    es_destroy(unread);
                }
            }
            error = load_chain(stash);
            // The header was good but its chain was not. Repair needs damage, not a read failure,
            // and the caller's consent through try_journal. If it fails, the original error is the
            // one returned.
            if (error != nullptr && es_get_code(error) == TRM_DISK_STASH_CORRUPT && try_journal &&
                *journal_header != nullptr) {
                stash_note(log, LOG_LEVEL_WARNING, "%s free list corrupt. Attempting to apply journal.",
                           stash_name_of(stash));
                if (errstack_t *second = replay_over_chain(stash, stats, user_header)) {
                    stash_note(log, LOG_LEVEL_DEBUG, "%s failed to be repaired with journal: %s", stash_name_of(stash),
                               es_text(second, ES_LAYOUT_ONE_LINE));
                    es_destroy(second);
                } else {
                    stash_note(log, LOG_LEVEL_DEBUG, "%s using journal, error was: %s", stash_name_of(stash),
                               es_text(error, ES_LAYOUT_ONE_LINE));
                    es_destroy(error);
                    error = nullptr;
                    stash_note(log, LOG_LEVEL_NOTICE, "%s journal applied.", stash_name_of(stash));
                    *journal_used = true;
                }
            }
        } else if (es_get_code(error) == TRM_DISK_STASH_CORRUPT && try_journal) {
            block_t *image_header = nullptr;
            errstack_t *second = stash_build(stash, stash->journal_file, false, growth_blocks, log, &image_header);
            // When the journal's image does not help either, the data file's error is kept. Once
            // the image is accepted that error is logged and dropped, and later failures are the
            // journal's.
            if (second != nullptr) {
                es_destroy(second);
            } else {
                stash_note(log, LOG_LEVEL_DEBUG, "%s using journal, error was: %s", stash_name_of(stash),
                     es_text(error, ES_LAYOUT_ONE_LINE));
                es_destroy(error);
                stash_note(log, LOG_LEVEL_WARNING, "%s header corrupt. Attempting to apply journal.", stash_name_of(stash));
                *user_header = image_header;
                block_t *read_header = nullptr;
                error = journal_read(stash, &read_header);
                // This header comes from the same image as the one already handed to the caller,
                // so the second copy goes. In this branch `journal_header` stays null.
                if (read_header != nullptr) {
                    block_destroy(read_header);
                }
                if (error == nullptr) {
                    error = replay(stash, stats);
                }
                if (error != nullptr) {
                    stash_note(log, LOG_LEVEL_DEBUG, "%s failed to be repaired with journal.", stash_name_of(stash));
                } else {
                    stash_note(log, LOG_LEVEL_NOTICE, "%s journal applied.", stash_name_of(stash));
                    *journal_used = true;
                }
            }
        }
    }
    if (error == nullptr) {
        // Gives trm_disk_stash_rollback a state to return to even before the first commit.
        take_snapshot(stash);
        *out = stash;
        return nullptr;
    }
    es_push(error, "Unable to open disk stash %s.", data.c_str());
    stash_free(stash, stats, log);
    // On failure the caller owns no blocks: both headers are released and reset. `journal_existed`
    // keeps its value, as it describes the files and not the outcome.
    if (*user_header != nullptr) {
        block_destroy(*user_header);
        *user_header = nullptr;
    }
    if (*journal_header != nullptr) {
        block_destroy(*journal_header);
        *journal_header = nullptr;
    }
    *journal_used = false;
    return error;
}

// Commits what trm_disk_stash_prepare_write set up, after the caller has filled the user header
// and the slots. Before the journal is synced a failure leaves the data file's blocks alone and a
// rollback suffices. After it, the journal must be applied.
errstack_t *trm_disk_stash_write(trm_disk_stash_t *stash, iostat_t *stats, log_t *) {
    trm_disk_stash_check(stash, TRM_CHECK_SHALLOW);
    const uint64_t length = stash->journal_cache.blk_len;
    const uint64_t bs = block_size_of(stash);
    // Both refusals come before anything is written: a journal too long for any reader would
    // make the stash unopenable, and a commit over a half-applied one would lose the journal
    // that alone can finish it.
    errstack_t *error = nullptr;
    if (stash->apply_pending) {
        error = es_create(TRM_DISK_STASH_WRITE_FAILED, "Disk stash journal not applied after a failed commit.");
    } else if (length > TRM_DISK_STASH_JOURNAL_LIMIT) {
        error = es_create(TRM_DISK_STASH_WRITE_FAILED, "Disk stash journal too big.");
    }
    // Growing the journal's reservation leaves its length on disk alone: an old journal stays
    // whole until the new one is written over it.
    const uint64_t journal_blocks = trm_array_file_get_block_count(stash->journal_file);
    // The length is a whole number of blocks, so the division is exact: 2560 bytes at 512 with 3
    // blocks reserved adds 2.
    if (error == nullptr && journal_blocks * bs < length) {
        error = write_error(trm_array_file_resize_by(stash->journal_file, stats,
                                                     static_cast<int64_t>(length / bs - journal_blocks), true));
    }
    if (error == nullptr) {
        // Records left by a journal read are not part of the live chain. They are unmodified, so
        // dropping them leaves the slot count as it was when the commit was prepared.
        if (overflow_t *first = first_record(stash); first != nullptr && first->list == nullptr) {
            drop_records(&stash->overflows);
        }
        const uint64_t m = leading_modified(stash);
        const uint64_t n = array_get_length(stash->user_blocks);
        // Fails if blocks were allocated or freed after preparing in a way that changed the number
        // of modified lists. The slots the caller filled would then no longer be where the
        // preamble expects them.
        TRM_ASSERT(length == journal_length(bs, stash->header_blocks, m + n), "Journal cache too small.");
        // Taken before the journal is built, so both halves carry the new id. A failed attempt
        // uses up its id, and the next one gets a higher number.
        stash->write_id += 1;
        write_header_image(stash, cache_bytes(stash));
        write_preamble(stash, m, stash->blocks_in_file);
        error = write_error(
            trm_array_file_write_bytes(stash->journal_file, stats, 0, 0, cache_bytes(stash), length));
        if (error == nullptr) {
            // The commit is durable from this sync on. It has to come before the first write to
            // the data file, because a cut during those writes can be mended from the journal
            // alone.
            error = write_error(trm_array_file_sync(stash->journal_file));
        }
        if (error == nullptr) {
            error = finish_commit(stash, stats, m);
            if (error != nullptr) {
                // Blocks further commits, which would overwrite the journal.
                // trm_disk_stash_apply_journal clears the flag through replay.
                stash->apply_pending = 1;
            }
        }
    }
    if (error != nullptr) {
        es_push(error, "Unable to write disk stash.");
        return error;
    }
    // Reached only by a finished commit; on the error paths the snapshot still holds the commit
    // before.
    take_snapshot(stash);
    return nullptr;
}

errstack_t *trm_disk_stash_apply_journal(trm_disk_stash_t *stash, iostat_t *stats, log_t *) {
    trm_disk_stash_check(stash, TRM_CHECK_SHALLOW);
    block_t *header = nullptr;
    // Reads the journal back from its file instead of trusting the cache, so what is applied has
    // passed the digests. The user header copy is not needed here. If the read fails, nothing is
    // replayed.
    errstack_t *error = journal_read(stash, &header);
    if (header != nullptr) {
        block_destroy(header);
    }
    return error != nullptr ? error : replay(stash, stats);
}

void trm_disk_stash_rollback(trm_disk_stash_t *stash) {
    trm_disk_stash_check(stash, TRM_CHECK_SHALLOW);
    // Installs copies and keeps the snapshot, so a rollback can be repeated. blocks_in_file needs
    // no reset, because allocation raises total_blocks alone.
    drop_records(&stash->overflows);
    trm_free_list_destroy(stash->free_list);
    stash->free_list = trm_free_list_copy(stash->saved_list);
    copy_records(&stash->saved_overflows, &stash->overflows);
    stash->total_blocks = stash->saved_total_blocks;
}

void trm_disk_stash_close(trm_disk_stash_t *stash, iostat_t *stats, log_t *log) {
    // Checks just the guards and the file handles, so a stash whose lists are damaged can still be
    // closed. Uncommitted changes are not written.
    trm_disk_stash_check(stash, TRM_CHECK_GUARDS);
    stash_free(stash, stats, log);
}

void trm_disk_stash_close_and_delete(trm_disk_stash_t *stash, iostat_t *stats, log_t *log) {
    trm_disk_stash_check(stash, TRM_CHECK_GUARDS);
    for (trm_array_file_t **file : {&stash->data_file, &stash->journal_file}) {
        // The path is fetched while the file object still exists, since it is needed after the
        // close. Deletion errors are dropped, and the loop goes on to the journal either way.
        rope_t *path = trm_array_file_get_path(*file);
        close_file(*file, stats, log);
        *file = nullptr;
        if (errstack_t *ignored = sysop_file_delete(log, 0, rope_get_data(path), rope_get_length(path), FT_FILE)) {
            es_destroy(ignored);
        }
        rope_destroy(path);
    }
    stash_free(stash, stats, log);
}

errstack_t *trm_disk_stash_reconstruct(trm_disk_stash_t *stash, iostat_t *stats) {
    trm_disk_stash_check(stash, TRM_CHECK_SHALLOW);
    bool reopened = false;
    // The journal is looked at only if the data file reopened without error. Whether a file was
    // really reopened is not passed on to the caller.
    errstack_t *error = trm_array_file_reopen_if_reconstructed(stash->data_file, stats, &reopened);
    if (error == nullptr) {
        error = trm_array_file_reopen_if_reconstructed(stash->journal_file, stats, &reopened);
    }
    return as_stash_error(error, TRM_DISK_STASH_WRITE_FAILED);
}

errstack_t *trm_disk_stash_rename(trm_disk_stash_t *stash, const char *new_name, log_t *log) {
    trm_disk_stash_check(stash, TRM_CHECK_SHALLOW);
    // The old paths are taken before anything moves, both for the messages and for undoing the
    // first rename.
    rope_t *old_data = trm_array_file_get_path(stash->data_file);
    rope_t *old_journal = trm_array_file_get_path(stash->journal_file);
    const std::string new_data = data_path(new_name);
    const std::string new_journal = journal_path(new_name);
    const char *format = "Renaming disk stash %s from \"%s\" to \"%s\" failed";
    errstack_t *error = sysop_array_file_rename(log, 0, stash->data_file, new_data.c_str());
    if (error != nullptr) {
        stash_note(log, LOG_LEVEL_ERROR, format, "data file", rope_get_data(old_data), new_data.c_str());
    } else {
        error = sysop_array_file_rename(log, 0, stash->journal_file, new_journal.c_str());
        if (error != nullptr) {
            stash_note(log, LOG_LEVEL_ERROR, format, "journal", rope_get_data(old_journal), new_journal.c_str());
            // The two files must share a base name to be opened together, so a failed journal
            // rename takes the data file back to its old path. If that fails too, it is logged and
            // the journal's error is still the one returned.
            if (errstack_t *undo = sysop_array_file_rename(log, 0, stash->data_file, rope_get_data(old_data))) {
                stash_note(log, LOG_LEVEL_ERROR,
                     "Renaming disk stash %s from \"%s\" to \"%s\" failed (unwinding data file rename after failed "
                     "journal rename)",
                     "data file", new_data.c_str(), rope_get_data(old_data));
                es_destroy(undo);
            }
        }
    }
    rope_destroy(old_data);
    rope_destroy(old_journal);
    return as_stash_error(error, TRM_DISK_STASH_WRITE_FAILED);
}

errstack_t *trm_disk_stash_rename_files(const char *old_name, const char *new_name) {
    // Works on names, without an open stash. The journal moves first, and the first error ends the
    // loop, leaving an earlier rename in place.
    for (auto path : {journal_path, data_path}) {
        const std::string from = path(old_name);
        const std::string to = path(new_name);
        if (errstack_t *error = file_rename_typed(from.c_str(), from.size(), to.c_str(), to.size(), FT_FILE)) {
            return as_stash_error(error, TRM_DISK_STASH_WRITE_FAILED);
        }
    }
    return nullptr;
}

void trm_disk_stash_delete_files(const char *name) {
    for (auto path : {data_path, journal_path}) {
        const std::string file = path(name);
        // Errors are dropped one by one, so a missing data file does not keep the journal from
        // being deleted.
        if (errstack_t *ignored = file_delete_typed(file.c_str(), file.size(), FT_FILE)) {
            es_destroy(ignored);
        }
    }
}

bool trm_disk_stash_files_absent(const char *name) {
    for (auto path : {data_path, journal_path}) {
        // True needs proof for both files: if existence cannot be determined, the answer is false,
        // the same as for a file that is there.
        bool exists = true;
        errstack_t *error = file_exists(path(name).c_str(), &exists);
        if (error != nullptr) {
            es_destroy(error);
            return false;
        }
        if (exists) {
            return false;
        }
    }
    return true;
}

errstack_t *trm_disk_stash_files_size(const char *name, uint64_t *bytes) {
    *bytes = 0;
    for (auto path : {data_path, journal_path}) {
        const std::string file = path(name);
        uint64_t size = 0;
        errstack_t *error = file_get_size(file.c_str(), file.size(), true, &size);
        // A missing file adds nothing: a data file of 4096 bytes without a journal gives 4096.
        // Other errors end the sum and take the read code, and `bytes` then holds what was added
        // up to that point.
        if (error != nullptr && es_get_code(error) == TRM_ERROR_NOT_FOUND) {
            es_destroy(error);
            size = 0;
        } else if (error != nullptr) {
            es_set_code(error, TRM_DISK_STASH_READ_FAILED);
            return error;
        }
        *bytes += size;
    }
    return nullptr;
}

errstack_t *trm_disk_stash_data_file_exists(const char *name, iostat_t *stats, log_t *log, bool *exists) {
    return read_error(sysop_file_exists(stats, log, 0, data_path(name).c_str(), exists));
}

uint64_t trm_disk_stash_get_size(const trm_disk_stash_t *stash) {
    trm_disk_stash_check(stash, TRM_CHECK_SHALLOW);
    // Adds the lengths of the data in both files, so blocks that are reserved but not yet written
    // do not count.
    return trm_array_file_get_data_end(stash->data_file) + trm_array_file_get_data_end(stash->journal_file);
}

uint32_t trm_disk_stash_get_block_size(const trm_disk_stash_t *stash) {
    trm_disk_stash_check(stash, TRM_CHECK_SHALLOW);
    return block_size_of(stash);
}

uint32_t trm_disk_stash_get_user_header_length(const trm_disk_stash_t *stash) {
    trm_disk_stash_check(stash, TRM_CHECK_SHALLOW);
    return stash->user_header_length;
}

uint64_t trm_disk_stash_get_cache_length(const trm_disk_stash_t *stash) {
    trm_disk_stash_check(stash, TRM_CHECK_SHALLOW);
    // Zero until a commit is prepared or a journal is read, since stash_build resets it.
    return stash->journal_cache.blk_len;
}

uint64_t trm_disk_stash_get_cache_high_water(const trm_disk_stash_t *stash) {
    trm_disk_stash_check(stash, TRM_CHECK_SHALLOW);
    return stash->cache_high_water;
}

void trm_disk_stash_check(const trm_disk_stash_t *stash, uint32_t check_strength) {
    if (stash == nullptr) {
        TRM_FAIL("Stash is NULL.");
        return;
    }
    TRM_ASSERT(stash->head_guard == TRM_DISK_STASH_GUARD_HEAD, "Header magic invalid.");
    TRM_ASSERT(stash->tail_guard == TRM_DISK_STASH_GUARD_TAIL, "Trailer magic invalid.");
    TRM_ASSERT(stash->journal_file != nullptr, "NULL journal.");
    TRM_ASSERT(stash->data_file != nullptr, "NULL store.");
    // The guard level ends before the lists are touched. The other levels go through the lists and
    // every record in memory, and pass the strength on to the list checks.
    if (check_strength == TRM_CHECK_GUARDS) {
        return;
    }
    trm_array_file_check(stash->journal_file);
    trm_array_file_check(stash->data_file);
    trm_free_list_check(stash->free_list, check_strength);
    auto *head = const_cast<link_t *>(&stash->overflows);
    for (link_t *l = link_next(head, head); l != nullptr; l = link_next(head, l)) {
        const overflow_t *record = stash_record_of(l);
        TRM_ASSERT(record->block_index != 0, "Attempt to create overflow at index 0.");
        // Records from a journal read have no list, which is a valid state here.
        if (record->list != nullptr) {
            trm_free_list_check(record->list, check_strength);
        }
    }
}

// ---------------------------------------------------------------------------------------
// Blocks

errstack_t *trm_disk_stash_allocate(trm_disk_stash_t *stash, uint64_t *index) {
    trm_disk_stash_check(stash, TRM_CHECK_SHALLOW);
    trm_free_list_t *main = stash->free_list;
    if (trm_free_list_is_exhausted(main)) {
        TRM_ASSERT(main->highest == stash->total_blocks - 1, "Block count shrunk.");
        // Growth happens in memory alone: with 100 blocks and a step of 40, blocks 100 to 139
        // become free and the total 140, while the data file stays as it is until the commit. The
        // list's highest index is raised before the new range is pushed, so the range lies within
        // the list's bounds.
        const uint64_t first = stash->total_blocks;
        stash->total_blocks += stash->growth_blocks;
        trm_free_list_grow_max(main, stash->growth_blocks);
        trm_free_list_push_range(main, first, stash->growth_blocks);
    }
    // Not taken after growth, which has just filled the list. Here the main list is empty but
    // names an overflow list, which supplies its entries.
    if (trm_free_list_is_empty(main)) {
        overflow_t *first = nullptr;
        if (errstack_t *error = ensure_first(stash, &first)) {
            return error;
        }
        bool keep = true;
        trm_free_list_balance(main, first->list, &keep);
        // If the overflow list still holds something it has changed and must go into the next
        // journal. If it was used up, its record is dropped, and the main list then leads to
        // whatever followed in the chain.
        if (keep) {
            first->modified = 1;
        } else {
            overflow_destroy(first);
        }
    }
    trm_free_list_pop(main, index);
    TRM_ASSERT(*index >= stash->header_blocks, "Disk stash corrupt, header block reported free.");
    return nullptr;
}

errstack_t *trm_disk_stash_free(trm_disk_stash_t *stash, uint64_t index) {
    trm_disk_stash_check(stash, TRM_CHECK_SHALLOW);
    TRM_ASSERT(index >= stash->header_blocks, "Disk stash, attempt to make header block free.");
    trm_free_list_t *main = stash->free_list;
    // A full main list that is not saturated has an overflow list with which entries can be
    // balanced. That list changes, so it is marked for the next journal.
    if (trm_free_list_is_full(main) && !trm_free_list_is_saturated(main)) {
        overflow_t *first = nullptr;
        if (errstack_t *error = ensure_first(stash, &first)) {
            return error;
        }
        first->modified = 1;
        bool keep = true;
        trm_free_list_balance(main, first->list, &keep);
        TRM_ASSERT(keep, "Overflowing free list deleted overflow.");
    } else if (trm_free_list_is_full(main)) {
        link_t *head = &stash->overflows;
        overflow_t *first = first_record(stash);
        if (first != nullptr && first->list == nullptr) {
            drop_records(head);
        } else if (first != nullptr) {
            // The new list goes in front; the chain held in memory stays within the limit.
            overflow_t *last = stash_record_of(head->previous);
            // A modified list exists nowhere but in memory until the commit, so it must not be
            // dropped. An unmodified one can be read again from the data file by load_chain or
            // ensure_first.
            if (!last->modified && last != first) {
                uint64_t held = main->count;
                for (link_t *l = head->next; l != &last->link && held < stash->free_entry_limit; l = l->next) {
                    held += stash_record_of(l)->list->count;
                }
                // Drops the last list if the others already reach the limit without it. With a
                // limit of 100, 60 entries in the main list and 50 in the first of two overflow
                // lists, 110 are held, so the second goes.
                if (held >= stash->free_entry_limit) {
                    overflow_destroy(last);
                }
            }
        }
        trm_free_list_t *list = nullptr;
        trm_free_list_create_overflow(main, block_size_of(stash) - kDigest, &list);
        TRM_ASSERT(list != nullptr, "Unexpected failure to overflow.");
        // After the split the main list's overflow_index names the block that will store the new
        // list, so it is read only now. The record is modified from the start, as its block has
        // not been written yet.
        overflow_t *record = overflow_create(main->overflow_index, true, list);
        link_insert_after(head, &record->link);
    }
    // By now the main list has room in all three cases: it was not full, was balanced, or passed
    // entries to a new overflow list.
    trm_free_list_push(main, index);
    return nullptr;
}

errstack_t *trm_disk_stash_read_block(trm_disk_stash_t *stash, iostat_t *stats, uint64_t index, block_t *buffer) {
    trm_disk_stash_check(stash, TRM_CHECK_SHALLOW);
    TRM_ASSERT(block_get_length(buffer) == block_size_of(stash), "Buffer incorrect size.");
    bool fill = false;
    // Reads from the data file, so a block placed in a journal slot is not visible here until its
    // commit has been applied.
    return read_error(trm_array_file_read_blocks(stash->data_file, stats, index, 1, &fill, block_get_address(buffer)));
}

errstack_t *trm_disk_stash_set_free_cache_limit(trm_disk_stash_t *stash, uint64_t limit, iostat_t *, log_t *) {
    trm_disk_stash_check(stash, TRM_CHECK_SHALLOW);
    stash->free_entry_limit = limit;
    // A higher limit reads more of the chain at once. A lower one drops nothing by itself;
    // trm_disk_stash_free lets go of lists one at a time as it creates new ones.
    return load_chain(stash);
}

void trm_disk_stash_prepare_write(trm_disk_stash_t *stash, uint64_t user_block_count) {
    trm_disk_stash_check(stash, TRM_CHECK_SHALLOW);
    const uint64_t m = leading_modified(stash);
    // Do all allocating and freeing before this call, because the modified overflow lists are
    // counted here and their slots come before the user's. Views obtained earlier may point into a
    // buffer that has since moved.
    size_cache(stash, journal_length(block_size_of(stash), stash->header_blocks, m + user_block_count));
    // Sets the number of indices, not their values. Each slot then needs its
    // trm_disk_stash_user_block_slot call, as write_preamble copies the indices as they stand.
    array_set_length(stash->user_blocks, user_block_count);
}

void trm_disk_stash_get_user_header(trm_disk_stash_t *stash, block_t *view) {
    trm_disk_stash_check(stash, TRM_CHECK_SHALLOW);
    TRM_ASSERT(stash->journal_cache.blk_len > 0, "Attempt to retrieve user header journal cache not initialized.");
    TRM_ASSERT(stash->journal_cache.blk_len >= kUserHeader + stash->user_header_length, "Journal cache too small.");
    if (stash->user_header_length == 0) {
        block_set(view, nullptr, 0);
        return;
    }
    // The view points into the cache itself, so what is written through it becomes the user header
    // of the next commit. It lasts until the cache is resized or overwritten by a journal read.
    block_set(view, cache_bytes(stash) + kUserHeader, stash->user_header_length);
}

void trm_disk_stash_user_block_slot(trm_disk_stash_t *stash, uint64_t slot, uint64_t index, block_t *view) {
    // `index` is recorded as given. It must lie at or above the header blocks and below the total,
    // since journal_read refuses a journal with any other.
    trm_disk_stash_check(stash, TRM_CHECK_SHALLOW);
    const uint64_t n = array_get_length(stash->user_blocks);
    TRM_ASSERT(slot < n, "Block index too high.");
    *static_cast<uint64_t *>(array_get_element(stash->user_blocks, slot)) = index;
    const uint64_t m = leading_modified(stash);
    const uint64_t bs = block_size_of(stash);
    // With 512-byte blocks, one header block, one modified overflow list and 2 user blocks, the
    // slots start at 1024. The overflow list takes the first, so user slot 0 is at 1536 and slot 1
    // at 2048, ending at the journal length of 2560.
    const uint64_t offset = slots_offset(stash, m + n) + (m + slot) * bs;
    TRM_ASSERT(offset + bs <= stash->journal_cache.blk_len, "Specified block index not in journal cache.");
    block_set(view, cache_bytes(stash) + offset, bs);
}

uint64_t trm_disk_stash_get_user_block_count(const trm_disk_stash_t *stash) {
    trm_disk_stash_check(stash, TRM_CHECK_SHALLOW);
    // The count set by the last trm_disk_stash_prepare_write, or by a journal read if that came
    // later.
    return array_get_length(stash->user_blocks);
}
