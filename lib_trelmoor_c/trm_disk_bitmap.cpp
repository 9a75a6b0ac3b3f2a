// Disk bitmaps: runs sealed with MD5 in an array file, the counts file beside it, the rebuild of
// the counts at open, and the resumable rename of both files.
#include "lib_trelmoor_c/trm_disk_bitmap.h"

#include <string.h>

#include <string>

#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/mem_aligned.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/sf_md5.h"
#include "lib_trelmoor_c/sysop.h"
#include "lib_trelmoor_c/trm_array_file.h"
#include "lib_trelmoor_c/trm_bitmap.h"
#include "lib_trelmoor_c/trm_endian.h"
#include "lib_trelmoor_c/trm_progress.h"

namespace {

// The digest width is added to every run block in the data file and once to the end of the counts
// file, so both layouts and every size computed below depend on it.
constexpr uint64_t kBitmapDigest = SF_MD5_WIDTH;
constexpr uint64_t kAlignment = 512;
constexpr int kBitmapFileTypeRegular = 2;
constexpr uint32_t kCountsFlags = FILE_RDWR | FILE_BINARY;

std::string bitmap_data_path(const char *name) { return std::string(name) + ".dat"; }
std::string counts_path(const char *name) { return std::string(name) + "_counts.dat"; }

uint32_t bitmap_block_size_of(const trm_disk_bitmap_t *bitmap) { return bitmap->run_bytes + kBitmapDigest; }

// The text is copied into the string before the rope is destroyed, since the pointer from
// rope_get_data belongs to the rope.
std::string data_name(const trm_disk_bitmap_t *bitmap) {
    rope_t *path = trm_array_file_get_path(bitmap->data);
    std::string name = rope_get_data(path);
    rope_destroy(path);
    return name;
}

// A run buffer: the run bytes and their digest, 512-aligned so the data file may use direct I/O.
class RunBuffer {
public:
    explicit RunBuffer(uint64_t length)
        : bytes_(static_cast<uint8_t *>(mem_aligned_alloc(length, kAlignment))) {}
    // Freeing in the destructor covers the early error returns in read_run and the others; copying
    // is deleted because two owners would free the same memory twice.
    ~RunBuffer() { mem_aligned_free(bytes_); }
    RunBuffer(const RunBuffer &) = delete;
    RunBuffer &operator=(const RunBuffer &) = delete;
    uint8_t *get() const { return bytes_; }

private:
    uint8_t *bytes_;
};

// Grows the list when n lies at or past its end and never shortens it: with 4 counts held,
// recording run 4 makes the length 5. This changes memory only; the value reaches the counts file
// through write_counts.
void bitmap_record_count(trm_disk_bitmap_t *bitmap, uint64_t n, uint64_t count) {
    if (array_get_length(bitmap->counts) <= n) {
        array_set_length(bitmap->counts, n + 1);
    }
    *static_cast<uint64_t *>(array_get_element(bitmap->counts, n)) = count;
}

// Writes run n from the buffer, whose run bytes are filled, and records `count`.
errstack_t *write_block(trm_disk_bitmap_t *bitmap, uint64_t n, uint8_t *buffer, uint64_t count, iostat_t *stats) {
    // The digest goes directly behind the run bytes, so the buffer must have room for a whole
    // block, not just for the run.
    sf_md5_buffer(buffer, bitmap->run_bytes, buffer + bitmap->run_bytes);
    errstack_t *error = trm_array_file_write_blocks(bitmap->data, stats, n, 1, buffer);
    // The count is recorded only after the write succeeded, so a failed write leaves the old count
    // in the list.
    if (error == nullptr) {
        bitmap_record_count(bitmap, n, count);
    }
    return error;
}

errstack_t *write_default(trm_disk_bitmap_t *bitmap, uint64_t n, iostat_t *stats) {
    RunBuffer buffer(bitmap_block_size_of(bitmap));
    memset(buffer.get(), bitmap->default_set ? 0xFF : 0x00, bitmap->run_bytes);
    // The run size is widened before the multiplication: a run of 536870912 bytes holds 4294967296
    // bits, which would wrap to 0 in 32 bits.
    return write_block(bitmap, n, buffer.get(), bitmap->default_set ? uint64_t{bitmap->run_bytes} * 8 : 0, stats);
}

// Makes the runs below `end` exist (writing the missing ones in the default content) with
// room for run `n`; the runs written.
errstack_t *make_runs(trm_disk_bitmap_t *bitmap, uint64_t n, uint64_t end, iostat_t *stats, uint64_t *created) {
    *created = 0;
    // Space is asked for once, up to and including run n, even when the caller passes `end` equal
    // to n and will write that run itself.
    if (n >= trm_array_file_get_block_count(bitmap->data)) {
        errstack_t *error = trm_array_file_reserve(bitmap->data, stats, n + 1);
        if (error != nullptr) {
            return error;
        }
    }
    // Starts at the first run without data and goes upward, so no gap is left before `end`. With 3
    // runs present, a read of run 5 passes end 6 and creates runs 3, 4 and 5; a write of run 5
    // passes end 5 and creates only 3 and 4. After an error *created still holds the number
    // written before it.
    for (uint64_t run = trm_array_file_get_data_blocks(bitmap->data); run < end; ++run) {
        errstack_t *error = write_default(bitmap, run, stats);
        if (error != nullptr) {
            return error;
        }
        *created += 1;
    }
    return nullptr;
}

errstack_t *read_run(trm_disk_bitmap_t *bitmap, trm_bitmap_t *run, uint64_t n, iostat_t *stats) {
    RunBuffer buffer(bitmap_block_size_of(bitmap));
    bool short_read = true;
    errstack_t *error = trm_array_file_read_blocks(bitmap->data, stats, n, 1, &short_read, buffer.get());
    if (error != nullptr) {
        return error;
    }
    // The short read is tested first, because a digest over a partly filled buffer would mean
    // nothing.
    const char *fault = short_read                                                         ? "short read"
                        : !sf_md5_matches(buffer.get(), bitmap->run_bytes, buffer.get() + bitmap->run_bytes) ? "checksum mismatch"
                                                                                           : nullptr;
    if (fault != nullptr) {
        // This error code is what rebuild_counts looks for when it decides to reset a run. I/O
        // errors keep their own code and so never cause a reset.
        return es_create(TRM_ERROR_CORRUPT, "Disk bitmap \"%s\" run %lu is corrupt with \"%s\".",
                         data_name(bitmap).c_str(), n, fault);
    }
    trm_bitmap_load_bytes(run, buffer.get(), bitmap->run_bytes);
    // A read also refreshes the run's count from the bits just loaded. rebuild_counts relies on
    // this: it reads each run and does no counting of its own.
    bitmap_record_count(bitmap, n, trm_bitmap_count(run));
    return nullptr;
}

errstack_t *write_counts(trm_disk_bitmap_t *bitmap, iostat_t *stats, log_t *log) {
    const uint64_t runs = array_get_length(bitmap->counts);
    // Eight bytes for each count plus the digest: 3 runs give 24 + 16 = 40 bytes. load_counts
    // works back from the file length to the number of runs by the same rule.
    const uint64_t length = runs * 8 + kBitmapDigest;
    auto *bytes = static_cast<uint8_t *>(trm_mem_alloc(length));
    for (uint64_t i = 0; i < runs; ++i) {
        en_put_le8(bytes + 8 * i, *static_cast<uint64_t *>(array_get_element(bitmap->counts, i)));
    }
    sf_md5_buffer(bytes, runs * 8, bytes + runs * 8);
    // The whole list is rewritten from the start of the file. The write does not shorten a file
    // that was longer before; trm_disk_bitmap_close sets the final length.
    errstack_t *error = sysop_file_seek(stats, log, 0, bitmap->counts_file, 0, SEEK_SET);
    if (error == nullptr) {
        error = sysop_file_write(stats, log, 0, bitmap->counts_file, bytes, length);
    }
    trm_mem_free(bytes);
    return error;
}

errstack_t *new_counts_file(const char *name, log_t *log) {
    uint8_t digest[kBitmapDigest];
    // The digest of zero bytes makes a list of no runs that is already sealed, so load_counts
    // accepts such a file as valid and empty.
    sf_md5_buffer(nullptr, 0, digest);
    int64_t written = 0;
    return sysop_file_save(log, 0, counts_path(name).c_str(), FILE_BINARY | FILE_TRUNC, digest, kBitmapDigest, &written);
}

// The counts file's counts when it is whole and sealed; false when it must be rebuilt.
bool load_counts(trm_disk_bitmap_t *bitmap, iostat_t *stats, log_t *log, const char *counts_name) {
    uint64_t length = 0;
    errstack_t *error = sysop_file_length(log, 0, bitmap->counts_file, &length);
    // The allocation below is length + 1, which would wrap to 0 for the largest value.
    TRM_ASSERT(error != nullptr || length != UINT64_MAX, "Counts file too large.");
    uint8_t *bytes = nullptr;
    uint64_t got = 0;
    if (error == nullptr) {
        // The extra byte keeps the request above zero for an empty file. The size comes from the
        // disk, so a failed allocation is turned into an error and ends in a rebuild like any
        // other access error.
        bytes = static_cast<uint8_t *>(trm_mem_try_alloc(length + 1));
        error = bytes == nullptr ? es_create(TRM_ERROR_NO_MEMORY, "Out of memory reading \"%s\".", counts_name)
                                 : sysop_file_seek(stats, log, 0, bitmap->counts_file, 0, SEEK_SET);
    }
    if (error == nullptr) {
        error = sysop_file_read(stats, log, 0, bitmap->counts_file, bytes, length, &got);
    }
    // Errors stop here: they are logged and destroyed, and the caller learns only that the counts
    // must be rebuilt. The buffer is still null when the length query or the allocation failed.
    if (error != nullptr) {
        log_note(log, LOG_LEVEL_WARNING, "Bitmap counts file \"%s\" access error: %s.", counts_name,
             es_text(error, ES_LAYOUT_ONE_LINE));
        es_destroy(error);
        if (bytes != nullptr) trm_mem_free(bytes);
        return false;
    }
    // The lower bound on the length must come before the digest check, which subtracts the digest
    // width. A length of 40 passes and gives (40 - 16) / 8 = 3 runs; 41 is rejected by the
    // remainder test and 8 by the bound.
    const bool valid = got == length && length >= kBitmapDigest && length % 8 == 0 &&
                       sf_md5_matches(bytes, length - kBitmapDigest, bytes + length - kBitmapDigest);
    if (!valid) {
        log_note(log, LOG_LEVEL_WARNING, "Bitmap counts file \"%s\" corrupt.", counts_name);
    } else {
        const uint64_t runs = (length - kBitmapDigest) / 8;
        // The list is touched only once the digest has matched, so a rejected file leaves it as it
        // was.
        array_set_length(bitmap->counts, runs);
        for (uint64_t i = 0; i < runs; ++i) {
            *static_cast<uint64_t *>(array_get_element(bitmap->counts, i)) = en_get_le8(bytes + 8 * i);
        }
    }
    trm_mem_free(bytes);
    return valid;
}

// Reads every run to count its bits; a damaged run is reset to the default content.
errstack_t *rebuild_counts(trm_disk_bitmap_t *bitmap, iostat_t *stats, log_t *log) {
    // Starting from an empty list drops counts that have no run in the data file; the loop then
    // adds one entry per run, in order.
    array_clear(bitmap->counts);
    const uint64_t runs = trm_array_file_get_data_blocks(bitmap->data);
    trm_bitmap_t *run = trm_bitmap_create(uint64_t{bitmap->run_bytes} * 8);
    trm_progress_t *progress = trm_progress_create(log, "Rebuilding bitmap count", runs, nullptr);
    trm_progress_start(progress);
    errstack_t *error = nullptr;
    for (uint64_t n = 0; n < runs && error == nullptr; ++n) {
        uint64_t created = 0;
        error = trm_disk_bitmap_read_run(bitmap, run, n, stats, log, &created);
        // Since n is below the number of data blocks, the read has nothing to create. Growth here
        // would mean that the data file disagrees with its own block count.
        TRM_ASSERT(created == 0, "Disk bitmap should not grow.");
        if (error != nullptr && es_get_code(error) == TRM_ERROR_CORRUPT) {
            // Rewriting the run gives it a fresh digest and records the matching count, so the
            // list stays complete although the read recorded nothing for this run.
            errstack_t *reset = write_default(bitmap, n, stats);
            if (reset != nullptr) {
                // When the reset fails too, its text is added to the original error, which stays
                // set and ends the loop.
                es_push(error, "%s", es_text(reset, ES_LAYOUT_ONE_LINE));
                es_destroy(reset);
            } else {
                if (log != nullptr) {
                    log_printf_errstack(log, LOG_LEVEL_WARNING, error, __FILE__, nullptr, __LINE__,
                                        "Corruption encountered while recalculating bitmap count. Reset bitmap run "
                                        "to default.");
                }
                // The damage has been dealt with and logged, so the error is cleared to let the
                // loop go on to the next run.
                es_destroy(error);
                error = nullptr;
            }
        }
        trm_progress_set(progress, n + 1);
    }
    trm_progress_finish(progress, error);
    trm_progress_destroy(progress);
    trm_bitmap_destroy(run);
    return error;
}

// Closes what an open got as far as; used on its failure paths.
void discard(trm_disk_bitmap_t *bitmap, iostat_t *stats, log_t *log) {
    // Either file may still be null, because the open zeroes the struct and can fail before
    // reaching them. Close errors are dropped, as the caller already has the error that made the
    // open fail. Unlike trm_disk_bitmap_close, nothing is written to the counts file.
    if (bitmap->counts_file != nullptr) {
        errstack_t *error = sysop_file_close(log, 0, bitmap->counts_file);
        if (error != nullptr) es_destroy(error);
    }
    if (bitmap->data != nullptr) {
        errstack_t *error = trm_array_file_destroy(bitmap->data, stats, log);
        if (error != nullptr) es_destroy(error);
    }
    array_destroy(bitmap->counts);
    // The dead values are stored before the memory is freed, so trm_disk_bitmap_check can catch a
    // stale pointer for as long as the memory is not reused.
    bitmap->head_guard = TRM_DISK_BITMAP_DEAD_HEAD;
    bitmap->tail_guard = TRM_DISK_BITMAP_DEAD_TAIL;
    trm_mem_free(bitmap);
}

errstack_t *open_counts(trm_disk_bitmap_t *bitmap, const char *name, iostat_t *stats, log_t *log, bool *recreated) {
    *recreated = false;
    const std::string path = counts_path(name);
    errstack_t *error = sysop_file_open(stats, log, 0, path.c_str(), kCountsFlags, &bitmap->counts_file);
    if (error == nullptr) {
        return nullptr;
    }
    // A failed delete is ignored, since the file may simply not be there; whether a new file can
    // be created and opened decides the outcome.
    errstack_t *deleted = sysop_file_delete(log, 0, path.c_str(), path.size(), kBitmapFileTypeRegular);
    if (deleted != nullptr) es_destroy(deleted);
    errstack_t *again = new_counts_file(name, log);
    if (again == nullptr) {
        again = sysop_file_open(stats, log, 0, path.c_str(), kCountsFlags, &bitmap->counts_file);
    }
    // The first open error is the one returned, with a note added; the error of the second attempt
    // is dropped.
    if (again != nullptr) {
        es_destroy(again);
        es_push(error, "Error opening bitmap counts file \"%s\", unable to create new file.", path.c_str());
        return error;
    }
    es_destroy(error);
    log_note(log, LOG_LEVEL_WARNING, "Error opening bitmap counts file \"%s\", new file created.", path.c_str());
    *recreated = true;
    return nullptr;
}

// The result means something only when *error is null: after a failed query, false does not show
// that the file is absent. Callers must look at the error as well.
bool exists(const std::string &path, iostat_t *stats, log_t *log, errstack_t **error) {
    bool found = false;
    *error = sysop_file_exists(stats, log, 0, path.c_str(), &found);
    return found;
}

errstack_t *rename_one(const std::string &from, const std::string &to, log_t *log, const char *what) {
    errstack_t *error = sysop_file_rename(log, 0, from.c_str(), to.c_str(), kBitmapFileTypeRegular);
    if (error != nullptr) {
        es_push(error, "Error renaming disk bitmap %s [%s] to [%s].", what, from.c_str(), to.c_str());
    }
    return error;
}

}  // namespace

