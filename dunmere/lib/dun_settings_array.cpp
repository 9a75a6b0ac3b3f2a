// Settings arrays and their wire forms.
#include "dunmere/lib/dun_settings_array.h"

#include <string.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_trans_io.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/transact.h"
#include "lib_trelmoor_c/trm_error_stack_wrap.h"
#include "lib_trelmoor_c/trm_string_helpers.h"

// A map value that owns its entry's text. Outside the anonymous namespace: the array record,
// which has linkage, holds the map.
struct DunSettingsArrayEntry {
    dun_setting_t setting;
    // Starts as integer 0 so that the record is complete before a setter or dun_setting_copy
    // replaces its content, and the destructor can finalise it whatever it holds by then.
    explicit DunSettingsArrayEntry(uint32_t id) { dun_setting_initialise_integer(&setting, id, 0); }
    ~DunSettingsArrayEntry() { dun_setting_finalise(&setting); }
    // A copy would finalise the same text twice. Without copy or move, map values have to be built
    // in place, which is why slot uses try_emplace.
    DunSettingsArrayEntry(const DunSettingsArrayEntry &) = delete;
    DunSettingsArrayEntry &operator=(const DunSettingsArrayEntry &) = delete;
};

using DunSettingsArrayMap = std::unordered_map<uint32_t, DunSettingsArrayEntry>;

namespace {

// Room for the text of a string setting with its terminator.
constexpr uint64_t kTextRoom = DUN_SETTING_TEXT_MAX;

// `needed` counts the terminator. The id must name a setting, since the second line of the message
// looks it up in the definition table.
errstack_t *too_long(uint64_t needed, uint64_t id) {
    errstack_t *error = es_create(DUN_ERROR_BAD_VALUE, "Value requires %lu bytes, maximum is %d.", needed,
                                  static_cast<int>(kTextRoom));
    es_push(error, "Error setting %s", dun_settings_get_name(id));
    return error;
}

}  // namespace

struct dun_settings_array {
    uint32_t head_guard;
    // Held by pointer because the record comes from trm_mem_alloc, which runs no constructors; the
    // map is made with new and must go through delete.
    DunSettingsArrayMap *entries;
    uint32_t tail_guard;
};

namespace {

// The const of the array does not reach through the pointer, so the map comes back writable even
// for a const array. Functions that promise not to change the array have to keep to that
// themselves.
DunSettingsArrayMap &map_of(const dun_settings_array_t *array) { return *array->entries; }

// Finds or makes the entry. An existing one is left as it is, a new one is integer 0, so callers
// write the real value straight after, and do their refusing before the call. Ids past the table
// are accepted.
dun_setting_t &slot(dun_settings_array_t *array, uint32_t id) {
    return map_of(array).try_emplace(id, id).first->second.setting;
}

void check_id(uint64_t id) { TRM_ASSERT(id < DUN_SETTINGS_COUNT, "Settings field %lu out of range.", id); }

// The type an entry of this id must have, when the id names a setting.
bool type_fits(const dun_setting_t &entry) {
    // An id past the table has no type to compare with, so either type passes and the entry is
    // kept; dun_settings_array_check_known can then report it by number.
    if (entry.id >= DUN_SETTINGS_COUNT) return true;
    return entry.type == (dun_settings_is_string(entry.id) ? DUN_SETTING_TYPE_STRING : DUN_SETTING_TYPE_INTEGER);
}

// Only for ids inside the table, because of the name lookup: type_fits fails for no others, and
// dun_settings_array_read tests the range first.
errstack_t *wrong_type(uint32_t id) {
    return es_create(DUN_ERROR_NETWORK_ARGUMENT, "Received a value of the wrong type for setting %s.",
                     dun_settings_get_name(id));
}

// The map iterates in no fixed order; sorting gives messages and log lines a stable one. The
// result is a separate list, so a caller may erase entries while walking it.
std::vector<uint32_t> sorted_ids(const dun_settings_array_t *array) {
    std::vector<uint32_t> ids;
    ids.reserve(map_of(array).size());
    for (const auto &item : map_of(array)) ids.push_back(item.first);
    std::sort(ids.begin(), ids.end());
    return ids;
}

}  // namespace

