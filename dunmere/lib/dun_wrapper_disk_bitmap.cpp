// The counted wrappers over disk bitmaps: each call counts its file work in an I/O statistics
// record of its own, merges the record into the store's statistics and maps a failure's code.
#include "dunmere/lib/dun_wrapper.h"
#include "dunmere/lib/dun_wrapper_counted.h"
#include "lib_trelmoor_c/trm_disk_bitmap.h"

namespace {

// Disk bitmaps are the store's own files: their failures map as with the flag set.
errstack_t *mapped(errstack_t *error) { return dun_wrapper_map_error(error, 1); }

}  // namespace

// The unnamed int parameter is ignored here and in the other wrappers that take one. `counted` is
// declared before the call, so it is destroyed only after the return value, mapped error included,
// has been worked out.
errstack_t *dun_wrapper_disk_bitmap_open(dun_statistics_t *statistics, log_t *log, int, const char *name,
                                         uint64_t run_bits, bool default_set, bool direct, trm_disk_bitmap_t **out,
                                         bool *created, bool *tail_cut) {
    dun::WrapperCount counted(statistics, log);
    // The library call needs somewhere to put its byte count; the wrapper drops it, and the file
    // work is taken from the I/O record instead.
    uint64_t bytes = 0;
    // A failing open has closed whatever it opened: *out is NULL then.
    return mapped(trm_disk_bitmap_open(name, run_bits, default_set, direct, counted.get(), log, out, created, tail_cut,
                                       &bytes));
}

errstack_t *dun_wrapper_disk_bitmap_close(dun_statistics_t *statistics, log_t *log, int, trm_disk_bitmap_t *bitmap) {
    dun::WrapperCount counted(statistics, log);
    return mapped(trm_disk_bitmap_close(bitmap, counted.get(), log));
}

// Does its work through trm_disk_bitmap_create, so it is not a read-only look at `name`. No handle
// comes back to the caller, and *value is 0 on success and on failure alike.
errstack_t *dun_wrapper_disk_bitmap_check(dun_statistics_t *statistics, log_t *log, int, const char *name,
                                          uint64_t *value) {
    *value = 0;
    dun::WrapperCount counted(statistics, log);
    uint64_t bytes = 0;
    return mapped(trm_disk_bitmap_create(name, counted.get(), log, &bytes));
}

// Takes no statistics and no log, so a delete is not counted; only the code of its error is
// mapped.
errstack_t *dun_wrapper_disk_bitmap_delete(const char *name) { return mapped(trm_disk_bitmap_delete(name)); }

errstack_t *dun_wrapper_disk_bitmap_read_run(dun_statistics_t *statistics, log_t *log, int, trm_disk_bitmap_t *bitmap,
                                             trm_bitmap_t *run, uint64_t n, uint64_t *value) {
    *value = 0;
    dun::WrapperCount counted(statistics, log);
    uint64_t bytes = 0;
    return mapped(trm_disk_bitmap_read_run(bitmap, run, n, counted.get(), log, &bytes));
}

errstack_t *dun_wrapper_disk_bitmap_write_run(dun_statistics_t *statistics, log_t *log, int,
                                              trm_disk_bitmap_t *bitmap, const trm_bitmap_t *run, uint64_t n,
                                              uint64_t *value) {
    *value = 0;
    dun::WrapperCount counted(statistics, log);
    uint64_t bytes = 0;
    // Unlike the read, the write takes no log; the log given to the wrapper serves `counted`
    // alone.
    return mapped(trm_disk_bitmap_write_run(bitmap, run, n, counted.get(), &bytes));
}

errstack_t *dun_wrapper_disk_bitmap_flush(dun_statistics_t *statistics, log_t *log, int, trm_disk_bitmap_t *bitmap) {
    dun::WrapperCount counted(statistics, log);
    return mapped(trm_disk_bitmap_flush(bitmap, counted.get(), log));
}

errstack_t *dun_wrapper_disk_bitmap_sync(dun_statistics_t *statistics, log_t *log, int, trm_disk_bitmap_t *bitmap) {
    dun::WrapperCount counted(statistics, log);
    return mapped(trm_disk_bitmap_sync(bitmap, counted.get(), log));
}

errstack_t *dun_wrapper_disk_bitmap_truncate(dun_statistics_t *statistics, log_t *log, int,
                                             trm_disk_bitmap_t *bitmap, uint64_t runs, uint64_t *value) {
    // The error is held back instead of being returned at once, because *value comes out of the
    // I/O record: it must be read after the truncation has filled the record and while `counted`
    // still exists. *value is set when the truncation fails, too.
    dun::WrapperCount counted(statistics, log);
    errstack_t *error = trm_disk_bitmap_truncate(bitmap, runs, counted.get());
    *value = iostat_get_extend_bytes(counted.get());
    return mapped(error);
}
