// Journal files: the opened-and-not-yet-durably-closed BLOBs and clusters of one session.
#include "dunmere/lib/dun_journal.h"

#include <stddef.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dunmere/lib/dun_blob_tag.h"
#include "dunmere/lib/dun_bytes.h"
#include "dunmere/lib/dun_disk_reserve.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/sf_md5.h"
#include "lib_trelmoor_c/trm_disk_array.h"
#include "lib_trelmoor_c/trm_metrics.h"

// The journal object holds these, so they are not file-local.

enum : uint8_t { kJournalOpened = 0, kJournalClosed = 1 };
// These values are the type bytes stored in the file, so changing them breaks existing journals.
// They also set the sort order: BLOB entries come before cluster entries.
enum : uint8_t { kJournalBlob = 0, kJournalCluster = 1 };

// One opened or closed record. A BLOB entry uses the tag and leaves cluster at 0; a cluster entry
// uses cluster and leaves the tag zeroed. Only the first tag_width bytes of the tag are compared
// or written to the file.
struct JournalEntry {
    uint8_t action;
    uint8_t type;
    uint32_t cluster;
    uint64_t sequence;
    uint8_t tag[DUN_BLOB_TAG_MAX_WIDTH];
};

using JournalEntries = std::vector<JournalEntry>;


// The in-memory journal, from which each write rebuilds the complete file. The guards are the
// first and last fields, and dun_journal_check tests both on entry to the public calls that take a
// journal.
struct dun_journal {
    uint32_t head_guard;
    dun_statistics_t *statistics;
    uint64_t tag_width;
    // Number for the next entry added. Within one key, compaction uses it to tell which entry came
    // later.
    uint64_t next_sequence;
    // In the order of adding until a compaction sorts them by key, so code must not take the array
    // order as the order of events.
    JournalEntries entries;
    uint64_t added;             // entries added since the last successful write
    uint8_t compaction_pending; // set by every close
    std::string path;
    std::string temporary;      // path + ".tmp"
    // Size of the file as last opened or renamed into place, not of the entries now in memory.
    // Each write reports its difference from this value to the disk statistic.
    uint64_t file_size;
    uint64_t size_limit;        // JournalFileSize_
    uint32_t tail_guard;
};

