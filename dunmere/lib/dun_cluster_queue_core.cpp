// dunmere/lib/dun_cluster_queue_core.cpp: entries, their states and the steps between them,
// the meeting table, sub-queues and the waiters' walk of the cluster queue (see
// dun_cluster_queue_private.h).
#include "dunmere/lib/dun_cluster_queue_private.h"

#include <stddef.h>

#include <array>
#include <iterator>

#include "dunmere/lib/dun_cluster_body.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"

namespace {

// ---------------------------------------------------------------------------------------
// The meeting table (the private header draws it)

using meet = dun_cluster_queue_meet;
constexpr meet N = meet::never;   // the request is for the other sub-queue
constexpr meet W = meet::wait;
constexpr meet J = meet::join;
constexpr meet S = meet::skip;
constexpr meet B = meet::beside;
constexpr meet C = meet::become;

// The columns, in the table's order.
enum : uint32_t { HEADER_READ, HEADER_WRITE, BODY_READ, TRUNCATE, BODY_WRITE, SHRINK, TEMP_DELETE, COLUMNS };

// Both kinds of body read share one column, so a whole read and a random read meet a queued entry
// in the same way. An unknown type gives COLUMNS, one past the last column, which
// dun_cluster_queue_meeting asserts on before it indexes a row.
constexpr uint32_t meeting_column(uint32_t request_type) {
    switch (request_type) {
    case DUN_CLUSTER_QUEUE_HEADER_READ: return HEADER_READ;
    case DUN_CLUSTER_QUEUE_HEADER_WRITE: return HEADER_WRITE;
    case DUN_CLUSTER_QUEUE_BODY_READ:
    case DUN_CLUSTER_QUEUE_BODY_RANDOM: return BODY_READ;
    case DUN_CLUSTER_QUEUE_BODY_TRUNCATE: return TRUNCATE;
    case DUN_CLUSTER_QUEUE_BODY_WRITE: return BODY_WRITE;
    case DUN_CLUSTER_QUEUE_BODY_SHRINK_ALLOC: return SHRINK;
    case DUN_CLUSTER_QUEUE_TEMP_BODY_DELETE: return TEMP_DELETE;
    default: return COLUMNS;
    }
}

struct meeting_row {
    dun_cluster_queue_kind kind;
    dun_cluster_queue_state state;
    std::array<meet, COLUMNS> cells;   // header read, header write, body read, truncate, body write, shrink, temp delete
};

// States in which an entry is on no list (initial, the two complete states, discarded) have no
// row. The order of the rows is free, since they are found through kMeetingRow; the order of the
// cells is not. As an example, a truncation request joins a safe body write that is held, but
// waits once that write is claimed or settling.
constexpr meeting_row kMeetings[] = {
    {DUN_CLUSTER_QUEUE_KIND_READ, DUN_CLUSTER_QUEUE_READ_ACTIVE, {W, W, W, W, W, W, W}},
    {DUN_CLUSTER_QUEUE_KIND_HEADER_WRITE, DUN_CLUSTER_QUEUE_WRITE_PENDING, {J, J, N, N, N, N, N}},
    {DUN_CLUSTER_QUEUE_KIND_HEADER_WRITE, DUN_CLUSTER_QUEUE_WRITE_ACTIVE, {W, W, N, N, N, N, N}},
    {DUN_CLUSTER_QUEUE_KIND_HEADER_WRITE, DUN_CLUSTER_QUEUE_WRITE_FAILED, {J, J, N, N, N, N, N}},
    {DUN_CLUSTER_QUEUE_KIND_BODY_WRITE, DUN_CLUSTER_QUEUE_WRITE_PENDING, {N, N, J, J, J, W, W}},
    {DUN_CLUSTER_QUEUE_KIND_BODY_WRITE, DUN_CLUSTER_QUEUE_WRITE_ACTIVE, {N, N, W, W, W, W, W}},
    {DUN_CLUSTER_QUEUE_KIND_BODY_WRITE, DUN_CLUSTER_QUEUE_WRITE_FAILED, {N, N, J, J, J, W, W}},
    {DUN_CLUSTER_QUEUE_KIND_SAFE_BODY_WRITE, DUN_CLUSTER_QUEUE_WRITE_PENDING, {N, N, J, J, J, W, S}},
    {DUN_CLUSTER_QUEUE_KIND_SAFE_BODY_WRITE, DUN_CLUSTER_QUEUE_WRITE_ACTIVE, {N, N, W, W, W, W, S}},
    {DUN_CLUSTER_QUEUE_KIND_SAFE_BODY_WRITE, DUN_CLUSTER_QUEUE_WRITE_FAILED, {N, N, J, J, J, W, S}},
    {DUN_CLUSTER_QUEUE_KIND_SAFE_BODY_WRITE, DUN_CLUSTER_QUEUE_HELD, {N, N, J, J, J, S, S}},
    {DUN_CLUSTER_QUEUE_KIND_SAFE_BODY_WRITE, DUN_CLUSTER_QUEUE_CLAIMED, {N, N, J, W, W, S, S}},
    {DUN_CLUSTER_QUEUE_KIND_SAFE_BODY_WRITE, DUN_CLUSTER_QUEUE_SETTLE_PENDING, {N, N, J, W, W, W, S}},
    {DUN_CLUSTER_QUEUE_KIND_SAFE_BODY_WRITE, DUN_CLUSTER_QUEUE_SETTLE_ACTIVE, {N, N, W, W, W, W, S}},
    {DUN_CLUSTER_QUEUE_KIND_SAFE_BODY_WRITE, DUN_CLUSTER_QUEUE_SETTLE_FAILED, {N, N, J, W, W, W, S}},
    {DUN_CLUSTER_QUEUE_KIND_TRUNCATION, DUN_CLUSTER_QUEUE_HELD, {N, N, B, J, C, S, S}},
    {DUN_CLUSTER_QUEUE_KIND_TRUNCATION, DUN_CLUSTER_QUEUE_CLAIMED, {N, N, B, J, C, S, S}},
    {DUN_CLUSTER_QUEUE_KIND_TRUNCATION, DUN_CLUSTER_QUEUE_SETTLE_PENDING, {N, N, B, W, C, W, S}},
    {DUN_CLUSTER_QUEUE_KIND_TRUNCATION, DUN_CLUSTER_QUEUE_SETTLE_ACTIVE, {N, N, W, W, W, W, S}},
    {DUN_CLUSTER_QUEUE_KIND_TRUNCATION, DUN_CLUSTER_QUEUE_SETTLE_FAILED, {N, N, B, W, C, W, S}},
    {DUN_CLUSTER_QUEUE_KIND_SHRINK_OR_DELETE, DUN_CLUSTER_QUEUE_WRITE_PENDING, {N, N, W, W, W, W, W}},
    {DUN_CLUSTER_QUEUE_KIND_SHRINK_OR_DELETE, DUN_CLUSTER_QUEUE_WRITE_ACTIVE, {N, N, W, W, W, W, W}},
    {DUN_CLUSTER_QUEUE_KIND_SHRINK_OR_DELETE, DUN_CLUSTER_QUEUE_WRITE_FAILED, {N, N, W, W, W, W, W}},
};

// The row of each kind in each state; -1 where the kind never is in that state on a list.
using meeting_index = std::array<std::array<int8_t, DUN_CLUSTER_QUEUE_STATES>, DUN_CLUSTER_QUEUE_KINDS>;

// Runs at compile time and turns the table into a direct lookup by kind and state. The 23 row
// numbers fit easily in an int8_t.
constexpr meeting_index index_meetings() {
    meeting_index index{};
    // The braces above fill the index with 0, which is a real row (the active read), so each cell
    // is set to -1 first. Without this a kind in a state it has no row for would be answered as if
    // it were a read.
    for (auto &states : index)
        for (int8_t &row : states) row = -1;
    // Two rows with the same kind and state would land in one cell, the later replacing the
    // earlier. meetings_well_formed notices this because fewer cells are then filled than there
    // are rows.
    for (size_t row = 0; row < std::size(kMeetings); ++row)
        index[kMeetings[row].kind][kMeetings[row].state] = static_cast<int8_t>(row);
    return index;
}
constexpr meeting_index kMeetingRow = index_meetings();

// Each row once; a read meets both sub-queues' requests, any other kind exactly its own
// sub-queue's.
constexpr bool meetings_well_formed() {
    size_t rows = 0;
    // Counts the filled cells. With 23 rows and one pair repeated only 22 cells would be filled,
    // so the comparison below fails.
    for (const auto &states : kMeetingRow)
        for (int8_t row : states) rows += row >= 0 ? 1 : 0;
    if (rows != std::size(kMeetings)) return false;
    for (const meeting_row &row : kMeetings) {
        const bool header = row.kind == DUN_CLUSTER_QUEUE_KIND_HEADER_WRITE;
        const bool read = row.kind == DUN_CLUSTER_QUEUE_KIND_READ;
        for (uint32_t column = 0; column < COLUMNS; ++column) {
            const bool header_column = column == HEADER_READ || column == HEADER_WRITE;
            // Requires N exactly where the entry and the request belong to different sub-queues. A
            // header write with a header column gives true != true, so N is forbidden; with a body
            // column it gives true != false, so N is required. For a read the right side is false
            // in each column, so N is forbidden throughout.
            if ((row.cells[column] == N) != (!read && header != header_column)) return false;
        }
    }
    return true;
}
// A row that is missing a needed N, or that repeats a kind and state, stops the build here instead
// of failing an assertion at run time.
static_assert(meetings_well_formed(), "Every kind and state once, and each kind meets its own sub-queue's requests.");

// ---------------------------------------------------------------------------------------
// Lists and counts by state

dun_cluster_queue_list_t *cluster_queue_list_of(dun_cluster_queue_sub_t *sub, dun_cluster_queue_state state) {
    // Several states share a list: a settling entry uses the same pending, active and error lists
    // as a first write, so code that walks a list must look at the state to know which work is
    // due.
    switch (state) {
    case DUN_CLUSTER_QUEUE_READ_ACTIVE: return &sub->read_list;
    case DUN_CLUSTER_QUEUE_WRITE_PENDING:
    case DUN_CLUSTER_QUEUE_SETTLE_PENDING: return &sub->pending_list;
    case DUN_CLUSTER_QUEUE_WRITE_ACTIVE:
    case DUN_CLUSTER_QUEUE_SETTLE_ACTIVE: return &sub->active_list;
    case DUN_CLUSTER_QUEUE_WRITE_FAILED:
    case DUN_CLUSTER_QUEUE_SETTLE_FAILED: return &sub->error_list;
    // Claiming a held entry, or holding a claimed one again, therefore moves nothing between lists
    // and changes no count.
    case DUN_CLUSTER_QUEUE_HELD:
    case DUN_CLUSTER_QUEUE_CLAIMED: return &sub->held_list;
    // Initial, complete and discarded entries belong on no list; cluster_queue_enter takes the
    // null as the order to leave the sub-queue.
    default: return nullptr;
    }
}

const dun_cluster_queue_list_t *cluster_queue_list_of(const dun_cluster_queue_sub_t *sub,
                                                      dun_cluster_queue_state state) {
    // Dropping const is harmless here: the other overload only takes the address of a member, and
    // the result is const again.
    return cluster_queue_list_of(const_cast<dun_cluster_queue_sub_t *>(sub), state);
}

// The list must be one of this sub-queue's five, because whatever matches none of the first four
// is counted as held.
uint32_t *cluster_queue_count_of(dun_cluster_queue_sub_t *sub, const dun_cluster_queue_list_t *list) {
    if (list == &sub->read_list) return &sub->reads;
    if (list == &sub->pending_list) return &sub->pending;
    if (list == &sub->active_list) return &sub->active;
    if (list == &sub->error_list) return &sub->failed;
    return &sub->held;
}

// Removes the cluster only if it is registered to this very entry, so another entry's registration
// is left alone. The result lets the caller count what was really removed.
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
        // The counter is 64 bits wide so that the loop ends even when last is the largest
        // uint32_t; a 32-bit counter would wrap to 0 and never exceed it.
        for (uint64_t cluster = entry->first; cluster <= entry->last; cluster++)
            removed += cluster_queue_unregister(sub, entry, static_cast<uint32_t>(cluster)) ? 1 : 0;
    }
    // Each cluster the entry counts must have been registered to it exactly once. A header write
    // with items for clusters 5 and 9 has count 2 and must remove 2, although its range spans 5.
    TRM_ASSERT(removed == entry->count, "Expected removal.");
}