void trm_disk_bitmap_check(const trm_disk_bitmap_t *bitmap) {
    TRM_ASSERT(bitmap != nullptr, "Disk bitmap is NULL.");
    // Should the assert let execution go on, this return keeps the guards from being read through
    // a null pointer.
    if (bitmap == nullptr) {
        return;
    }
    TRM_ASSERT(bitmap->head_guard == TRM_DISK_BITMAP_GUARD_HEAD, "MAG1.");
    TRM_ASSERT(bitmap->tail_guard == TRM_DISK_BITMAP_GUARD_TAIL, "MAG2.");
}

errstack_t *trm_disk_bitmap_create(const char *name, iostat_t *stats, log_t *log, uint64_t *bytes_created) {
    *bytes_created = 0;
    // The data file is made first. If the counts file then fails, the data file stays, and a later
    // open finds it and makes the counts file through open_counts.
    errstack_t *error = trm_array_file_create_file(stats, bitmap_data_path(name).c_str(), 1, 0, nullptr, log);
    if (error == nullptr) {
        error = new_counts_file(name, log);
    }
    if (error == nullptr) {
        *bytes_created = kBitmapDigest;
    }
    return error;
}

// Only the data file is looked at, the same test by which trm_disk_bitmap_open decides whether to
// create the bitmap.
errstack_t *trm_disk_bitmap_exists(const char *name, iostat_t *stats, log_t *log, bool *found) {
    errstack_t *error = nullptr;
    *found = exists(bitmap_data_path(name), stats, log, &error);
    return error;
}