namespace {

// Orders entries by type, then BLOBs by tag bytes and clusters by number. Action and sequence are
// left out on purpose, so the opens and closes of one item compare equal and fall into one group.
// The clusters are compared rather than subtracted because a uint32_t difference would wrap.
int journal_compare_keys(const JournalEntry &a, const JournalEntry &b, uint64_t tag_width) {
    if (a.type != b.type) return a.type < b.type ? -1 : 1;
    if (a.type == kJournalBlob) return memcmp(a.tag, b.tag, tag_width);
    return a.cluster == b.cluster ? 0 : a.cluster < b.cluster ? -1 : 1;
}

// For each key, the opened entries that no later close cancels.
void journal_compact(JournalEntries &entries, uint64_t tag_width) {
    // The sequence breaks ties within a key because std::sort does not keep the order of equal
    // elements, and the cancelling below needs each key's entries from oldest to newest.
    std::sort(entries.begin(), entries.end(), [tag_width](const JournalEntry &a, const JournalEntry &b) {
        const int order = journal_compare_keys(a, b, tag_width);
        return order != 0 ? order < 0 : a.sequence < b.sequence;
    });
    JournalEntries kept;
    kept.reserve(entries.size());
    size_t begin = 0;
    // Each round handles the entries from begin up to, but not including, end, which all share one
    // key; sorting has put them side by side.
    while (begin < entries.size()) {
        size_t end = begin + 1;
        while (end < entries.size() && journal_compare_keys(entries[begin], entries[end], tag_width) == 0) ++end;
        // One key's entries, walked newest first: each close cancels the newest open before it.
        const size_t first_kept = kept.size();
        // Closes not yet matched with an older open. For open 1, open 2, close 3 the walk counts
        // the close, uses it up on open 2 and keeps open 1. For close 1, open 2 it keeps open 2,
        // and the close, having no older open, is dropped.
        uint64_t pending_closes = 0;
        for (size_t i = end; i-- > begin;) {
            if (entries[i].action == kJournalClosed) {
                ++pending_closes;
            } else if (pending_closes > 0) {
                --pending_closes;
            } else {
                kept.push_back(entries[i]);
            }
        }
        // The walk pushed this key's survivors newest first. Turning round only that stretch
        // restores rising sequence within the key and leaves the earlier keys alone, so the result
        // is still fully sorted.
        std::reverse(kept.begin() + static_cast<ptrdiff_t>(first_kept), kept.end());
        begin = end;
    }
    entries.swap(kept);
}

// Lets the queries see what is open without reordering the live entries or touching
// compaction_pending. Each call copies and sorts the whole list, so asking about many items one by
// one is costly.
JournalEntries journal_compacted_copy(const dun_journal_t *journal) {
    JournalEntries copy = journal->entries;
    journal_compact(copy, journal->tag_width);
    return copy;
}

// Bytes an entry takes in the file: action 1, type 1 and sequence 8, then the tag or a 4-byte
// cluster number. With a 16-byte tag, a BLOB entry takes 26. Only the type is read from the entry,
// so the decoder can call this before it has filled in the rest.
uint64_t journal_entry_size(const dun_journal_t *journal, const JournalEntry &entry) {
    return entry.type == kJournalBlob ? journal->tag_width + 10 : 14;
}

// Appends in memory only; the caller decides whether a write follows. The tag is null for cluster
// entries, otherwise it must hold at least tag_width bytes.
void journal_add(dun_journal_t *journal, uint8_t action, uint8_t type, uint32_t cluster, const uint8_t *tag) {
    JournalEntry entry{};
    entry.action = action;
    entry.type = type;
    entry.cluster = cluster;
    entry.sequence = journal->next_sequence++;
    if (tag != nullptr) memcpy(entry.tag, tag, journal->tag_width);
    journal->entries.push_back(entry);
    ++journal->added;
    // Only a close can cancel something, so a journal that has gained nothing but opens skips the
    // sort at the next write.
    if (action == kJournalClosed) journal->compaction_pending = 1;
}

// The width is checked here because journal_add and the lookups read tag_width bytes through the
// returned pointer; a shorter tag would be read past its end.
const uint8_t *journal_tag_bytes(const dun_journal_t *journal, const dun_blob_tag_t *tag) {
    TRM_ASSERT(dun_blob_tag_get_length(tag) == journal->tag_width, "BLOB tag has the wrong width for the journal.");
    return dun_blob_tag_get_data(tag);
}

// The element size is all that can be checked: an array of some other 4-byte type would pass and
// be read as cluster numbers.
const uint32_t *journal_cluster_numbers(const array_t *clusters) {
    TRM_ASSERT(array_get_element_size(clusters) == sizeof(uint32_t), "Array is wrong type.");
    return static_cast<const uint32_t *>(array_get_data(clusters));
}

// The data blocks of the entries in array order, each sealed, and the file digest over the
// blocks' digests.
std::vector<uint8_t> journal_build_blocks(const dun_journal_t *journal, uint8_t file_digest[SF_MD5_WIDTH]) {
    std::vector<uint8_t> blocks;
    size_t block = 0;   // offset of the block being filled
    // The bytes used exclude the count byte, so the next entry goes at 1 + used.
    uint64_t used = DUN_JOURNAL_BLOCK_ROOM;   // forces a first block
    sf_md5_state_t digest;
    sf_md5_init(&digest);
    // Finishes the current block: filler up to byte 495, the block's MD5 at 496, then that MD5
    // into the file digest. The filler must come first because the MD5 covers it. After 35 cluster
    // entries used is 490, which leaves 5 filler bytes; at 495 the filler length is 0.
    auto seal = [&]() {
        uint8_t *bytes = blocks.data() + block;
        memset(bytes + 1 + used, DUN_JOURNAL_FILLER, DUN_JOURNAL_DIGEST_OFFSET - 1 - used);
        sf_md5_buffer(bytes, DUN_JOURNAL_DIGEST_OFFSET, bytes + DUN_JOURNAL_DIGEST_OFFSET);
        sf_md5_update(&digest, bytes + DUN_JOURNAL_DIGEST_OFFSET, SF_MD5_WIDTH);
    };
    for (const JournalEntry &entry : journal->entries) {
        const uint64_t size = journal_entry_size(journal, entry);
        // An entry that does not fit starts a new block, since entries are not split. With 490
        // bytes used, another 14-byte cluster entry would reach 504, over the room of 495.
        if (blocks.empty() || used + size > DUN_JOURNAL_BLOCK_ROOM) {
            if (!blocks.empty()) seal();
            block = blocks.size();
            // The resize zeroes the new block, so its entry count starts at 0. It can also move
            // the buffer, which is why the block pointer is worked out again from the offset each
            // time.
            blocks.resize(block + DUN_JOURNAL_BLOCK_SIZE);
            used = 0;
        }
        uint8_t *bytes = blocks.data() + block;
        // The count is a single byte. An entry takes at least 10 bytes, so the 495 bytes of room
        // run out after 49 at most, well before the count could wrap.
        TRM_ASSERT(bytes[0] < 255, "Too many entries!");
        ++bytes[0];
        uint8_t *at = bytes + 1 + used;
        at[0] = entry.action;
        at[1] = entry.type;
        dun_put_le64(at + 2, entry.sequence);
        if (entry.type == kJournalBlob) {
            memcpy(at + 10, entry.tag, journal->tag_width);
        } else {
            dun_put_le32(at + 10, entry.cluster);
        }
        used += size;
    }
    // Seals the last, usually part-filled block. With no entries there is no block, and the file
    // digest is the MD5 of no data.
    if (!blocks.empty()) seal();
    sf_md5_final(&digest, file_digest);
    return blocks;
}

// The file digest goes in before the header's own MD5 is taken, so that the MD5 covers it too. The
// version is stored low byte first, as journal_load reads it.
void journal_build_header(uint8_t header[DUN_JOURNAL_BLOCK_SIZE], const uint8_t file_digest[SF_MD5_WIDTH]) {
    memset(header, DUN_JOURNAL_FILLER, DUN_JOURNAL_BLOCK_SIZE);
    dun_put_le32(header, DUN_JOURNAL_MAGIC);
    header[4] = DUN_JOURNAL_VERSION & 0xFF;
    header[5] = DUN_JOURNAL_VERSION >> 8;
    memcpy(header + 6, file_digest, SF_MD5_WIDTH);
    sf_md5_buffer(header, DUN_JOURNAL_DIGEST_OFFSET, header + DUN_JOURNAL_DIGEST_OFFSET);
}

// Writes the whole journal to the temporary array, then renames it over the journal and syncs
// the directory, so that the rename survives a crash before the write reports success.
errstack_t *journal_write_once(dun_journal_t *journal, log_t *log) {
    const uint64_t start = trm_metrics_now();
    const char *temporary = journal->temporary.c_str();
    uint64_t ignored = 0;
    trm_disk_array_t *array = nullptr;
    bool created = false;
    errstack_t *error =
        dun_wrapper_disk_array_create(journal->statistics, log, nullptr, temporary, "", 1, 1, DUN_JOURNAL_BLOCK_SIZE,
                                      0, &ignored);
    if (error == nullptr) {
        error = dun_wrapper_disk_array_open(journal->statistics, log, &array, nullptr, temporary, "", 1, 1,
                                            DUN_JOURNAL_BLOCK_SIZE, 0, false, &created);
    }
    if (error != nullptr) {
        es_push(error, "An error was encountered while writing to the journal file \"%s\".", temporary);
        return error;
    }
    // Compacting here keeps cancelled pairs out of the file. It changes the live entries, but not
    // which items count as open, so it does no harm if the write fails later.
    if (journal->compaction_pending) {
        journal_compact(journal->entries, journal->tag_width);
        journal->compaction_pending = 0;
    }
    uint8_t file_digest[SF_MD5_WIDTH];
    const std::vector<uint8_t> blocks = journal_build_blocks(journal, file_digest);
    const uint64_t data_blocks = blocks.size() / DUN_JOURNAL_BLOCK_SIZE;
    if (data_blocks != 0) {
        // Data blocks start at block 1; block 0 is kept for the header, which is written after
        // them.
        error = dun_wrapper_disk_array_write_blocks(journal->statistics, log, array, blocks.data(), 1, data_blocks,
                                                    &ignored);
    }
    // The loader reads every block up to the end of the array and expects a valid digest in each,
    // so blocks beyond the last data block must go.
    if (error == nullptr && dun_wrapper_disk_array_get_block_count(array) > 1 + data_blocks) {
        error = dun_wrapper_disk_array_truncate(journal->statistics, log, array, 1 + data_blocks, &ignored);
    }
    if (error == nullptr) {
        uint8_t header[DUN_JOURNAL_BLOCK_SIZE];
        journal_build_header(header, file_digest);
        error = dun_wrapper_disk_array_write_blocks(journal->statistics, log, array, header, 0, 1, &ignored);
    }
    // The contents must be on disk before the rename; otherwise a crash could leave the journal's
    // name on a file whose blocks never arrived.
    if (error == nullptr) error = dun_wrapper_disk_array_sync(journal->statistics, log, array);
    // Taken before the close, which ends the use of the array.
    const uint64_t size = dun_wrapper_disk_array_get_byte_size(array);
    // The array is closed even after a failure, and the rename below runs only if the close
    // succeeded as well.
    error = es_keep_first(error, dun_wrapper_disk_array_close(journal->statistics, log, array));
    if (error == nullptr) {
        error = dun_wrapper_disk_array_rename(journal->statistics, log, temporary, journal->path.c_str(), "", 1);
    }
    if (error == nullptr) {
        if (journal->statistics != nullptr) {
            dun_statistics_add(journal->statistics, log, DUN_STAT_DISK,
                               static_cast<int64_t>(size) - static_cast<int64_t>(journal->file_size));
        }
        // Once the rename has worked the new file is the journal, so its size counts even if the
        // directory sync then fails. In that case added stays as it was and the entries remain
        // pending.
        journal->file_size = size;
        error = dun_wrapper_sync_directory_of(journal->statistics, log, 1, journal->path.c_str());
    }
    // Entries count as written only once the new file is durable under its name.
    if (error == nullptr) journal->added = 0;
    trm_metrics_add("journal write", start);
    return error;
}

// A failed write leaves no temporary array behind: on a full disk it would hold blocks the
// pool needs, and the next write starts with a new one anyway. A journal write is one the
// pool needs to go on (every change is recorded in a journal first), so a full disk gives it
// the pool's reserve.
errstack_t *journal_write(dun_journal_t *journal, log_t *log) {
    return dun_disk_reserve_write(log, journal->path.c_str(), [&]() -> errstack_t * {
        errstack_t *error = journal_write_once(journal, log);
        if (error != nullptr) {
            // A failure to delete is dropped so that the caller gets the error of the write
            // itself.
            if (errstack_t *removed =
                    dun_wrapper_disk_array_delete(journal->statistics, log, journal->temporary.c_str(), "", 1)) {
                es_destroy(removed);
            }
        }
        return error;
    });
}

// Builds the one error shape for all damage: the reason inside, the general message on top.
errstack_t *journal_corrupt(const char *reason) {
    errstack_t *error = es_create(DUN_ERROR_CORRUPT, "%s", reason);
    es_push(error, "The journal file is corrupt.");
    return error;
}

// Decodes one data block's entries into the journal.
errstack_t *journal_decode_block(dun_journal_t *journal, const uint8_t *block) {
    const uint8_t count = block[0];
    // The writer starts a block only when it has an entry to put in it, so a count of 0 cannot
    // come from a proper write.
    if (count == 0) return journal_corrupt("Journal block holds no entries.");
    uint64_t at = 1;
    for (uint8_t i = 0; i < count; ++i) {
        // The bounds are checked twice: here for the action and type bytes, and below for the full
        // entry once the type has given its size. An entry may end exactly at byte 496, where the
        // digest begins.
        if (at + 2 > DUN_JOURNAL_DIGEST_OFFSET) return journal_corrupt("Log entry too big.");
        const uint8_t action = block[at];
        const uint8_t type = block[at + 1];
        if (type != kJournalBlob && type != kJournalCluster) return journal_corrupt("Unknown entry type.");
        if (action != kJournalOpened && action != kJournalClosed) return journal_corrupt("Unknown entry action.");
        JournalEntry entry{};
        entry.action = action;
        entry.type = type;
        const uint64_t size = journal_entry_size(journal, entry);
        if (at + size > DUN_JOURNAL_DIGEST_OFFSET) return journal_corrupt("Log entry too big.");
        entry.sequence = dun_get_le64(block + at + 2);
        if (type == kJournalBlob) {
            memcpy(entry.tag, block + at + 10, journal->tag_width);
        } else {
            entry.cluster = dun_get_le32(block + at + 10);
        }
        journal->entries.push_back(entry);
        at += size;
    }
    return nullptr;
}

// Reads header and data blocks of an opened array into the journal.
errstack_t *journal_load(dun_journal_t *journal, log_t *log, trm_disk_array_t *array) {
    const uint64_t blocks = dun_wrapper_disk_array_get_block_count(array);
    uint8_t header[DUN_JOURNAL_BLOCK_SIZE];
    // Starts as true, so the block counts as complete only if the read clears the flag. It is set
    // again before each data block.
    bool short_read = true;
    if (blocks == 0) return journal_corrupt("Internal reference #59FDD5CA.");
    if (errstack_t *error = dun_wrapper_disk_array_read_blocks(journal->statistics, log, array, &short_read, header, 0, 1)) {
        return error;
    }
    if (short_read) return journal_corrupt("Internal reference #59FDD5CA.");
    // The header's own MD5 is checked before any field is used, so a damaged version number is
    // reported as corruption and not as a newer format.
    if (!sf_md5_matches(header, DUN_JOURNAL_DIGEST_OFFSET, header + DUN_JOURNAL_DIGEST_OFFSET)) {
        return journal_corrupt("Internal reference #F7447DB1.");
    }
    const uint32_t first_word = dun_get_le32(header);
    const bool version_1 = first_word == 1;
    if (!version_1) {
        if (first_word != DUN_JOURNAL_MAGIC) return journal_corrupt("Internal reference #EB3CEDAB.");
        const uint16_t version = static_cast<uint16_t>(header[4] | header[5] << 8);
        if (version >= 3) {
            errstack_t *error = es_create(DUN_ERROR_NEWER_PROGRAM, "Unknown journal file format.");
            es_push(error, "You need a newer version of this program to read this Dunmere.");
            return error;
        }
    }
    sf_md5_state_t digest;
    sf_md5_init(&digest);
    uint8_t block[DUN_JOURNAL_BLOCK_SIZE];
    for (uint64_t n = 1; n < blocks; ++n) {
        short_read = true;
        if (errstack_t *error =
                dun_wrapper_disk_array_read_blocks(journal->statistics, log, array, &short_read, block, n, 1)) {
            return error;
        }
        if (short_read) return journal_corrupt("Internal reference #E9193E1D.");
        if (!sf_md5_matches(block, DUN_JOURNAL_DIGEST_OFFSET, block + DUN_JOURNAL_DIGEST_OFFSET)) {
            return journal_corrupt("Internal reference #DB5BB5A5.");
        }
        // Feeds the stored block digests in block order, as the writer did. Blocks that are each
        // valid but missing, added or swapped therefore still change the file digest.
        sf_md5_update(&digest, block + DUN_JOURNAL_DIGEST_OFFSET, SF_MD5_WIDTH);
        if (errstack_t *error = journal_decode_block(journal, block)) return error;
    }
    uint8_t file_digest[SF_MD5_WIDTH];
    sf_md5_final(&digest, file_digest);
    // A version 1 header has no file digest to compare with, so there only the checks on each
    // block apply.
    if (!version_1 && memcmp(file_digest, header + 6, SF_MD5_WIDTH) != 0) {
        return journal_corrupt("Internal reference #1A1B1430.");
    }
    return nullptr;
}

// Releases the memory only, without writing. Both guards are first overwritten with values that
// dun_journal_check rejects.
void journal_free(dun_journal_t *journal) {
    journal->head_guard = DUN_JOURNAL_DEAD_HEAD;
    journal->tail_guard = DUN_JOURNAL_DEAD_TAIL;
    delete journal;
}

void journal_continue_sequence(dun_journal_t *journal) {
    journal_compact(journal->entries, journal->tag_width);
    journal->compaction_pending = 0;
    journal->next_sequence = journal->entries.empty() ? 0 : journal->entries.back().sequence + 1;
}

}  // namespace