void cluster_queue_register_all(dun_cluster_queue_sub_t *sub, dun_cluster_queue_entry_t *entry) {
    // Entries other than header writes cover their whole range and use item 0. A header write
    // registers each cluster with the index of its item, so that a lookup leads straight to the
    // right image.
    if (entry->type != DUN_CLUSTER_QUEUE_HEADER_WRITE) {
        for (uint64_t cluster = entry->first; cluster <= entry->last; cluster++)
            dun_cluster_queue_sub_register(sub, entry, static_cast<uint32_t>(cluster), 0);
    } else {
        TRM_ASSERT(!entry->items.empty() && entry->items.size() == entry->count, "Header write without its items.");
        for (uint32_t i = 0; i < entry->items.size(); i++)
            dun_cluster_queue_sub_register(sub, entry, entry->items[i].cluster, i);
    }
}

// The one step every change of state takes: the entry leaves its list (unless its new state
// keeps it there, in its place) for the tail of its new state's list, the counts follow, and the
// sub-queue is checked.
void cluster_queue_enter(dun_cluster_queue_sub_t *sub, dun_cluster_queue_entry_t *entry, dun_cluster_queue_state to,
                         const char *step) {
    // Callers must bring the entry into line with its new state before this step, because the
    // check at the end judges it by that state: registered before it goes on a list, unregistered
    // before it leaves for good, error set before a failed state and cleared before a retry, size
    // zeroed before it is held.
    dun_cluster_queue_list_t *from_list = entry->on;
    dun_cluster_queue_list_t *to_list = cluster_queue_list_of(sub, to);
    entry->state = to;
    // Moving from pending to active lowers one count, raises the other and leaves the total as it
    // was. A move to a state without a list only lowers, and a new entry only raises.
    if (from_list != to_list) {
        if (from_list != nullptr) {
            from_list->erase(entry->where);
            --*cluster_queue_count_of(sub, from_list);
            sub->total--;
        }
        entry->on = nullptr;
        if (to_list != nullptr) {
            // The saved position is what the next change of state erases by, so it must be renewed
            // with each insertion.
            entry->where = to_list->insert(to_list->end(), entry);
            entry->on = to_list;
            ++*cluster_queue_count_of(sub, to_list);
            sub->total++;
        }
    }
    dun_cluster_queue_sub_check(sub);
    const char *problem = dun_cluster_queue_sub_disagreement(sub, entry);
    TRM_ASSERT(problem == nullptr, "A %s entry for clusters [%u, %u] after %s %s.", dun_cluster_queue_type_name(entry->type),
               entry->first, entry->last, step, problem);
}