errstack_t *trm_disk_bitmap_delete(const char *name) {
    const std::string data = bitmap_data_path(name);
    const std::string counts = counts_path(name);
    errstack_t *error = sysop_file_delete(nullptr, 0, data.c_str(), data.size(), kBitmapFileTypeRegular);
    // The counts file is deleted even when deleting the data file failed, because the call is an
    // argument and runs either way.
    return es_keep_first(error, sysop_file_delete(nullptr, 0, counts.c_str(), counts.size(), kBitmapFileTypeRegular));
}

errstack_t *trm_disk_bitmap_open(const char *name, uint64_t run_bits, bool default_set, bool direct, iostat_t *stats,
                                 log_t *log, trm_disk_bitmap_t **out, bool *created, bool *tail_cut,
                                 uint64_t *bytes_created) {
    TRM_ASSERT(run_bits % 8 == 0, "run_length not byte aligned.");
    // The limit lets the size in bytes fit the 32-bit field: 0x7FFFFFFFF / 8 is 0xFFFFFFFF.
    TRM_ASSERT(run_bits <= TRM_DISK_BITMAP_MAX_RUN_BITS, "run_length too large.");
    *out = nullptr;
    *created = false;
    *tail_cut = false;
    *bytes_created = 0;
    auto *bitmap = static_cast<trm_disk_bitmap_t *>(trm_mem_alloc(sizeof(trm_disk_bitmap_t)));
    // The null file pointers are needed by discard, which closes only what has been opened.
    memset(bitmap, 0, sizeof *bitmap);
    bitmap->head_guard = TRM_DISK_BITMAP_GUARD_HEAD;
    bitmap->run_bytes = static_cast<uint32_t>(run_bits / 8);
    bitmap->default_set = default_set ? 1 : 0;
    bitmap->counts = array_create(sizeof(uint64_t));
    bitmap->tail_guard = TRM_DISK_BITMAP_GUARD_TAIL;

    const std::string data = bitmap_data_path(name);
    errstack_t *error = nullptr;
    if (!exists(data, stats, log, &error) || error != nullptr) {
        if (error != nullptr) {
            es_destroy(error);
        }
        error = trm_disk_bitmap_create(name, stats, log, bytes_created);
        if (error != nullptr) {
            log_note(log, LOG_LEVEL_DEBUG, "Unable to create new disk bitmap file: %s", es_text(error, ES_LAYOUT_ONE_LINE));
            es_destroy(error);
            discard(bitmap, stats, log);
            // The cause of the failed creation goes only to the debug log; the caller gets this
            // general error instead.
            return es_create(-1, "File %s does not exist.", data.c_str());
        }
        *created = true;
    }
    const uint32_t block_size = bitmap_block_size_of(bitmap);
    // A run of 3968 bits is 496 bytes, and with the digest makes a 512-byte block that can use
    // direct I/O. A run of 4096 bits makes 528 bytes, so `direct` is then ignored without an
    // error.
    error = trm_array_file_create(data.c_str(), block_size, direct && trm_array_file_is_direct_size(block_size), true,
                                  stats, &bitmap->data);
    if (error == nullptr) {
        uint64_t cut = 0;
        // The partial block must go before the counts are looked at, because a rebuild walks the
        // data file by whole blocks.
        error = trm_array_file_trim_partial_block(bitmap->data, stats, tail_cut, &cut);
    }
    bool recreated = false;
    if (error == nullptr) {
        error = open_counts(bitmap, name, stats, log, &recreated);
    }
    if (error == nullptr) {
        const std::string counts = counts_path(name);
        // A recreated counts file must not be loaded: it is validly sealed but lists no runs, so
        // it would be accepted and every existing run would report a count of 0. The flag forces
        // the rebuild instead.
        if (recreated || !load_counts(bitmap, stats, log, counts.c_str())) {
            error = rebuild_counts(bitmap, stats, log);
            if (error == nullptr) {
                error = write_counts(bitmap, stats, log);
            }
            // The sync puts runs that were reset and the new counts on disk before the open
            // reports success.
            if (error == nullptr) {
                error = trm_disk_bitmap_sync(bitmap, stats, log);
            }
        }
    }
    if (error != nullptr) {
        discard(bitmap, stats, log);
        return error;
    }
    *out = bitmap;
    return nullptr;
}

