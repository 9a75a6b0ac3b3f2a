// dunmere/lib/dun_blob.h: the BLOB object, the in-memory working copy of one stored BLOB
// instance, or of a BLOB being written that is not on disk yet. It owns the BLOB's header, a
// window of its blocklet records and its BLOB map, and reaches the disk through a BLOB store of
// its sub-tree.
//
// Several objects may stand for one tag at once (two readers of one BLOB, a reader and the
// store that adds a reference). They meet in the BLOB space: each holds a volatile reference on
// the tag, locks the tag before it reads or changes the BLOB, and compares the tag's change
// counter with the value it last saw; when another copy wrote the BLOB since, it reloads itself.
//
// Two positions name a blocklet: its record index (append order, as stored) and its blocklet
// number (offset order). They are equal unless the BLOB has flag "Non-linear", whose numbers are
// translated through the BLOB map.
//
// Every call takes the object's "BLOB struct mutex" for its whole run, except that lock and
// change_lock release it while they wait for the tag, and copy_range and compare hold their two
// objects' mutexes one after the other, never both. The lookup cursor and segment cache belong
// to the object: concurrent readers of one BLOB use separate working copies.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "dunmere/lib/dun_blob_space.h"
#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct os os_t;
typedef struct hash_table hash_table_t;
typedef struct dun_settings dun_settings_t;
typedef struct dun_states dun_states_t;
typedef struct dun_statistics dun_statistics_t;
typedef struct dun_blob_header dun_blob_header_t;
typedef struct dun_blob_blocklet dun_blob_blocklet_t;
typedef struct dun_blob_blocklet_list dun_blob_blocklet_list_t;
typedef struct dun_blob_bplus_tree dun_blob_bplus_tree_t;
typedef struct dun_blob_store dun_blob_store_t;
typedef struct trm_quarantine_event trm_quarantine_event_t;
typedef struct dun_blob dun_blob_t;

enum : uint32_t {
    DUN_BLOB_GUARD_HEAD = 0xD54EBD59,
    DUN_BLOB_GUARD_TAIL = 0xCDFA0AA0,
    DUN_BLOB_DEAD_HEAD = 0x2AB142A6,
    DUN_BLOB_DEAD_TAIL = 0x3205F55F,
};

// Blocklet flag set by the stores on a blocklet they wrote into a cluster (not matched).
enum : uint32_t { DUN_BLOB_BLOCKLET_FLAG_NEW = 0x02 };

// The cluster statistics count at most this many distinct clusters.
enum : uint64_t { DUN_BLOB_CLUSTER_STATISTICS_LIMIT = 262144 };

// ---------------------------------------------------------------------------------------
// Creation and destruction

// A new BLOB, not on disk, with flag "Partial" (and so a zero tag). A hash width above 8 keeps
// full hashes, 1 to 8 keeps 8 bytes, 0 follows setting BLOBStoresFullHash.
dun_blob_t *dun_blob_create(dun_settings_t *settings, dun_statistics_t *statistics, log_t *log,
                            dun_blob_space_t *space, dun_blob_bplus_tree_t *sub_tree, uint64_t hash_width,
                            bool support_non_linear);
// A stored instance. Takes the header and the store. The caller has referenced the header's
// tag in the space (`record`) and holds `lock_type` on it; both pass to the object.
dun_blob_t *dun_blob_open(dun_settings_t *settings, dun_statistics_t *statistics, dun_blob_space_t *space,
                          dun_blob_record_t *record, dun_blob_lock_type_t lock_type, dun_blob_bplus_tree_t *sub_tree,
                          dun_blob_header_t *header, dun_blob_store_t *store);
// Releases the lock and the tag reference. Writes nothing: unsaved changes are lost.
void dun_blob_destroy(dun_blob_t *blob);

// ---------------------------------------------------------------------------------------
// Writing

// Appends one record (only the first W bytes of the hash are kept; a narrower hash is a
// programming error) and maps its bytes.
errstack_t *dun_blob_append_blocklet(dun_blob_t *blob, uint64_t offset, uint32_t cluster, uint32_t pattern,
                                     const void *hash, uint64_t hash_width, uint32_t length,
                                     uint32_t unfiltered_length, uint32_t blocklet_flags, log_t *log);
// Appends the records of a list (of the BLOB's width) after the window's; the map is not touched.
errstack_t *dun_blob_append_blocklet_list(dun_blob_t *blob, const dun_blob_blocklet_list_t *list, log_t *log);
// Appends the source's blocklets numbered first .. first + count - 1 to the destination.
errstack_t *dun_blob_copy_range(dun_blob_t *destination, dun_blob_t *source, uint64_t first, uint64_t count,
                                log_t *log);
