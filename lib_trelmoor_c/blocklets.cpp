// The blocklets object: the block parse, the hashing, the waits and the file parse.
#include "lib_trelmoor_c/blocklets.h"

#include <algorithm>

#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/blocklet_parser.h"
#include "lib_trelmoor_c/blocklets_array.h"
#include "lib_trelmoor_c/blocklets_cut.h"
#include "lib_trelmoor_c/blocklets_counter.h"
#include "lib_trelmoor_c/blocklets_hash_thread.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/signature.h"
#include "lib_trelmoor_c/sysop.h"
#include "lib_trelmoor_c/trm_thread.h"

namespace {

// Cuts blocks of bytes into blocklets, records each one in the array and gets it hashed, in
// batches by the parsing thread or by hash threads that share the blocklets out by number. A block
// enters through blocklets_parse, runs through parse_block in the caller's thread or in
// background_parser, and ends in finish_block; blocklets_parse_file feeds a file piece by piece
// into the same recording step. The counter ties the threads together: idle goes to 0 before
// cutting and back to 1 in finish_block, and without that last step a waiting caller would never
// return.
blocklets_hash_thread_t *hash_thread(const blocklets_t *b, uint64_t i) {
    return *static_cast<blocklets_hash_thread_t **>(array_get_element(b->hash_threads, i));
}

// Hashes every parsed blocklet not yet hashed, in order, in batches (types 0 and 1).
void hash_in_foreground(blocklets_t *b) {
    uint32_t parsed = 0;
    uint32_t hashed = 0;
    blocklets_counter_get_counts(b->counter, &parsed, &hashed);
    if (parsed < hashed) TRM_FAIL("Hashed count greater than parsed count.");
    if (parsed == hashed) return;
    // The records lie on the stack, so the batch is capped at their number. With a batch of 4, 10
    // parsed and 4 hashed, the loop hashes blocklets 4 to 7, then 8 and 9.
    const uint64_t batch = std::min<uint64_t>(b->hash_block_count, BLOCKLETS_BATCH_MAX);
    sg_many_record_t records[BLOCKLETS_BATCH_MAX];
    // Held for the whole loop, because the digest pointers point into the array's storage, which
    // may move when the array grows under the exclusive lock.
    blocklets_array_read_lock(b->array);
    for (uint64_t next = hashed; next < parsed;) {
        const uint64_t size = std::min<uint64_t>(batch, parsed - next);
        for (uint64_t i = 0; i < size; i++) {
            blocklets_array_get_slot(b->array, next + i, &records[i].data, &records[i].length, &records[i].digest);
        }
        sg_many(b->signature, records, size);
        blocklets_counter_add_hashed(b->counter, static_cast<uint32_t>(size));
        next += size;
    }
    blocklets_array_read_unlock(b->array);
}

// The entry goes in before the parsed count rises, so whoever sees the count finds the entry
// filled. The bytes are not copied; hashing reads them later through the pointer.
void record_blocklet(blocklets_t *b, const uint8_t *data, uint64_t length) {
    blocklets_array_append(b->array, data, length);
    blocklets_counter_add_parsed(b->counter, 1);
    const uint32_t parsed = blocklets_counter_get_parsed(b->counter);
    if (b->hash_thread_count == 0) {
        if (parsed % b->hash_block_count == 0) hash_in_foreground(b);
    } else {
        // Blocklet number parsed - 1 goes to the thread of its remainder: with 3 threads the fifth
        // blocklet, number 4, goes to thread 1. blocklets_get finds the thread to wait for by the
        // same rule.
        blocklets_hash_thread_add(hash_thread(b, (parsed - 1) % b->hash_thread_count), 1);
    }
}

// The end of a block: the parser is idle, and what is parsed gets hashed.
void finish_block(blocklets_t *b) {
    blocklets_counter_set_idle(b->counter, 1);
    if (b->hash_thread_count == 0) {
        hash_in_foreground(b);
    } else {
        for (uint64_t i = 0; i < b->hash_thread_count; i++) blocklets_hash_thread_wake(hash_thread(b, i));
    }
}

uint64_t boundary_at(const array_t *boundaries, uint64_t index) {
    return *static_cast<const uint64_t *>(array_get_element(boundaries, index));
}

// The first boundary from `index` on that lies at least `distance` beyond p (unsigned, as the
// offsets are compared).
bool next_boundary(const array_t *boundaries, uint64_t index, uint64_t p, uint64_t distance, uint64_t *found) {
    if (boundaries == nullptr) return false;
    for (uint64_t i = index; i < array_get_length(boundaries); i++) {
        // An offset behind p wraps round to a huge distance and passes: with p at 100, 40 is
        // accepted here, and parse_block then stops because the offsets do not increase.
        if (boundary_at(boundaries, i) - p >= distance) {
            *found = i;
            return true;
        }
    }
    return false;
}

// Only the last blocklet of the data may be shorter than the minimum: with a minimum of 512, a cut
// of 300 passes when 300 bytes remain and fails when 900 do.
void check_cut_from_parser(uint64_t n, uint64_t minimum, uint64_t remaining) {
    if (n < minimum && n != remaining) TRM_FAIL("Blocklet too short.");
}

// A cut the parser gave for `remaining` bytes, vetted.
void check_cut(uint64_t cut, uint64_t remaining, uint64_t minimum, uint64_t maximum) {
    check_cut_from_parser(cut, minimum, remaining);
    if (cut == 0) TRM_FAIL("Blocklet length is 0.");
    if (cut > remaining) TRM_FAIL("Blocklet length out of bounds.");
    if (cut > maximum) TRM_FAIL("Blocklet too long.");
}

struct SegmentRecord {
    blocklets_t *b;
    const uint8_t *data;
};

// The order of these calls gives the blocklets their numbers, since each one is appended at the
// end of the array.
void record_segment_blocklet(void *context, uint64_t offset, uint64_t length) {
    auto *r = static_cast<SegmentRecord *>(context);
    record_blocklet(r->b, r->data + offset, length);
}

// Each pass of the loop cuts at the parser's place or at the current boundary, whichever comes
// first. An empty block goes straight to finish_block, which must run even then because
// blocklets_parse has already cleared the idle flag.
void parse_block(blocklets_t *b, const uint8_t *data, uint64_t length, const array_t *boundaries,
                 uint64_t distance) {
    if (data == nullptr) TRM_FAIL("NULL input block.");
    const uint64_t minimum = blocklet_parser_get_minimum(b->parser);
    const uint64_t maximum = blocklet_parser_get_maximum(b->parser);
    blocklets_array_reserve(b->array, length);
    if (boundaries == nullptr || array_get_length(boundaries) == 0) {
        const uint64_t segments = blocklets_cutters_segments(b->cutters, length, b->cut_segment);
        if (segments >= 2) {
            SegmentRecord context{b, data};
            blocklets_cutters_cut(b->cutters, data, length, segments, record_segment_blocklet, check_cut, &context);
            finish_block(b);
            return;
        }
    }
    uint64_t index = 0;
    bool have_boundary = next_boundary(boundaries, 0, 0, distance, &index);
    uint64_t p = 0;
    while (p < length) {
        const uint64_t r = length - p;
        uint64_t cut;
        if (have_boundary) {
            const uint64_t t = boundary_at(boundaries, index) - p;
            // The parser does not cut before the minimum, so a nearer boundary is taken without
            // asking it, and the blocklet may come out shorter than the minimum. With a minimum of
            // 512, a boundary 300 bytes on gives a cut of 300.
            if (t > minimum) {
                const uint64_t n = blocklet_parser_parse(b->parser, data + p, r);
                // The parser's length is vetted before a boundary shortens it; the shortened cut
                // is not held to the minimum.
                check_cut_from_parser(n, minimum, r);
                cut = std::min(n, t);
            } else {
                cut = std::min(t, r);
            }
        } else {
            cut = blocklet_parser_parse(b->parser, data + p, r);
            check_cut_from_parser(cut, minimum, r);
        }
        if (cut == 0) TRM_FAIL("Blocklet length is 0.");
        if (cut > r) TRM_FAIL("Blocklet length out of bounds.");
        if (cut > maximum) TRM_FAIL("Blocklet too long.");
        const uint64_t start = p;
        p += cut;
        if (have_boundary) {
            const uint64_t c = boundary_at(boundaries, index);
            // A boundary less than `distance` beyond a cut is skipped.
            if (p + distance >= c) {
                uint64_t found = 0;
                // With p at 95, a distance of 10 and the current boundary at 100, that boundary is
                // dropped; 104 is too near as well, and 120 becomes the next one.
                have_boundary = next_boundary(boundaries, index + 1, p, distance, &found);
                if (have_boundary) {
                    if (boundary_at(boundaries, found) <= c) TRM_FAIL("Boundary offsets are not increasing.");
                    index = found;
                }
            }
        }
        if (start + cut > length) TRM_FAIL("Ran past end of block.");
        record_blocklet(b, data + start, cut);
    }
    finish_block(b);
}

// Runs under the parse mutex. A data pointer left set would make background_parser cut the same
// block again.
void clear_pending(blocklets_parse_data_t *pd) {
    pd->data = nullptr;
    pd->length = 0;
    pd->boundaries = nullptr;
    pd->minimum_distance = 0;
}

// The mutex stays held through the whole cut. parse_block sets the object idle before the pending
// fields are cleared, so a blocklets_parse that gets past its wait must still wait for the mutex,
// and clear_pending cannot wipe its new block.
void background_parser(void *argument) {
    auto *pd = static_cast<blocklets_parse_data_t *>(argument);
    for (;;) {
        trm_mutex_lock(pd->mutex);
        while (pd->data == nullptr && !pd->stop) condition_wait(pd->condition);
        if (pd->stop) {
            trm_mutex_unlock(pd->mutex);
            break;
        }
        parse_block(pd->owner, pd->data, pd->length, pd->boundaries, pd->minimum_distance);
        clear_pending(pd);
        trm_mutex_unlock(pd->mutex);
    }
    trm_thread_exit();
}

void free_parse_data(blocklets_parse_data_t *pd) {
    if (pd->thread != nullptr) {
        trm_mutex_lock(pd->mutex);
        pd->stop = 1;
        condition_signal(pd->condition);
        // Released before the join, because the thread needs the mutex to come out of its wait and
        // read the stop flag.
        trm_mutex_unlock(pd->mutex);
        trm_thread_join(pd->thread);
    }
    if (pd->condition != nullptr) condition_destroy(pd->condition);
    trm_mutex_destroy(pd->mutex);
    trm_mem_free(pd);
}

// Users go before what they use: the parser thread calls the cutters and feeds the hash threads,
// and those work on the array and the counter. Members may be NULL, as blocklets_create also comes
// here after a failure.
void destroy_members(blocklets_t *b) {
    if (b->parse_data != nullptr) free_parse_data(b->parse_data);
    if (b->cutters != nullptr) blocklets_cutters_destroy(b->cutters);
    if (b->hash_threads != nullptr) {
        for (uint64_t i = 0; i < array_get_length(b->hash_threads); i++) {
            blocklets_hash_thread_destroy(hash_thread(b, i));
        }
        array_destroy(b->hash_threads);
    }
    if (b->array != nullptr) blocklets_array_destroy(b->array);
    if (b->counter != nullptr) blocklets_counter_destroy(b->counter);
}

// The owner is set before the launch because the thread works through it. On failure the record is
// freed here and b->parse_data stays NULL, so destroy_members does not free it again.
errstack_t *create_parse_data(log_t *log, blocklets_t *b) {
    auto *pd = static_cast<blocklets_parse_data_t *>(trm_mem_alloc(sizeof(blocklets_parse_data_t)));
    *pd = {};
    pd->owner = b;
    pd->mutex = trm_mutex_create("Blocklets parse data mutex.", false, TRM_MUTEX_LEVEL_ANY);
    errstack_t *error = sysop_condition_create(nullptr, log, pd->mutex, &pd->condition);
    if (error == nullptr && b->background_parser) {
        error = sysop_thread_launch(nullptr, log, background_parser, pd, "background_parser", &pd->thread);
    }
    if (error != nullptr) {
        es_push(error, "Error creating blocklets parse thread.");
        free_parse_data(pd);
        return error;
    }
    b->parse_data = pd;
    return nullptr;
}

}  // namespace