// The null test comes first because the guards are read through the pointer.
void dun_journal_check(const dun_journal_t *journal) {
    TRM_ASSERT(journal != nullptr, "Journal is NULL.");
    TRM_ASSERT(journal->head_guard == DUN_JOURNAL_GUARD_HEAD, "Journal MAG1.");
    TRM_ASSERT(journal->tail_guard == DUN_JOURNAL_GUARD_TAIL, "Journal MAG2.");
}

// On success the caller owns the journal and must end it with dun_journal_destroy. On failure the
// object is freed here and the out pointer stays null.
errstack_t *dun_journal_open(const char *path, log_t *log, const dun_settings_t *settings,
                             dun_statistics_t *statistics, bool skip_load, dun_journal_t **out) {
    *out = nullptr;
    // The braces zero every field, so sequence, added count and file size start at 0.
    auto *journal = new dun_journal_t{};
    journal->head_guard = DUN_JOURNAL_GUARD_HEAD;
    journal->statistics = statistics;
    journal->tag_width = dun_settings_get_tag_width(settings);
    journal->path = path;
    journal->temporary = journal->path + ".tmp";
    journal->size_limit = static_cast<uint64_t>(dun_settings_get_integer(settings, DUN_SETTING_JournalFileSize_));
    journal->tail_guard = DUN_JOURNAL_GUARD_TAIL;

    // A temporary array left by an interrupted write is never the journal.
    if (errstack_t *error = dun_wrapper_disk_array_delete(statistics, log, journal->temporary.c_str(), "", 1)) {
        journal_free(journal);
        return error;
    }
    bool exists = false;
    errstack_t *error = dun_wrapper_disk_array_exists(statistics, log, path, "", 1, &exists);
    if (error != nullptr) {
        journal_free(journal);
        return error;
    }
    if (!exists) {
        if ((error = journal_write(journal, log)) != nullptr) {
            // The write may have failed after its rename, in the directory sync, so a file may
            // already exist at the path. If the rename was never reached, file_size is still 0 and
            // the subtraction below changes nothing; otherwise it takes back what the write had
            // added.
            if (errstack_t *removed = dun_wrapper_disk_array_delete(statistics, log, path, "", 1)) es_destroy(removed);
            if (statistics != nullptr) {
                dun_statistics_subtract(statistics, log, DUN_STAT_DISK, static_cast<int64_t>(journal->file_size));
            }
            journal_free(journal);
            return error;
        }
    }
    trm_disk_array_t *array = nullptr;
    bool created = false;
    error = dun_wrapper_disk_array_open(statistics, log, &array, nullptr, path, "", 1, 1, DUN_JOURNAL_BLOCK_SIZE, 0,
                                        false, &created);
    if (error != nullptr) {
        journal_free(journal);
        return error;
    }
    // The starting point for the size difference that the next write reports.
    journal->file_size = dun_wrapper_disk_array_get_byte_size(array);
    // When loading is skipped not a single block is read, so damaged contents do not stop the
    // open; dun_journal_reset_file depends on this.
    if (!skip_load) {
        if (created) DUN_LOG(log, LOG_LEVEL_WARNING, "The journal file is incomplete, using partial journal.");
        error = journal_load(journal, log, array);
    }
    error = es_keep_first(error, dun_wrapper_disk_array_close(statistics, log, array));
    if (error != nullptr) {
        journal_free(journal);
        return error;
    }
    *out = journal;
    return nullptr;
}

