// The counted wrappers over disk arrays and buffered disk arrays: each call counts its file
// work in an I/O statistics record of its own, merges the record into the store's statistics,
// tags a failure with its call site and maps its code as for the store's own files.
#include "dunmere/lib/dun_wrapper.h"
#include "dunmere/lib/dun_wrapper_counted.h"
#include "lib_trelmoor_c/trm_buffered_disk_array.h"
#include "lib_trelmoor_c/trm_disk_array.h"

namespace {

// A failed call: the site tag on top of the foundation's entries, then the store's code.
errstack_t *dun_disk_array_failed(errstack_t *error, const char *site) {
    // Success is a null stack, so it goes straight back with no tag and no mapping. That lets the
    // wrappers below pass a foundation call's result in directly without testing it first.
    if (error == nullptr) return nullptr;
    // The mapped code is coarse: a failed read and a failed write can both end up as 10007. Each
    // tag literal used below belongs to one wrapper, so the tag is what tells them apart in the
    // stack. Wrappers that pass a null site get the mapping alone.
    if (site != nullptr) es_push(error, "Internal reference #%s.", site);
    // The flag is fixed at 1 because these wrappers take none from their callers: a full disk
    // gives 10014, not 10015, and an unlisted code gives 10007, not 11. The input must carry a
    // foundation code. A stack that was already mapped to 10014 would count as any other code
    // under the header's map and could lose its meaning.
    return dun_wrapper_map_error(error, 1);
}

}  // namespace

errstack_t *dun_wrapper_disk_array_close(dun_statistics_t *statistics, log_t *log, trm_disk_array_t *array) {
    // The record must be declared before the foundation call and outlive it, since the call fills
    // it through get(). Its destructor merges after the return value is built, so the work of a
    // failed call is counted too. With null statistics the merge is skipped and the record is only
    // released.
    dun::WrapperCount counted(statistics, log);
    // The array is gone after this call whatever it returns, so a caller must not close it again
    // on an error.
    return dun_disk_array_failed(trm_disk_array_close(array, counted.get(), log), nullptr);
}

errstack_t *dun_wrapper_disk_array_open(dun_statistics_t *statistics, log_t *log, trm_disk_array_t **out,
                                        const char *affinity_prefix, const char *name, const char *suffix,
                                        uint32_t max_file_count, uint64_t blocks_per_run, uint32_t block_size,
                                        uint32_t growth_increment, bool direct, bool *created) {
    // The foundation opens into this local, so the caller's *out is left untouched on failure. By
    // contrast, `created` is handed straight through and is not held back here.
    trm_disk_array_t *array = nullptr;
    errstack_t *error = nullptr;
    {
        // The inner block ends the record's life as soon as the open returns. Its counts are
        // merged before the failure path below starts a close, which fills and merges a record of
        // its own, so neither piece of work is counted twice.
        dun::WrapperCount counted(statistics, log);
        // The 0 after max_file_count is the file size limit, meaning none.
        error = trm_disk_array_open(&array, affinity_prefix, name, suffix, max_file_count, 0, blocks_per_run,
                                    block_size, growth_increment, direct, counted.get(), created, log);
    }
    if (error == nullptr) {
        *out = array;
        return nullptr;
    }
    // Whatever the failed open left open is closed; that close's own error does not matter.
    if (array != nullptr) {
        // The close hands back a stack that this function then owns, so it has to be destroyed
        // here or it would leak. The open's error stays in `error` meanwhile and is the one the
        // caller sees.
        if (errstack_t *closed = dun_wrapper_disk_array_close(statistics, log, array)) es_destroy(closed);
    }
    // Only the open's error is mapped here; the one from the close was mapped in its own wrapper
    // before being dropped.
    return dun_disk_array_failed(error, nullptr);
}

errstack_t *dun_wrapper_disk_array_create(dun_statistics_t *statistics, log_t *log, const char *affinity_prefix,
                                          const char *name, const char *suffix, uint32_t file_count,
                                          uint64_t blocks_per_run, uint32_t block_size, uint64_t total_blocks,
                                          uint64_t *size) {
    dun::WrapperCount counted(statistics, log);
    return dun_disk_array_failed(trm_disk_array_create(affinity_prefix, name, suffix, counted.get(), file_count,
                                                       blocks_per_run, block_size, total_blocks, size, log),
                                 nullptr);
}

errstack_t *dun_wrapper_disk_array_exists(dun_statistics_t *statistics, log_t *log, const char *name,
                                          const char *suffix, uint32_t file_count, bool *exists) {
    dun::WrapperCount counted(statistics, log);
    // The answer comes back in *exists. The returned stack tells only whether the check itself
    // failed, so look at it first.
    return dun_disk_array_failed(trm_disk_array_exists(name, suffix, file_count, counted.get(), log, exists),
                                 nullptr);
}

errstack_t *dun_wrapper_disk_array_delete(dun_statistics_t *statistics, log_t *log, const char *name,
                                          const char *suffix, uint32_t file_count) {
    dun::WrapperCount counted(statistics, log);
    return dun_disk_array_failed(trm_disk_array_delete(name, suffix, file_count, counted.get(), log), nullptr);
}