// TRM_CHECK_GUARDS looks at the two guards alone, TRM_CHECK_DEEP goes on into the array, counter,
// parser and hash threads, and other depths stop after the member pointers.
void blocklets_check(const blocklets_t *b, uint32_t depth) {
    if (b == nullptr) {
        TRM_FAIL("Blocklets is NULL.");
        return;
    }
    if (b->head_guard != BLOCKLETS_GUARD_HEAD) TRM_FAIL("Blocklets MAG1.");
    if (b->tail_guard != BLOCKLETS_GUARD_TAIL) TRM_FAIL("Blocklets MAG2.");
    if (depth == TRM_CHECK_GUARDS) return;
    if (b->array == nullptr) TRM_FAIL("Blocklets array is NULL.");
    if (b->counter == nullptr) TRM_FAIL("Blocklets counter is NULL.");
    if (b->parse_data == nullptr) TRM_FAIL("Blocklets parse data is NULL");
    if (depth != TRM_CHECK_DEEP) return;
    blocklets_array_check(b->array);
    blocklets_counter_check(b->counter);
    blocklet_parser_check(b->parser);
    for (uint64_t i = 0; i < b->hash_thread_count; i++) blocklets_hash_thread_check(hash_thread(b, i), depth);
}

errstack_t *blocklets_create(log_t *log, blocklet_parser_t *parser, uint32_t signature, uint32_t type,
                             uint64_t hash_block_count, uint64_t hash_thread_count, blocklets_t **out) {
    *out = nullptr;
    blocklet_parser_check(parser);
    auto *b = static_cast<blocklets_t *>(trm_mem_alloc(sizeof(blocklets_t)));
    *b = {};
    // The tail guard is written only when the members are in place, so a half-built object does
    // not pass blocklets_check.
    b->head_guard = BLOCKLETS_GUARD_HEAD;
    b->parser = parser;
    b->hash_block_count = hash_block_count;
    b->signature = signature;
    const uint64_t width = sg_function_width(signature);
    if (width < 4) TRM_FAIL("Hash width too small.");
    errstack_t *error = blocklets_array_create(log, width, blocklet_parser_get_mean(parser), &b->array);
    if (error == nullptr) error = blocklets_counter_create(log, &b->counter);
    // For types other than 2 and 3 the thread count stays 0 whatever the caller passed, and that 0
    // sends the other functions to hash_in_foreground.
    switch (type) {
    case 1: b->background_parser = 1; break;
    case 2:
    case 3:
        if (hash_thread_count == 0) TRM_FAIL("Zero hash thread count.");
        b->background_parser = type == 3 ? 1 : 0;
        b->hash_thread_count = hash_thread_count;
        break;
    default: break;
    }
    // Zero would make record_blocklet divide by zero and keep the loop in hash_in_foreground from
    // advancing.
    if (b->hash_block_count == 0) TRM_FAIL("Zero hash block count.");
    if (error == nullptr && b->hash_thread_count > 0) {
        b->hash_threads = array_create(sizeof(blocklets_hash_thread_t *));
        for (uint64_t i = 0; i < b->hash_thread_count && error == nullptr; i++) {
            blocklets_hash_thread_t *t = nullptr;
            error = blocklets_hash_thread_create(log, b->array, b->counter, i, hash_block_count, b->hash_thread_count,
                                                 signature, &t);
            // Only threads that were created are listed, and destroy_members goes by this list's
            // length, so a failure at the third of four threads leaves two to destroy.
            if (error == nullptr) array_append(b->hash_threads, &t);
        }
    }
    if (error == nullptr) error = create_parse_data(log, b);
    if (error != nullptr) {
        destroy_members(b);
        trm_mem_free(b);
        return error;
    }
    b->tail_guard = BLOCKLETS_GUARD_TAIL;
    blocklets_check(b, TRM_CHECK_DEEP);
    *out = b;
    return nullptr;
}

