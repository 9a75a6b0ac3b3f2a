// The settings definition table, expanded from the settings rows, and its readers.
#include <strings.h>

#include <concepts>

#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_settings_forms.h"
#include "lib_trelmoor_c/low/low_log.h"

namespace {
// Nested, so that these names stay apart from other files' in a unity build.
namespace settings_table {

// The status column.
enum : int32_t { ACTIVE = 0, DEPRECATED = 1 };

// The default column: a number for an integer setting, a text for a text setting.
struct Default {
    const char *text;
    int64_t integer;
};
constexpr Default default_of(std::integral auto value) { return {nullptr, static_cast<int64_t>(value)}; }
constexpr Default default_of(const char *text) { return {text, 0}; }

}  // namespace settings_table
}  // namespace

// Deprecated rows keep their place so that stored and sent settings keep their layout.
constexpr dun_settings_definition_t dun_settings_definitions[DUN_SETTINGS_COUNT] = {
#define DUN_SETTINGS_ROW(id, name, status, changeable, value, form, rule)                                    \
    {settings_table::status, #name, DUN_SETTINGS_##changeable, id, settings_table::default_of(value).text,   \
     settings_table::default_of(value).integer},
#include "dunmere/lib/dun_settings_rows.h"
#undef DUN_SETTINGS_ROW
};

namespace {
namespace settings_table {

// Row n describes setting n, and a text setting, and only one, has the text form of one.
consteval bool rows_are_in_id_order() {
    for (uint32_t id = 0; id < DUN_SETTINGS_COUNT; ++id) {
        const dun_settings_definition_t &row = dun_settings_definitions[id];
        if (row.id != static_cast<int32_t>(id) || row.name == nullptr) return false;
        if ((row.string_default != nullptr) != (dun_settings_forms[id].form == dun_settings_form::text)) return false;
        // A setting in use is shown; only a deprecated one may be hidden.
        if (dun_settings_forms[id].form == dun_settings_form::hidden && row.deprecated == 0) return false;
    }
    return true;
}
static_assert(rows_are_in_id_order(), "one row per setting, in id order, its form fitting its kind");

}  // namespace settings_table
}  // namespace

namespace {

const dun_settings_definition_t &row(uint64_t id) {
    TRM_ASSERT(id < DUN_SETTINGS_COUNT, "Settings field %lu out of range.", id);
    return dun_settings_definitions[id < DUN_SETTINGS_COUNT ? id : 0];
}

}  // namespace

int64_t dun_settings_find_id(const char *name) {
    if (name == nullptr) return -1;
    for (uint32_t id = 0; id < DUN_SETTINGS_COUNT; ++id) {
        if (strcasecmp(dun_settings_definitions[id].name, name) == 0) return id;
    }
    return -1;
}

const char *dun_settings_get_name(uint64_t id) {
    TRM_ASSERT(id < DUN_SETTINGS_COUNT && dun_settings_definitions[id].id == static_cast<int32_t>(id),
               "Invalid setting field value %lu was passed.", id);
    return row(id).name;
}

bool dun_settings_is_integer(uint64_t id) { return row(id).string_default == nullptr; }
bool dun_settings_is_string(uint64_t id) { return row(id).string_default != nullptr; }
bool dun_settings_is_create_time(uint64_t id) { return row(id).changeable == DUN_SETTINGS_CREATE_TIME; }
bool dun_settings_is_deprecated(uint64_t id) { return row(id).deprecated != 0; }
int dun_settings_get_changeable(uint64_t id) { return row(id).changeable; }