void dun_settings_array_check(const dun_settings_array_t *array) {
    TRM_ASSERT(array != nullptr, "Settings array must not be null.");
    TRM_ASSERT(array->head_guard == DUN_SETTINGS_ARRAY_GUARD_HEAD, "Settings array mag1.");
    TRM_ASSERT(array->tail_guard == DUN_SETTINGS_ARRAY_GUARD_TAIL, "Settings array mag2.");
}

dun_settings_array_t *dun_settings_array_create(void) {
    auto *array = static_cast<dun_settings_array_t *>(trm_mem_alloc(sizeof(dun_settings_array_t)));
    array->head_guard = DUN_SETTINGS_ARRAY_GUARD_HEAD;
    // A new array has no entries at all: a setting that is absent was not given, which differs
    // from one given as 0.
    array->entries = new DunSettingsArrayMap(1);
    array->entries->max_load_factor(1.0f);
    array->tail_guard = DUN_SETTINGS_ARRAY_GUARD_TAIL;
    return array;
}

void dun_settings_array_destroy(dun_settings_array_t *array) {
    dun_settings_array_check(array);
    // Deleting the map runs each entry's destructor, which releases the texts; freeing the record
    // alone would leak them.
    delete array->entries;
    array->entries = nullptr;
    array->head_guard = DUN_SETTINGS_ARRAY_DEAD_HEAD;
    array->tail_guard = DUN_SETTINGS_ARRAY_DEAD_TAIL;
    trm_mem_free(array);
}

uint64_t dun_settings_array_count(const dun_settings_array_t *array) {
    dun_settings_array_check(array);
    return map_of(array).size();
}

const dun_setting_t *dun_settings_array_find(const dun_settings_array_t *array, uint32_t id) {
    dun_settings_array_check(array);
    auto found = map_of(array).find(id);
    // The pointer leads into the map's own node. It survives later insertions, even a rehash, but
    // not the removal of this entry or the end of the array.
    return found == map_of(array).end() ? nullptr : &found->second.setting;
}

void dun_settings_array_set_integer(dun_settings_array_t *array, uint64_t id, int64_t value) {
    dun_settings_array_check(array);
    check_id(id);
    TRM_ASSERT(dun_settings_is_integer(id), "Settings field must be an integer.");
    dun_setting_t &entry = slot(array, static_cast<uint32_t>(id));
    dun_setting_set_integer(&entry, value);
}

errstack_t *dun_settings_array_set_text(dun_settings_array_t *array, uint64_t id, const char *text) {
    dun_settings_array_check(array);
    check_id(id);
    if (dun_settings_is_integer(id)) {
        int64_t value = 0;
        // On failure nothing has been stored, as the slot is only made by the set call below.
        if (errstack_t *error = dun_settings_parse_value(id, text, &value)) return error;
        // For a deprecated setting the parser only logs and `value` is still the 0 from above;
        // storing it would put a value in the array that the text did not give.
        if (!dun_settings_is_deprecated(id)) dun_settings_array_set_integer(array, id, value);
        return nullptr;
    }
    const uint64_t needed = strlen(text) + 1;
    // Tested before slot is called, so a refused text leaves no integer 0 entry behind. A text of
    // kTextRoom - 1 bytes is the longest that fits.
    if (needed > kTextRoom) return too_long(needed, id);
    dun_setting_set_string(&slot(array, static_cast<uint32_t>(id)), text, needed - 1);
    return nullptr;
}

int64_t dun_settings_array_get_integer(const dun_settings_array_t *array, uint64_t id) {
    dun_settings_array_check(array);
    check_id(id);
    TRM_ASSERT(dun_settings_is_integer(id), "Settings field must be an integer.");
    const dun_setting_t *entry = dun_settings_array_find(array, static_cast<uint32_t>(id));
    // Absent and stored 0 look the same here; dun_settings_array_find tells them apart.
    if (entry == nullptr) return 0;
    TRM_ASSERT(entry->type == DUN_SETTING_TYPE_INTEGER, "Must be an integer setting.");
    return entry->integer;
}

