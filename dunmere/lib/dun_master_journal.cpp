// The master journal: a pool's journal files and their records.
#include "dunmere/lib/dun_master_journal.h"

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "dunmere/lib/dun_blob_tag.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_journal.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_mutex_lock.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_states.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/dirread.h"
#include "lib_trelmoor_c/filetype.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_quarantine.h"
#include "lib_trelmoor_c/trm_regexp.h"

// The journal object holds these, so they are not file-local.

struct MasterRecord {
    dun_master_journal_record_t record;
    // Recovery resets a corrupt file by this path. The number would not do, because "ab1234.dat"
    // and "1234.dat" both have number 1234.
    std::string path;   // the file, also while the record has no journal object
};

constexpr int kMasterStoreFile = 1;   // the code map of the store's own files
constexpr char kMasterJournalPattern[] = "\\d\\d\\d\\d\\.dat$";
// The end anchor in the pattern above keeps "0007.dat.tmp" from matching there, so a name fits at
// most one of the two.
constexpr char kMasterJournalTemporaryPattern[] = "\\d\\d\\d\\d\\.dat\\.tmp$";


// Owns the mutex, the records and the journal objects in them; settings, statistics, states and
// quarantine are the caller's and stay in use until close. A record moves from idle to active when
// handed out, and back to idle or on to held when returned. Corrupt and left-over records come
// from loading a file, and recovery is what brings them back into use.
struct dun_master_journal {
    uint32_t head_guard;
    trm_mutex_t *mutex;   // "master journal mutex"
    std::string directory;   // the pool root + "journal/"
    dun_settings_t *settings;
    dun_statistics_t *statistics;
    dun_states_t *states;
    std::string states_path;
    trm_quarantine_t *quarantine;
    // Raised by a missing directory, a corrupt file or fewer files than state 23 counted; a
    // recovery that runs to its end clears it.
    uint8_t recovery;
    std::vector<MasterRecord> records;
    uint32_t tail_guard;
};

int dun_master_journal_compare_numbers(const void *a, const void *b) {
    const uint64_t left = static_cast<const dun_master_journal_record_t *>(a)->number;
    const uint64_t right = static_cast<const dun_master_journal_record_t *>(b)->number;
    // Compared rather than subtracted, because the difference of two 64-bit numbers need not fit
    // the int result.
    return left < right ? -1 : left > right ? 1 : 0;
}