// The guards are checked before the message is built, since the message reads the entry's type and
// state.
void cluster_queue_expect(const dun_cluster_queue_entry_t *entry, bool allowed, const char *message) {
    dun_cluster_queue_entry_check(entry);
    TRM_ASSERT(allowed, "%s (%s entry in state %s.)", message, dun_cluster_queue_type_name(entry->type),
               dun_cluster_queue_state_name(entry->state));
}

}   // namespace

// Also serves as the range check on a type: dun_cluster_queue_type_is_read and
// dun_cluster_queue_entry_create call it for its assertion alone. The names must stand in the
// numeric order of the types.
const char *dun_cluster_queue_type_name(uint32_t type) {
    static const char *const names[] = {"body read",   "header read", "body random",       "body truncate",
                                        "header write", "body write", "body shrink alloc", "temp body delete"};
    TRM_ASSERT(type < sizeof names / sizeof names[0], "Bad entry type %u.", type);
    return names[type];
}

const char *dun_cluster_queue_state_name(uint32_t state) {
    static const char *const names[] = {"initial",      "read active",    "read complete",  "write pending",
                                        "write active", "write failed",   "write complete", "held",
                                        "claimed",      "settle pending", "settle active",  "settle failed",
                                        "discarded"};
    // A state added without a name stops the build. The order of the names is not checked, so a
    // new one must go at the place of its number.
    static_assert(std::size(names) == DUN_CLUSTER_QUEUE_STATES);
    TRM_ASSERT(state < sizeof names / sizeof names[0], "Bad entry state %u.", state);
    return names[state];
}