errstack_t *dun_journal_open_and_load(const char *path, log_t *log, const dun_settings_t *settings,
                                      dun_statistics_t *statistics, bool keep_raw, dun_journal_t **out) {
    if (errstack_t *error = dun_journal_open(path, log, settings, statistics, false, out)) return error;
    // A raw journal keeps the file's entries as stored, closes included, and its next_sequence
    // stays 0.
    if (!keep_raw) journal_continue_sequence(*out);
    return nullptr;
}

errstack_t *dun_journal_reset_file(const char *path, log_t *log, const dun_settings_t *settings,
                                   dun_statistics_t *statistics) {
    dun_journal_t *journal = nullptr;
    if (errstack_t *error = dun_journal_open(path, log, settings, statistics, true, &journal)) return error;
    journal_continue_sequence(journal);
    // Nothing was loaded, so this final write puts a journal without entries in place of the old
    // file.
    return dun_journal_destroy(journal, log, false);
}

// The journal is freed even when the write fails, so the caller must not use it again whatever the
// result. With discard set the file stays as the last write left it.
errstack_t *dun_journal_destroy(dun_journal_t *journal, log_t *log, bool discard) {
    dun_journal_check(journal);
    errstack_t *error = discard ? nullptr : journal_write(journal, log);
    journal_free(journal);
    return error;
}