const char *dun_settings_array_get_string(const dun_settings_array_t *array, uint64_t id) {
    dun_settings_array_check(array);
    check_id(id);
    TRM_ASSERT(dun_settings_is_string(id), "Settings field must be a string.");
    const dun_setting_t *entry = dun_settings_array_find(array, static_cast<uint32_t>(id));
    // NULL means the setting is absent, while an empty text gives a pointer to an empty string. A
    // returned pointer belongs to the entry and lasts until that entry changes.
    if (entry == nullptr) return nullptr;
    TRM_ASSERT(entry->type == DUN_SETTING_TYPE_STRING, "Must be a string setting.");
    return rope_get_data(&entry->text);
}

errstack_t *dun_settings_array_fill(dun_settings_array_t *array, const dun_settings_t *settings) {
    dun_settings_array_check(array);
    // A text the settings file can hold may still be too long for an entry record; it is
    // refused before anything is stored.
    for (uint32_t id = 0; id < DUN_SETTINGS_COUNT; ++id) {
        if (!dun_settings_is_string(id)) continue;
        const uint64_t needed = rope_get_length(dun_settings_get_string_rope(settings, id)) + 1;
        if (needed > kTextRoom) return too_long(needed, id);
    }
    // Afterwards every id from 0 to 195 is present, as dun_settings_array_write requires. Entries
    // already there are replaced, and those with ids past the table remain.
    for (uint32_t id = 0; id < DUN_SETTINGS_COUNT; ++id) {
        dun_setting_copy(&slot(array, id), dun_settings_get_entry(settings, id));
    }
    return nullptr;
}

errstack_t *dun_settings_array_apply(const dun_settings_array_t *array, dun_settings_t *settings) {
    dun_settings_array_check(array);
    // Entries are applied in map order and nothing is rolled back: when a text is refused, the
    // ones before it are already in `settings`. The caller should therefore pass an object it can
    // discard.
    for (const auto &item : map_of(array)) {
        const dun_setting_t &entry = item.second.setting;
        // The settings object has no place for ids past the table; dun_settings_array_check_known
        // is the step that reports them.
        if (entry.id >= DUN_SETTINGS_COUNT) continue;
        if (entry.type == DUN_SETTING_TYPE_INTEGER) {
            dun_settings_set_integer(settings, entry.id, entry.integer);
            continue;
        }
        if (errstack_t *error = dun_settings_set_string(settings, entry.id, rope_get_data(&entry.text))) {
            es_push(error, "Error applying settings array to settings object.");
            return error;
        }
    }
    return nullptr;
}

errstack_t *dun_settings_array_check_known(const dun_settings_array_t *array, uint32_t first_unknown) {
    dun_settings_array_check(array);
    if (first_unknown == DUN_SETTINGS_ARRAY_ALL_KNOWN) return nullptr;
    trm::String names;
    for (uint32_t id : sorted_ids(array)) {
        // With first_unknown 190 and entries 5, 192 and 300, the message lists the name of 192 and
        // then "300", which has no name in the table.
        if (id < first_unknown) continue;
        trm::string::join(names, id < DUN_SETTINGS_COUNT ? trm::String(dun_settings_get_name(id))
                                                         : trm::string::format("%u", id),
                          ", ");
    }
    if (names.empty()) return nullptr;
    return es_create(DUN_ERROR_UNKNOWN_SETTINGS, "The following settings are not recognized by the server: %s.",
                     names.c_str());
}

