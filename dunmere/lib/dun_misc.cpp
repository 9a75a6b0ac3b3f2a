// Small helpers of the store library.
#include "dunmere/lib/dun_misc.h"

#include <stdio.h>
#include <string.h>

#include <vector>

#include "dunmere/lib/dun_error.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/o_stream.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_string.h"
#include "lib_trelmoor_c/trm_thread.h"

// Provides free-standing helpers that keep no state between calls: lines for a log stream, byte
// range and 32-bit arithmetic, a cluster list reader, a thread runner and a formatter for stored
// counts. They do not call one another, so they can be used in whatever order suits. An unknown
// cache mode or a missing pointer goes to the foundation's failure macros, while a bad list file
// or a failed thread start comes back as an errstack_t for the caller to handle.
void dun_misc_index_cache_mode_line(os_t *stream, int64_t mode) {
    switch (mode) {
    case 0: os_write_line(stream, "Accessing index directly on disk."); return;
    case 1: return;
    case 2:
    case 3: os_write_line(stream, "Loading entire index into memory."); return;
    case 4: os_write_line(stream, "Accessing index directly on ramdisk."); return;
    default: TRM_FAIL("Unknown index cache mode."); return;
    }
}

int dun_misc_merge_ranges(uint64_t start_a, uint64_t length_a, uint64_t start_b, uint64_t length_b, uint64_t gap,
                          uint64_t *start, uint64_t *length) {
    // The lower range is extended by the gap and must reach the start of the higher one. With a at
    // 100, length 50 and gap 10, a range b at 160 still merges, while one at 161 is apart.
    const bool apart = start_b >= start_a ? start_a + length_a + gap < start_b : start_b + length_b + gap < start_a;
    if (apart) {
        *start = start_a;
        *length = length_a;
        return 0;
    }
    const uint64_t first = start_a < start_b ? start_a : start_b;
    // Both ends are needed because one range may lie inside the other: 100 to 150 with 120 to 130
    // must keep the end 150, not take that of the later start.
    const uint64_t end_a = start_a + length_a;
    const uint64_t end_b = start_b + length_b;
    *start = first;
    *length = (end_a > end_b ? end_a : end_b) - first;
    return 1;
}

uint32_t dun_add_saturated(uint32_t a, uint32_t b, uint32_t maximum) {
    uint32_t sum = 0;
    // A wrapped sum would look small and pass the comparison: 4294967295 + 1 gives 0. The overflow
    // test catches it first.
    if (__builtin_add_overflow(a, b, &sum) || sum >= maximum) return maximum;
    return sum;
}

int dun_compare_u32(const void *a, const void *b) {
    uint32_t x;
    uint32_t y;
    memcpy(&x, a, 4);
    memcpy(&y, b, 4);
    // Compared rather than subtracted, as the difference of two u32 values need not fit an int.
    return x < y ? -1 : (x > y ? 1 : 0);
}

errstack_t *dun_misc_read_cluster_list(os_t *stream, dun_error_counts_t *counts, const char *path, array_t **out) {
    TRM_ASSERT(path != nullptr, "filename is NULL.");
    TRM_ASSERT(out != nullptr, "pp_array is NULL.");
    *out = nullptr;
    array_t *numbers = array_create(sizeof(uint32_t));
    file_object_t *file = nullptr;
    if (errstack_t *error = file_open(&file, path, FILE_RDONLY | FILE_TEXT | FILE_BUFFERED)) {
        array_destroy(numbers);
        return error;
    }
    errstack_t *read_error = nullptr;
    bool bad = false;
    rope_t *line = rope_create(nullptr);
    for (uint32_t number = 1;; ++number) {
        rope_clear(line);
        read_error = file_read_line(file, line, 80);
        // Tested before the newline is stripped: a blank line still holds its '\n' here and is
        // skipped further down, while a wholly empty rope ends the loop.
        if (read_error != nullptr || rope_is_empty(line)) break;
        rope_strip_trailing(line, '\n');
        rope_trim_left(line);
        rope_trim_right(line);
        if (rope_is_empty(line)) continue;
        int64_t value = 0;
        const char *reason = nullptr;
        if (trm_string_parse_int64(rope_get_data(line), &value) != nullptr) {
            reason = "Parse error";
        } else if (value < 1 || value > 4294967295) {
            // The upper bound is the largest u32, so the cast below loses nothing.
            reason = "Out of range";
        }
        if (reason != nullptr) {
            os_printf(stream, "S: Error parsing cluster number (\"%s\") at line %u: %s.\n", rope_get_data(line), number,
                      reason);
            if (counts != nullptr) ++counts->errors;
            // Reading goes on after a bad line so that one pass reports them all, but the list as
            // a whole is then refused.
            bad = true;
            continue;
        }
        const uint32_t cluster = static_cast<uint32_t>(value);
        array_append(numbers, &cluster);
    }
    rope_destroy(line);
    errstack_t *close_error = file_close(file);
    errstack_t *error = nullptr;
    if (bad) error = es_create(DUN_ERROR_BAD_VALUE, "Invalid entries in cluster list file.");
    error = es_keep_first(error, read_error);
    error = es_keep_first(error, close_error);
    // A list without entries returns no error and leaves *out NULL, so callers must test *out as
    // well as the result.
    if (error != nullptr || array_get_length(numbers) == 0) {
        array_destroy(numbers);
        return error;
    }
    *out = numbers;
    return nullptr;
}