namespace {

std::string master_journal_path(const dun_master_journal_t *master, uint64_t number) {
    char name[16];
    // Pads to four digits, so 7 gives "0007.dat", the shape the directory pattern looks for at the
    // next open.
    snprintf(name, sizeof name, "%04lu.dat", static_cast<unsigned long>(number));
    return master->directory + name;
}

// Preserves a corrupt journal file for later study; a failure is only logged.
void master_journal_quarantine(dun_master_journal_t *master, log_t *log, const char *path) {
    // Without a quarantine the corrupt file simply stays in place until recovery resets it.
    if (master->quarantine == nullptr) return;
    rope_t *name = rope_create_printf("corrupt journal file \"%s\"", path);
    trm_quarantine_event_t *event = nullptr;
    errstack_t *error = trm_quarantine_event_create(master->quarantine, log, rope_get_data(name), &event);
    rope_destroy(name);
    if (error == nullptr) {
        error = trm_quarantine_event_preserve_file(event, log, "journal file", path);
        if (error == nullptr) error = dun_settings_write_serialised(master->settings, event, log);
        // Runs after a failed preserve or settings write as well, so an event that was created is
        // closed on every path.
        trm_quarantine_event_close(event, log, nullptr);
    }
    if (error != nullptr) {
        es_push(error, "Error quarantining journal \"%s\".", path);
        if (log != nullptr) log_errstack(log, LOG_LEVEL_WARNING, __FILE__, __func__, __LINE__, error);
        // The error ends here. The caller goes on to record the journal as corrupt whether or not
        // a copy was preserved.
        es_destroy(error);
    }
}

// Loads one journal file and appends its record; a corrupt file is quarantined and recorded
// in state 2 with the recovery flag set.
errstack_t *master_journal_load(dun_master_journal_t *master, log_t *log, const std::string &path,
                                uint64_t number) {
    // Starts as idle, which stands when the file loads and is empty; the branches below change the
    // state for the other two outcomes.
    MasterRecord entry{{DUN_MASTER_JOURNAL_IDLE, number, nullptr}, path};
    errstack_t *error = dun_journal_open_and_load(path.c_str(), log, master->settings, master->statistics, false,
                                                  &entry.record.journal);
    // Only corruption is turned into a record. Any other error goes back to the caller, and no
    // record is added.
    if (error != nullptr && es_get_code(error) != DUN_ERROR_CORRUPT) return error;
    if (error != nullptr) {
        es_destroy(error);
        master->recovery = 1;
        DUN_LOG(log, LOG_LEVEL_WARNING, "Journal file \"%s\" is corrupt. Internal reference #27E3DAEE.", path.c_str());
        master_journal_quarantine(master, log, path.c_str());
        // Close asserts that a record in this state has no journal object, and the total size
        // skips it for the same reason.
        entry.record.state = DUN_MASTER_JOURNAL_CORRUPT;
    } else if (!dun_journal_is_empty(entry.record.journal)) {
        entry.record.state = DUN_MASTER_JOURNAL_LEFT_OVER;
    }
    master->records.push_back(std::move(entry));
    return nullptr;
}

// The journal files in the directory, by name; other entries are logged as foreign.
errstack_t *master_journal_read_directory(dun_master_journal_t *master, log_t *log) {
    trm_regexp_t *pattern = nullptr;
    // The pattern is a constant of this file, so a failure to compile it is a programming error
    // and not a fault of the store.
    if (errstack_t *error = trm_regexp_create(&pattern, kMasterJournalPattern, 0)) {
        es_destroy(error);
        TRM_FAIL("Regexp is not valid.");
        return nullptr;
    }
    trm_regexp_t *temporary_pattern = nullptr;
    if (errstack_t *error = trm_regexp_create(&temporary_pattern, kMasterJournalTemporaryPattern, 0)) {
        es_destroy(error);
        trm_regexp_destroy(pattern);
        TRM_FAIL("Regexp is not valid.");
        return nullptr;
    }
    dirread_t *reader = dirread_create();
    std::vector<std::string> names;
    std::vector<std::string> temporaries;
    errstack_t *error = dun_wrapper_dirread_open(log, kMasterStoreFile, reader, master->directory.c_str());
    if (error == nullptr) {
        rope_t *name = rope_create(nullptr);
        for (;;) {
            bool end = false;
            int type = 0;
            rope_clear(name);
            // Both an error and the end of the directory leave the loop; at a normal end `error`
            // is NULL, so the code after the loop can tell them apart.
            if ((error = dun_wrapper_dirread_next(log, kMasterStoreFile, reader, name, &end, &type)) != nullptr || end) {
                break;
            }
            // The type is tested as well as the name, so a directory called "0001.dat" is logged
            // as foreign and not loaded.
            if (type == FT_FILE && trm_regexp_match(pattern, rope_get_data(name), rope_get_length(name), false)) {
                names.emplace_back(rope_get_data(name), rope_get_length(name));
            } else if (type == FT_FILE &&
                       trm_regexp_match(temporary_pattern, rope_get_data(name), rope_get_length(name), false)) {
                // Only collected here: whether its journal exists is not known until the whole
                // directory has been read.
                temporaries.emplace_back(rope_get_data(name), rope_get_length(name));
            } else {
                DUN_LOG(log, LOG_LEVEL_WARNING, "Repository contains foreign file \"%s%s\".", master->directory.c_str(),
                        rope_get_data(name));
            }
        }
        rope_destroy(name);
        // The reader is closed after a failed read too, and the result of the close is combined
        // with the earlier error.
        error = es_keep_first(error, dun_wrapper_dirread_close(log, kMasterStoreFile, reader));
    }
    dirread_destroy(reader);
    trm_regexp_destroy(temporary_pattern);
    trm_regexp_destroy(pattern);
    // A journal's temporary array is its own to remove when it opens; one whose journal never came
    // to be (a kill before the first write's rename) is nobody's, and would stay for good.
    for (const std::string &temporary : temporaries) {
        // Drops the four characters of ".tmp", so "0003.dat.tmp" is looked up as "0003.dat".
        const std::string journal = temporary.substr(0, temporary.size() - 4);
        // Whole names are compared, prefix included: "ab0003.dat.tmp" is not kept by a file
        // "0003.dat". After the first error nothing more is deleted.
        if (error != nullptr || std::find(names.begin(), names.end(), journal) != names.end()) continue;
        const std::string path = master->directory + temporary;
        error = dun_wrapper_disk_array_delete(master->statistics, log, path.c_str(), "", 1);
        if (error == nullptr) {
            DUN_LOG(log, LOG_LEVEL_NOTICE, "Removed \"%s\", left by a journal's first write.", path.c_str());
        }
    }
    // Directory order is the file system's; loading by name makes the record order repeatable.
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        if (error != nullptr) break;
        // The pattern guarantees that a name ends in four digits and ".dat", so the subtraction
        // cannot wrap: "ab1234.dat" gives 1234. Base 10 is explicit so that the leading zeros of
        // "0042" do not make it octal.
        const uint64_t number = strtoull(name.substr(name.size() - 8, 4).c_str(), nullptr, 10);
        error = master_journal_load(master, log, master->directory + name, number);
    }
    return error;
}

