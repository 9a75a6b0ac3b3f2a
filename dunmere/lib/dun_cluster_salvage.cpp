// Cluster verification, salvage and header reconstruction. A body is read apart from its
// header and may be shorter or longer than the header says, or damaged. Verification checks
// every blocklet against its hash; on damage the salvage rebuilds the blocklet table from what
// the body really holds. Data that can be read and hashed is kept; an element the header did
// not know is kept with a tenured reference count, so it is never deleted; a referenced
// blocklet the body lacks becomes a placeholder flagged corrupt.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "dunmere/lib/dun_cluster.h"
#include "dunmere/lib/dun_cluster_body.h"
#include "dunmere/lib/dun_cluster_pool.h"
#include "dunmere/lib/dun_cluster_private.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_meta_data.h"
#include "dunmere/lib/dun_meta_data_array.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/compress.h"
#include "lib_trelmoor_c/compress_header.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/misc.h"
#include "lib_trelmoor_c/signature.h"
#include "lib_trelmoor_c/trm_bitmap.h"
#include "lib_trelmoor_c/trm_range_list.h"
#include "lib_trelmoor_c/trm_scanner.h"

namespace {

// Checks a cluster body against its header, by size when the body is attached and blocklet by
// blocklet when it is verified, and rebuilds the header when they disagree. The rebuild puts an
// empty header in the cluster, keeps the old one aside and runs four passes that share one
// ClusterSalvageState. The first pass parses what it can and lists the unexplained gaps, and the
// others work through those gaps, so their order matters. salvage_finish then merges the found
// elements with the old entries and packs the body. Errors with the damage code let the rebuild
// complete; a kept error with another code restores the old header.
constexpr const char *kSalvageCorruptText = "BLOB or blocklet data is missing or corrupt.";
// Stands where a plain element has its length, so it is tested for before the length limit. Its
// four bytes are equal, which lets it be searched for and written as raw bytes in whatever byte
// order.
constexpr uint32_t kCompressedWord = 0xFFFFFFFF;

uint32_t salvage_load_u32(const uint8_t *p) {
    // Lowest byte first: 10 01 00 00 in hex reads as 272. Loading byte by byte also works at
    // unaligned body offsets.
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Code 6 with "<reason>. Internal reference <tag>." and the corrupt-data text.
errstack_t *dun_cluster_corrupt_error(const char *reason, const char *tag) {
    errstack_t *error = es_create(DUN_ERROR_CORRUPT, "%s. Internal reference %s.", reason, tag);
    es_push(error, "%s", kSalvageCorruptText);
    return error;
}

// A compressed block that is not what its element promises: the block's own error (if any)
// recoded as damaged data.
errstack_t *salvage_bad_block(errstack_t *error) {
    // Null comes in when the block expanded without an error but to another length than it states.
    if (error == nullptr) error = es_create(DUN_ERROR_CORRUPT, "Compressed block does not expand to its stated length.");
    // The code decides how the salvage ends: kept under another code, this error would make
    // dun_cluster_salvage give up and put the old header back.
    es_set_code(error, DUN_ERROR_CORRUPT);
    es_push(error, "Internal reference #AA95791D.");
    es_push(error, "%s", kSalvageCorruptText);
    return error;
}

// Serves both kinds of element: the expected word is the plain length, or the compressed marker
// for a stored block.
errstack_t *dun_cluster_element_header_check(uint32_t word, uint32_t expected) {
    return word == expected ? nullptr : es_create(DUN_ERROR_CORRUPT, "Corrupt cluster body element header.");
}

// Lives on the stack of dun_cluster_salvage, which creates and frees the bitmap and the gap list.
// The old header is either destroyed by salvage_finish or put back into the cluster, and the kept
// error is handed to the caller.
struct ClusterSalvageState {
    dun_cluster_t *cluster;
    dun_cluster_header_t *old_header;
    dun_cluster_context_t *context;
    log_t *log;
    dun_statistics_t *statistics;
    trm_bitmap_t *found_old;   // one bit per old main-area entry
    dun_cluster_salvage_counts_t counts;
    errstack_t *error;         // the error kept for the caller
    const uint8_t *body;
    uint64_t size;             // S
    // With a body of 4096 bytes whose last 96 are 0xFE this is 4000. An element whose own data
    // ends in 0xFE can reach past it.
    uint64_t data_end;         // D: S less the run of 0xFE at the end
    trm_range_list_t *gaps;    // bytes no element explains yet
    // Offsets of the 4-byte words. The passes do not write to the body; salvage_finish rewrites
    // these words before it moves anything.
    std::vector<uint64_t> repaired_words;   // compressed elements found by their block
};

void salvage_keep(ClusterSalvageState *s, errstack_t *error) { s->error = es_keep_first(s->error, error); }

// A finding about what finally stays unexplained replaces an earlier damage report; an error of
// another code is never replaced.
void salvage_keep_final(ClusterSalvageState *s, errstack_t *error) {
    if (s->error != nullptr && es_get_code(s->error) == DUN_ERROR_CORRUPT) {
        es_destroy(s->error);
        s->error = nullptr;
    }
    salvage_keep(s, error);
}

// The BLOB bytes a meta-data blocklet stands for: the records that are not repeats.
uint32_t salvage_meta_data_length(const uint8_t *data, uint32_t length) {
    uint64_t total = 0;
    for (uint64_t position = 0; position < length;) {
        dun_meta_data_t record;
        if (!dun_meta_data_parse(&record, data + position, length - position)) {
            // The caller has just validated the same bytes as a meta-data array, so a record that
            // does not parse here contradicts that check.
            TRM_FAIL("Metadata blocklet deserialisation failed after serialisation check.");
            return 0;
        }
        if (record.repeat == 0) total += record.length;
        // A record takes 19 bytes plus its length, repeat or not: one of length 100 advances by
        // 119 but adds 100 to the total only if it is not a repeat.
        position += 19 + record.length;
    }
    // The sum is kept in 64 bits and capped, since the second length is a 32-bit field.
    return total > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<uint32_t>(total);
}

// Adds a found element (`element` is the plain element: length word and data; `available` its
// bytes) at body offset `offset`, taking `stored` bytes of the body.
errstack_t *dun_cluster_salvage_add_element(ClusterSalvageState *s, const uint8_t *element, uint64_t available, uint64_t offset,
                                            uint64_t stored, uint32_t flags) {
    dun_cluster_t *cluster = s->cluster;
    // Five bytes are the least an element can have: the length word and one byte of data.
    if (available < 5) return dun_cluster_corrupt_error("Not enough data for element header", "#400BFE3A");
    const uint32_t length = salvage_load_u32(element);
    // A word of 100 needs 104 available bytes. The sum is made in 64 bits so that a huge word
    // cannot wrap to a small one. Refusing 0 also means that a successful element moves the parser
    // on.
    if (length == 0 || uint64_t{length} + 4 > available || length > cluster->maximum_length) {
        return dun_cluster_corrupt_error("Blocklet data not fully contained in body", "#7011AE5A");
    }
    const uint8_t *data = element + 4;
    uint32_t second = length;
    const bool meta = dun_meta_data_array_validate(data, length);
    // For ordinary data the second length equals the length; for meta-data it is the sum of BLOB
    // bytes its records stand for.
    if (meta) second = salvage_meta_data_length(data, length);
    uint8_t digest[SG_MAX_WIDTH] = {};
    sgf_t *signature = dun_cluster_context_get_signature_context(s->context);
    sg_digest(signature, data, length, digest);
    dun_blocklet_hash_t hash;
    dun_blocklet_hash_initialise(&hash, digest, sg_width(signature));
    if (dun_cluster_can_take(cluster, dun_blocklet_hash_get_prefix(&hash), 0)) {
        const uint32_t tenure =
            static_cast<uint32_t>(dun_settings_get_integer(cluster->settings, DUN_SETTING_BlockletTenureThreshold_));
        // The flags and the reference count are provisional. salvage_finish replaces both when the
        // old header knows the hash, so the tenured count remains on elements that it did not
        // know.
        dun_cluster_header_add_blocklet(cluster->header, length, second, static_cast<uint32_t>(offset),
                                        static_cast<uint32_t>(stored), &hash,
                                        flags | DUN_BLOCKLET_RECONSTRUCTED | (meta ? uint32_t{DUN_BLOCKLET_META_DATA} : 0u), tenure);
        // Counts what enters the new table, including elements that salvage_finish later drops
        // because the old header lists them as compacted.
        s->counts.found++;
        return nullptr;
    }
    // The hash is logged only when the table is confirmed to lack room; the error returned is the
    // same either way.
    if (!dun_cluster_header_has_room(cluster->header, 1, false)) {
        rope_t *text = rope_create(nullptr);
        misc_bintohex(digest, sg_width(signature), text);
        DUN_LOG(s->log, LOG_LEVEL_WARNING, "Cluster %u is too full to add blocklet with hash %s.",
                dun_cluster_get_number(cluster), rope_get_data(text));
        rope_destroy(text);
    }
    return dun_cluster_corrupt_error("Cluster header is full", "#39A2FFCA");
}

// A compressed element at `position` whose block starts 4 bytes in.
errstack_t *salvage_parse_compressed(ClusterSalvageState *s, uint64_t position, uint64_t available, uint64_t *consumed) {
    if (available < 4) return dun_cluster_corrupt_error("Not enough data for element header", "#111ACBE3");
    // The word in front of the block is not examined here, which lets salvage_pass_two use this
    // method for an element whose marker word is damaged.
    const uint8_t *block = s->body + position + 4;
    if (errstack_t *error = compress_check_header(block, available - 4)) return salvage_bad_block(error);
    uint64_t stated = 0;
    uint64_t total = 0;
    // The header check above has already passed on the same bytes, so reading the lengths is not
    // expected to fail.
    if (errstack_t *error = compress_get_lengths(block, available - 4, &stated, &total)) {
        es_destroy(error);
        TRM_FAIL("Can't fail here.");
    }
    uint64_t expanded = 0;
    // The stored size includes the marker word: a block of 296 bytes makes an element of 300,
    // which is also what the caller moves on by.
    errstack_t *error = dun_cluster_header_decompress_stored(s->cluster->header, s->log, s->context,
                                                             s->body + position, total + 4, &expanded);
    // A block that fails to expand, or expands to another length than it states, is a damaged
    // element like any other.
    if (error != nullptr) return salvage_bad_block(error);
    if (expanded != stated) return salvage_bad_block(nullptr);
    // The context's buffer now holds the plain element, length word included, while offset and
    // stored size describe the compressed form in the body.
    error = dun_cluster_salvage_add_element(s, dun_cluster_context_get_buffer(s->context), expanded, position,
                                            total + 4, DUN_BLOCKLET_COMPRESSED);
    if (error == nullptr) *consumed = total + 4;
    return error;
}

errstack_t *dun_cluster_salvage_parse_element(ClusterSalvageState *s, uint64_t position, uint64_t available, uint64_t *consumed) {
    // The callers make sure that at least 4 bytes remain, so the word can be read before anything
    // else is checked.
    const uint32_t word = salvage_load_u32(s->body + position);
    if (word == kCompressedWord) return salvage_parse_compressed(s, position, available, consumed);
    if (word > s->cluster->maximum_length) {
        return dun_cluster_corrupt_error("Not enough data for blocklet data", "#44B4397D");
    }
    // A word of 0 passes the limit above and is refused when the element is added. *consumed is
    // set only on success.
    errstack_t *error = dun_cluster_salvage_add_element(s, s->body + position, available, position, uint64_t{word} + 4, 0);
    if (error == nullptr) *consumed = uint64_t{word} + 4;
    return error;
}

// Parses elements from `start` while they fit before `end` (less `pad`); returns where it
// stopped. A failure is kept.
uint64_t dun_cluster_salvage_parse_run(ClusterSalvageState *s, uint64_t start, uint64_t end, uint64_t pad) {
    uint64_t position = start;
    // Stops when nothing but padding is left or when fewer than 4 bytes remain for a word. With an
    // end of 4096 and a pad of 96, no element is started at 4000 or later.
    while (position + pad < end && end - position > 3) {
        uint64_t consumed = 0;
        // The available bytes run up to the end, padding included, because the last element's data
        // may itself end in 0xFE bytes that were counted as padding.
        errstack_t *error = dun_cluster_salvage_parse_element(s, position, end - position, &consumed);
        if (error != nullptr) {
            // A failure ends the run at the element that failed, and that position is what the
            // callers build or search gaps from.
            salvage_keep(s, error);
            break;
        }
        position += consumed;
    }
    return position;
}

// A run inside the gap [first, last]: it may not run past the gap, nor into the pad.
uint64_t salvage_run_in_gap(ClusterSalvageState *s, uint64_t start, uint64_t last) {
    const uint64_t end = last + 1;
    // Gaps have an inclusive last byte while the parser wants the byte after it. The pad matters
    // only for a gap that reaches the end of the body.
    const uint64_t stop = dun_cluster_salvage_parse_run(s, start, end, end == s->size ? s->size - s->data_end : 0);
    // When nothing was parsed, stop equals start, and stop - 1 would lie before the range; hence
    // the test.
    if (stop > start) trm_range_list_remove(s->gaps, static_cast<uint32_t>(start), static_cast<uint32_t>(stop - 1));
    return stop;
}

// The passes remove ranges from the gap list while they work, so they loop over a copy instead of
// a list that changes under the iterator.
std::vector<trm_range_list_range_t> salvage_gap_snapshot(const ClusterSalvageState *s) {
    std::vector<trm_range_list_range_t> ranges;
    trm_range_list_iterator_t it;
    trm_range_list_iterator_find(s->gaps, 0, &it);
    uint32_t first = 0;
    uint32_t last = 0;
    while (trm_range_list_iterator_next(s->gaps, &it, &first, &last) == 1) ranges.push_back({first, last});
    return ranges;
}

void salvage_pass_one(ClusterSalvageState *s) {
    const block_t needle = {const_cast<uint32_t *>(&kCompressedWord), 4};
    trm_scanner_t *scanner = trm_scanner_create_auto(&needle, 1);
    const uint64_t pad = s->size - s->data_end;
    // The search goes on from the byte after where a run stopped; the gap starts at that byte
    // itself, which no element explained either.
    uint64_t stop = dun_cluster_salvage_parse_run(s, 0, s->size, pad);
    uint64_t position = stop;
    while (position < s->data_end) {
        trm_scanner_match_t match;
        // Looks for the next compressed marker, where parsing can pick up again. Without a match,
        // the gap runs to the end of the body and the loop ends.
        const uint64_t next = trm_scanner_find_one(scanner, s->body, s->size, position, &match) ? match.position : s->size;
        // A run that stopped at 500 with the next marker at 800 leaves the gap 500 to 799. No gap
        // is added when the marker sits exactly where the run stopped.
        if (next > stop) trm_range_list_add(s->gaps, static_cast<uint32_t>(stop), static_cast<uint32_t>(next - 1));
        stop = dun_cluster_salvage_parse_run(s, next, s->size, pad);
        // Going one byte on keeps a marker that failed to parse from being found again and again.
        position = stop + 1;
    }
    trm_scanner_destroy(scanner);
}

// A compressed element whose 0xFFFFFFFF word is damaged still holds its block, which begins
// with the block header's marker byte and version and carries its own checksum: such a block
// found in a gap is taken as the element it was, and its word is put right when the salvage
// finishes.
void salvage_pass_two(ClusterSalvageState *s) {
    for (const trm_range_list_range_t &gap : salvage_gap_snapshot(s)) {
        const uint64_t end = std::min<uint64_t>(uint64_t{gap.last} + 1, s->data_end);
        // The first 4 bytes are left out because the damaged word before the block must lie inside
        // the gap too.
        uint64_t position = uint64_t{gap.first} + 4;
        while (position + COMPRESS_HEADER_BYTES <= end) {
            const void *found = memchr(s->body + position, 0xFE, end - position);
            if (found == nullptr) break;
            const uint64_t at = static_cast<uint64_t>(static_cast<const uint8_t *>(found) - s->body);
            if (at + COMPRESS_HEADER_BYTES > end) break;
            // The version byte sits 4 bytes into the block header. Testing it first drops most
            // chance hits on the marker byte before the header check is run.
            const uint8_t version = s->body[at + 4];
            uint64_t consumed = 0;
            errstack_t *error = nullptr;
            if ((version == 2 || version == 3) && (error = compress_check_header(s->body + at, end - at)) == nullptr) {
                error = salvage_parse_compressed(s, at - 4, end - (at - 4), &consumed);
            }
            // With an unsuitable version the error stays null, so nothing having been consumed is
            // what marks the candidate as rejected.
            if (error != nullptr || consumed == 0) {
                if (error != nullptr) es_destroy(error);
                position = at + 1;
                continue;
            }
            s->repaired_words.push_back(at - 4);
            // The element begins 4 bytes before its block. In a gap of 1000 to 1999 with a block
            // at 1004 and 300 bytes consumed, 1000 to 1299 are removed.
            trm_range_list_remove(s->gaps, static_cast<uint32_t>(at - 4), static_cast<uint32_t>(at - 4 + consumed - 1));
            position = at - 4 + consumed;
            // Elements behind the recovered one may be intact, so normal parsing is tried from
            // there.
            if (position <= gap.last) position = salvage_run_in_gap(s, position, gap.last);
            // Again leaves room for the word in front of the next block: if the run stopped at
            // 1300, the search goes on at 1304.
            position += 4;
        }
    }
}

// Runs from the offsets where the old header placed its blocklets inside each gap.
void salvage_pass_three(ClusterSalvageState *s) {
    const dun_cluster_blocklets_t *old_table = dun_cluster_header_get_blocklets(s->old_header);
    const uint32_t count = dun_cluster_blocklets_get_count(old_table);
    for (const trm_range_list_range_t &gap : salvage_gap_snapshot(s)) {
        uint64_t position = gap.first;
        for (uint32_t i = 0; i < count; i++) {
            const uint64_t offset = dun_cluster_blocklets_get_offset(old_table, i);
            const uint64_t stored = dun_cluster_blocklets_get_stored_length(old_table, i);
            // Leaving the loop here counts on the old table listing its blocklets in ascending
            // offset order.
            if (offset > gap.last) break;
            // Entries without stored bytes, those behind the current position and those that do
            // not fit whole are passed over. In a gap of 1000 to 1999, an entry at 1900 with 200
            // bytes would end at 2100 and is skipped.
            if (stored == 0 || offset < position || offset + stored > uint64_t{gap.last} + 1) continue;
            const uint64_t stop = salvage_run_in_gap(s, offset, gap.last);
            // The byte where a run stopped has already failed as the start of an element, so the
            // next start must lie behind it.
            position = stop > offset ? stop + 1 : offset + 1;
        }
    }
}

// Peels plain elements off the end of each remaining gap: an element of length i ends at the
// gap's end when the word i + 4 bytes before it reads i. Returns whether bytes stay unexplained
// (fewer than 5 at a gap's start do not count).
bool salvage_pass_four(ClusterSalvageState *s) {
    bool unexplained = false;
    for (const trm_range_list_range_t &gap : salvage_gap_snapshot(s)) {
        const uint64_t first = gap.first;
        uint64_t end = uint64_t{gap.last} + 1;
        // Padding at the end of the body is cut off first, or the last element would not be seen
        // to end at the gap's end.
        if (end == s->size) end = s->data_end;
        uint64_t i = 1;
        while (end > first && end - first >= 5) {
            // No length fits any more: either the limit is passed or the gap is too short for the
            // word and i bytes. The rest of this gap counts as unexplained, and the next gap is
            // tried.
            if (i > s->cluster->maximum_length || end - first < i + 4) {
                salvage_keep_final(s, dun_cluster_corrupt_error("Data did not get allocated to a blocklet", "#F27EAD1A"));
                unexplained = true;
                break;
            }
            // With an end of 2000 and i = 100, the word is expected at 1896 and has to read 100.
            const uint64_t start = end - 4 - i;
            if (salvage_load_u32(s->body + start) != i) {
                i++;
                continue;
            }
            uint64_t consumed = 0;
            errstack_t *error = dun_cluster_salvage_parse_element(s, start, end - start, &consumed);
            if (error != nullptr) {
                salvage_keep(s, error);
                // The word matched by chance or the element could not be added, so longer lengths
                // are still tried from the same end.
                i++;
                continue;
            }
            // The word equals i, which is within the maximum length, so the element was parsed as
            // a plain one and takes i + 4 bytes.
            TRM_ASSERT(consumed == i + 4, "Incorrect element length.");
            dun_cluster_set_modified(s->cluster, DUN_CLUSTER_MODIFIED_BODY);
            // The start of this element is where the one before it must end, so the search begins
            // again with the shortest length.
            end = start;
            i = 1;
        }
    }
    return unexplained;
}

// Whether the old header records the hash among its compacted entries: a blocklet a compaction
// or a truncation took out, whose bytes a cut left in the body behind the header's end.
bool salvage_was_compacted(const dun_cluster_blocklets_t *old_table, const dun_blocklet_hash_t *hash) {
    for (uint32_t k = 0; k < dun_cluster_blocklets_get_compacted_count(old_table); k++) {
        dun_cluster_blocklet_entry_t entry;
        dun_cluster_blocklets_get_compacted_entry(old_table, k, &entry);
        if (dun_blocklet_hash_equal(&entry.hash, hash)) return true;
    }
    return false;
}

// Packs the found elements to the front of the body in offset order, with the flags and counts
// the old header gave them.
void salvage_finish(ClusterSalvageState *s) {
    dun_cluster_t *cluster = s->cluster;
    dun_cluster_blocklets_t *table = dun_cluster_header_get_blocklets(cluster->header);
    const dun_cluster_blocklets_t *old_table = dun_cluster_header_get_blocklets(s->old_header);
    // The entries are copied out because the header is cleared below and then filled again from
    // this copy.
    std::vector<dun_cluster_blocklet_entry_t> found(dun_cluster_blocklets_get_count(table));
    for (uint32_t i = 0; i < found.size(); i++) dun_cluster_blocklets_get_entry(table, i, &found[i]);
    // Offset order means that elements move only towards the front, so no move overwrites one that
    // is still to be handled.
    std::sort(found.begin(), found.end(), [](const dun_cluster_blocklet_entry_t &a, const dun_cluster_blocklet_entry_t &b) {
        return a.offset < b.offset;
    });
    dun_cluster_header_clear(cluster->header);
    uint8_t *body = dun_cluster_body_get_data(cluster->body);
    // Done before any move, while the recorded offsets still point at the words they were taken
    // from.
    for (uint64_t word : s->repaired_words) {
        memset(body + word, 0xFF, 4);
        dun_cluster_set_modified(cluster, DUN_CLUSTER_MODIFIED_BODY);
    }
    const uint32_t tenure =
        static_cast<uint32_t>(dun_settings_get_integer(cluster->settings, DUN_SETTING_BlockletTenureThreshold_));
    uint64_t running = 0;
    for (dun_cluster_blocklet_entry_t &entry : found) {
        const uint32_t old = dun_cluster_header_find_hash(s->old_header, &entry.hash);
        const uint32_t element_flags = entry.flags;
        if (old != DUN_CLUSTER_HEADER_NOT_FOUND) {
            trm_bitmap_set_bit(s->found_old, old);
            // The old header knows what the bytes cannot tell, such as the reference count, so its
            // values replace the provisional ones.
            entry.second_length = dun_cluster_blocklets_get_second_length(old_table, old);
            entry.reference_count = dun_cluster_blocklets_get_reference_count(old_table, old);
            entry.flags = dun_cluster_blocklets_get_flags(old_table, old);
            if (element_flags & DUN_BLOCKLET_COMPRESSED) {
                // How the element is stored follows what was found, not what the old header said.
                // The corrupt flag goes as well, since the data was just read and hashed.
                entry.flags = (entry.flags | DUN_BLOCKLET_COMPRESSED) &
                              ~(DUN_BLOCKLET_CORRUPT | DUN_BLOCKLET_SKIPPED_COMPRESSION | DUN_BLOCKLET_INCOMPRESSIBLE);
            } else {
                entry.flags &= ~(DUN_BLOCKLET_COMPRESSED | DUN_BLOCKLET_CORRUPT);
            }
            // Whether it is meta-data is likewise decided by the data found, not by the old flag.
            entry.flags = (entry.flags & ~DUN_BLOCKLET_META_DATA) | (element_flags & DUN_BLOCKLET_META_DATA);
        } else if (salvage_was_compacted(old_table, &entry.hash)) {
            // Taken out under the header, and left behind by a cut before the body followed:
            // nothing refers to it, so it goes rather than stay for ever.
            continue;
        } else {
            s->counts.added++;
            // Statistics are optional: dun_cluster_verify and dun_cluster_complete pass none.
            if (s->statistics != nullptr) {
                dun_statistics_add2(s->statistics, s->log, DUN_STAT_TENURE_BLOCKLETS, 1, DUN_STAT_TENURE_BYTES,
                                    entry.second_length);
            }
            entry.reference_count = tenure;
        }
        // Fails when two found elements overlap, because the later one would begin before the
        // earlier one ends.
        TRM_ASSERT(entry.offset >= running, "Illegal serialised offset, serialised offset %u, offset %u.",
                   entry.offset, static_cast<uint32_t>(running));
        // Closes the space left by damage or by dropped elements. With 300 bytes at 0 and 200
        // bytes at 500, the second moves to 300 and running becomes 500. Source and target may
        // overlap, hence memmove.
        if (entry.offset > running) {
            memmove(body + running, body + entry.offset, entry.stored_length);
            entry.offset = static_cast<uint32_t>(running);
            dun_cluster_set_modified(cluster, DUN_CLUSTER_MODIFIED_BODY);
        }
        dun_cluster_header_add_blocklet(cluster->header, entry.length, entry.second_length, entry.offset,
                                        entry.stored_length, &entry.hash, entry.flags, entry.reference_count);
        running += entry.stored_length;
    }
    // The body now ends where the last packed element ends, and the length must be set before the
    // rest is padded.
    cluster->body_length = running;
    dun_cluster_pad_body(cluster);
    bool missing = false;
    const bool by_count = dun_cluster_judges_suspect_by_count(cluster);
    for (uint32_t i = 0; i < dun_cluster_blocklets_get_count(old_table); i++) {
        if (trm_bitmap_test_bit(s->found_old, i)) continue;
        s->counts.not_found++;
        missing = true;
        // An old entry whose data is gone gets a placeholder only while something refers to it;
        // without references it simply drops out of the new header.
        if (dun_cluster_blocklets_is_referenced(old_table, i, by_count)) {
            dun_cluster_blocklet_entry_t entry;
            dun_cluster_blocklets_get_entry(old_table, i, &entry);
            dun_cluster_add_placeholder(cluster, s->log, &entry);
        }
    }
    if (missing) salvage_keep_final(s, dun_cluster_corrupt_error("No data for blocklet", "#D2DC47A0"));
    // Compares the new header with the old one, so it has to run before the old one is destroyed.
    dun_cluster_header_note_new_invalid(cluster->header, s->old_header);
    dun_cluster_header_destroy(s->old_header);
    s->old_header = nullptr;
    dun_cluster_set_modified(cluster, DUN_CLUSTER_MODIFIED_HEADER);
}

errstack_t *dun_cluster_salvage(dun_cluster_t *cluster, log_t *log, dun_statistics_t *statistics,
                                dun_cluster_context_t *context, dun_cluster_salvage_counts_t *counts) {
    ClusterSalvageState s = {};
    s.cluster = cluster;
    s.context = context;
    s.log = log;
    s.statistics = statistics;
    // The old header is set aside first because the passes add what they find to cluster->header,
    // which must start out empty.
    s.old_header = cluster->header;
    // The same cluster under a new table: it keeps its integrity tag and generation.
    cluster->header = dun_cluster_header_create(dun_cluster_header_get_number(s.old_header), cluster->settings,
                                                cluster->states);
    dun_cluster_header_set_integrity_tag(cluster->header, dun_cluster_header_get_integrity_tag(s.old_header));
    dun_cluster_header_set_generation(cluster->header, dun_cluster_header_get_generation(s.old_header));
    dun_cluster_header_set_modified_type(cluster->header, dun_cluster_header_get_modified_type(s.old_header));
    s.found_old = trm_bitmap_create(dun_cluster_header_get_blocklet_count(s.old_header));
    s.body = dun_cluster_body_get_data(cluster->body);
    s.size = dun_cluster_body_get_size(cluster->body);
    // A body of nothing but 0xFE ends up with 0 here: no element is parsed, and the old entries
    // count as not found.
    s.data_end = s.size;
    while (s.data_end > 0 && s.body[s.data_end - 1] == 0xFE) s.data_end--;
    s.gaps = trm_range_list_create(0);

    // The first pass fills the gap list that the next two shrink, and the fourth has to come last
    // because it reports what is still unexplained.
    salvage_pass_one(&s);
    salvage_pass_two(&s);
    salvage_pass_three(&s);
    // Damage the runs met is moot once the later passes explained every byte.
    if (!salvage_pass_four(&s) && s.error != nullptr && es_get_code(s.error) == DUN_ERROR_CORRUPT) {
        es_destroy(s.error);
        s.error = nullptr;
    }

    // An error that is not about damage says nothing about the body, so the new header is thrown
    // away and the cluster gets its old one back.
    if (s.error != nullptr && es_get_code(s.error) != DUN_ERROR_CORRUPT) {
        dun_cluster_header_destroy(cluster->header);
        cluster->header = s.old_header;
    } else {
        salvage_finish(&s);
        // Set even if a damage error is returned, since the new header now describes what the body
        // holds. Callers tell a completed salvage from a failed one by the error code.
        cluster->verified = 1;
    }
    trm_range_list_destroy(s.gaps);
    trm_bitmap_destroy(s.found_old);
    if (counts != nullptr) *counts = s.counts;
    return s.error;
}

// Blocklet i of the header against the body's first `length` bytes: NULL when it reads back as
// its hash says; a blocklet found damaged gets the corrupt flag.
errstack_t *salvage_check_blocklet(dun_cluster_header_t *header, uint32_t number, log_t *log,
                                   dun_cluster_context_t *context, const uint8_t *body, uint64_t length, uint32_t i,
                                   bool verify_content) {
    const dun_cluster_blocklets_t *table = dun_cluster_header_get_blocklets(header);
    sgf_t *signature = dun_cluster_context_get_signature_context(context);
    const uint32_t flags = dun_cluster_blocklets_get_flags(table, i);
    const uint64_t offset = dun_cluster_blocklets_get_offset(table, i);
    const uint64_t stored = dun_cluster_blocklets_get_stored_length(table, i);
    const uint32_t plain_length = dun_cluster_blocklets_get_length(table, i);
    // A blocklet already flagged corrupt fails without its bytes being looked at.
    if (flags & DUN_BLOCKLET_CORRUPT) return dun_cluster_corrupt_error("Blocklet marked as corrupt", "#CE231AFE");
    // Both values are 64-bit, so the sum cannot wrap, and the check must come before the element's
    // first word is read.
    if (offset + stored > length) return dun_cluster_corrupt_error("Not enough data for blocklet", "#80A0DF2C");
    const uint8_t *element = body + offset;
    errstack_t *error = nullptr;
    if (!(flags & DUN_BLOCKLET_COMPRESSED)) {
        if ((error = dun_cluster_element_header_check(salvage_load_u32(element), plain_length)) != nullptr) return error;
        return dun_cluster_header_verify_hash(header, log, signature, i, element + 4, plain_length, false, false);
    }
    // The thorough form expands the block and hashes the data; the other only checks the block
    // itself and its length. Plain blocklets are hashed in both cases.
    if (verify_content) {
        uint64_t expanded = 0;
        error = dun_cluster_header_decompress_stored(header, log, context, element, stored, &expanded);
        if (error != nullptr) {
            // Only real damage sets the flag. Another kind of failure says nothing about the
            // blocklet.
            if (es_get_code(error) == DUN_ERROR_CORRUPT) {
                dun_cluster_header_update_blocklet_flags(header, i, DUN_BLOCKLET_CORRUPT, true);
            }
            return error;
        }
        const uint8_t *plain = dun_cluster_context_get_buffer(context);
        if ((error = dun_cluster_element_header_check(salvage_load_u32(plain), plain_length)) != nullptr ||
            (error = dun_cluster_header_check_decompressed(header, log, i, plain_length, expanded)) != nullptr ||
            (error = dun_cluster_header_verify_hash(header, log, signature, i, plain + 4, plain_length, true, false)) !=
                nullptr) {
            return error;
        }
    } else if (stored < 4 ||
               (error = dun_wrapper_compress_check_block(log, element + 4, stored - 4, uint64_t{plain_length} + 4)) !=
                   nullptr) {
        if (error == nullptr) error = es_create(DUN_ERROR_CORRUPT, "Compressed block is missing.");
        es_set_code(error, DUN_ERROR_CORRUPT);
        es_push(error, "Compressed blocklet in cluster %u is corrupt.", number);
        es_push(error, "%s", kSalvageCorruptText);
        dun_cluster_header_update_blocklet_flags(header, i, DUN_BLOCKLET_CORRUPT, true);
        return error;
    }
    // The block may be sound while the marker in front of it is damaged. That counts as damage
    // too, and the salvage can put the word right.
    return dun_cluster_element_header_check(salvage_load_u32(element), kCompressedWord);
}

// The first bad blocklet of a complete cluster, or NULL.
errstack_t *salvage_verify_blocklets(dun_cluster_t *cluster, log_t *log, dun_cluster_context_t *context,
                                     bool verify_content) {
    const dun_cluster_blocklets_t *table = dun_cluster_header_get_blocklets(cluster->header);
    for (uint32_t i = 0; i < dun_cluster_blocklets_get_count(table); i++) {
        // Stopping at the first bad blocklet is enough, because the salvage goes through the whole
        // body anyway.
        if (errstack_t *error =
                salvage_check_blocklet(cluster->header, dun_cluster_get_number(cluster), log, context,
                                       dun_cluster_body_get_data(cluster->body), cluster->body_length, i,
                                       verify_content)) {
            return error;
        }
    }
    return nullptr;
}

errstack_t *dun_cluster_check_and_salvage(dun_cluster_t *cluster, log_t *log, dun_statistics_t *statistics,
                                          dun_cluster_context_t *context, dun_cluster_salvage_counts_t *counts,
                                          bool verify_content, bool straight_to_salvage) {
    if (counts != nullptr) *counts = {};
    if (!straight_to_salvage) {
        // There is nothing to check without a body or blocklets, and an analysis context skips the
        // check; such a cluster still counts as verified.
        if (!cluster->complete || dun_cluster_context_is_analysis(context) || dun_cluster_get_blocklet_count(cluster) == 0) {
            cluster->verified = 1;
            return nullptr;
        }
        errstack_t *error = salvage_verify_blocklets(cluster, log, context, verify_content);
        if (error == nullptr) {
            cluster->verified = 1;
            return nullptr;
        }
        // Salvage is for damage alone. Other errors go back to the caller and leave the cluster
        // unverified.
        if (es_get_code(error) != DUN_ERROR_CORRUPT) return error;
        DUN_LOG(log, LOG_LEVEL_WARNING, "Cluster %u contains corrupt data. %s", dun_cluster_get_number(cluster),
                es_text(error, ES_LAYOUT_ONE_LINE));
        es_destroy(error);
        // Bytes behind the body length are not in use: pad them so that the salvage reads them
        // as padding rather than as elements.
        dun_cluster_pad_body(cluster);
    }
    return dun_cluster_salvage(cluster, log, statistics, context, counts);
}

// Lets go of the body without freeing it, so after a failed attachment it still belongs to the
// caller.
void salvage_undo_attach(dun_cluster_t *cluster) {
    cluster->complete = 0;
    cluster->stored_body_size = 0;
    cluster->uncompressed_total = 0;
    cluster->stored_total = 0;
    cluster->body = nullptr;
    trm_mem_free(cluster->staging);
    cluster->staging = nullptr;
}

// The completion; a code-6 result of its salvage comes back in *damage instead of as the error.
errstack_t *salvage_attach(dun_cluster_t *cluster, log_t *log, dun_statistics_t *statistics, dun_cluster_body_t *body,
                           bool repair, dun_cluster_salvage_counts_t *counts, errstack_t **damage) {
    dun_cluster_check(cluster, DUN_CLUSTER_CHECK_BASIC);
    TRM_ASSERT(!cluster->complete, "Cluster is already complete.");
    TRM_ASSERT(cluster->staging == nullptr, "Blocklet buffer is already allocated.");
    *counts = {};
    cluster->complete = 1;
    cluster->body = body;
    // Room for the longest blocklet and its 4-byte length word.
    cluster->staging = static_cast<uint8_t *>(dun_cluster_alloc_zeroed(cluster->maximum_length + 4));
    const uint64_t size = dun_cluster_body_get_size(body);
    const uint64_t expected = cluster->body_length;
    // A body may have the exact length or be filled up to the transfer unit: with 5000 expected
    // and a unit of 4096, 5000 and 8192 are accepted without looking at the contents.
    if (size == expected || size == misc_round_up(expected, cluster->transfer_unit)) return nullptr;
    if (!repair) {
        // Without permission to repair, the mismatch is the call's error, not a finding in
        // *damage, and the cluster is left without a body.
        salvage_undo_attach(cluster);
        return dun_cluster_corrupt_error("Body size does not match header body size", "#43DFEB2A");
    }
    // Bytes beyond what a body holds cannot belong to any blocklet.
    const uint64_t wanted = size < expected ? expected : std::min(size, cluster->body_capacity);
    if (wanted != size) {
        if (errstack_t *error = dun_cluster_body_resize(body, log, "07BD98C7", wanted)) {
            salvage_undo_attach(cluster);
            return error;
        }
        // The data pointer is fetched again after the resize. Filling with 0xFE makes the new
        // bytes read as padding rather than as elements.
        if (wanted > size) memset(dun_cluster_body_get_data(body) + size, 0xFE, wanted - size);
    }
    DUN_LOG(log, LOG_LEVEL_WARNING,
            "Cluster %u contains corrupt data, cluster body size %lu, cluster header expected body size %lu, cluster "
            "header blocklet count %u.",
            dun_cluster_get_number(cluster), static_cast<unsigned long>(size), static_cast<unsigned long>(expected),
            dun_cluster_get_blocklet_count(cluster));
    dun_cluster_context_t *context = dun_cluster_context_create(cluster->settings);
    // The sizes already disagree, so checking blocklets one by one is left out and the salvage
    // starts at once.
    errstack_t *error = dun_cluster_check_and_salvage(cluster, log, statistics, context, counts, true, true);
    dun_cluster_context_destroy(context);
    dun_cluster_check(cluster, DUN_CLUSTER_CHECK_FULL);
    // The salvage has put the old header back by now; undoing the attachment returns the rest of
    // the cluster to its incomplete state.
    if (error != nullptr && es_get_code(error) != DUN_ERROR_CORRUPT) {
        salvage_undo_attach(cluster);
        return error;
    }
    *damage = error;
    // Packing may have changed the body length, so the buffer is fitted to it again unless it
    // already has one of the two sizes accepted above.
    const uint64_t used = cluster->body_length;
    const uint64_t held = dun_cluster_body_get_size(body);
    if (used != held && misc_round_up(used, cluster->transfer_unit) != held) {
        if ((error = dun_cluster_body_resize(body, log, "8FFB2F01", used)) != nullptr) {
            salvage_undo_attach(cluster);
            return error;
        }
        if (held < used) memset(dun_cluster_body_get_data(body) + held, 0xFE, used - held);
    }
    dun_cluster_set_modified(cluster, DUN_CLUSTER_MODIFIED_HEADER | DUN_CLUSTER_MODIFIED_BODY |
                                          DUN_CLUSTER_MODIFIED_REWRITE);
    cluster->verified = 1;
    const uint32_t corrupt = dun_cluster_get_corrupt_count(cluster);
    char text[256];
    int written = snprintf(text, sizeof text,
                           "Cluster %u has been successfully verified, cluster body size %lu, blocklet count %u.",
                           dun_cluster_get_number(cluster), static_cast<unsigned long>(dun_cluster_body_get_size(body)),
                           dun_cluster_get_blocklet_count(cluster));
    // snprintf returns the length it needed, so the addition is made only if the first text
    // fitted, and then at its end.
    if (corrupt != 0 && written > 0 && static_cast<size_t>(written) < sizeof text) {
        snprintf(text + written, sizeof text - written, " Cluster contains %u corrupt blocklets.", corrupt);
    }
    DUN_LOG(log, LOG_LEVEL_WARNING, "%s", text);
    return nullptr;
}

}  // namespace

errstack_t *dun_cluster_attach_body(dun_cluster_t *cluster, log_t *log, dun_statistics_t *statistics,
                                    dun_cluster_body_t *body, bool repair, dun_cluster_salvage_counts_t *counts) {
    // The counts are written in every case, so a caller that does not want them still needs a
    // place for them.
    dun_cluster_salvage_counts_t scratch;
    errstack_t *damage = nullptr;
    errstack_t *error = salvage_attach(cluster, log, statistics, body, repair, counts != nullptr ? counts : &scratch,
                                       &damage);
    // Damage that was repaired is no failure of this call: it is dropped here, and the caller sees
    // it in the counts and the log.
    if (damage != nullptr) es_destroy(damage);
    return error;
}

errstack_t *dun_cluster_complete(dun_cluster_t *cluster, log_t *log, dun_cluster_body_t *body, bool repair) {
    return dun_cluster_attach_body(cluster, log, nullptr, body, repair, nullptr);
}

errstack_t *dun_cluster_verify(dun_cluster_t *cluster, log_t *log, dun_cluster_context_t *context,
                               bool verify_content) {
    dun_cluster_check(cluster, DUN_CLUSTER_CHECK_BASIC);
    if (!cluster->complete) {
        dun_cluster_check(cluster, DUN_CLUSTER_CHECK_FULL);
        return nullptr;
    }
    // A context of its own is made, and destroyed again below, only when the caller brings none.
    dun_cluster_context_t *own = context == nullptr ? dun_cluster_context_create(cluster->settings) : nullptr;
    // Damage comes back as an error even after a successful salvage, so an error here does not
    // mean that the cluster was left as it was.
    errstack_t *error =
        dun_cluster_check_and_salvage(cluster, log, nullptr, own != nullptr ? own : context, nullptr, verify_content, false);
    if (own != nullptr) dun_cluster_context_destroy(own);
    dun_cluster_check(cluster, DUN_CLUSTER_CHECK_FULL);
    return error;
}

// Counts how many blocklets of the header read back correctly from the given body, which need not
// be the one attached to the cluster. The check can set the corrupt flag in the header on the way.
uint32_t dun_cluster_count_described_blocklets(dun_cluster_t *cluster, log_t *log, dun_cluster_context_t *context,
                                               const dun_cluster_body_t *body, uint32_t *total) {
    dun_cluster_check(cluster, DUN_CLUSTER_CHECK_BASIC);
    const dun_cluster_blocklets_t *table = dun_cluster_header_get_blocklets(cluster->header);
    uint32_t described = 0;
    *total = 0;
    for (uint32_t i = 0; i < dun_cluster_blocklets_get_count(table); i++) {
        // Entries without stored bytes have nothing in the body to compare, so they do not enter
        // the total either.
        if (dun_cluster_blocklets_get_stored_length(table, i) == 0) continue;
        ++*total;
        errstack_t *error = salvage_check_blocklet(cluster->header, dun_cluster_get_number(cluster), log, context,
                                                   dun_cluster_body_get_data(body), dun_cluster_body_get_size(body), i,
                                                   true);
        if (error == nullptr) {
            ++described;
        } else {
            // Whatever the error's code, the blocklet just counts as not described.
            es_destroy(error);
        }
    }
    return described;
}

errstack_t *dun_cluster_reconstruct_header(log_t *log, uint32_t number, dun_cluster_body_t *body,
                                           dun_cluster_t *cluster, dun_statistics_t *statistics) {
    dun_cluster_check(cluster, DUN_CLUSTER_CHECK_BASIC);
    // Read for the log message before the fields and the header are reset below.
    const uint32_t listed = dun_cluster_get_blocklet_count(cluster);
    dun_cluster_reset_fields(cluster, false);
    dun_cluster_header_reset(cluster->header, cluster->states, number);
    dun_cluster_salvage_counts_t counts;
    errstack_t *damage = nullptr;
    // Repair is always allowed here, since rebuilding the header from the body is the purpose of
    // the call.
    errstack_t *error = salvage_attach(cluster, log, statistics, body, true, &counts, &damage);
    if (error != nullptr) {
        // On failure this method frees the body itself, so the caller must not use it afterwards.
        // The failed attachment has already taken it out of the cluster.
        dun_cluster_body_destroy(body);
        dun_cluster_check(cluster, DUN_CLUSTER_CHECK_BASIC);
        return error;
    }
    // Damage still counts as success, reported in the log as a partial reconstruction with the
    // number of blocklets found, added and missing.
    if (damage != nullptr) {
        es_destroy(damage);
        DUN_LOG(log, LOG_LEVEL_WARNING,
                "Cluster header %u was partially reconstructed. Cluster header contains %u blocklets. Cluster body "
                "contains %u blocklets. %u blocklets were added to the header. %u blocklets from the header were not "
                "found in the body.",
                number, listed, counts.found, counts.added, counts.not_found);
    } else {
        DUN_LOG(log, LOG_LEVEL_WARNING, "Cluster header %u was reconstructed. Cluster contains %u blocklets.", number,
                counts.found);
    }
    dun_cluster_check(cluster, DUN_CLUSTER_CHECK_BASIC);
    dun_cluster_set_modified(cluster, DUN_CLUSTER_MODIFIED_HEADER);
    return nullptr;
}