errstack_t *dun_journal_add_blob_open(dun_journal_t *journal, log_t *log, const dun_blob_tag_t *tag) {
    dun_journal_check(journal);
    journal_add(journal, kJournalOpened, kJournalBlob, 0, journal_tag_bytes(journal, tag));
    return journal_write(journal, log);
}

errstack_t *dun_journal_add_clusters_open(dun_journal_t *journal, log_t *log, const array_t *clusters) {
    dun_journal_check(journal);
    const uint32_t *numbers = journal_cluster_numbers(clusters);
    // All clusters are added before the single write, so a batch costs one rewrite of the file. An
    // empty array still causes that rewrite.
    for (uint64_t i = 0; i < array_get_length(clusters); ++i) {
        journal_add(journal, kJournalOpened, kJournalCluster, numbers[i], nullptr);
    }
    return journal_write(journal, log);
}

// A close raises the added count, so dun_journal_write_if_pending will write it even if no open
// follows.
void dun_journal_add_blob_close(dun_journal_t *journal, const dun_blob_tag_t *tag) {
    dun_journal_check(journal);
    journal_add(journal, kJournalClosed, kJournalBlob, 0, journal_tag_bytes(journal, tag));
}

void dun_journal_add_cluster_close(dun_journal_t *journal, uint32_t cluster) {
    dun_journal_check(journal);
    journal_add(journal, kJournalClosed, kJournalCluster, cluster, nullptr);
}