// The lowest number no record holds. The records are sorted by number first; several records
// may hold one number (a foreign prefix before the four digits), which must not hide a gap.
uint64_t master_journal_free_number(dun_master_journal_t *master) {
    // This reorders the records in place, so pointers and indexes into the array taken before the
    // call no longer name the same record.
    std::sort(master->records.begin(), master->records.end(), [](const MasterRecord &a, const MasterRecord &b) {
        return dun_master_journal_compare_numbers(&a.record, &b.record) < 0;
    });
    uint64_t next = 0;
    for (const MasterRecord &entry : master->records) {
        // With numbers 0, 1, 1, 3 the candidate goes to 1 and then 2, the second 1 is below it and
        // passed over, and 3 ends the walk with 2 as the answer. No records at all give 0.
        if (entry.record.number == next) {
            ++next;
        } else if (entry.record.number > next) {
            break;
        }
    }
    return next;
}

// The pointer returned is good only while the records are not sorted, added to or erased, so the
// caller keeps the mutex for as long as it uses it.
MasterRecord *master_journal_find(dun_master_journal_t *master, const dun_journal_t *journal) {
    for (MasterRecord &entry : master->records) {
        if (entry.record.journal == journal) return &entry;
    }
    return nullptr;
}

// Does not touch the journal objects; both callers destroy those first, because the records that
// point to them go with the master.
void master_journal_free(dun_master_journal_t *master) {
    trm_mutex_destroy(master->mutex);
    master->head_guard = DUN_MASTER_JOURNAL_DEAD_HEAD;
    master->tail_guard = DUN_MASTER_JOURNAL_DEAD_TAIL;
    delete master;
}

