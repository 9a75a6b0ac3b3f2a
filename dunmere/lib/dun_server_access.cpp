// dunmere/lib/dun_server_access.cpp: the server's table of open stores and mapped segments.
#include "dunmere/lib/dun_server_access.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dunmere/lib/dun_config.h"
#include "dunmere/lib/dun_connect_info.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_handle.h"
#include "dunmere/lib/dun_hooks.h"
#include "dunmere/lib/dun_log.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/transact.h"
#include "lib_trelmoor_c/trm_error.h"
#include "lib_trelmoor_c/trm_program.h"
#include "lib_trelmoor_c/trm_shared_memory.h"

namespace {

// Keeps one shared table of open stores, keyed by root directory, and one of mapped shared memory
// segments, keyed by name. Callers ask for a store or segment, get the existing entry or a newly
// made one, and give counted references back when done. A store stays open at zero references
// until it is closed explicitly, while a segment is unmapped when its last reference is released.
// One mutex guards both tables and the counts, and is held during opening and closing too, so two
// callers cannot open the same store at once.
constexpr uint32_t open_in_background = 0x3A972922;

// Creates a handle and connects it to the store directory. On failure the handle is destroyed here
// and the output stays null, so the caller has nothing to free; the log parameter is there only to
// fit the operations table.
errstack_t *local_connect(const char *root_dir, log_t *, dun_handle_t **out) {
    *out = nullptr;
    dun_handle_t *handle = dun_handle_create(DUN_HANDLE_TYPE_LOCAL, nullptr,
                                             trm_program_is_set() ? trm_program_name() : nullptr, nullptr);
    dun_connect_info_t *info = dun_connect_info_create();
    info->type = DUN_HANDLE_TYPE_LOCAL;
    rope_set_string(info->local_store_path, root_dir);
    errstack_t *error = dun_handle_connect(handle, info);
    // The connect information is needed only for the call above and is released before the result
    // is looked at, which covers both outcomes.
    dun_connect_info_destroy(info);
    if (error != nullptr) {
        dun_handle_destroy(handle);
        return error;
    }
    *out = handle;
    return nullptr;
}
errstack_t *local_open(dun_handle_t *handle, uint32_t mode, log_t *log) { return dun_handle_open(handle, mode, 0, log); }
errstack_t *access_local_close(dun_handle_t *handle, log_t *log) { return dun_handle_close(handle, true, 0, log); }

// The initialisers are positional, so their order must follow the fields of the operations type.
constexpr dun_server_access_store_ops_t local_store_ops = {
    local_connect, dun_handle_attach_observe, dun_handle_detach_observe, local_open, access_local_close, dun_handle_destroy};
// One pointer serves all access objects of the process. A handle must be closed and destroyed by
// the same operations that connected it, so change the pointer only while no store is open.
const dun_server_access_store_ops_t *store_ops = &local_store_ops;

// The result points into the virtual server's own rope and lasts only as long as that does. A
// missing root directory gives a fallback text and not null, because strcmp in find_store needs a
// string.
const char *root_of(const dun_config_vserver_t *vserver) {
    return vserver->root_dir != nullptr ? vserver->root_dir->data : "";
}

// Null means there is nobody to observe, either because there is no transaction or because it has
// no observer; callers then skip both the attach and the detach.
trm_observe_t *observer_of(transaction_t *transaction) {
    return transaction != nullptr ? tr_get_observer(transaction) : nullptr;
}

// Under the mutex.
uint64_t find_store(dun_server_access_t *access, const char *root) {
    for (uint64_t i = 0; i < array_get_length(access->stores); i++) {
        auto *entry = *static_cast<dun_server_access_store_t **>(array_get_element(access->stores, i));
        // Roots are compared as plain text, so "/srv/a" and "/srv/a/" count as two different
        // stores. UINT64_MAX stands for not found.
        if (strcmp(entry->root_dir->data, root) == 0) return i;
    }
    return UINT64_MAX;
}

// The index must come from a search made under the same hold of the mutex, since another thread
// may add or delete entries once it is released.
dun_server_access_store_t *store_at(dun_server_access_t *access, uint64_t index) {
    return *static_cast<dun_server_access_store_t **>(array_get_element(access->stores, index));
}

// The entry a new attach of the name would share: a retired one is only ever released.
uint64_t find_segment(dun_server_access_t *access, const char *name) {
    for (uint64_t i = 0; i < array_get_length(access->segments); i++) {
        auto *entry = *static_cast<dun_server_access_segment_t **>(array_get_element(access->segments, i));
        if (!entry->retired && strcmp(entry->name->data, name) == 0) return i;
    }
    return UINT64_MAX;
}

dun_server_access_segment_t *segment_at(dun_server_access_t *access, uint64_t index) {
    return *static_cast<dun_server_access_segment_t **>(array_get_element(access->segments, index));
}

// Whether the segment's name still denotes the object that is mapped: the same POSIX object
// (device and inode) or the same System V identifier for the key.
bool segment_still_named(const trm_shared_memory_t *segment) {
    if (segment->kind == TRM_SHARED_MEMORY_XSI) {
        char *end = nullptr;
        // strtoll reports an out-of-range number only through errno, which therefore has to be
        // cleared first. The name must be a decimal key from end to end: "123" is accepted, while
        // "123x" leaves text behind and counts as no longer named.
        errno = 0;
        const long long key = strtoll(segment->name.data, &end, 10);
        if (errno != 0 || end == segment->name.data || *end != '\0') return false;
        // With size and flags of zero shmget only looks the key up and creates nothing. If the key
        // was removed and made again, the identifier differs and the mapping is stale.
        return shmget(static_cast<key_t>(key), 0, 0) == segment->descriptor;
    }
    struct stat mapped;
    struct stat named;
    // The kept descriptor refers to the mapped object even after its name is gone. While it is
    // open the inode number cannot be given to another object, so equal device and inode numbers
    // mean the same object.
    if (segment->descriptor < 0 || fstat(segment->descriptor, &mapped) != 0) return false;
    // O_CREAT is left out, so the check never brings a missing segment into being. Any failure
    // here counts as a changed name and makes the caller map afresh.
    const int fd = shm_open(segment->name.data, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool same = fstat(fd, &named) == 0 && named.st_dev == mapped.st_dev && named.st_ino == mapped.st_ino;
    close(fd);
    return same;
}

// Unmaps the entry's segment and forgets it; the caller holds the mutex.
void free_segment_entry(dun_server_access_t *access, uint64_t index) {
    // Meant for an entry without references, since users would otherwise lose their mapping. A
    // failed unmap is only logged; the entry is forgotten regardless.
    dun_server_access_segment_t *entry = segment_at(access, index);
    errstack_t *error = trm_shared_memory_unmap(entry->segment);
    if (error != nullptr) {
        DUN_LOG(access->log, 6, "%s", es_text(error, 4));
        es_destroy(error);
    }
    trm_shared_memory_destroy(entry->segment);
    rope_destroy(entry->name);
    trm_mem_free(entry);
    // The array holds just a pointer to the entry, so the slot can go after the entry's memory.
    // The index is good no longer after this.
    array_delete(access->segments, index);
}

// Frees the entry but leaves its slot in the array; the caller must remove the slot before
// releasing the mutex, or a later search would read freed memory.
void free_store_entry(dun_server_access_store_t *entry) {
    store_ops->destroy(entry->handle);
    rope_destroy(entry->root_dir);
    trm_mem_free(entry);
}

// Under the mutex: the entry of the virtual server's store, opened now if need be.
errstack_t *open_locked(dun_server_access_t *access, transaction_t *transaction, dun_config_vserver_t *vserver,
                        uint32_t mode, dun_server_access_store_t **out) {
    *out = nullptr;
    const char *root = root_of(vserver);
    uint64_t index = find_store(access, root);
    // A store that is already open is returned as it is, so the requested mode has an effect only
    // for the call that really opens it.
    if (index != UINT64_MAX) {
        *out = store_at(access, index);
        return nullptr;
    }
    dun_handle_t *handle = nullptr;
    errstack_t *error = store_ops->connect(root, access->log, &handle);
    if (error != nullptr) return error;
    // The observer belongs to the transaction while the store may outlive it. It is therefore
    // attached just for the opening and detached again on success as well as after a failed open.
    trm_observe_t *observe = observer_of(transaction);
    if (observe != nullptr) {
        error = store_ops->attach_observe(handle, observe);
        if (error != nullptr) {
            store_ops->destroy(handle);
            return error;
        }
    }
    DUN_LOG(access->log, 4, "Opening Dunmere \"%s\" ...", root);
    error = store_ops->open(handle, mode, access->log);
    if (error != nullptr) {
        if (observe != nullptr) error = es_keep_first(error, store_ops->detach_observe(handle, observe));
        store_ops->destroy(handle);
        return error;
    }
    auto *entry = static_cast<dun_server_access_store_t *>(trm_mem_alloc(sizeof(dun_server_access_store_t)));
    entry->handle = handle;
    // An entry starts without references. dun_server_access_open_reference adds its own before the
    // mutex is released; dun_server_access_open_store leaves the count alone.
    entry->references = 0;
    entry->root_dir = rope_create(root);
    array_append(access->stores, &entry);
    DUN_LOG(access->log, 4, "Opened Dunmere \"%s\".", root);
    if (observe != nullptr) {
        error = store_ops->detach_observe(handle, observe);
        if (error != nullptr) {
            array_delete(access->stores, array_get_length(access->stores) - 1);
            free_store_entry(entry);
            return error;
        }
    }
    *out = entry;
    return nullptr;
}

}  // namespace

// Null brings back the local store operations.
void dun_server_access_set_store_ops(const dun_server_access_store_ops_t *ops) {
    store_ops = ops != nullptr ? ops : &local_store_ops;
}

// Guard words at both ends of the object catch a wrong pointer or an overwritten object. The
// public functions that take an access object call this before they lock its mutex.
void dun_server_access_check(const dun_server_access_t *access) {
    TRM_ASSERT(access != nullptr, "NULL server access object!");
    TRM_ASSERT(access->head_guard == DUN_SERVER_ACCESS_GUARD_HEAD, "Invalid magic1!");
    TRM_ASSERT(access->tail_guard == DUN_SERVER_ACCESS_GUARD_TAIL, "Invalid magic2!");
}

// Sets the attach and release functions as hooks, so code that knows only the hooks can reach
// them. Each dun_server_access_create sets the same two functions again.
void dun_server_access_register_hooks(void) {
    dun_hook_segment_attach.set(&dun_server_access_attach_segment);
    dun_hook_segment_release.set(&dun_server_access_release_segment);
}

dun_server_access_t *dun_server_access_create(log_t *log) {
    dun_server_access_register_hooks();
    auto *access = static_cast<dun_server_access_t *>(trm_mem_alloc(sizeof(dun_server_access_t)));
    access->head_guard = DUN_SERVER_ACCESS_GUARD_HEAD;
    trm_mutex_initialise(&access->mutex, "dun server access", 0);
    access->log = log;
    // Both arrays hold pointers to separately allocated entries, so an entry handed out by
    // dun_server_access_open_reference keeps its address when the array grows.
    access->stores = array_create(sizeof(dun_server_access_store_t *));
    access->segments = array_create(sizeof(dun_server_access_segment_t *));
    // Set last, so an object passes dun_server_access_check only once its mutex and arrays exist.
    access->tail_guard = DUN_SERVER_ACCESS_GUARD_TAIL;
    return access;
}

// All stores must be closed first and all segment references given back; both are asserted. The
// head guard is overwritten at the start, so a call that arrives during the teardown fails its
// check.
void dun_server_access_destroy(dun_server_access_t *access) {
    dun_server_access_check(access);
    access->head_guard = DUN_SERVER_ACCESS_DEAD_HEAD;
    TRM_ASSERT(array_get_length(access->stores) == 0, "Destroying with active Dunmeres!");
    trm_mutex_lock(&access->mutex);
    // Entries are freed without deleting their slots, which keeps the index in step with the
    // array; the arrays themselves go after the loop. An unmap error is dropped so that the
    // remaining entries are still freed.
    for (uint64_t i = 0; i < array_get_length(access->segments); i++) {
        dun_server_access_segment_t *entry = segment_at(access, i);
        TRM_ASSERT(entry->references == 0, "Destroying a segment that is still referenced.");
        errstack_t *error = trm_shared_memory_unmap(entry->segment);
        if (error != nullptr) es_destroy(error);
        trm_shared_memory_destroy(entry->segment);
        rope_destroy(entry->name);
        trm_mem_free(entry);
    }
    trm_mutex_unlock(&access->mutex);
    array_destroy(access->segments);
    array_destroy(access->stores);
    trm_mutex_finalise(&access->mutex);
    access->tail_guard = DUN_SERVER_ACCESS_DEAD_TAIL;
    trm_mem_free(access);
}

// Opens the store if need be but takes no reference, so the handle is good only until someone
// closes the store. Use dun_server_access_open_reference to keep it open.
errstack_t *dun_server_access_open_store(dun_server_access_t *access, transaction_t *transaction,
                                         dun_config_vserver_t *vserver, uint32_t mode, dun_handle_t **out) {
    dun_server_access_check(access);
    trm_mutex_lock(&access->mutex);
    dun_server_access_store_t *entry = nullptr;
    errstack_t *error = open_locked(access, transaction, vserver, mode, &entry);
    trm_mutex_unlock(&access->mutex);
    TRM_ASSERT((error == nullptr) != (entry == nullptr), "Must either return an error stack or an access entry.");
    *out = entry != nullptr ? entry->handle : nullptr;
    return error;
}

// Like dun_server_access_open_store, but counts a reference that makes dun_server_access_close
// refuse. Each success needs one matching call of dun_server_access_release or
// dun_server_access_release_entry.
errstack_t *dun_server_access_open_reference(dun_server_access_t *access, transaction_t *transaction,
                                             dun_config_vserver_t *vserver, dun_handle_t **out,
                                             dun_server_access_store_t **entry_out) {
    dun_server_access_check(access);
    trm_mutex_lock(&access->mutex);
    dun_server_access_store_t *entry = nullptr;
    errstack_t *error = open_locked(access, transaction, vserver, open_in_background, &entry);
    // Counted under the same hold of the mutex as the opening; otherwise a close could slip in
    // between and free the entry.
    if (entry != nullptr) entry->references++;
    trm_mutex_unlock(&access->mutex);
    // Comparing the two tests with != demands that exactly one of error and entry is set.
    TRM_ASSERT((error == nullptr) != (entry == nullptr), "Must either return an error stack or an access entry.");
    *out = entry != nullptr ? entry->handle : nullptr;
    if (entry_out != nullptr) *entry_out = entry;
    return error;
}

// Finds the entry by the virtual server's root and does nothing when that store is not open.
// Reaching zero does not close the store, it only allows a later close.
void dun_server_access_release(dun_server_access_t *access, dun_config_vserver_t *vserver) {
    dun_server_access_check(access);
    trm_mutex_lock(&access->mutex);
    uint64_t index = find_store(access, root_of(vserver));
    if (index != UINT64_MAX) {
        dun_server_access_store_t *entry = store_at(access, index);
        TRM_ASSERT(entry->references > 0, "Attempt to release Dunmere with zero reference count!");
        entry->references--;
    }
    trm_mutex_unlock(&access->mutex);
}

// Takes the entry itself, so no virtual server or search is needed. The caller must still hold the
// reference it gives back, because an entry without references may be closed and freed.
void dun_server_access_release_entry(dun_server_access_t *access, dun_server_access_store_t *entry) {
    dun_server_access_check(access);
    trm_mutex_lock(&access->mutex);
    TRM_ASSERT(entry->references > 0, "Attempt to release Dunmere with zero reference count!");
    entry->references--;
    trm_mutex_unlock(&access->mutex);
}

// The answer holds for the moment of the call only; another thread may open or close the store
// right after the mutex is released.
bool dun_server_access_is_open(dun_server_access_t *access, dun_config_vserver_t *vserver) {
    dun_server_access_check(access);
    trm_mutex_lock(&access->mutex);
    bool open = find_store(access, root_of(vserver)) != UINT64_MAX;
    trm_mutex_unlock(&access->mutex);
    return open;
}

// Closing a store that is not open succeeds. With references left, the call fails with
// DUN_ERROR_ACCESS and the store stays open. Once the closing itself has begun, the entry is
// removed even if that reports an error, so a returned error does not by itself mean the store is
// still open.
errstack_t *dun_server_access_close(dun_server_access_t *access, transaction_t *transaction,
                                    dun_config_vserver_t *vserver) {
    dun_server_access_check(access);
    const char *root = root_of(vserver);
    trm_mutex_lock(&access->mutex);
    uint64_t index = find_store(access, root);
    if (index == UINT64_MAX) {
        trm_mutex_unlock(&access->mutex);
        return nullptr;
    }
    dun_server_access_store_t *entry = store_at(access, index);
    trm_observe_t *observe = observer_of(transaction);
    errstack_t *error = nullptr;
    if (observe != nullptr) {
        error = store_ops->attach_observe(entry->handle, observe);
        if (error != nullptr) {
            trm_mutex_unlock(&access->mutex);
            return error;
        }
    }
    // The observer is already attached at this point, so the refusal has to detach it before
    // returning. With two clients on the store the count is 2 and the close is refused until both
    // have released.
    if (entry->references != 0) {
        error = es_create(DUN_ERROR_ACCESS, "Unable to close Dunmere \"%s\" due to active client connections.", root);
        if (observe != nullptr) error = es_keep_first(error, store_ops->detach_observe(entry->handle, observe));
        trm_mutex_unlock(&access->mutex);
        return error;
    }
    DUN_LOG(access->log, 4, "Closing Dunmere \"%s\"...", root);
    rope_t *closed_root = rope_create(root);   // the virtual server may share the entry's text
    error = store_ops->close(entry->handle, access->log);
    // Detaching needs the handle, so it must come before free_store_entry destroys it. Its error
    // is held back and combined with the close error at the end.
    errstack_t *detach_error = observe != nullptr ? store_ops->detach_observe(entry->handle, observe) : nullptr;
    array_delete(access->stores, index);
    free_store_entry(entry);
    DUN_LOG(access->log, 4, "Closed Dunmere \"%s\".", closed_root->data);
    rope_destroy(closed_root);
    trm_mutex_unlock(&access->mutex);
    return es_keep_first(error, detach_error);
}

void dun_server_access_close_all(dun_server_access_t *access) {
    dun_server_access_check(access);
    trm_mutex_lock(&access->mutex);
    // An error from one store is logged and the loop goes on to the next. The slots keep their
    // freed pointers until the array is cleared below, all within one hold of the mutex, so no
    // search can meet them.
    for (uint64_t i = 0; i < array_get_length(access->stores); i++) {
        dun_server_access_store_t *entry = store_at(access, i);
        errstack_t *error = store_ops->close(entry->handle, access->log);
        DUN_LOG(access->log, 4, "Closing Dunmere \"%s\" ...", entry->root_dir->data);
        free_store_entry(entry);
        if (error != nullptr) {
            DUN_LOG(access->log, 8, "%s", es_text(error, 4));
            es_destroy(error);
        }
    }
    array_clear(access->stores);
    trm_mutex_unlock(&access->mutex);
}

// Shares an existing mapping when its name still denotes the same object, and maps the segment
// anew otherwise. Each success counts one reference, to be given back through
// dun_server_access_release_segment with the same name and segment.
errstack_t *dun_server_access_attach_segment(dun_server_access_t *access, const char *name, uint32_t type,
                                             trm_shared_memory_t **out) {
    dun_server_access_check(access);
    *out = nullptr;
    trm_mutex_lock(&access->mutex);
    uint64_t index = find_segment(access, name);
    dun_server_access_segment_t *entry = index == UINT64_MAX ? nullptr : segment_at(access, index);
    // A client may remove its segment and make another under the same name: a mapping kept
    // from before would then read and write the old one's bytes.
    if (entry != nullptr && !segment_still_named(entry->segment)) {
        if (entry->references == 0) {
            free_segment_entry(access, index);
        } else {
            // Suppose one user holds "/seg", the client recreates it and a second user attaches.
            // The old entry is retired with its count of 1, and a new entry with the same name
            // also gets 1, so two entries can share a name.
            entry->retired = true;   // its users keep it; nobody attaches it again
        }
        entry = nullptr;
    }
    if (entry == nullptr) {
        // The rope becomes the entry's name when the mapping succeeds and is destroyed here when
        // it fails.
        rope_t *rope = rope_create(name);
        trm_shared_memory_t *segment = nullptr;
        errstack_t *error = trm_shared_memory_open(rope, type, PROT_READ | PROT_WRITE, &segment);
        if (error != nullptr) {
            rope_destroy(rope);
            trm_mutex_unlock(&access->mutex);
            // The code from the shared memory layer is replaced, so callers see
            // DUN_ERROR_BAD_VALUE whatever the cause was.
            es_set_code(error, DUN_ERROR_BAD_VALUE);
            return error;
        }
        entry = static_cast<dun_server_access_segment_t *>(trm_mem_alloc(sizeof(dun_server_access_segment_t)));
        entry->segment = segment;
        entry->references = 0;
        entry->name = rope;
        entry->retired = false;
        array_append(access->segments, &entry);
    }
    // One more reference would wrap the count to 0 and the entry would look unused while it still
    // has users.
    if (entry->references == UINT64_MAX) {
        trm_mutex_unlock(&access->mutex);
        return es_create(DUN_ERROR_RESOURCES, "Too many shared memory segments mapped.");
    }
    entry->references++;
    *out = entry->segment;
    trm_mutex_unlock(&access->mutex);
    return nullptr;
}

void dun_server_access_release_segment(dun_server_access_t *access, const char *name, trm_shared_memory_t *segment) {
    dun_server_access_check(access);
    trm_mutex_lock(&access->mutex);
    uint64_t index = UINT64_MAX;
    for (uint64_t i = 0; i < array_get_length(access->segments) && index == UINT64_MAX; i++) {
        const dun_server_access_segment_t *entry = segment_at(access, i);
        // The name alone is not enough, as a retired entry may have the same one; the segment
        // pointer tells which mapping the caller was given. This search includes retired entries,
        // unlike find_segment.
        if (entry->segment == segment && strcmp(entry->name->data, name) == 0) index = i;
    }
    TRM_ASSERT(index != UINT64_MAX, "Releasing segment not found.");
    dun_server_access_segment_t *entry = segment_at(access, index);
    TRM_ASSERT(entry->references > 0, "Releasing segment with no references.");
    // The last user gone, the mapping goes: the next attach maps whatever the name then is.
    if (--entry->references == 0) free_segment_entry(access, index);
    trm_mutex_unlock(&access->mutex);
}

// Forgets a segment nobody uses. Retired entries are passed over by find_segment, so a name that
// survives only in one of them is reported as not found, and an entry with references is refused
// with DUN_ERROR_ACCESS.
errstack_t *dun_server_access_delete_segment(dun_server_access_t *access, const char *name) {
    dun_server_access_check(access);
    trm_mutex_lock(&access->mutex);
    uint64_t index = find_segment(access, name);
    if (index == UINT64_MAX) {
        trm_mutex_unlock(&access->mutex);
        return es_create(TRM_ERROR_NOT_FOUND, "The shared memory segment \"%s\" can not be found.", name);
    }
    dun_server_access_segment_t *entry = segment_at(access, index);
    if (entry->references != 0) {
        trm_mutex_unlock(&access->mutex);
        return es_create(DUN_ERROR_ACCESS, "The shared memory segment \"%s\" is currently in use.", name);
    }
    free_segment_entry(access, index);
    trm_mutex_unlock(&access->mutex);
    return nullptr;
}