errstack_t *trm_disk_bitmap_rename(const char *old_name, const char *new_name, iostat_t *stats, log_t *log,
                                   bool must_exist, bool *renamed) {
    *renamed = false;
    const std::string a = bitmap_data_path(old_name);
    const std::string b = counts_path(old_name);
    const std::string c = bitmap_data_path(new_name);
    const std::string d = counts_path(new_name);
    errstack_t *error = nullptr;
    const bool has_a = exists(a, stats, log, &error);
    if (error != nullptr) return error;
    const bool has_b = exists(b, stats, log, &error);
    if (error != nullptr) return error;
    const bool has_c = exists(c, stats, log, &error);
    if (error != nullptr) return error;
    const bool has_d = exists(d, stats, log, &error);
    if (error != nullptr) return error;
    if (must_exist) {
        // One data file and one counts file must exist, each under either name. A mixed pair, with
        // the data under the new name and the counts under the old, passes, because an interrupted
        // rename leaves exactly that.
        if (!((has_a && (has_b || has_d)) || (has_c && (has_b || has_d)))) {
            return es_create(-1, "No disk bitmap named [%s] or [%s] exists.", old_name, new_name);
        }
        // Both files already carry the new name, so this is a success with *renamed left false.
        if (!has_a && !has_b && has_c && has_d) {
            return nullptr;
        }
    }
    // Both clash tests come before the first rename, so a clash leaves all the files where they
    // were and nothing is overwritten.
    if (has_a && has_c) {
        return es_create(-1, "Disk bitmaps [%s] and [%s] both exist.", a.c_str(), c.c_str());
    }
    if (has_b && has_d) {
        return es_create(-1, "Disk bitmaps [%s] and [%s] both exist.", b.c_str(), d.c_str());
    }
    // Each file moves only if it is still under the old name. After a rename that stopped halfway
    // this step is skipped and only the counts file moves. Without must_exist, finding no files at
    // all also ends in success with *renamed false.
    if (has_a) {
        error = rename_one(a, c, log, "data");
        if (error != nullptr) return error;
        *renamed = true;
    }
    if (has_b) {
        error = rename_one(b, d, log, "counts");
        // An error here can come with *renamed already true, when the data file has moved and the
        // counts file has not.
        if (error != nullptr) return error;
        *renamed = true;
    }
    return nullptr;
}