// Moves the opened entries of `from` into the held journal `into`, then empties `from`.
errstack_t *master_journal_move_entries(dun_journal_t *from, dun_journal_t *into, log_t *log) {
    errstack_t *error = nullptr;
    array_t *tags = dun_journal_get_open_blobs(from);
    for (uint64_t i = 0; i < array_get_length(tags) && error == nullptr; ++i) {
        const auto *tag = static_cast<const dun_blob_tag_t *>(array_get_element(tags, i));
        // An entry both journals name is not added a second time.
        if (!dun_journal_is_blob_open(into, tag)) error = dun_journal_add_blob_open(into, log, tag);
    }
    array_destroy(tags);
    if (error == nullptr) {
        array_t *clusters = dun_journal_get_open_clusters(from);
        array_t *missing = array_create(sizeof(uint32_t));
        for (uint64_t i = 0; i < array_get_length(clusters); ++i) {
            const uint32_t cluster = *static_cast<const uint32_t *>(array_get_element(clusters, i));
            // The clusters `into` lacks are gathered first and added in one call: with 5 and 9 in
            // `from` and 9 already in `into`, only 5 is added.
            if (!dun_journal_is_cluster_open(into, cluster)) array_append(missing, &cluster);
        }
        if (array_get_length(missing) != 0) error = dun_journal_add_clusters_open(into, log, missing);
        array_destroy(missing);
        array_destroy(clusters);
    }
    // The receiving journal is written before the source is cleared. In the other order a failed
    // write could leave the entries in neither file; this way an error up to here leaves them in
    // `from`.
    if (error == nullptr) error = dun_journal_write_if_pending(into, log);
    if (error == nullptr) error = dun_journal_clear(from, log);
    return error;
}

}  // namespace

void dun_master_journal_check(const dun_master_journal_t *master) {
    TRM_ASSERT(master != nullptr, "Master journal is NULL.");
    TRM_ASSERT(master->head_guard == DUN_MASTER_JOURNAL_GUARD_HEAD, "Master journal MAG1.");
    TRM_ASSERT(master->tail_guard == DUN_MASTER_JOURNAL_GUARD_TAIL, "Master journal MAG2.");
}

errstack_t *dun_master_journal_create_directory(dun_statistics_t *statistics, log_t *log, const char *root) {
    // Plain concatenation, so the root must bring its own slash: "/pool/" gives "/pool/journal/",
    // but "/pool" would give "/pooljournal/".
    const std::string directory = std::string(root) + "journal/";
    return dun_wrapper_file_open(statistics, log, kMasterStoreFile, directory.c_str(), directory.size(), FT_DIRECTORY);
}

// Takes no lock on the master itself: get-journal and recover call it with the mutex already held,
// and open calls it before the object has been handed out.
errstack_t *dun_master_journal_set_count(dun_master_journal_t *master, log_t *log, uint64_t count) {
    dun_master_journal_check(master);
    dun_states_set(master->states, DUN_STATES_MASTER_JOURNAL_COUNT, static_cast<int64_t>(count));
    errstack_t *error =
        dun_states_write_file(master->states, log, master->statistics, master->states_path.c_str(), false);
    if (error != nullptr) es_push(error, "Error setting master journal count.");
    return error;
}