errstack_t *dun_wrapper_disk_array_read_blocks(dun_statistics_t *statistics, log_t *log, trm_disk_array_t *array,
                                               bool *short_read, void *buffer, uint64_t first, uint64_t count) {
    dun::WrapperCount counted(statistics, log);
    // The order of arguments changes on the way: callers give short_read and buffer before the
    // range, the foundation wants the range first. `first` and `count` have the same type, so
    // swapping them would compile without complaint.
    return dun_disk_array_failed(
        trm_disk_array_read_blocks(array, counted.get(), first, count, short_read, buffer, nullptr), "B3A41DE0");
}

errstack_t *dun_wrapper_disk_array_io_buffer(dun_statistics_t *statistics, log_t *log, trm_disk_array_t *array,
                                             trm_disk_array_buffer_t *buffer, bool *short_read) {
    dun::WrapperCount counted(statistics, log);
    // Despite its neutral name this wrapper only reads.
    return dun_disk_array_failed(trm_disk_array_read_buffer(array, counted.get(), buffer, short_read), "146F590E");
}

errstack_t *dun_wrapper_disk_array_read_partial(dun_statistics_t *statistics, log_t *log, trm_disk_array_t *array,
                                                void *buffer, uint32_t offset, uint64_t block, uint64_t length,
                                                bool *short_read) {
    dun::WrapperCount counted(statistics, log);
    // Callers pass offset before block, the foundation takes block before offset. Both are
    // integers, so a mix-up would still compile, and the 64-bit block number would be cut to the
    // 32 bits of the offset.
    return dun_disk_array_failed(
        trm_disk_array_read_partial(array, counted.get(), block, offset, short_read, buffer, length), "495C349B");
}

errstack_t *dun_wrapper_disk_array_write_blocks(dun_statistics_t *statistics, log_t *log, trm_disk_array_t *array,
                                                const void *data, uint64_t first, uint64_t count, uint64_t *grown) {
    dun::WrapperCount counted(statistics, log);
    // The result is held in a local, not returned at once, because the growth has to be read from
    // the record while it is still alive. The record starts fresh in each call, so *grown is this
    // call's growth and not a running total. If the files grow by 32768 bytes and the write then
    // runs out of space, the caller gets 32768 together with code 10014. `grown` is written
    // unconditionally and must not be null.
    errstack_t *error = trm_disk_array_write_blocks(array, counted.get(), first, count, data);
    // The growth is reported also for a write that failed after the array grew.
    *grown = iostat_get_extend_bytes(counted.get());
    return dun_disk_array_failed(error, "164B8B93");
}

errstack_t *dun_wrapper_disk_array_write_partial(dun_statistics_t *statistics, log_t *log, trm_disk_array_t *array,
                                                 const void *data, uint32_t offset, uint64_t block, uint64_t length) {
    dun::WrapperCount counted(statistics, log);
    // Block and offset trade places here just as in the partial read. No growth is reported to the
    // caller, though any extension the foundation records still reaches the statistics through the
    // merge.
    return dun_disk_array_failed(trm_disk_array_write_partial(array, counted.get(), block, offset, data, length),
                                 "675DC012");
}

errstack_t *dun_wrapper_disk_array_sync(dun_statistics_t *, log_t *, trm_disk_array_t *array) {
    // No record is made, as the foundation's sync takes none. The unnamed statistics and log
    // parameters only keep the signature in line with the other wrappers. A failure is still
    // mapped.
    return dun_disk_array_failed(trm_disk_array_sync(array), nullptr);
}

errstack_t *dun_wrapper_disk_array_zero_blocks(dun_statistics_t *statistics, log_t *log, trm_disk_array_t *array,
                                               uint64_t first, uint64_t count) {
    dun::WrapperCount counted(statistics, log);
    // As the files are never extended, there is no growth to hand back, unlike the block writes.
    return dun_disk_array_failed(trm_disk_array_zero_blocks(array, counted.get(), first, count, false), "F516478D");
}

errstack_t *dun_wrapper_disk_array_truncate(dun_statistics_t *statistics, log_t *log, trm_disk_array_t *array,
                                            uint64_t block_count, uint64_t *released) {
    dun::WrapperCount counted(statistics, log);
    // *released is in blocks while *grown in the writes is in bytes. A caller keeping one space
    // total has to convert: 16 released blocks of 4096 bytes are 65536 bytes.
    return dun_disk_array_failed(trm_disk_array_truncate(array, counted.get(), block_count, released), nullptr);
}

errstack_t *dun_wrapper_disk_array_rename(dun_statistics_t *, log_t *, const char *old_name, const char *new_name,
                                          const char *suffix, uint32_t file_count) {
    // This works on names, not on an open array. One suffix and one file count serve both the old
    // and the new name, so a rename cannot change either.
    return dun_disk_array_failed(trm_disk_array_rename(old_name, new_name, suffix, file_count), nullptr);
}

uint64_t dun_wrapper_disk_array_get_byte_size(trm_disk_array_t *array) { return trm_disk_array_get_byte_size(array); }