errstack_t *trm_disk_bitmap_read_run(trm_disk_bitmap_t *bitmap, trm_bitmap_t *run, uint64_t n, iostat_t *stats,
                                     log_t *log, uint64_t *bytes_created) {
    trm_disk_bitmap_check(bitmap);
    TRM_ASSERT(run != nullptr, "Bitmap is NULL.");
    TRM_ASSERT(trm_bitmap_get_byte_size(run) == bitmap->run_bytes, "Bitmap wrong size.");
    uint64_t created = 0;
    // Run n itself must exist before it can be read, so the end is n + 1 and reading past the end
    // grows the file. The byte count is set before the error is looked at and so includes runs
    // created before a failure: 2 runs of 512-byte blocks count as 2 * (512 + 8) = 1040.
    errstack_t *error = make_runs(bitmap, n, n + 1, stats, &created);
    *bytes_created = created * (bitmap_block_size_of(bitmap) + 8);
    return error != nullptr ? error : read_run(bitmap, run, n, stats);
}

errstack_t *trm_disk_bitmap_write_run(trm_disk_bitmap_t *bitmap, const trm_bitmap_t *run, uint64_t n,
                                      iostat_t *stats, uint64_t *bytes_created) {
    trm_disk_bitmap_check(bitmap);
    TRM_ASSERT(run != nullptr, "Bitmap is NULL.");
    TRM_ASSERT(trm_bitmap_get_byte_size(run) == bitmap->run_bytes, "Bitmap wrong size.");
    uint64_t created = 0;
    // Only the runs before n are filled in, since run n is written right below. For that reason
    // *bytes_created does not include run n, even when this write adds it.
    errstack_t *error = make_runs(bitmap, n, n, stats, &created);
    *bytes_created = created * (bitmap_block_size_of(bitmap) + 8);
    if (error != nullptr) {
        return error;
    }
    RunBuffer buffer(bitmap_block_size_of(bitmap));
    trm_bitmap_save_bytes(run, buffer.get(), bitmap->run_bytes);
    return write_block(bitmap, n, buffer.get(), trm_bitmap_count(run), stats);
}