errstack_t *dun_master_journal_open(log_t *log, const char *root, dun_settings_t *settings,
                                    dun_statistics_t *statistics, dun_states_t *states, const char *states_path,
                                    trm_quarantine_t *quarantine, dun_master_journal_t **out) {
    *out = nullptr;
    auto *master = new dun_master_journal_t{};
    master->head_guard = DUN_MASTER_JOURNAL_GUARD_HEAD;
    master->tail_guard = DUN_MASTER_JOURNAL_GUARD_TAIL;
    if (errstack_t *error = dun_wrapper_mutex_create(log, &master->mutex, TRM_MUTEX_LEVEL_ANY, "master journal mutex")) {
        // There is no mutex to destroy yet, so the object is deleted directly and not through
        // master_journal_free.
        delete master;
        return error;
    }
    master->directory = std::string(root) + "journal/";
    master->settings = settings;
    master->statistics = statistics;
    master->states = states;
    master->states_path = states_path;
    master->quarantine = quarantine;

    bool exists = false;
    errstack_t *error = dun_wrapper_directory_exists(statistics, log, master->directory.c_str(), &exists);
    if (error == nullptr && !exists) {
        DUN_LOG(log, LOG_LEVEL_WARNING, "Journal directory is missing. Recreating...");
        error = dun_master_journal_create_directory(statistics, log, root);
        // The journals that were in the directory are gone together with the entries they named,
        // so the new empty directory must not pass for a normal one.
        master->recovery = 1;
    }
    if (error == nullptr) error = master_journal_read_directory(master, log);
    const int64_t recorded = dun_states_get(states, DUN_STATES_MASTER_JOURNAL_COUNT);
    const int64_t found = static_cast<int64_t>(master->records.size());
    // With 3 recorded and 2 found the flag is raised; with 2 recorded and 3 found the difference
    // is only logged. Neither case changes state 23 here; recovery or the next new journal does
    // that.
    if (error == nullptr && recorded != 0 && recorded != found) {
        // Fewer files than counted: one went missing, and with it what it named.
        if (found < recorded) master->recovery = 1;
        DUN_LOG(log, LOG_LEVEL_WARNING, "Expected master journal count was %ld, but there are %ld journal files.",
                static_cast<long>(recorded), static_cast<long>(found));
    } else if (error == nullptr && recorded == 0 && found > 0) {
        error = dun_master_journal_set_count(master, log, static_cast<uint64_t>(found));
        if (error == nullptr) DUN_LOG(log, LOG_LEVEL_NOTICE, "Master journal count has been set to %ld.", static_cast<long>(found));
    }
    if (error != nullptr) {
        // The directory read may have loaded some journals before it failed, and the caller gets
        // no master to close them through.
        for (MasterRecord &entry : master->records) {
            if (entry.record.journal == nullptr) continue;
            // Discarded unwritten: the destroy has nothing to report.
            if (errstack_t *dropped = dun_journal_destroy(entry.record.journal, log, true)) es_destroy(dropped);
        }
        master_journal_free(master);
        return error;
    }
    if (dun_settings_get_version(settings) <= 115) dun_settings_set_version(settings, log, 116);
    if (!dun_master_journal_all_empty(master)) DUN_LOG(log, LOG_LEVEL_WARNING, "Journal is not empty.");
    *out = master;
    return nullptr;
}

errstack_t *dun_master_journal_close(dun_master_journal_t *master, log_t *log) {
    dun_master_journal_check(master);
    errstack_t *error = nullptr;
    for (MasterRecord &entry : master->records) {
        const uint32_t state = entry.record.state;
        TRM_ASSERT(state != DUN_MASTER_JOURNAL_ACTIVE, "Still active.");
        // Relies on held being the highest state; a state added above it must be reflected here.
        TRM_ASSERT(state <= DUN_MASTER_JOURNAL_HELD, "Unknown state.");
        if (state == DUN_MASTER_JOURNAL_CORRUPT) {
            TRM_ASSERT(entry.record.journal == nullptr, "Should be NULL.");
            continue;
        }
        // An error does not end the loop, so the remaining journals are still closed. Left-over
        // and held journals are not cleared on the way out.
        error = es_keep_first(error, dun_journal_destroy(entry.record.journal, log, false));
    }
    // Destroys the mutex too, so no other thread may still be inside a call on this master.
    master_journal_free(master);
    return error;
}

errstack_t *dun_master_journal_get_journal(dun_master_journal_t *master, log_t *log, dun_journal_t **out) {
    dun_master_journal_check(master);
    *out = nullptr;
    // Held until return, also while a new file is opened, so two sessions starting together cannot
    // be given the same journal or pick the same free number.
    dun::MutexLock hold(master->mutex);
    for (MasterRecord &entry : master->records) {
        // Left-over and held journals are passed over, because they still hold entries a new
        // session must not mix with its own.
        if (entry.record.state == DUN_MASTER_JOURNAL_IDLE) {
            entry.record.state = DUN_MASTER_JOURNAL_ACTIVE;
            *out = entry.record.journal;
            return nullptr;
        }
    }
    const uint64_t number = master_journal_free_number(master);
    // Four digits are all the name can carry: "10000.dat" would match the directory pattern by its
    // last eight characters and be read back as number 0.
    TRM_ASSERT(number <= DUN_MASTER_JOURNAL_MAX_NUMBER, "Number too high.");
    const std::string path = master_journal_path(master, number);
    dun_journal_t *journal = nullptr;
    if (errstack_t *error =
            dun_journal_open_and_load(path.c_str(), log, master->settings, master->statistics, false, &journal)) {
        return error;
    }
    // The new record is not in the array yet, hence the one added. The count follows the open, so
    // a failed open leaves it unchanged, and the record follows the count, so on failure here the
    // journal can be destroyed with nothing pointing to it.
    if (errstack_t *error = dun_master_journal_set_count(master, log, master->records.size() + 1)) {
        return es_keep_first(error, dun_journal_destroy(journal, log, false));
    }
    master->records.push_back({{DUN_MASTER_JOURNAL_ACTIVE, number, journal}, path});
    *out = journal;
    return nullptr;
}