const char *dun_cluster_queue_kind_name(uint32_t kind) {
    static const char *const names[] = {"read",       "header write", "body write",
                                        "safe body write", "truncation", "shrink or temp delete"};
    // Ties the number of names to the number of kinds; as with the states, their order has to be
    // kept by hand.
    static_assert(std::size(names) == DUN_CLUSTER_QUEUE_KINDS);
    TRM_ASSERT(kind < sizeof names / sizeof names[0], "Bad entry kind %u.", kind);
    return names[kind];
}

const char *dun_cluster_queue_meet_name(dun_cluster_queue_meet meet) {
    switch (meet) {
    case dun_cluster_queue_meet::never: return "never";
    case dun_cluster_queue_meet::wait: return "wait";
    case dun_cluster_queue_meet::join: return "join";
    case dun_cluster_queue_meet::skip: return "skip";
    case dun_cluster_queue_meet::beside: return "beside";
    case dun_cluster_queue_meet::become: return "become";
    }
    // Reached only by a value outside the enumeration, since each enumerator returns above.
    return "?";
}

bool dun_cluster_queue_type_is_read(uint32_t type) {
    // Called for its assertion; the name is not used. Without it an out-of-range type would pass
    // for a write.
    dun_cluster_queue_type_name(type);
    // Relies on the read types having the lowest numbers, with body random the last of them. A new
    // read type has to be numbered below the writes.
    return type <= DUN_CLUSTER_QUEUE_BODY_RANDOM;
}

bool dun_cluster_queue_type_is_write(uint32_t type) { return !dun_cluster_queue_type_is_read(type); }

// These are the two states in which an entry owns an error. They are kept apart because a retry
// must know whether to write again or only to settle again.
bool dun_cluster_queue_state_failed(dun_cluster_queue_state state) {
    return state == DUN_CLUSTER_QUEUE_WRITE_FAILED || state == DUN_CLUSTER_QUEUE_SETTLE_FAILED;
}

// Both states sit on the held list: the entry still depends on a header becoming durable, and no
// thread can take it, as dun_cluster_queue_sub_activate accepts pending states only.
bool dun_cluster_queue_state_awaits(dun_cluster_queue_state state) {
    return state == DUN_CLUSTER_QUEUE_HELD || state == DUN_CLUSTER_QUEUE_CLAIMED;
}

// An entry gets here only through dun_cluster_queue_sub_settle, so its header is already durable
// in all three states, the failed one included.
bool dun_cluster_queue_state_settles(dun_cluster_queue_state state) {
    return state == DUN_CLUSTER_QUEUE_SETTLE_PENDING || state == DUN_CLUSTER_QUEUE_SETTLE_ACTIVE ||
           state == DUN_CLUSTER_QUEUE_SETTLE_FAILED;
}

dun_cluster_queue_kind dun_cluster_queue_kind_of(const dun_cluster_queue_entry_t *entry) {
    switch (entry->type) {
    case DUN_CLUSTER_QUEUE_HEADER_WRITE: return DUN_CLUSTER_QUEUE_KIND_HEADER_WRITE;
    case DUN_CLUSTER_QUEUE_BODY_WRITE:
        // The same type gives two kinds, so changing the safe flag of a queued entry changes which
        // rows of the meeting table apply to it, and some states exist for the safe kind only.
        return entry->safe ? DUN_CLUSTER_QUEUE_KIND_SAFE_BODY_WRITE : DUN_CLUSTER_QUEUE_KIND_BODY_WRITE;
    case DUN_CLUSTER_QUEUE_BODY_TRUNCATE: return DUN_CLUSTER_QUEUE_KIND_TRUNCATION;
    case DUN_CLUSTER_QUEUE_BODY_SHRINK_ALLOC:
    case DUN_CLUSTER_QUEUE_TEMP_BODY_DELETE: return DUN_CLUSTER_QUEUE_KIND_SHRINK_OR_DELETE;
    // The write types are all named above, so what remains is a read or a bad type, and the call
    // asserts on a bad one.
    default: return dun_cluster_queue_type_is_read(entry->type) ? DUN_CLUSTER_QUEUE_KIND_READ : DUN_CLUSTER_QUEUE_KINDS;
    }
}