errstack_t *trm_disk_bitmap_truncate(trm_disk_bitmap_t *bitmap, uint64_t runs, iostat_t *stats) {
    trm_disk_bitmap_check(bitmap);
    const uint64_t blocks = trm_array_file_get_block_count(bitmap->data);
    if (blocks <= runs) {
        return nullptr;
    }
    // The subtraction is done unsigned, which the test above keeps from wrapping, and the result
    // is made signed before it is negated: 10 blocks cut to 4 give -6. If a cut run is created
    // again later, write_default or write_block replaces its old count.
    return trm_array_file_resize_by(bitmap->data, stats, -static_cast<int64_t>(blocks - runs), true);
}

errstack_t *trm_disk_bitmap_flush(trm_disk_bitmap_t *bitmap, iostat_t *stats, log_t *log) {
    trm_disk_bitmap_check(bitmap);
    // The data goes first, so when its flush fails the counts file is not rewritten.
    errstack_t *error = trm_array_file_flush(bitmap->data);
    if (error == nullptr) {
        error = write_counts(bitmap, stats, log);
    }
    if (error == nullptr) {
        error = sysop_file_flush(log, 0, bitmap->counts_file);
    }
    return error;
}

errstack_t *trm_disk_bitmap_sync(trm_disk_bitmap_t *bitmap, iostat_t *stats, log_t *log) {
    // The flush also checks the guards and rewrites the counts file, so both files hold their
    // current content before they are synced.
    errstack_t *error = trm_disk_bitmap_flush(bitmap, stats, log);
    if (error == nullptr) {
        error = trm_array_file_sync(bitmap->data);
    }
    if (error == nullptr) {
        error = sysop_file_sync(log, 0, bitmap->counts_file);
    }
    return error;
}