errstack_t *dun_master_journal_put_journal(dun_master_journal_t *master, log_t *log, dun_journal_t *journal,
                                           bool keep) {
    dun_master_journal_check(master);
    dun::MutexLock hold(master->mutex);
    MasterRecord *returned = master_journal_find(master, journal);
    TRM_ASSERT(returned != nullptr, "Unknown journal.");
    // Catches a journal returned twice: the first return has already made it idle or held.
    TRM_ASSERT(returned->record.state == DUN_MASTER_JOURNAL_ACTIVE, "Journal is not currently active.");
    if (!keep || dun_journal_is_empty(journal)) {
        returned->record.state = DUN_MASTER_JOURNAL_IDLE;
        return nullptr;
    }
    for (MasterRecord &entry : master->records) {
        // At most one record is held, since a journal becomes held only when this search finds
        // none. The returned one is still active here, so its entries cannot be moved into itself.
        if (entry.record.state == DUN_MASTER_JOURNAL_HELD && entry.record.journal != nullptr) {
            errstack_t *error = master_journal_move_entries(journal, entry.record.journal, log);
            returned->record.state = DUN_MASTER_JOURNAL_IDLE;
            return error;
        }
    }
    // The first non-empty return becomes the collector. Nothing later turns it idle again, so it
    // stays out of circulation until close.
    returned->record.state = DUN_MASTER_JOURNAL_HELD;
    return nullptr;
}

array_t *dun_master_journal_get_open_blobs(dun_master_journal_t *master) {
    dun_master_journal_check(master);
    dun::MutexLock hold(master->mutex);
    // The set sorts by unsigned byte value and drops duplicates. Tags are stored with their
    // explicit length, so a zero byte inside one does not cut it short.
    std::set<std::string> tags;
    for (MasterRecord &entry : master->records) {
        // Active and held journals name what this run has open; only the previous run's entries
        // are wanted.
        if (entry.record.state != DUN_MASTER_JOURNAL_LEFT_OVER) continue;
        array_t *open = dun_journal_get_open_blobs(entry.record.journal);
        for (uint64_t i = 0; i < array_get_length(open); ++i) {
            const auto *tag = static_cast<const dun_blob_tag_t *>(array_get_element(open, i));
            tags.emplace(reinterpret_cast<const char *>(dun_blob_tag_get_data(tag)), dun_blob_tag_get_length(tag));
        }
        array_destroy(open);
    }
    array_t *result = array_create(sizeof(dun_blob_tag_t));
    for (const std::string &bytes : tags) {
        dun_blob_tag_t tag;
        dun_blob_tag_initialise(&tag, bytes.data(), bytes.size());
        array_append(result, &tag);
    }
    return result;
}

array_t *dun_master_journal_get_open_clusters(dun_master_journal_t *master) {
    dun_master_journal_check(master);
    dun::MutexLock hold(master->mutex);
    std::set<uint32_t> clusters;
    for (MasterRecord &entry : master->records) {
        if (entry.record.state != DUN_MASTER_JOURNAL_LEFT_OVER) continue;
        array_t *open = dun_journal_get_open_clusters(entry.record.journal);
        const auto *numbers = static_cast<const uint32_t *>(array_get_data(open));
        // The numbers are copied into the set before the array is destroyed, because `numbers`
        // points into that array.
        clusters.insert(numbers, numbers + array_get_length(open));
        array_destroy(open);
    }
    array_t *result = array_create(sizeof(uint32_t));
    for (uint32_t cluster : clusters) array_append(result, &cluster);
    return result;
}