void blocklets_destroy(blocklets_t *b) {
    blocklets_wait(b);
    blocklets_check(b, TRM_CHECK_DEEP);
    b->head_guard = BLOCKLETS_DEAD_HEAD;
    destroy_members(b);
    b->tail_guard = BLOCKLETS_DEAD_TAIL;
    trm_mem_free(b);
}

uint32_t blocklets_set_cut_threads(blocklets_t *b, uint32_t threads, uint64_t segment) {
    blocklets_check(b, TRM_CHECK_SHALLOW);
    // The parsing thread may be inside the old cutters until the object is idle.
    blocklets_wait(b);
    if (b->cutters != nullptr) blocklets_cutters_destroy(b->cutters);
    b->cutters = blocklets_cutters_create(b->parser, threads);
    b->cut_segment = segment;
    return b->cutters != nullptr ? threads : 0;
}

void blocklets_parse(blocklets_t *b, const void *data, uint64_t length, const array_t *boundaries,
                     uint64_t minimum_distance) {
    blocklets_check(b, TRM_CHECK_SHALLOW);
    blocklets_wait(b);
    if (data == nullptr) return;   // nothing handed over: the object stays idle
    // A NULL block must leave before this line: background_parser takes NULL as nothing pending,
    // so nothing would set the object idle again.
    blocklets_counter_set_idle(b->counter, 0);
    blocklets_parse_data_t *pd = b->parse_data;
    if (b->background_parser) {
        trm_mutex_lock(pd->mutex);
        pd->data = static_cast<const uint8_t *>(data);
        pd->length = length;
        // Only the pointer is kept, so with a background parser the boundaries must stay valid
        // until the object is idle.
        pd->boundaries = boundaries;
        pd->minimum_distance = minimum_distance;
        condition_signal(pd->condition);
        trm_mutex_unlock(pd->mutex);
        return;
    }
    parse_block(b, static_cast<const uint8_t *>(data), length, boundaries, minimum_distance);
}

