// dunmere/lib/dun_cluster_queue_core.cpp: entries, sub-queues and the waiters' walk of the
// cluster queue (see dun_cluster_queue_private.h).
#include "dunmere/lib/dun_cluster_queue_private.h"

#include "dunmere/lib/dun_cluster_body.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"

namespace {

void cluster_queue_list_put(dun_cluster_queue_list_t *list, dun_cluster_queue_entry_t *entry) {
    TRM_ASSERT(entry->on == nullptr, "Link not single.");
    entry->where = list->insert(list->end(), entry);
    entry->on = list;
}

void cluster_queue_list_take(dun_cluster_queue_entry_t *entry) {
    TRM_ASSERT(entry->on != nullptr, "Entry is on no list.");
    entry->on->erase(entry->where);
    entry->on = nullptr;
}

bool cluster_queue_unregister(dun_cluster_queue_sub_t *sub, const dun_cluster_queue_entry_t *entry, uint32_t cluster) {
    auto found = sub->registry.find(cluster);
    if (found == sub->registry.end() || found->second.entry != entry) return false;
    sub->registry.erase(found);
    return true;
}

void cluster_queue_unregister_all(dun_cluster_queue_sub_t *sub, dun_cluster_queue_entry_t *entry) {
    // A header write's range can be wide and sparse: its clusters are its items.
    uint32_t removed = 0;
    if (entry->type == DUN_CLUSTER_QUEUE_HEADER_WRITE) {
        for (const dun_cluster_queue_header_item &item : entry->items)
            removed += cluster_queue_unregister(sub, entry, item.cluster) ? 1 : 0;
    } else {
        for (uint64_t cluster = entry->first; cluster <= entry->last; cluster++)
            removed += cluster_queue_unregister(sub, entry, static_cast<uint32_t>(cluster)) ? 1 : 0;
    }
    TRM_ASSERT(removed == entry->count, "Expected removal.");
}

}   // namespace

const char *dun_cluster_queue_type_name(uint32_t type) {
    static const char *const names[] = {"body read",   "header read", "body random",       "body truncate",
                                        "header write", "body write", "body shrink alloc", "temp body delete"};
    TRM_ASSERT(type < sizeof names / sizeof names[0], "Bad entry type %u.", type);
    return names[type];
}

const char *dun_cluster_queue_state_name(uint32_t state) {
    static const char *const names[] = {"initial",       "read active",  "read complete", "write pending",
                                        "write active",  "write failed", "write complete"};
    TRM_ASSERT(state < sizeof names / sizeof names[0], "Bad entry state %u.", state);
    return names[state];
}

bool dun_cluster_queue_type_is_read(uint32_t type) {
    dun_cluster_queue_type_name(type);
    return type <= DUN_CLUSTER_QUEUE_BODY_RANDOM;
}

bool dun_cluster_queue_type_is_write(uint32_t type) { return !dun_cluster_queue_type_is_read(type); }

bool dun_cluster_queue_can_merge(uint32_t request_type, uint32_t entry_type) {
    switch (request_type) {
    case DUN_CLUSTER_QUEUE_HEADER_READ:
    case DUN_CLUSTER_QUEUE_HEADER_WRITE:
        return entry_type == DUN_CLUSTER_QUEUE_HEADER_WRITE;
    case DUN_CLUSTER_QUEUE_BODY_READ:
    case DUN_CLUSTER_QUEUE_BODY_RANDOM:
    case DUN_CLUSTER_QUEUE_BODY_TRUNCATE:
    case DUN_CLUSTER_QUEUE_BODY_WRITE:
        return entry_type == DUN_CLUSTER_QUEUE_BODY_WRITE;
    case DUN_CLUSTER_QUEUE_BODY_SHRINK_ALLOC:
    case DUN_CLUSTER_QUEUE_TEMP_BODY_DELETE:
        return false;
    default:
        TRM_ASSERT(false, "Bad entry type %u.", request_type);
        return false;
    }
}

dun_cluster_queue_entry_t *dun_cluster_queue_entry_create(uint32_t type, uint32_t first, uint32_t last,
                                                          uint64_t size) {
    dun_cluster_queue_type_name(type);
    TRM_ASSERT(first != 0 && first <= last, "Bad cluster range [%u, %u].", first, last);
    auto *entry = new dun_cluster_queue_entry_t;
    entry->type = type;
    entry->first = first;
    entry->last = last;
    entry->count = last - first + 1;
    entry->size = size;
    return entry;
}