// A body write request that finds a held truncation takes column BODY_WRITE of the truncation's
// held row and gets become, or wait while the truncation has readers. The answer holds only as
// long as the entry's state and reader count do not change.
dun_cluster_queue_meet dun_cluster_queue_meeting(uint32_t request_type, const dun_cluster_queue_entry_t *entry) {
    const uint32_t column = meeting_column(request_type);
    TRM_ASSERT(column < COLUMNS, "Bad entry type %u.", request_type);
    const dun_cluster_queue_kind kind = dun_cluster_queue_kind_of(entry);
    const int row = kMeetingRow[kind][entry->state];
    // Fails for an entry in a state without a list, such as one already complete; such an entry is
    // no longer registered, so a lookup should not have led to it.
    TRM_ASSERT(row >= 0, "A %s entry in state %s meets no request.", dun_cluster_queue_kind_name(kind),
               dun_cluster_queue_state_name(entry->state));
    const dun_cluster_queue_meet cell = kMeetings[row].cells[column];
    // Reaching a never cell means that the entry was looked up in the wrong sub-queue for this
    // request.
    TRM_ASSERT(cell != dun_cluster_queue_meet::never, "A %s request cannot meet a %s entry.",
               dun_cluster_queue_type_name(request_type), dun_cluster_queue_kind_name(kind));
    // A read of the file beside the truncation relies on the bytes below its length: no body
    // write may take its place meanwhile.
    if (cell == dun_cluster_queue_meet::become && entry->readers > 0) return dun_cluster_queue_meet::wait;
    return cell;
}

dun_cluster_queue_entry_t *dun_cluster_queue_entry_create(uint32_t type, uint32_t first, uint32_t last,
                                                          uint64_t size) {
    dun_cluster_queue_type_name(type);
    // Cluster 0 is refused. That also keeps the count below from overflowing: the widest range,
    // from 1 to the largest uint32_t, still fits in 32 bits.
    TRM_ASSERT(first != 0 && first <= last, "Bad cluster range [%u, %u].", first, last);
    auto *entry = new dun_cluster_queue_entry_t;
    entry->type = type;
    entry->first = first;
    entry->last = last;
    // Clusters 5 to 7 give 3. A header write must have exactly this many items by the time it is
    // added, because cluster_queue_register_all compares the two.
    entry->count = last - first + 1;
    entry->size = size;
    return entry;
}

// Release overwrites both guards before it frees the entry, and a stray write over either end also
// changes them, so a mismatch means that the pointer must not be used.
void dun_cluster_queue_entry_check(const dun_cluster_queue_entry_t *entry) {
    TRM_ASSERT(entry != nullptr, "Cluster queue entry is NULL.");
    TRM_ASSERT(entry->head_guard == DUN_CLUSTER_QUEUE_ENTRY_GUARD_HEAD, "Cluster queue entry mag1.");
    TRM_ASSERT(entry->tail_guard == DUN_CLUSTER_QUEUE_ENTRY_GUARD_TAIL, "Cluster queue entry mag2.");
}

bool dun_cluster_queue_entry_release(dun_cluster_queue_entry_t *entry) {
    dun_cluster_queue_entry_check(entry);
    TRM_ASSERT(entry->references > 0, "Cluster queue entry has no references.");
    // True is returned only when this was the last reference and the entry is gone; after that the
    // caller must not touch the pointer.
    if (--entry->references > 0) return false;
    // The last reference may go only after the entry has left the sub-queue for good. Freeing it
    // earlier would leave its list and the registry pointing at freed memory.
    TRM_ASSERT(entry->state == DUN_CLUSTER_QUEUE_READ_COMPLETE || entry->state == DUN_CLUSTER_QUEUE_WRITE_COMPLETE ||
                   entry->state == DUN_CLUSTER_QUEUE_DISCARDED,
               "Cannot finalise an entry in state: %s.", dun_cluster_queue_state_name(entry->state));
    TRM_ASSERT(entry->on == nullptr, "Link not single at entry finalisation.");
    // The entry owns its error, its body and its header images. Code that wants to keep one of
    // them must take it and clear the pointer before the last release.
    if (entry->error != nullptr) es_destroy(entry->error);
    entry->error = nullptr;
    if (entry->body != nullptr) dun_cluster_body_destroy(entry->body);
    entry->body = nullptr;
    // Images come from header_serialise and so are freed with trm_mem_free, not with delete.
    for (dun_cluster_queue_header_item &item : entry->items) trm_mem_free(item.image);
    entry->items.clear();
    entry->head_guard = DUN_CLUSTER_QUEUE_ENTRY_DEAD_HEAD;
    entry->tail_guard = DUN_CLUSTER_QUEUE_ENTRY_DEAD_TAIL;
    delete entry;
    return true;
}

const char *dun_cluster_queue_sub_disagreement(const dun_cluster_queue_sub_t *sub,
                                               const dun_cluster_queue_entry_t *entry) {
    // Returns the end of a sentence that cluster_queue_enter completes in its assertion message,
    // or null when all agrees. The counts are compared before the registry is consulted.
    const dun_cluster_queue_list_t *list = cluster_queue_list_of(sub, entry->state);
    if (entry->on != list) return list == nullptr ? "is on a list" : "is not on its state's list";
    if (sub->reads != sub->read_list.size() || sub->pending != sub->pending_list.size() ||
        sub->active != sub->active_list.size() || sub->failed != sub->error_list.size() ||
        sub->held != sub->held_list.size())
        return "leaves a count that is not its list's length";
    // One cluster stands for all. For a header write it is the first item's, since the first
    // cluster of a widened range need not be a cluster whose registration is being sampled as item
    // 0.
    const uint32_t cluster = entry->type == DUN_CLUSTER_QUEUE_HEADER_WRITE && !entry->items.empty()
                                 ? entry->items.front().cluster
                                 : entry->first;
    const dun_cluster_queue_registration *found = dun_cluster_queue_sub_lookup(sub, cluster);
    const bool registered = found != nullptr && found->entry == entry;
    // An entry off the lists must be out of the registry too, or a later request would meet an
    // entry that is finished.
    if (list == nullptr) return registered ? "is still registered" : nullptr;
    if (!registered) return "is not registered for its clusters";
    if (kMeetingRow[dun_cluster_queue_kind_of(entry)][entry->state] < 0) return "is a kind of entry never in that state";
    // The error must be present exactly in the failed states; a mismatch either way is reported.
    if (dun_cluster_queue_state_failed(entry->state) != (entry->error != nullptr))
        return entry->error == nullptr ? "has no error" : "keeps an error";
    // Held, claimed and settling entries must have given back their bytes. They can wait for a
    // header that is not yet queued, and bytes kept meanwhile would take room that the header
    // write itself may need.
    if ((dun_cluster_queue_state_awaits(entry->state) || dun_cluster_queue_state_settles(entry->state)) && entry->size != 0)
        return "holds bytes while it waits for its header or settles";
    return nullptr;
}