rope_t *dun_wrapper_disk_array_get_name(const trm_disk_array_t *array) { return trm_disk_array_get_name(array); }

uint64_t dun_wrapper_disk_array_get_block_count(trm_disk_array_t *array) {
    return trm_disk_array_get_block_count(array);
}

uint64_t dun_wrapper_disk_array_get_capacity(trm_disk_array_t *array) { return trm_disk_array_get_capacity(array); }

rope_t *dun_wrapper_disk_array_locate_block(const trm_disk_array_t *array, uint64_t block, uint64_t *byte_offset) {
    // The rope is made new for each call, so the caller has to dispose of it.
    return trm_disk_array_locate_block(array, block, byte_offset);
}

// ---------------------------------------------------------------------------------------
// Buffered disk arrays

trm_buffered_disk_array_t *dun_wrapper_buffered_disk_array_create(dun_statistics_t *, log_t *,
                                                                  trm_disk_array_t *array, uint32_t read_ahead,
                                                                  uint32_t fixup_alignment) {
    // The buffered array stays tied to `array`: the capacity getter at the end of this file
    // reaches the disk array through it.
    return trm_buffered_disk_array_create(array, read_ahead, fixup_alignment);
}

void dun_wrapper_buffered_disk_array_destroy(dun_statistics_t *, log_t *, trm_buffered_disk_array_t *buffered) {
    // Nothing is returned, so a caller that must know whether its writes reached the disk has to
    // sync first and check that result.
    trm_buffered_disk_array_destroy(buffered);
}

void dun_wrapper_buffered_disk_array_set_padding(dun_statistics_t *, log_t *, trm_buffered_disk_array_t *buffered,
                                                 const void *padding, uint32_t length) {
    trm_buffered_disk_array_set_padding(buffered, padding, length);
}

errstack_t *dun_wrapper_buffered_disk_array_read_blocks(dun_statistics_t *statistics, log_t *log,
                                                        trm_buffered_disk_array_t *buffered, uint32_t flags,
                                                        void *buffer, bool *short_read, uint64_t first,
                                                        uint64_t count) {
    dun::WrapperCount counted(statistics, log);
    // Both the flags and the range are integers, so their order matters here: flags, then first,
    // then count. With the cached flag, the read can go through the kept read-ahead buffer.
    return dun_disk_array_failed(
        trm_buffered_disk_array_read_blocks(buffered, counted.get(), flags, first, count, short_read, buffer),
        "34B6FCA8");
}

errstack_t *dun_wrapper_buffered_disk_array_write_blocks(dun_statistics_t *statistics, log_t *log,
                                                         trm_buffered_disk_array_t *buffered, uint32_t flags,
                                                         uint64_t first, uint64_t count, const void *data,
                                                         uint64_t *grown) {
    dun::WrapperCount counted(statistics, log);
    // As in the plain block write, the error waits in a local until the growth has been read from
    // the record, and a failed write reports its growth too.
    errstack_t *error = trm_buffered_disk_array_write_blocks(buffered, counted.get(), flags, first, count, data);
    *grown = iostat_get_extend_bytes(counted.get());
    return dun_disk_array_failed(error, "DE1AFA2D");
}

errstack_t *dun_wrapper_buffered_disk_array_write_vector(dun_statistics_t *statistics, log_t *log,
                                                         trm_buffered_disk_array_t *buffered, uint32_t flags,
                                                         uint64_t first, const trm_buffered_disk_array_piece_t *pieces,
                                                         uint64_t piece_count, uint64_t *grown) {
    dun::WrapperCount counted(statistics, log);
    // piece_count is the number of entries in `pieces`, not a number of blocks. One record covers
    // the whole call, so *grown is a single sum over all the pieces.
    errstack_t *error =
        trm_buffered_disk_array_write_vector(buffered, counted.get(), flags, first, pieces, piece_count);
    *grown = iostat_get_extend_bytes(counted.get());
    return dun_disk_array_failed(error, "6791813E");
}

errstack_t *dun_wrapper_buffered_disk_array_sync(dun_statistics_t *, log_t *, trm_buffered_disk_array_t *buffered) {
    // Not counted, like the plain sync, but this one carries a tag, so the stack shows which of
    // the two failed.
    return dun_disk_array_failed(trm_buffered_disk_array_sync(buffered), "45A5A1DC");
}

uint64_t dun_wrapper_buffered_disk_array_get_memory_size(const trm_buffered_disk_array_t *buffered) {
    return trm_buffered_disk_array_get_memory_size(buffered);
}

void dun_wrapper_buffered_disk_array_drop_cache(trm_buffered_disk_array_t *buffered) {
    trm_buffered_disk_array_drop_cache(buffered);
}

uint64_t dun_wrapper_buffered_disk_array_get_capacity(const trm_buffered_disk_array_t *buffered) {
    // The value comes from the underlying disk array, so it equals what the plain capacity wrapper
    // returns for that array.
    return trm_disk_array_get_capacity(trm_buffered_disk_array_get_disk_array(buffered));
}