void dun_cluster_queue_entry_check(const dun_cluster_queue_entry_t *entry) {
    TRM_ASSERT(entry != nullptr, "Cluster queue entry is NULL.");
    TRM_ASSERT(entry->head_guard == DUN_CLUSTER_QUEUE_ENTRY_GUARD_HEAD, "Cluster queue entry mag1.");
    TRM_ASSERT(entry->tail_guard == DUN_CLUSTER_QUEUE_ENTRY_GUARD_TAIL, "Cluster queue entry mag2.");
}

bool dun_cluster_queue_entry_release(dun_cluster_queue_entry_t *entry) {
    dun_cluster_queue_entry_check(entry);
    TRM_ASSERT(entry->references > 0, "Cluster queue entry has no references.");
    if (--entry->references > 0) return false;
    TRM_ASSERT(entry->state == DUN_CLUSTER_QUEUE_READ_COMPLETE || entry->state == DUN_CLUSTER_QUEUE_WRITE_FAILED ||
                   entry->state == DUN_CLUSTER_QUEUE_WRITE_COMPLETE,
               "Cannot finalise an entry in state: %s.", dun_cluster_queue_state_name(entry->state));
    TRM_ASSERT(entry->on == nullptr, "Link not single at entry finalisation.");
    if (entry->error != nullptr) es_destroy(entry->error);
    entry->error = nullptr;
    if (entry->body != nullptr) dun_cluster_body_destroy(entry->body);
    entry->body = nullptr;
    for (dun_cluster_queue_header_item &item : entry->items) trm_mem_free(item.image);
    entry->items.clear();
    entry->head_guard = DUN_CLUSTER_QUEUE_ENTRY_DEAD_HEAD;
    entry->tail_guard = DUN_CLUSTER_QUEUE_ENTRY_DEAD_TAIL;
    delete entry;
    return true;
}

void dun_cluster_queue_sub_check(const dun_cluster_queue_sub_t *sub) {
    TRM_ASSERT(sub->reads + sub->pending + sub->active + sub->failed + sub->held == sub->total,
               "Entry counts do not tally.");
}

void dun_cluster_queue_sub_register(dun_cluster_queue_sub_t *sub, dun_cluster_queue_entry_t *entry, uint32_t cluster,
                                    uint32_t item) {
    const bool added = sub->registry.emplace(cluster, dun_cluster_queue_registration{item, entry}).second;
    TRM_ASSERT(added, "Unexpected entry in registry.");
}

const dun_cluster_queue_registration *dun_cluster_queue_sub_lookup(const dun_cluster_queue_sub_t *sub,
                                                                  uint32_t cluster) {
    auto found = sub->registry.find(cluster);
    return found == sub->registry.end() ? nullptr : &found->second;
}

void dun_cluster_queue_sub_add_read(dun_cluster_queue_sub_t *sub, dun_cluster_queue_entry_t *entry) {
    dun_cluster_queue_entry_check(entry);
    TRM_ASSERT(dun_cluster_queue_type_is_read(entry->type), "Not a read entry.");
    TRM_ASSERT(entry->count == 1, "Read entries must pertain to a single cluster.");
    TRM_ASSERT(entry->size == 0, "Read entries must not have any size.");
    dun_cluster_queue_sub_register(sub, entry, entry->first, 0);
    entry->state = DUN_CLUSTER_QUEUE_READ_ACTIVE;
    cluster_queue_list_put(&sub->read_list, entry);
    sub->reads++;
    sub->total++;
    dun_cluster_queue_sub_check(sub);
}

namespace {

void cluster_queue_register_write(dun_cluster_queue_sub_t *sub, dun_cluster_queue_entry_t *entry) {
    dun_cluster_queue_entry_check(entry);
    TRM_ASSERT(dun_cluster_queue_type_is_write(entry->type), "Not a write entry.");
    if (entry->type != DUN_CLUSTER_QUEUE_HEADER_WRITE) {
        for (uint64_t cluster = entry->first; cluster <= entry->last; cluster++)
            dun_cluster_queue_sub_register(sub, entry, static_cast<uint32_t>(cluster), 0);
    } else {
        TRM_ASSERT(!entry->items.empty() && entry->items.size() == entry->count, "Header write without its items.");
        for (uint32_t i = 0; i < entry->items.size(); i++)
            dun_cluster_queue_sub_register(sub, entry, entry->items[i].cluster, i);
    }
}

}   // namespace

void dun_cluster_queue_sub_add_write(dun_cluster_queue_sub_t *sub, dun_cluster_queue_entry_t *entry) {
    cluster_queue_register_write(sub, entry);
    entry->state = DUN_CLUSTER_QUEUE_WRITE_PENDING;
    cluster_queue_list_put(&sub->pending_list, entry);
    sub->pending++;
    sub->total++;
    sub->bytes += entry->size;
    dun_cluster_queue_sub_check(sub);
}