void dun_journal_add_clusters_close(dun_journal_t *journal, const array_t *clusters) {
    dun_journal_check(journal);
    const uint32_t *numbers = journal_cluster_numbers(clusters);
    for (uint64_t i = 0; i < array_get_length(clusters); ++i) {
        journal_add(journal, kJournalClosed, kJournalCluster, numbers[i], nullptr);
    }
}

// Numbering is not restarted: entries added afterwards carry on from the current next_sequence.
errstack_t *dun_journal_clear(dun_journal_t *journal, log_t *log) {
    dun_journal_check(journal);
    journal->entries.clear();
    journal->added = 0;
    journal->compaction_pending = 0;
    return journal_write(journal, log);
}

errstack_t *dun_journal_write_if_pending(dun_journal_t *journal, log_t *log) {
    dun_journal_check(journal);
    // The count drops to 0 only after a complete write, so entries whose write failed are tried
    // again here.
    return journal->added != 0 ? journal_write(journal, log) : nullptr;
}

// An item opened twice and closed once still counts as open. The compacted copy holds opened
// entries only, so the loop need not look at the action.
bool dun_journal_is_blob_open(dun_journal_t *journal, const dun_blob_tag_t *tag) {
    dun_journal_check(journal);
    const uint8_t *bytes = journal_tag_bytes(journal, tag);
    for (const JournalEntry &entry : journal_compacted_copy(journal)) {
        if (entry.type == kJournalBlob && memcmp(entry.tag, bytes, journal->tag_width) == 0) return true;
    }
    return false;
}