void blocklets_wait(blocklets_t *b) {
    blocklets_check(b, TRM_CHECK_SHALLOW);
    blocklets_counter_wait_idle(b->counter, false);
}

uint32_t blocklets_get_count(blocklets_t *b) {
    blocklets_check(b, TRM_CHECK_SHALLOW);
    blocklets_counter_wait_idle(b->counter, true);
    return blocklets_counter_get_parsed(b->counter);
}

bool blocklets_exists(blocklets_t *b, uint32_t n) {
    blocklets_check(b, TRM_CHECK_GUARDS);
    return blocklets_counter_wait_parsed(b->counter, n);
}

void blocklets_get(blocklets_t *b, uint32_t n, uint64_t *length, uint8_t *digest) {
    blocklets_check(b, TRM_CHECK_GUARDS);
    if (digest == nullptr) {
        blocklets_counter_wait_parsed(b->counter, n);
    } else if (b->hash_thread_count == 0) {
        // One thread hashes in blocklet order: a hashed count above n covers blocklet n.
        blocklets_counter_wait_hashed(b->counter, n);
    } else {
        // Several threads add to one total: wait until blocklet n's own thread is past it.
        // The count is read before the thread's progress, and the thread records its progress
        // before it adds to the count, so a wait for the count to grow cannot miss it.
        const blocklets_hash_thread_t *t = hash_thread(b, n % b->hash_thread_count);
        for (;;) {
            const uint32_t hashed = blocklets_counter_get_hashed(b->counter);
            if (blocklets_hash_thread_has_hashed(t, n)) break;
            // Returns once the total is above the value read: if that was 7, the next blocklet
            // hashed by any thread ends the wait, and thread t is asked again.
            blocklets_counter_wait_hashed(b->counter, hashed);
        }
    }
    blocklets_array_get(b->array, n, length, digest);
}