// Writes what is unwritten and flushes the sub-tree. The first write creates the BLOB.
errstack_t *dun_blob_save(dun_blob_t *blob, log_t *log);
// Writes the header of a BLOB on disk with no pending records. A deferred update leaves the
// object unsaved: the owner must save before it unlocks.
errstack_t *dun_blob_update_header(dun_blob_t *blob, bool deferred, bool force, log_t *log);
// Deletes the stored BLOB (if any). Afterwards only destroy may touch the object.
errstack_t *dun_blob_delete(dun_blob_t *blob, log_t *log);
// Reloads the header and store from disk: code 5 "BLOB has been deleted." when the instance
// is gone.
errstack_t *dun_blob_refresh(dun_blob_t *blob, log_t *log);

// ---------------------------------------------------------------------------------------
// Reference counts. A count that reached BLOBTenureThreshold_ is tenured and never falls.

uint32_t dun_blob_get_blob_reference_count(dun_blob_t *blob);
uint32_t dun_blob_get_blocklet_reference_count(dun_blob_t *blob);
void dun_blob_replace_reference_counts(dun_blob_t *blob, log_t *log, uint32_t blob_references,
                                       uint32_t blocklet_references);
void dun_blob_add_references(dun_blob_t *blob, log_t *log, uint32_t blob_delta, uint32_t blocklet_delta);
void dun_blob_remove_references(dun_blob_t *blob, uint32_t blob_delta, uint32_t blocklet_delta);

// ---------------------------------------------------------------------------------------
// Tag locks. Locking reloads the object when another copy wrote the BLOB since it last looked.

errstack_t *dun_blob_lock(dun_blob_t *blob, log_t *log, dun_blob_lock_type_t type);
errstack_t *dun_blob_try_lock(dun_blob_t *blob, log_t *log, dun_blob_lock_type_t type, bool *locked);
errstack_t *dun_blob_change_lock(dun_blob_t *blob, log_t *log, dun_blob_lock_type_t old_type,
                                 dun_blob_lock_type_t new_type);
// Unsaved changes are a programming error here.
void dun_blob_unlock(dun_blob_t *blob);

// ---------------------------------------------------------------------------------------
// Header fields. Setters mark the header modified and the object unsaved, and do nothing when
// the value does not change (set_tag always marks).

bool dun_blob_get_flag(dun_blob_t *blob, uint32_t flag);
void dun_blob_set_flag(dun_blob_t *blob, log_t *log, uint32_t flag, bool on);
uint32_t dun_blob_get_flags(dun_blob_t *blob);
// Copies the tag (tag-width bytes).
void dun_blob_get_tag(dun_blob_t *blob, void *tag);
uint64_t dun_blob_get_tag_width(dun_blob_t *blob);
void dun_blob_set_tag(dun_blob_t *blob, const void *tag);
// The first 8 tag bytes as a big-endian number.
uint64_t dun_blob_get_tag_prefix(dun_blob_t *blob);
uint64_t dun_blob_get_length(dun_blob_t *blob);
uint64_t dun_blob_get_blocklet_count(dun_blob_t *blob);
uint64_t dun_blob_get_metadata_blocklet_count(dun_blob_t *blob);
uint64_t dun_blob_get_metadata_bytes(dun_blob_t *blob);
uint64_t dun_blob_get_non_linear_segment_count(dun_blob_t *blob);
uint32_t dun_blob_get_serial_number(dun_blob_t *blob);
uint64_t dun_blob_get_sequence_number(dun_blob_t *blob);
// The pool's next BLOB sequence number; marks nothing.
void dun_blob_set_sequence_number(dun_blob_t *blob, dun_states_t *states);
// The next sequence tag of the BLOB's sub-tree; fails only when its reservation cannot be
// made durable.
errstack_t *dun_blob_get_sequence_tag(dun_blob_t *blob, log_t *log, uint8_t tag[16]);
uint32_t dun_blob_get_unique_cluster_count(dun_blob_t *blob);
uint32_t dun_blob_get_lowest_cluster(dun_blob_t *blob);
uint32_t dun_blob_get_highest_cluster(dun_blob_t *blob);
// Sets the cluster statistics and enters the BLOB in the fragmentation statistics.
void dun_blob_set_cluster_statistics(dun_blob_t *blob, log_t *log, uint32_t unique, uint32_t lowest,
                                     uint32_t highest);