uint32_t dun_cluster_queue_sub_add_header_item(dun_cluster_queue_sub_t *sub, dun_cluster_queue_entry_t *entry,
                                               uint32_t cluster, uint8_t *image, uint64_t size, uint64_t stamp) {
    dun_cluster_queue_entry_check(entry);
    TRM_ASSERT(entry->type == DUN_CLUSTER_QUEUE_HEADER_WRITE, "Expected pending write headers.");
    TRM_ASSERT(entry->state == DUN_CLUSTER_QUEUE_WRITE_PENDING || entry->state == DUN_CLUSTER_QUEUE_WRITE_FAILED,
               "Header items join only a header write that waits.");
    const auto item = static_cast<uint32_t>(entry->items.size());
    dun_cluster_queue_sub_register(sub, entry, cluster, item);
    entry->items.push_back({cluster, image, stamp});
    if (cluster < entry->first) entry->first = cluster;
    if (cluster > entry->last) entry->last = cluster;
    entry->count++;
    entry->size += size;
    sub->bytes += size;
    return item;
}

int64_t dun_cluster_queue_sub_resize(dun_cluster_queue_sub_t *sub, dun_cluster_queue_entry_t *entry, uint64_t size) {
    dun_cluster_queue_entry_check(entry);
    TRM_ASSERT(sub->bytes >= entry->size, "Queue bytes below an entry's size.");
    const int64_t change = static_cast<int64_t>(size) - static_cast<int64_t>(entry->size);
    sub->bytes = sub->bytes - entry->size + size;
    entry->size = size;
    return change;
}

void dun_cluster_queue_sub_complete_read(dun_cluster_queue_sub_t *sub, dun_cluster_queue_entry_t *entry) {
    dun_cluster_queue_entry_check(entry);
    TRM_ASSERT(entry->state == DUN_CLUSTER_QUEUE_READ_ACTIVE, "Read entry is not active.");
    entry->state = DUN_CLUSTER_QUEUE_READ_COMPLETE;
    cluster_queue_list_take(entry);
    cluster_queue_unregister_all(sub, entry);
    sub->reads--;
    sub->total--;
    dun_cluster_queue_sub_check(sub);
}

void dun_cluster_queue_sub_activate(dun_cluster_queue_sub_t *sub, dun_cluster_queue_entry_t *entry) {
    dun_cluster_queue_entry_check(entry);
    TRM_ASSERT(entry->state == DUN_CLUSTER_QUEUE_WRITE_PENDING, "Write entry is not pending.");
    cluster_queue_list_take(entry);
    cluster_queue_list_put(&sub->active_list, entry);
    entry->state = DUN_CLUSTER_QUEUE_WRITE_ACTIVE;
    sub->pending--;
    sub->active++;
    dun_cluster_queue_sub_check(sub);
}

uint64_t dun_cluster_queue_sub_deactivate(dun_cluster_queue_sub_t *sub, dun_cluster_queue_entry_t *entry,
                                          errstack_t *error) {
    dun_cluster_queue_entry_check(entry);
    TRM_ASSERT(entry->state == DUN_CLUSTER_QUEUE_WRITE_ACTIVE, "Write entry is not active.");
    cluster_queue_list_take(entry);
    sub->active--;
    if (error != nullptr) {
        entry->state = DUN_CLUSTER_QUEUE_WRITE_FAILED;
        entry->error = error;
        cluster_queue_list_put(&sub->error_list, entry);
        sub->failed++;
        dun_cluster_queue_sub_check(sub);
        return 0;
    }
    entry->state = DUN_CLUSTER_QUEUE_WRITE_COMPLETE;
    cluster_queue_unregister_all(sub, entry);
    sub->total--;
    sub->bytes -= entry->size;
    dun_cluster_queue_sub_check(sub);
    return entry->size;
}

void dun_cluster_queue_sub_retry(dun_cluster_queue_sub_t *sub, dun_cluster_queue_entry_t *entry) {
    dun_cluster_queue_entry_check(entry);
    TRM_ASSERT(entry->state == DUN_CLUSTER_QUEUE_WRITE_FAILED, "Can't retry a non-failed entry.");
    if (entry->error != nullptr) es_destroy(entry->error);
    entry->error = nullptr;
    cluster_queue_list_take(entry);
    cluster_queue_list_put(&sub->pending_list, entry);
    entry->state = DUN_CLUSTER_QUEUE_WRITE_PENDING;
    sub->failed--;
    sub->pending++;
    dun_cluster_queue_sub_check(sub);
}