void blocklets_reset(blocklets_t *b) {
    blocklets_check(b, TRM_CHECK_SHALLOW);
    blocklets_wait(b);
    blocklets_counter_reset(b->counter);
    blocklets_array_clear(b->array);
    // Thread i starts over with blocklet i, the first number whose remainder is i.
    for (uint64_t i = 0; i < b->hash_thread_count; i++) blocklets_hash_thread_reset(hash_thread(b, i), i);
}

// Reads and cuts in the caller's thread whatever the type; the background parser takes no part.
// The rope holds the bytes in hand and p is how far they have been cut. Numbering continues from
// earlier blocklets, and an empty file adds none.
errstack_t *blocklets_parse_file(blocklets_t *b, const char *path) {
    blocklets_check(b, TRM_CHECK_SHALLOW);
    const uint64_t minimum = blocklet_parser_get_minimum(b->parser);
    const uint64_t maximum = blocklet_parser_get_maximum(b->parser);
    rope_t *rope = rope_create(nullptr);
    uint64_t p = 0;
    blocklets_wait(b);
    file_object_t *file = nullptr;
    errstack_t *error = file_open(&file, path, FILE_RDONLY | FILE_BINARY);
    if (error != nullptr) file = nullptr;
    bool end_of_file = error != nullptr;
    auto cut_one = [&]() {
        const uint64_t r = rope_get_length(rope) - p;
        const auto *data = reinterpret_cast<const uint8_t *>(rope_get_data(rope)) + p;
        const uint64_t n = blocklet_parser_parse(b->parser, data, r);
        if (n == 0) TRM_FAIL("blocklet_length==0.");
        check_cut_from_parser(n, minimum, r);
        if (n > r) TRM_FAIL("Blocklet base.");
        if (n > maximum) TRM_FAIL("Blocklet too long.");
        record_blocklet(b, data, n);
        p += n;
    };
    while (!end_of_file) {
        // With more than the maximum in hand, a cut must fall before the end of the rope, so the
        // end of a piece never decides it. With a maximum of 100 and 250 bytes, cuts of 80 and 90
        // leave 80, and more is read.
        if (rope_get_length(rope) - p > maximum) {
            cut_one();
            continue;
        }
        // Every record must be hashed before the bytes it points at move.
        finish_block(b);
        blocklets_wait(b);
        rope_t *piece = rope_create_length(BLOCKLETS_FILE_PIECE);
        uint64_t count = 0;
        error = file_read(file, rope_get_data(piece), BLOCKLETS_FILE_PIECE, &count);
        if (error != nullptr || count == 0) {
            rope_destroy(piece);
            blocklets_counter_set_idle(b->counter, 0);
            end_of_file = true;
            // After a read error the rest of the rope stays uncut, since its end need not be the
            // end of the file.
            if (error != nullptr) break;
            blocklets_array_reserve(b->array, rope_get_length(rope));
            while (p < rope_get_length(rope)) cut_one();
            break;
        }
        // The uncut tail goes in front of the new piece, so that the parser sees it in one run
        // with the bytes that follow.
        rope_drop_front(rope, p);
        rope_truncate(piece, count);
        rope_prepend_rope(piece, rope);
        rope_destroy(rope);
        rope = piece;
        blocklets_counter_set_idle(b->counter, 0);
        blocklets_array_reserve(b->array, rope_get_length(rope));
        p = 0;
    }
    if (file != nullptr) {
        errstack_t *closing = file_close(file);
        error = es_keep_first(error, closing);
    }
    finish_block(b);
    // The rope may go only after this wait, as the last blocklets are hashed from its bytes.
    blocklets_wait(b);
    rope_destroy(rope);
    return error;
}