bool dun_journal_is_cluster_open(dun_journal_t *journal, uint32_t cluster) {
    dun_journal_check(journal);
    for (const JournalEntry &entry : journal_compacted_copy(journal)) {
        if (entry.type == kJournalCluster && entry.cluster == cluster) return true;
    }
    return false;
}

// A compacted copy is sorted by key, so equal keys lie next to each other.
array_t *dun_journal_get_open_blobs(dun_journal_t *journal) {
    dun_journal_check(journal);
    array_t *tags = array_create(sizeof(dun_blob_tag_t));
    const JournalEntry *previous = nullptr;
    for (const JournalEntry &entry : journal_compacted_copy(journal)) {
        if (entry.type != kJournalBlob) continue;
        // A BLOB opened several times has several entries left, side by side. The pointer to the
        // previous one stays valid because the copy lives until the loop ends.
        if (previous != nullptr && memcmp(previous->tag, entry.tag, journal->tag_width) == 0) continue;
        dun_blob_tag_t tag;
        dun_blob_tag_initialise(&tag, entry.tag, journal->tag_width);
        array_append(tags, &tag);
        previous = &entry;
    }
    return tags;
}

array_t *dun_journal_get_open_clusters(dun_journal_t *journal) {
    dun_journal_check(journal);
    array_t *clusters = array_create(sizeof(uint32_t));
    for (const JournalEntry &entry : journal_compacted_copy(journal)) {
        if (entry.type != kJournalCluster) continue;
        const uint64_t count = array_get_length(clusters);
        // Cluster entries come in rising order, so comparing with the last number added is enough
        // to drop repeats: entries 7, 7, 9 give 7, 9.
        if (count != 0 && *static_cast<uint32_t *>(array_get_last(clusters)) == entry.cluster) continue;
        array_append(clusters, &entry.cluster);
    }
    return clusters;
}

// Tells whether anything is still open, not whether the list has entries: an open and its matching
// close make two entries, yet the journal counts as empty.
bool dun_journal_is_empty(dun_journal_t *journal) {
    dun_journal_check(journal);
    return journal_compacted_copy(journal).empty();
}

// Goes by the file as last opened or written. Entries still waiting in memory do not count, and a
// write that compacts can bring a full journal back under the limit.
bool dun_journal_is_full(const dun_journal_t *journal) {
    dun_journal_check(journal);
    return journal->file_size >= journal->size_limit;
}

uint64_t dun_journal_get_file_size(const dun_journal_t *journal) {
    dun_journal_check(journal);
    return journal->file_size;
}

uint64_t dun_journal_get_entry_count(const dun_journal_t *journal) {
    dun_journal_check(journal);
    return journal->entries.size();
}