void dun_cluster_queue_sub_add_held(dun_cluster_queue_sub_t *sub, dun_cluster_queue_entry_t *entry) {
    TRM_ASSERT(entry->size == 0, "A held entry holds no bytes.");
    cluster_queue_register_write(sub, entry);
    entry->state = DUN_CLUSTER_QUEUE_WRITE_PENDING;
    entry->stage = DUN_CLUSTER_QUEUE_STAGE_AWAIT;
    entry->claimed = false;
    cluster_queue_list_put(&sub->held_list, entry);
    sub->held++;
    sub->total++;
    dun_cluster_queue_sub_check(sub);
}

void dun_cluster_queue_sub_hold(dun_cluster_queue_sub_t *sub, dun_cluster_queue_entry_t *entry) {
    dun_cluster_queue_entry_check(entry);
    TRM_ASSERT(entry->state == DUN_CLUSTER_QUEUE_WRITE_ACTIVE, "Write entry is not active.");
    TRM_ASSERT(sub->bytes >= entry->size, "Queue bytes below an entry's size.");
    cluster_queue_list_take(entry);
    sub->bytes -= entry->size;
    entry->size = 0;
    entry->state = DUN_CLUSTER_QUEUE_WRITE_PENDING;
    entry->stage = DUN_CLUSTER_QUEUE_STAGE_AWAIT;
    entry->claimed = false;
    cluster_queue_list_put(&sub->held_list, entry);
    sub->active--;
    sub->held++;
    dun_cluster_queue_sub_check(sub);
}

void dun_cluster_queue_sub_requeue(dun_cluster_queue_sub_t *sub, dun_cluster_queue_entry_t *entry, uint32_t stage) {
    dun_cluster_queue_entry_check(entry);
    TRM_ASSERT(entry->state == DUN_CLUSTER_QUEUE_WRITE_PENDING || entry->state == DUN_CLUSTER_QUEUE_WRITE_FAILED,
               "Only a waiting write is queued again.");
    if (entry->state == DUN_CLUSTER_QUEUE_WRITE_FAILED) {
        sub->failed--;
    } else if (entry->stage == DUN_CLUSTER_QUEUE_STAGE_AWAIT) {
        sub->held--;
    } else {
        sub->pending--;
    }
    if (entry->error != nullptr) es_destroy(entry->error);
    entry->error = nullptr;
    cluster_queue_list_take(entry);
    cluster_queue_list_put(&sub->pending_list, entry);
    entry->state = DUN_CLUSTER_QUEUE_WRITE_PENDING;
    entry->stage = stage;
    entry->claimed = false;
    sub->pending++;
    dun_cluster_queue_sub_check(sub);
}

uint64_t dun_cluster_queue_sub_discard(dun_cluster_queue_sub_t *sub, dun_cluster_queue_entry_t *entry) {
    dun_cluster_queue_entry_check(entry);
    const bool held = entry->state == DUN_CLUSTER_QUEUE_WRITE_PENDING && entry->stage == DUN_CLUSTER_QUEUE_STAGE_AWAIT;
    TRM_ASSERT(entry->state == DUN_CLUSTER_QUEUE_WRITE_FAILED || held, "Only failed or held entries are discarded.");
    cluster_queue_list_take(entry);
    cluster_queue_unregister_all(sub, entry);
    if (held) {
        sub->held--;
        entry->state = DUN_CLUSTER_QUEUE_WRITE_FAILED;   // never written whole: finalised as failed
    } else {
        sub->failed--;
    }
    sub->total--;
    sub->bytes -= entry->size;
    dun_cluster_queue_sub_check(sub);
    return entry->size;
}

bool dun_cluster_queue_sub_all_failed(const dun_cluster_queue_sub_t *sub) {
    return sub->failed > 0 && sub->total - sub->reads - sub->held == sub->failed;
}

bool dun_cluster_queue_all_writes_failed(const dun_cluster_queue_sub_t *headers, const dun_cluster_queue_sub_t *bodies) {
    return headers->total - headers->reads - headers->held == headers->failed &&
           bodies->total - bodies->reads - bodies->held == bodies->failed && headers->failed + bodies->failed > 0;
}

uint32_t dun_cluster_queue_wake_waiters(std::deque<dun_cluster_queue_waiter_t *> *waiters, uint64_t used,
                                        uint64_t limit) {
    uint32_t woken = 0;
    uint64_t granted = 0;
    while (!waiters->empty()) {
        dun_cluster_queue_waiter_t *waiter = waiters->front();
        if (used + granted + waiter->need > limit) break;
        granted += waiter->need;
        waiter->woken = true;
        waiters->pop_front();
        woken++;
    }
    return woken;
}