void dun_settings_array_drop_create_time(dun_settings_array_t *array, log_t *log) {
    dun_settings_array_check(array);
    for (uint32_t id : sorted_ids(array)) {
        // The range test comes first because the create-time test is a table lookup. Ids past the
        // table stay in the array.
        if (id >= DUN_SETTINGS_COUNT || !dun_settings_is_create_time(id)) continue;
        map_of(array).erase(id);
        DUN_LOG(log, LOG_LEVEL_NOTICE, "%s has been ignored.", dun_settings_get_name(id));
    }
}

namespace {

// Adapters for dun_settings_parse_text, which knows its target only as a void pointer; both expect
// the array that dun_settings_array_parse_text hands over.
void array_integer_setter(void *target, uint64_t id, int64_t value) {
    dun_settings_array_set_integer(static_cast<dun_settings_array_t *>(target), id, value);
}

errstack_t *array_string_setter(void *target, uint64_t id, const char *text) {
    return dun_settings_array_set_text(static_cast<dun_settings_array_t *>(target), id, text);
}

}  // namespace

errstack_t *dun_settings_array_parse_text(dun_settings_array_t *array, const char *text) {
    dun_settings_array_check(array);
    // Nothing is undone on failure: entries set before the failing line stay in the array.
    return dun_settings_parse_text(text, array, array_integer_setter, array_string_setter);
}

// ---------------------------------------------------------------------------------------
// Wire forms

errstack_t *dun_settings_write_entry(transaction_t *transaction, uint32_t channel, const dun_setting_t *entry) {
    const uint32_t size = dun_setting_serialised_size(entry);
    TRM_ASSERT(size <= DUN_SETTING_WIRE_MAX, "Serialized setting size (%u) must be less than %u.", size,
               DUN_SETTING_WIRE_MAX + 1);
    // Prefix and entry share one buffer and go out in one write. The prefix is the entry's size
    // without its own 4 bytes, high byte first: 300 becomes 0, 0, 1, 44.
    uint8_t record[4 + DUN_SETTING_WIRE_MAX];
    record[0] = static_cast<uint8_t>(size >> 24);
    record[1] = static_cast<uint8_t>(size >> 16);
    record[2] = static_cast<uint8_t>(size >> 8);
    record[3] = static_cast<uint8_t>(size);
    uint8_t *position = record + 4;
    dun_setting_serialise(entry, &position);
    return tr_write_e(transaction, channel, record, 4 + uint64_t{size});
}

errstack_t *dun_settings_array_read_entries(dun_settings_array_t *array, transaction_t *transaction,
                                            uint32_t channel) {
    dun_settings_array_check(array);
    uint8_t buffer[DUN_SETTING_WIRE_MAX];
    dun_setting_t entry;
    // One scratch entry serves all rounds and is finalised once after the loop, so errors inside
    // the loop must break, not return.
    dun_setting_initialise_integer(&entry, 0, 0);
    errstack_t *error = nullptr;
    // Ends when no further byte will come, which may be the regular end of the channel or a failed
    // transaction; the test after the loop separates the two.
    while (error == nullptr && dun_trans_wait_available(transaction, channel, 1)) {
        uint32_t length = 0;
        if ((error = tr_read_u32(transaction, channel, &length)) != nullptr) break;
        // The length comes from the peer and must be checked before the read, which fills a buffer
        // of exactly DUN_SETTING_WIRE_MAX bytes.
        if (length > DUN_SETTING_WIRE_MAX) {
            error = es_create(DUN_ERROR_NETWORK_ARGUMENT,
                              "Received setting size %u is greater than the maximum serialized size of %u.", length,
                              DUN_SETTING_WIRE_MAX);
            break;
        }
        // An entry of no bytes is left to the decoder, which refuses it (the transport takes no
        // read of nothing).
        bool complete = true;
        uint64_t got = 0;
        if (length > 0 && (error = tr_read_exact(transaction, channel, buffer, length, &complete, &got)) != nullptr) {
            break;
        }
        // The channel can end in the middle of an entry without the read reporting an error. For
        // length 0 both sides are 0 and the decoder gets its turn.
        if (got < length) {
            error = es_create(DUN_ERROR_NETWORK_ARGUMENT, "Expected to read %u bytes, got %lu.", length, got);
            break;
        }
        const uint8_t *position = buffer;
        try {
            // The decoder reports bad data by throwing; it is turned into a returned error here so
            // that `entry` is still finalised below.
            dun_setting_deserialise(&entry, &position, length);
        } catch (trm::ErrorStack &thrown) {
            error = thrown.take();
            break;
        }
        // A text stored under an integer id would later trip the assertions of the getters, so a
        // peer's mistake is answered with an error at this point.
        if (!type_fits(entry)) {
            error = wrong_type(entry.id);
            break;
        }
        // The id is the one in the record, not its position, and when an id comes twice the later
        // entry wins.
        dun_setting_copy(&slot(array, entry.id), &entry);
    }
    dun_setting_finalise(&entry);
    // The transaction's error is copied because the caller receives an error of its own to
    // release.
    if (error == nullptr && tr_has_error(transaction)) error = es_copy(tr_get_error(transaction));
    return error;
}