errstack_t *trm_disk_bitmap_close(trm_disk_bitmap_t *bitmap, iostat_t *stats, log_t *log) {
    trm_disk_bitmap_check(bitmap);
    errstack_t *error = nullptr;
    if (bitmap->data != nullptr && bitmap->counts_file != nullptr) {
        // A failed sync does not stop the close: both files are still closed and the memory freed,
        // so the bitmap must not be used again even when an error is returned.
        error = trm_disk_bitmap_sync(bitmap, stats, log);
    }
    if (bitmap->data != nullptr) {
        error = es_keep_first(error, trm_array_file_destroy(bitmap->data, stats, log));
        bitmap->data = nullptr;
    }
    if (bitmap->counts_file != nullptr) {
        // The length is cut to exactly what write_counts produces. Bytes left over from a longer
        // list would otherwise follow the digest, and load_counts, which expects the digest in the
        // last 16 bytes, would reject the file at the next open.
        const uint64_t length = array_get_length(bitmap->counts) * 8 + kBitmapDigest;
        error = es_keep_first(error, sysop_file_set_length_close(bitmap->counts_file, length));
        bitmap->counts_file = nullptr;
    }
    array_destroy(bitmap->counts);
    bitmap->head_guard = TRM_DISK_BITMAP_DEAD_HEAD;
    bitmap->tail_guard = TRM_DISK_BITMAP_DEAD_TAIL;
    trm_mem_free(bitmap);
    return error;
}