void dun_cluster_queue_sub_check(const dun_cluster_queue_sub_t *sub) {
    // Reads and held entries are part of the total, which is why the tests for "all failed"
    // further down subtract them.
    TRM_ASSERT(sub->reads + sub->pending + sub->active + sub->failed + sub->held == sub->total,
               "Entry counts do not tally.");
}

void dun_cluster_queue_sub_register(dun_cluster_queue_sub_t *sub, dun_cluster_queue_entry_t *entry, uint32_t cluster,
                                    uint32_t item) {
    // emplace does not replace an existing registration, so a second entry for the same cluster
    // fails the assertion. Each sub-queue thus has at most one entry per cluster, and a caller
    // must deal with the one it meets before adding its own.
    const bool added = sub->registry.emplace(cluster, dun_cluster_queue_registration{item, entry}).second;
    TRM_ASSERT(added, "Unexpected entry in registry.");
}

const dun_cluster_queue_registration *dun_cluster_queue_sub_lookup(const dun_cluster_queue_sub_t *sub,
                                                                  uint32_t cluster) {
    // The result points into the registry, so it must not be used once the cluster has been
    // unregistered.
    auto found = sub->registry.find(cluster);
    return found == sub->registry.end() ? nullptr : &found->second;
}

uint32_t dun_cluster_queue_sub_add_header_item(dun_cluster_queue_sub_t *sub, dun_cluster_queue_entry_t *entry,
                                               uint32_t cluster, uint8_t *image, uint64_t size, uint64_t stamp) {
    dun_cluster_queue_entry_check(entry);
    TRM_ASSERT(entry->type == DUN_CLUSTER_QUEUE_HEADER_WRITE, "Expected pending write headers.");
    // An active header write is in the hands of a thread, so its list of items must not change.
    TRM_ASSERT(entry->state == DUN_CLUSTER_QUEUE_WRITE_PENDING || entry->state == DUN_CLUSTER_QUEUE_WRITE_FAILED,
               "Header items join only a header write that waits.");
    // The index is taken before the push, so it is the place the new item will have: with two
    // items already there the new one gets 2.
    const auto item = static_cast<uint32_t>(entry->items.size());
    // Registering first means that a cluster already present fails before the item, the range or
    // the byte counts change.
    dun_cluster_queue_sub_register(sub, entry, cluster, item);
    entry->items.push_back({cluster, image, stamp});
    // The range only widens. Adding cluster 9 to an entry for 5 gives 5 to 9 with count 2, and
    // clusters 6 to 8 are not part of the entry.
    if (cluster < entry->first) entry->first = cluster;
    if (cluster > entry->last) entry->last = cluster;
    entry->count++;
    entry->size += size;
    // The sub-queue's bytes must grow with the entry's size, because later steps subtract that
    // size again when the entry finishes or is discarded.
    sub->bytes += size;
    return item;
}

int64_t dun_cluster_queue_sub_resize(dun_cluster_queue_sub_t *sub, dun_cluster_queue_entry_t *entry, uint64_t size) {
    dun_cluster_queue_entry_check(entry);
    TRM_ASSERT(sub->bytes >= entry->size, "Queue bytes below an entry's size.");
    // The change is signed. An entry that goes from 100 to 40 bytes in a sub-queue of 500 returns
    // -60 and leaves 440.
    const int64_t change = static_cast<int64_t>(size) - static_cast<int64_t>(entry->size);
    sub->bytes = sub->bytes - entry->size + size;
    entry->size = size;
    return change;
}

void dun_cluster_queue_sub_add_read(dun_cluster_queue_sub_t *sub, dun_cluster_queue_entry_t *entry) {
    cluster_queue_expect(entry, entry->state == DUN_CLUSTER_QUEUE_INITIAL, "Only a new entry is added.");
    TRM_ASSERT(dun_cluster_queue_type_is_read(entry->type), "Not a read entry.");
    TRM_ASSERT(entry->count == 1, "Read entries must pertain to a single cluster.");
    TRM_ASSERT(entry->size == 0, "Read entries must not have any size.");
    // Registration comes before the change of state, whose check looks for the entry in the
    // registry.
    dun_cluster_queue_sub_register(sub, entry, entry->first, 0);
    cluster_queue_enter(sub, entry, DUN_CLUSTER_QUEUE_READ_ACTIVE, "its read began");
}