errstack_t *dun_settings_array_write(const dun_settings_array_t *array, transaction_t *transaction,
                                     uint32_t channel) {
    dun_settings_array_check(array);
    // A lone count of 0 is the whole message: dun_settings_array_read_old_style then reads no
    // values and finds no entries after them.
    if (map_of(array).empty()) return tr_write_u32(transaction, channel, 0);
    TRM_ASSERT(map_of(array).size() >= DUN_SETTINGS_COUNT, "Settings array must contain every setting, or no settings.");
    const dun_setting_t *entries[DUN_SETTINGS_COUNT];
    // All entries are looked up before the first write, so a missing one is caught before part of
    // the message is out. Ids past the table are not sent.
    for (uint32_t id = 0; id < DUN_SETTINGS_COUNT; ++id) {
        entries[id] = dun_settings_array_find(array, id);
        TRM_ASSERT(entries[id] != nullptr, "Settings array must contain every setting.\nSettings array must contain a "
                                           "value for %s.",
                   dun_settings_get_name(id));
    }
    // The layout is the count 176, then 176 bare 64-bit values whose position is their id, then
    // the 20 settings 176 to 195 as sized entries, all on one channel.
    if (errstack_t *error = tr_write_u32(transaction, channel, DUN_SETTINGS_OLD_STYLE_COUNT)) return error;
    for (uint32_t id = 0; id < DUN_SETTINGS_OLD_STYLE_COUNT; ++id) {
        TRM_ASSERT(entries[id]->type == DUN_SETTING_TYPE_INTEGER, "Must be an integer setting.");
        if (errstack_t *error = tr_write_u64(transaction, channel, static_cast<uint64_t>(entries[id]->integer))) {
            return error;
        }
    }
    for (uint32_t id = DUN_SETTINGS_OLD_STYLE_COUNT; id < DUN_SETTINGS_COUNT; ++id) {
        if (errstack_t *error = dun_settings_write_entry(transaction, channel, entries[id])) return error;
    }
    return nullptr;
}

errstack_t *dun_settings_array_read_old_style(dun_settings_array_t *array, transaction_t *transaction,
                                              uint32_t channel) {
    dun_settings_array_check(array);
    uint32_t count = 0;
    if (errstack_t *error = tr_read_u32(transaction, channel, &count)) return error;
    if (count > DUN_SETTINGS_OLD_STYLE_COUNT) {
        return es_create(DUN_ERROR_NETWORK_ARGUMENT, "Maximum number of old-style settings is %u ,got %u.",
                         DUN_SETTINGS_OLD_STYLE_COUNT, count);
    }
    // A smaller count is accepted: 100 sets ids 0 to 99 and leaves the rest of the array alone.
    // The cast restores negative values, which travel as their unsigned bit pattern.
    for (uint32_t id = 0; id < count; ++id) {
        uint64_t value = 0;
        if (errstack_t *error = tr_read_u64(transaction, channel, &value)) return error;
        dun_setting_set_integer(&slot(array, id), static_cast<int64_t>(value));
    }
    return dun_settings_array_read_entries(array, transaction, channel);
}