uint64_t trm_disk_bitmap_get_run_count(const trm_disk_bitmap_t *bitmap, uint64_t n) {
    trm_disk_bitmap_check(bitmap);
    // Answers from the list in memory, without reading the run and without creating it as
    // trm_disk_bitmap_read_run would.
    return n < array_get_length(bitmap->counts) ? *static_cast<uint64_t *>(array_get_element(bitmap->counts, n)) : 0;
}

uint64_t trm_disk_bitmap_get_run_bits(const trm_disk_bitmap_t *bitmap) {
    trm_disk_bitmap_check(bitmap);
    return uint64_t{bitmap->run_bytes} * 8;
}

uint64_t trm_disk_bitmap_get_block_count(const trm_disk_bitmap_t *bitmap) {
    trm_disk_bitmap_check(bitmap);
    return trm_array_file_get_data_blocks(bitmap->data);
}

uint64_t trm_disk_bitmap_get_disk_size(const trm_disk_bitmap_t *bitmap) {
    trm_disk_bitmap_check(bitmap);
    // The counts part is computed from the list in memory, not from the file's present length.
    // With a data end of 1536 and 3 counts the result is 1536 + 24 + 16 = 1576.
    return trm_array_file_get_data_end(bitmap->data) + 8 * array_get_length(bitmap->counts) + kBitmapDigest;
}

uint64_t trm_disk_bitmap_bits_per_block(uint32_t block_size) {
    // The inverse of bitmap_block_size_of, giving the run length that fills a block exactly: 512
    // gives 496 * 8 = 3968 bits. The test keeps the unsigned subtraction from wrapping for blocks
    // smaller than the digest.
    return block_size < kBitmapDigest ? 0 : (uint64_t{block_size} - kBitmapDigest) * 8;
}