void dun_cluster_queue_sub_complete_read(dun_cluster_queue_sub_t *sub, dun_cluster_queue_entry_t *entry) {
    cluster_queue_expect(entry, entry->state == DUN_CLUSTER_QUEUE_READ_ACTIVE, "Read entry is not active.");
    // The cluster is freed for other requests here, while the entry itself lives on until its
    // references are released.
    cluster_queue_unregister_all(sub, entry);
    cluster_queue_enter(sub, entry, DUN_CLUSTER_QUEUE_READ_COMPLETE, "its read ended");
}

void dun_cluster_queue_sub_add_write(dun_cluster_queue_sub_t *sub, dun_cluster_queue_entry_t *entry) {
    cluster_queue_expect(entry, entry->state == DUN_CLUSTER_QUEUE_INITIAL, "Only a new entry is added.");
    TRM_ASSERT(dun_cluster_queue_type_is_write(entry->type), "Not a write entry.");
    cluster_queue_register_all(sub, entry);
    // Counted once, here. Activation, failure and retry leave the figure alone, so a failed write
    // goes on holding its room.
    sub->bytes += entry->size;
    cluster_queue_enter(sub, entry, DUN_CLUSTER_QUEUE_WRITE_PENDING, "it was queued");
}

// Lets an entry skip the write states, as suits a truncation, which has nothing to write before
// its header is durable. It must still be claimed and settled before a thread can take it.
void dun_cluster_queue_sub_add_held(dun_cluster_queue_sub_t *sub, dun_cluster_queue_entry_t *entry) {
    cluster_queue_expect(entry, entry->state == DUN_CLUSTER_QUEUE_INITIAL, "Only a new entry is added.");
    TRM_ASSERT(entry->size == 0, "A held entry holds no bytes.");
    cluster_queue_register_all(sub, entry);
    cluster_queue_enter(sub, entry, DUN_CLUSTER_QUEUE_HELD, "it was queued to wait for its header");
}

void dun_cluster_queue_sub_activate(dun_cluster_queue_sub_t *sub, dun_cluster_queue_entry_t *entry) {
    // Read before the state changes; it decides whether the thread is to write the entry or only
    // to settle it, as both kinds wait on the same list.
    const bool settles = entry->state == DUN_CLUSTER_QUEUE_SETTLE_PENDING;
    cluster_queue_expect(entry, settles || entry->state == DUN_CLUSTER_QUEUE_WRITE_PENDING, "Write entry is not pending.");
    cluster_queue_enter(sub, entry, settles ? DUN_CLUSTER_QUEUE_SETTLE_ACTIVE : DUN_CLUSTER_QUEUE_WRITE_ACTIVE,
                        "a thread took it");
}

uint64_t dun_cluster_queue_sub_deactivate(dun_cluster_queue_sub_t *sub, dun_cluster_queue_entry_t *entry,
                                          errstack_t *error) {
    const bool settled = entry->state == DUN_CLUSTER_QUEUE_SETTLE_ACTIVE;
    cluster_queue_expect(entry, settled || entry->state == DUN_CLUSTER_QUEUE_WRITE_ACTIVE, "Write entry is not active.");
    if (error != nullptr) {
        // The entry takes over the error and destroys it on retry, rewrite or final release, so
        // the caller must not free it.
        entry->error = error;
        cluster_queue_enter(sub, entry, settled ? DUN_CLUSTER_QUEUE_SETTLE_FAILED : DUN_CLUSTER_QUEUE_WRITE_FAILED,
                            "it failed");
        // Nothing was freed: the entry stays registered and keeps its bytes, so later requests for
        // its clusters still find it.
        return 0;
    }
    cluster_queue_unregister_all(sub, entry);
    TRM_ASSERT(sub->bytes >= entry->size, "Queue bytes below an entry's size.");
    sub->bytes -= entry->size;
    cluster_queue_enter(sub, entry, DUN_CLUSTER_QUEUE_WRITE_COMPLETE, "it was done");
    // The bytes given back to the sub-queue. This is 0 for an entry that settled, since its bytes
    // went when it was held.
    return entry->size;
}

// Ends the first half of a safe write. Unlike dun_cluster_queue_sub_deactivate it keeps the entry
// registered, so requests still meet it, and it returns nothing: a caller that needs the number of
// bytes freed must read the size beforehand.
void dun_cluster_queue_sub_hold(dun_cluster_queue_sub_t *sub, dun_cluster_queue_entry_t *entry) {
    cluster_queue_expect(entry, entry->state == DUN_CLUSTER_QUEUE_WRITE_ACTIVE, "Write entry is not active.");
    TRM_ASSERT(sub->bytes >= entry->size, "Queue bytes below an entry's size.");
    sub->bytes -= entry->size;
    // Must come before the change of state, whose check rejects a held entry with bytes.
    entry->size = 0;
    cluster_queue_enter(sub, entry, DUN_CLUSTER_QUEUE_HELD, "its temporary file was written");
}

void dun_cluster_queue_sub_claim(dun_cluster_queue_sub_t *sub, dun_cluster_queue_entry_t *entry) {
    // An entry already claimed is accepted too and stays as it is, so claiming twice does no harm.
    cluster_queue_expect(entry, dun_cluster_queue_state_awaits(entry->state), "Only a held entry is claimed.");
    cluster_queue_enter(sub, entry, DUN_CLUSTER_QUEUE_CLAIMED, "a header write that may settle it began");
}