errstack_t *dun_settings_array_send(const dun_settings_array_t *array, transaction_t *transaction) {
    dun_settings_array_check(array);
    uint32_t old_style = 0;
    // Counted in a pass of its own because the count precedes the values on the wire.
    for (const auto &item : map_of(array)) {
        if (item.first < DUN_SETTINGS_OLD_STYLE_COUNT) ++old_style;
    }
    for (uint32_t channel = 1; channel <= 3; ++channel) {
        // Channel 1 carries nothing beyond this count, yet it must be sent, as
        // dun_settings_array_read compares all three.
        if (errstack_t *error = tr_write_u32(transaction, channel, old_style)) return error;
    }
    // Channels 2 and 3 are parallel lists, so map order does no harm as long as both get their
    // element in the same round. Entries 5 = 1 and 180 give the counts 1, 1, 1, then 5 on channel
    // 2, 1 on channel 3 and one sized entry on channel 4.
    for (const auto &item : map_of(array)) {
        const dun_setting_t &entry = item.second.setting;
        if (entry.id >= DUN_SETTINGS_OLD_STYLE_COUNT) {
            if (errstack_t *error = dun_settings_write_entry(transaction, 4, &entry)) return error;
            continue;
        }
        TRM_ASSERT(entry.type == DUN_SETTING_TYPE_INTEGER, "Must be an integer setting.");
        if (errstack_t *error = tr_write_u64(transaction, 2, entry.id)) return error;
        if (errstack_t *error = tr_write_u64(transaction, 3, static_cast<uint64_t>(entry.integer))) return error;
    }
    return nullptr;
}

errstack_t *dun_settings_array_read(dun_settings_array_t *array, transaction_t *transaction) {
    dun_settings_array_check(array);
    uint32_t counts[3] = {0, 0, 0};
    for (uint32_t channel = 1; channel <= 3; ++channel) {
        if (errstack_t *error = tr_read_u32(transaction, channel, &counts[channel - 1])) return error;
    }
    if (counts[0] != counts[1] || counts[0] != counts[2]) {
        return es_create(DUN_ERROR_BAD_VALUE,
                         "SetSettings transaction pre-v128 setting count (%u), field count (%u) and value count (%u) do "
                         "not all match.",
                         counts[0], counts[1], counts[2]);
    }
    // A sender's map holds each id once and only ids below 176 are counted, so a proper count
    // cannot exceed 176.
    if (counts[0] > DUN_SETTINGS_OLD_STYLE_COUNT) {
        return es_create(DUN_ERROR_BAD_VALUE, "SetSettings pre-v128 setting count (%u)must be no more than %u.",
                         counts[0], DUN_SETTINGS_OLD_STYLE_COUNT);
    }
    for (uint32_t i = 0; i < counts[0]; ++i) {
        uint64_t id = 0;
        uint64_t value = 0;
        if (errstack_t *error = tr_read_u64(transaction, 2, &id)) return error;
        if (errstack_t *error = tr_read_u64(transaction, 3, &value)) return error;
        // Ids are kept as 32-bit keys: a wider id must not land on the setting of its low bits.
        if (id > UINT32_MAX) {
            // Cut to 32 bits, 4294967301 would become 5 and silently change setting 5.
            return es_create(DUN_ERROR_BAD_VALUE, "SetSettings setting id %lu is out of range.",
                             static_cast<unsigned long>(id));
        }
        const uint32_t field = static_cast<uint32_t>(id);
        // A bare value is an integer: it must not land on a text setting.
        if (field < DUN_SETTINGS_COUNT && dun_settings_is_string(field)) return wrong_type(field);
        // Ids past the table are stored too, for dun_settings_array_check_known to report.
        dun_setting_set_integer(&slot(array, field), static_cast<int64_t>(value));
    }
    // Read last, so an entry on channel 4 replaces a bare value received for the same id.
    return dun_settings_array_read_entries(array, transaction, 4);
}
