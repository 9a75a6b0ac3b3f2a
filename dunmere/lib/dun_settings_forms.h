// dunmere/lib/dun_settings_forms.h: how each setting's integer value reads as text, taken from
// the text-form column of the settings rows (dun_settings_rows.h): the forms, an enumeration's
// own names among them, and the table of every setting's form. The text vocabulary reads and
// writes values by it; the rules are held to the enumerations' names by it when they compile.
#pragma once
#include <stdint.h>

#include <initializer_list>

#include "dunmere/lib/dun_settings.h"

enum class dun_settings_form : uint8_t {
    decimal,
    size,                        // a size with the largest exact suffix ("512K")
    boolean,                     // "Enabled" is 1, "Disabled" 0
    time,                        // a time with a unit suffix
    names,                       // the row's own names
    // Names kept by the modules whose values they are.
    parser,
    compression,
    hash,
    aging,
    filters,
    budget,
    scrub,
    unlimited_zero_size,         // "Unlimited" is 0 (and shows for any value below 1), else a size
    disabled_decimal,            // "Disabled" is 0
    disabled_size,
    unlimited_size,              // "Unlimited" is -1 (and shows for any negative value), else a size
    unlimited_decimal,           // the same with a decimal number
    unlimited_exactly_decimal,   // "Unlimited" is -1 (and shows for -1 only), else a decimal number
    infinite_decimal,            // "Infinite" is -1, else a decimal number
    none,                        // no text form: a text is refused, showing one is a programming error
    hidden,                      // deprecated: never shown
    text,                        // a text setting, whose value is its text
};

enum : uint32_t { DUN_SETTINGS_NAMES_MAX = 6 };

typedef struct dun_settings_text_form {
    dun_settings_form form;
    // dun_settings_form::names: value `first` is names[0], the next names[1], and so on.
    int64_t first;
    uint32_t count;
    uint32_t accepted;      // a text may give the first `accepted` names; the others are only shown
    const char *names[DUN_SETTINGS_NAMES_MAX];
    const char *other;      // shown for a value without a name
    const char *refused;    // the error for a text that names no value

    constexpr dun_settings_text_form accepting(uint32_t first_names) const {
        dun_settings_text_form form = *this;
        form.accepted = first_names;
        return form;
    }
} dun_settings_text_form_t;

// What the text-form column of a row may say.
namespace dun_settings_text_forms {

constexpr dun_settings_text_form_t form(dun_settings_form kind) { return {kind, 0, 0, 0, {}, nullptr, nullptr}; }

inline constexpr dun_settings_text_form_t decimal = form(dun_settings_form::decimal);
inline constexpr dun_settings_text_form_t size = form(dun_settings_form::size);
inline constexpr dun_settings_text_form_t boolean = form(dun_settings_form::boolean);
inline constexpr dun_settings_text_form_t time = form(dun_settings_form::time);
inline constexpr dun_settings_text_form_t parser = form(dun_settings_form::parser);
inline constexpr dun_settings_text_form_t compression = form(dun_settings_form::compression);
inline constexpr dun_settings_text_form_t hash = form(dun_settings_form::hash);
inline constexpr dun_settings_text_form_t aging = form(dun_settings_form::aging);
inline constexpr dun_settings_text_form_t filters = form(dun_settings_form::filters);
inline constexpr dun_settings_text_form_t budget = form(dun_settings_form::budget);
inline constexpr dun_settings_text_form_t scrub = form(dun_settings_form::scrub);
inline constexpr dun_settings_text_form_t unlimited_zero_size = form(dun_settings_form::unlimited_zero_size);
inline constexpr dun_settings_text_form_t disabled_decimal = form(dun_settings_form::disabled_decimal);
inline constexpr dun_settings_text_form_t disabled_size = form(dun_settings_form::disabled_size);
inline constexpr dun_settings_text_form_t unlimited_size = form(dun_settings_form::unlimited_size);
inline constexpr dun_settings_text_form_t unlimited_decimal = form(dun_settings_form::unlimited_decimal);
inline constexpr dun_settings_text_form_t unlimited_exactly_decimal =
    form(dun_settings_form::unlimited_exactly_decimal);
inline constexpr dun_settings_text_form_t infinite_decimal = form(dun_settings_form::infinite_decimal);
inline constexpr dun_settings_text_form_t none = form(dun_settings_form::none);
inline constexpr dun_settings_text_form_t hidden = form(dun_settings_form::hidden);
inline constexpr dun_settings_text_form_t text = form(dun_settings_form::text);

// An enumeration: its values from `first` on, each with its name, every name accepted in a
// text (compared without regard to case). More names than DUN_SETTINGS_NAMES_MAX do not compile.
constexpr dun_settings_text_form_t names(int64_t first, std::initializer_list<const char *> list, const char *other,
                                         const char *refused) {
    dun_settings_text_form_t result = form(dun_settings_form::names);
    result.first = first;
    for (const char *name : list) result.names[result.count++] = name;
    result.accepted = result.count;
    result.other = other;
    result.refused = refused;
    return result;
}

}  // namespace dun_settings_text_forms

// Every setting's form, by id.
inline constexpr dun_settings_text_form_t dun_settings_forms[DUN_SETTINGS_COUNT] = {
#define DUN_SETTINGS_ROW(id, name, status, changeable, value, form, rule) dun_settings_text_forms::form,
#include "dunmere/lib/dun_settings_rows.h"
#undef DUN_SETTINGS_ROW
};