void dun_cluster_queue_sub_unclaim(dun_cluster_queue_sub_t *sub, dun_cluster_queue_entry_t *entry) {
    // Once held again the entry fails the test in dun_cluster_queue_sub_settle, so the header
    // write that claimed it earlier can no longer settle it; a new claim has to come first.
    cluster_queue_expect(entry, dun_cluster_queue_state_awaits(entry->state), "Only a held entry is held again.");
    cluster_queue_enter(sub, entry, DUN_CLUSTER_QUEUE_HELD, "a newer request made it wait for a newer header");
}

void dun_cluster_queue_sub_settle(dun_cluster_queue_sub_t *sub, dun_cluster_queue_entry_t *entry) {
    // Only a claimed entry will do: one merely held has no header write behind it that covers its
    // present content.
    cluster_queue_expect(entry, entry->state == DUN_CLUSTER_QUEUE_CLAIMED, "Only a claimed entry settles.");
    cluster_queue_enter(sub, entry, DUN_CLUSTER_QUEUE_SETTLE_PENDING, "its header was made durable");
}

void dun_cluster_queue_sub_retry(dun_cluster_queue_sub_t *sub, dun_cluster_queue_entry_t *entry) {
    cluster_queue_expect(entry, dun_cluster_queue_state_failed(entry->state), "Can't retry a non-failed entry.");
    es_destroy(entry->error);
    entry->error = nullptr;
    // The target is worked out from the state as it is before the call changes it, so a failed
    // settling step is repeated without writing the body again.
    cluster_queue_enter(sub, entry,
                        entry->state == DUN_CLUSTER_QUEUE_SETTLE_FAILED ? DUN_CLUSTER_QUEUE_SETTLE_PENDING
                                                                         : DUN_CLUSTER_QUEUE_WRITE_PENDING,
                        "a retry");
}

void dun_cluster_queue_sub_rewrite(dun_cluster_queue_sub_t *sub, dun_cluster_queue_entry_t *entry) {
    // The active states are excluded because a thread is at work on the entry, and a failed first
    // write goes through dun_cluster_queue_sub_retry instead.
    cluster_queue_expect(entry,
                         dun_cluster_queue_state_awaits(entry->state) ||
                             entry->state == DUN_CLUSTER_QUEUE_SETTLE_PENDING ||
                             entry->state == DUN_CLUSTER_QUEUE_SETTLE_FAILED,
                         "Only a write waiting for its header or settling is written again.");
    if (entry->error != nullptr) es_destroy(entry->error);
    entry->error = nullptr;
    // The entry arrives with size 0, so the bytes of the new body have to be counted separately
    // with dun_cluster_queue_sub_resize.
    cluster_queue_enter(sub, entry, DUN_CLUSTER_QUEUE_WRITE_PENDING, "a newer request took its place");
}

uint64_t dun_cluster_queue_sub_discard(dun_cluster_queue_sub_t *sub, dun_cluster_queue_entry_t *entry) {
    // Pending and active entries are refused. A failed entry's error is not destroyed here but
    // stays with the entry until its last release.
    cluster_queue_expect(entry, dun_cluster_queue_state_failed(entry->state) || dun_cluster_queue_state_awaits(entry->state),
                         "Only failed or held entries are discarded.");
    cluster_queue_unregister_all(sub, entry);
    TRM_ASSERT(sub->bytes >= entry->size, "Queue bytes below an entry's size.");
    sub->bytes -= entry->size;
    cluster_queue_enter(sub, entry, DUN_CLUSTER_QUEUE_DISCARDED, "its discard");
    // A failed first write returns the bytes it still held; a held entry or a failed settling step
    // returns 0.
    return entry->size;
}

bool dun_cluster_queue_sub_all_failed(const dun_cluster_queue_sub_t *sub) {
    // True when nothing is pending or active and something has failed. With a total of 5, 1 read,
    // 2 held and 2 failed, 5 - 1 - 2 equals 2; one more pending write would make it 3 and the
    // answer false.
    return sub->failed > 0 && sub->total - sub->reads - sub->held == sub->failed;
}

bool dun_cluster_queue_all_writes_failed(const dun_cluster_queue_sub_t *headers, const dun_cluster_queue_sub_t *bodies) {
    // Here one side may have no failures at all: two failed header writes and a body side with
    // only held entries give true. Held entries are left out because they cannot move until a
    // header write does.
    return headers->total - headers->reads - headers->held == headers->failed &&
           bodies->total - bodies->reads - bodies->held == bodies->failed && headers->failed + bodies->failed > 0;
}

uint32_t dun_cluster_queue_wake_waiters(std::deque<dun_cluster_queue_waiter_t *> *waiters, uint64_t used,
                                        uint64_t limit) {
    uint32_t woken = 0;
    // Bytes promised to waiters woken in this call. They are not yet in used, so without this sum
    // several waiters would be let in for the same room.
    uint64_t granted = 0;
    while (!waiters->empty()) {
        dun_cluster_queue_waiter_t *waiter = waiters->front();
        // The first waiter that does not fit ends the walk, so a smaller one cannot overtake it.
        // With 60 of 100 used and needs of 30, 20 and 5, the first is woken (90), the second would
        // make 110, and the third stays queued although 95 would fit.
        if (used + granted + waiter->need > limit) break;
        granted += waiter->need;
        // Only the flag is set and the pointer dropped from the queue; the waiter is not freed,
        // and any signalling is left to the caller, which gets the number woken.
        waiter->woken = true;
        waiters->pop_front();
        woken++;
    }
    return woken;
}