uint64_t dun_master_journal_get_count(dun_master_journal_t *master) {
    dun_master_journal_check(master);
    dun::MutexLock hold(master->mutex);
    // Corrupt records count as well, just as they do in state 23, which counts files whether or
    // not they load.
    return master->records.size();
}

bool dun_master_journal_get_flag(dun_master_journal_t *master) {
    dun_master_journal_check(master);
    dun::MutexLock hold(master->mutex);
    return master->recovery != 0;
}

bool dun_master_journal_all_empty(dun_master_journal_t *master) {
    dun_master_journal_check(master);
    dun::MutexLock hold(master->mutex);
    // Corrupt records do not make this false, although what they named is unknown; the recovery
    // flag reports them.
    return std::none_of(master->records.begin(), master->records.end(), [](const MasterRecord &entry) {
        return entry.record.state == DUN_MASTER_JOURNAL_LEFT_OVER;
    });
}

int64_t dun_master_journal_get_state(dun_master_journal_t *master, uint64_t number) {
    dun_master_journal_check(master);
    dun::MutexLock hold(master->mutex);
    for (const MasterRecord &entry : master->records) {
        // Two records can share a number, such as "0001.dat" and "ab0001.dat"; the first in the
        // current array order answers.
        if (entry.record.number == number) return entry.record.state;
    }
    // States run from 0 to 4, so -1 cannot be mistaken for one; that is why the result is signed.
    return -1;
}

errstack_t *dun_master_journal_recover(dun_master_journal_t *master, log_t *log) {
    dun_master_journal_check(master);
    dun::MutexLock hold(master->mutex);
    // Records rebuilt from a corrupt file are loaded again at the end of the array, so the walk
    // stops at the records it started with.
    size_t remaining = master->records.size();
    // `i` advances only past records that stay. With idle A, corrupt B and left-over C, A moves
    // `i` to 1, B is erased and reloaded at the end, and C slides into index 1 and is emptied
    // there. Three steps are then done and the rebuilt B at index 2 is not visited.
    for (size_t i = 0; remaining > 0; --remaining) {
        MasterRecord &entry = master->records[i];
        if (entry.record.state == DUN_MASTER_JOURNAL_CORRUPT) {
            // Copies, because `entry` refers into the array and the erase below invalidates it.
            const std::string path = entry.path;
            const uint64_t number = entry.record.number;
            // The file is reset before the record is erased, so a failed reset leaves the corrupt
            // record in place for another recovery.
            if (errstack_t *error = dun_journal_reset_file(path.c_str(), log, master->settings, master->statistics)) {
                return error;
            }
            master->records.erase(master->records.begin() + static_cast<ptrdiff_t>(i));
            if (errstack_t *error = master_journal_load(master, log, path, number)) return error;
            continue;
        }
        if (entry.record.state == DUN_MASTER_JOURNAL_LEFT_OVER) {
            if (errstack_t *error = dun_journal_clear(entry.record.journal, log)) return error;
            if (errstack_t *error = dun_journal_write_if_pending(entry.record.journal, log)) return error;
            // Set only after the emptied journal has been written. If the clear or the write
            // fails, the record stays left-over and get-journal will not hand it out.
            entry.record.state = DUN_MASTER_JOURNAL_IDLE;
        }
        ++i;
    }
    if (errstack_t *error = dun_master_journal_set_count(master, log, master->records.size())) return error;
    // Last on purpose: each error return above leaves a raised flag standing, so an unfinished
    // recovery is not taken for a complete one.
    master->recovery = 0;
    return nullptr;
}

uint64_t dun_master_journal_get_total_size(dun_master_journal_t *master) {
    dun_master_journal_check(master);
    dun::MutexLock hold(master->mutex);
    uint64_t total = 0;
    for (const MasterRecord &entry : master->records) {
        // A corrupt record has no journal object to ask for its size, so its file is left out of
        // the sum.
        if (entry.record.state != DUN_MASTER_JOURNAL_CORRUPT) total += dun_journal_get_file_size(entry.record.journal);
    }
    return total;
}
