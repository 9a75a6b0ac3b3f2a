// dunmere/lib/dun_blob_private.h: the BLOB object's record and the steps its writing half
// (dun_blob.cpp) and reading half (dun_blob_position.cpp) share. Every step here runs with the
// object's mutex held.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "dunmere/lib/dun_blob.h"
#include "lib_trelmoor_c/trm_mutex.h"

typedef struct dun_blob_map dun_blob_map_t;

struct dun_blob {
    uint32_t head_guard;
    bool header_modified;       // the header has changes not yet written
    bool blocklets_modified;    // the window holds appended records not yet written
    bool unsaved;               // a change is not durable yet; unlocking then is a programming error
    bool deleted;
    dun_settings_t *settings;
    dun_statistics_t *statistics;
    dun_blob_header_t *header;
    // The last answer of an offset lookup.
    uint64_t cursor_number;
    uint64_t cursor_occurrences;
    uint64_t cursor_offset;
    // The last map segment an offset lookup used.
    bool segment_valid;
    uint64_t segment_position;
    uint64_t segment_start;
    uint64_t segment_end;
    uint64_t segment_first;
    uint64_t segment_last;
    // Records window_start .. window_start + count - 1. While blocklets_modified is set the window
    // holds only appended records and window_start is the number of records already written.
    uint64_t window_start;
    uint64_t window_capacity;
    dun_blob_blocklet_list_t *window;
    bool on_disk;
    dun_blob_space_t *space;
    dun_blob_bplus_tree_t *sub_tree;
    dun_blob_store_t *store;         // NULL until first written
    uint64_t tag_width;
    uint8_t *registered_tag;         // the tag the space reference is held under
    dun_blob_record_t *space_record; // NULL until on disk
    uint32_t snapshot;               // the tag's change counter as this copy last saw it
    dun_blob_lock_type_t lock_type;
    dun_blob_map_t *map;
    trm_mutex_t mutex;               // "BLOB struct mutex"
    uint32_t tail_guard;
};

// Checks the guards and holds the mutex for the scope.
class DunBlobHold {
public:
    explicit DunBlobHold(dun_blob_t *blob);
    ~DunBlobHold();
    DunBlobHold(const DunBlobHold &) = delete;
    DunBlobHold &operator=(const DunBlobHold &) = delete;

private:
    dun_blob_t *blob_;
};

void dun_blob_check(const dun_blob_t *blob);
void dun_blob_assert_not_deleted(const dun_blob_t *blob);
// After a write of a BLOB on disk: bump the tag's change counter and keep the new value.
void dun_blob_bump_snapshot(dun_blob_t *blob);
// Writes the window's appended records (creating the BLOB first when it is not on disk).
errstack_t *dun_blob_flush_blocklets(dun_blob_t *blob, log_t *log);
// Flushes the window when it is full, bumping the snapshot of a BLOB on disk.
errstack_t *dun_blob_make_window_room(dun_blob_t *blob, log_t *log);

// Reading steps.
errstack_t *dun_blob_load_window(dun_blob_t *blob, uint64_t index, log_t *log);
errstack_t *dun_blob_number_to_index(dun_blob_t *blob, uint64_t number, log_t *log, uint64_t *index);
// Blocklet `number` into the object (empty on an error).
errstack_t *dun_blob_read_record(dun_blob_t *blob, uint64_t number, log_t *log, dun_blob_blocklet_t *blocklet);