errstack_t *dun_misc_start_threads(dun_thread_body_fn body, void *argument, const char *name, uint64_t count) {
    TRM_ASSERT(count >= 1 && count <= DUN_MISC_THREADS_MAX, "Thread count boundary check.");
    TRM_ASSERT(name != nullptr && strlen(name) <= DUN_MISC_THREAD_NAME_MAX, "Thread name length check.");
    std::vector<trm_thread_t *> threads;
    // Reserving first means push_back has no need to reallocate, and so cannot throw while started
    // threads are still waiting to be joined.
    threads.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
        trm_thread_t *thread = trm_thread_create(body, argument, "%s_%lu", name, i);
        // A partial start counts as success: if the fifth of 8 threads fails, four do the work, so
        // the body must not rely on `count` threads.
        if (thread == nullptr) break;
        threads.push_back(thread);
    }
    if (threads.empty()) return es_create(DUN_ERROR_RESOURCES, "Cannot start any \"%s\" threads.", name);
    for (trm_thread_t *thread : threads) trm_thread_join(thread);
    return nullptr;
}

void dun_misc_format_counts(char *text, const dun_store_parsed_summary_t *summary, const uint64_t stitches[2]) {
    struct Piece {
        const char *name;
        uint64_t value;
        // Kept apart from the value because B is printed even at 0 and C has no number.
        bool shown;
    };
    const Piece pieces[] = {
        {"B", summary->blocklet_count, true},
        {"N", summary->new_count, summary->new_count != 0},
        {"MD", summary->meta_data_count, summary->meta_data_count != 0},
        {"H", summary->hole_fill_count, summary->hole_fill_count != 0},
        {"P", summary->pattern_count, summary->pattern_count != 0},
        {"NL", summary->non_linear_segments, summary->non_linear_segments != 0},
        {"U", summary->unique_clusters, summary->unique_clusters != 0},
        {"C", 0, summary->possibly_corrupt},
        {"S", stitches[1], stitches[1] != 0},
        {"R", stitches[0], stitches[0] != 0},
    };
    size_t used = strlen(text);
    for (const Piece &piece : pieces) {
        if (!piece.shown) continue;
        // The longest piece is a space, two letters and 20 digits, 23 characters and the
        // terminator.
        char part[32];
        // Tests the first letter alone, so another piece whose name begins with C would lose its
        // number.
        const bool flag = piece.name[0] == 'C';
        const int n = flag ? snprintf(part, sizeof part, " %s", piece.name)
                           : snprintf(part, sizeof part, " %s%lu", piece.name, static_cast<unsigned long>(piece.value));
        // Equality also stops, to leave room for the terminator: 508 used plus the 4 of " B12"
        // makes 512.
        if (n < 0 || used + static_cast<size_t>(n) >= DUN_COUNTS_TEXT_SIZE) return;
        memcpy(text + used, part, static_cast<size_t>(n) + 1);
        used += static_cast<size_t>(n);
    }
}