uint64_t dun_blob_get_hash_width(dun_blob_t *blob);
dun_blob_blocklet_t *dun_blob_new_blocklet(dun_blob_t *blob);
dun_blob_blocklet_list_t *dun_blob_new_blocklet_list(dun_blob_t *blob);
// The heap address of the BLOB's first data extent, (uint64_t)-1 without a store.
uint64_t dun_blob_get_data_address(dun_blob_t *blob);
uint32_t dun_blob_get_sub_tree_id(dun_blob_t *blob);
bool dun_blob_sub_tree_is_corrupt(dun_blob_t *blob);

// ---------------------------------------------------------------------------------------
// Other

// Same header (as the header module compares them) and the same content blocklet by blocklet.
errstack_t *dun_blob_compare(dun_blob_t *a, dun_blob_t *b, log_t *log, bool *same);
void dun_blob_dump_header(dun_blob_t *blob, os_t *stream, uint64_t newly_added, uint32_t lowest, uint32_t highest,
                          uint32_t unique, bool extended);
errstack_t *dun_blob_attach_to_event(trm_quarantine_event_t *event, dun_blob_t *blob, log_t *log);

// ---------------------------------------------------------------------------------------
// Positions. Reading a deleted BLOB is a programming error, except get_blocklet_list, which
// gives an empty list.

// Fills the blocklet object with blocklet `number` (below the blocklet count); on an error the
// object is left empty.
errstack_t *dun_blob_get_blocklet(dun_blob_t *blob, uint64_t number, log_t *log, dun_blob_blocklet_t *blocklet);
errstack_t *dun_blob_get_record_index(dun_blob_t *blob, uint64_t number, log_t *log, uint64_t *index);
// The bytes of the BLOB the blocklet covers.
errstack_t *dun_blob_get_blocklet_span(dun_blob_t *blob, uint64_t number, log_t *log, uint32_t *span);
// Appends blocklets first .. first + count - 1 to the list.
errstack_t *dun_blob_copy_blocklets(dun_blob_t *blob, uint64_t first, uint64_t count, log_t *log,
                                    dun_blob_blocklet_list_t *target);
// A new list with every blocklet; *out must hold NULL and stays NULL on an error.
errstack_t *dun_blob_get_blocklet_list(dun_blob_t *blob, log_t *log, dun_blob_blocklet_list_t **out);
// The blocklet whose bytes hold `offset` (a zero-span blocklet holds its own offset), walking
// on from the last answer; the BLOB length gives the blocklet count. Offsets in holes or
// beyond the BLOB are programming errors.
errstack_t *dun_blob_locate_offset(dun_blob_t *blob, uint64_t offset, log_t *log, uint64_t *number,
                                   uint32_t *within);
// "Support non-linear" BLOBs: the k-th (k from 1) blocklet whose bytes hold `offset`; asked
// for k = 1, 2, ... in turn. *more: a zero-span blocklet with more following at that offset.
errstack_t *dun_blob_get_blocklet_at_offset(dun_blob_t *blob, uint64_t offset, uint64_t occurrence, log_t *log,
                                            bool *more, dun_blob_blocklet_t *blocklet);
// True when no mapped blocklet overlaps the bytes; a length of 0 is always free.
bool dun_blob_range_is_free(dun_blob_t *blob, uint64_t offset, uint64_t length);
// The first hole that ends after `offset`, clipped to start there. Only what was appended
// through this object or built from disk is mapped.
bool dun_blob_find_hole(dun_blob_t *blob, uint64_t offset, uint64_t *start, uint64_t *length);
bool dun_blob_offset_is_mapped(dun_blob_t *blob, uint64_t offset);
// "Filtered" BLOBs: the run of meta-data blocklets nearest below `from` (inclusive): its lowest
// number and its length, or 0 and 0.
errstack_t *dun_blob_find_trailing_metadata(dun_blob_t *blob, uint64_t from, log_t *log, uint64_t *first,
                                            uint64_t *count);
// Lowest and highest cluster of the data blocklets, and the distinct clusters (at most
// DUN_BLOB_CLUSTER_STATISTICS_LIMIT) as the keys of the table (4-byte keys), cleared first.
errstack_t *dun_blob_compute_cluster_statistics(dun_blob_t *blob, log_t *log, uint32_t *lowest, uint32_t *highest,
                                                hash_table_t *clusters);
// Blocklets with flag DUN_BLOB_BLOCKLET_FLAG_NEW.
errstack_t *dun_blob_count_new_blocklets(dun_blob_t *blob, log_t *log, uint64_t *count);
