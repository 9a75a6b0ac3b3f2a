// Settings as text: single values in the settings vocabulary, and settings text version 2.
#include <string.h>
#include <strings.h>

#include <memory>

#include "dunmere/lib/dun_blob_budget.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_filter_options.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_settings_forms.h"
#include "dunmere/lib/dun_verify_scrub_types.h"
#include "lib_trelmoor_c/blocklet_parser.h"
#include "lib_trelmoor_c/compress.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/i_stream.h"
#include "lib_trelmoor_c/misc.h"
#include "lib_trelmoor_c/parse.h"
#include "lib_trelmoor_c/parse_name_value.h"
#include "lib_trelmoor_c/signature.h"
#include "lib_trelmoor_c/trm_cache.h"
#include "lib_trelmoor_c/trm_program.h"
#include "lib_trelmoor_c/trm_string.h"
#include "lib_trelmoor_c/trm_string_helpers.h"

namespace {

// The text between the two markers holds the settings. Both markers start with an equals sign,
// which is how read_all tells the end marker from another setting.
constexpr const char *kBeginMarker = "=====(BeginDunmereSettingsV2)=====";
constexpr const char *kEndMarker = "=====(EndDunmereSettingsV2)=====";

using Form = dun_settings_form;

const dun_settings_text_form_t &form_of(uint64_t id) {
    TRM_ASSERT(id < DUN_SETTINGS_COUNT, "Settings field %lu out of range.", id);
    return dun_settings_forms[id];
}

// The value an enumeration's name gives, among the names a text may give.
bool find_name(const dun_settings_text_form_t &form, const char *text, int64_t *out) {
    // Only the first accepted names may be given in a text, while name_of shows names up to count,
    // so a form can show a name that it does not take back. Case is ignored. With first 1, a match
    // at index 2 gives the value 3.
    for (uint32_t i = 0; i < form.accepted; ++i) {
        if (strcasecmp(form.names[i], text) == 0) {
            *out = form.first + i;
            return true;
        }
    }
    return false;
}

// Turns a stored value back into its name, the reverse of find_name. With first 1 and count 3, the
// value 3 gives names[2], while 0 and 4 both fall outside and give the form's other text.
const char *name_of(const dun_settings_text_form_t &form, int64_t value) {
    if (value < form.first || value - form.first >= form.count) return form.other;
    return form.names[value - form.first];
}

errstack_t *fail(const char *message) { return es_create(DUN_ERROR_SETTING, "%s", message); }

// A keyword for one value, else the reader of the rest.
template <typename Reader>
errstack_t *keyword_or(const char *text, const char *keyword, int64_t keyword_value, Reader reader, int64_t *out) {
    // The keyword is tried first because the number readers are handed the text only when it is
    // not the keyword. The keyword's value differs between settings, so the caller passes it.
    if (strcasecmp(text, keyword) == 0) {
        *out = keyword_value;
        return nullptr;
    }
    return reader(text, out);
}

errstack_t *read_decimal(const char *text, int64_t *out) {
    // Parsing goes into a local, so the caller's value is written only on success.
    int64_t value = 0;
    if (const char *message = trm_string_parse_int64(text, &value)) return fail(message);
    *out = value;
    return nullptr;
}

errstack_t *read_size(const char *text, int64_t *out) {
    int64_t value = 0;
    if (const char *message = misc_parse_size(text, &value)) return fail(message);
    *out = value;
    return nullptr;
}

}  // namespace

// Turns one text value into the integer stored for setting id, by the setting's form. On an error
// *out is left alone. It is also left alone for a deprecated setting, which still returns success,
// so a caller must check for deprecation before using *out, as read_all does.
errstack_t *dun_settings_parse_value(uint64_t id, const char *text, int64_t *out) {
    const char *name = dun_settings_get_name(id);
    // This comes before the text is looked at, so an old text with any value for a deprecated
    // integer setting still reads, with only a warning. It also keeps hidden forms out of the
    // switch, since the table check lets only deprecated rows be hidden.
    if (dun_settings_is_deprecated(id)) {
        low_syslogf(LOG_LEVEL_WARNING, trm_program_name(),
                    "The %s setting has been deprecated. The setting no longer has an effect.", name);
        return nullptr;
    }
    TRM_ASSERT(dun_settings_is_integer(id), "Expected an integer settings field, not %lu.", id);
    int64_t value = 0;
    errstack_t *error = nullptr;
    // Each case either returns its own error, or leaves value and error for the common check after
    // the switch. A new case must do one of the two.
    const dun_settings_text_form_t &form = form_of(id);
    switch (form.form) {
    case Form::parser: {
        const uint32_t key = blocklet_parser_key_from_name(text);
        if (key == BP_KEY_NONE) return fail("Unknown blocklet parser.");
        value = key;
        break;
    }
    case Form::compression: {
        const uint32_t algorithm = compress_type_from_name(text);
        if (algorithm == COMPRESS_UNKNOWN) return fail("Unknown compression function.");
        // A name can be known and still stand for a compression that cannot be used, so this gets
        // its own message, which repeats the text given.
        if (compress_type_is_unusable(algorithm)) return es_create(DUN_ERROR_SETTING,
                                                                   "Unsupported compression function \"%s\".", text);
        value = algorithm;
        break;
    }
    case Form::hash:
        // The lookup reports a name it does not know through a marker value, not an error, so the
        // result must be compared before it is used.
        value = dun_settings_hash_function_from_name(text);
        if (value == DUN_SETTINGS_UNKNOWN_HASH_NAME) return fail("Unknown hash function.");
        break;
    case Form::names:
        // The form carries its own message for a refused name, so this one case serves every
        // enumeration.
        if (!find_name(form, text, &value)) return fail(form.refused);
        break;
    case Form::aging:
        value = trm_cache_parse_aging(text);
        if (value == TRM_CACHE_AGING_UNKNOWN) return fail("Invalid cluster cache aging algorithm");
        break;
    // The mask is read as unsigned and then stored in the signed setting value;
    // dun_settings_value_to_text casts it back. If the reader fails, the value made here is
    // dropped after the switch.
    case Form::filters: {
        uint64_t mask = 0;
        error = dun_filter_parse_options(&mask, text);
        value = static_cast<int64_t>(mask);
        break;
    }
    case Form::budget: {
        uint64_t mask = 0;
        error = dun_blob_budget_parse_mask(text, &mask);
        value = static_cast<int64_t>(mask);
        break;
    }
    case Form::scrub: {
        uint64_t mask = 0;
        error = dun_verify_scrub_types_parse(text, &mask);
        value = static_cast<int64_t>(mask);
        break;
    }
    case Form::time:
        if (const char *message = misc_parse_time(text, &value)) return fail(message);
        break;
    case Form::boolean:
        if (strcasecmp(text, "Enabled") == 0) {
            value = 1;
        } else if (strcasecmp(text, "Disabled") == 0) {
            value = 0;
        } else {
            return es_create(DUN_ERROR_SETTING,
                             "Expecting either \"Enabled\" or \"Disabled\" for setting \"%s\".", name);
        }
        break;
    // The same word can mean different numbers: "Unlimited" gives 0 here but -1 for the
    // unlimited_size and unlimited_decimal forms. The matching case in dun_settings_value_to_text
    // must agree with the number chosen here, or a value would not survive being written and read
    // again.
    case Form::unlimited_zero_size: error = keyword_or(text, "Unlimited", 0, read_size, &value); break;
    case Form::disabled_decimal: error = keyword_or(text, "Disabled", 0, read_decimal, &value); break;
    case Form::disabled_size: error = keyword_or(text, "Disabled", 0, read_size, &value); break;
    case Form::unlimited_size: error = keyword_or(text, "Unlimited", -1, read_size, &value); break;
    case Form::unlimited_decimal:
    case Form::unlimited_exactly_decimal: error = keyword_or(text, "Unlimited", -1, read_decimal, &value); break;
    case Form::infinite_decimal: error = keyword_or(text, "Infinite", -1, read_decimal, &value); break;
    case Form::size: error = read_size(text, &value); break;
    case Form::none: return es_create(DUN_ERROR_SETTING, "%s is not a run time setting.", name);
    case Form::decimal: error = read_decimal(text, &value); break;
    case Form::hidden:   // deprecated, so not reached
    case Form::text: TRM_FAIL("%s has no integer text form.", name); return nullptr;
    }
    if (error != nullptr) return error;
    *out = value;
    return nullptr;
}

// The reverse of dun_settings_parse_value. It returns a new rope, or null for a hidden setting, so
// callers must be ready for null. A deprecated setting whose form is not hidden still gets its
// text.
rope_t *dun_settings_value_to_text(uint64_t id, int64_t value) {
    const dun_settings_text_form_t &form = form_of(id);
    // Tested before the integer assertion, so that a hidden setting of either kind gives null
    // instead of failing.
    if (form.form == Form::hidden) return nullptr;
    TRM_ASSERT(dun_settings_is_integer(id), "Expected an integer settings field, not %lu.", id);
    char buffer[MISC_TEXT_SIZE];
    auto size = [&](int64_t v) { return rope_create(misc_size_exact_text(v, buffer)); };
    auto decimal = [&](int64_t v) { return rope_create_printf("%ld", static_cast<long>(v)); };
    switch (form.form) {
    // Keys are 32 bits wide, so the range is checked before the cast. Without that, 4294967296
    // would be cut to 0 and looked up as a different key.
    case Form::parser: {
        const blocklet_parser_function_t function =
            value >= 0 && value <= UINT32_MAX ? blocklet_parser_find_by_key(static_cast<uint32_t>(value)) : nullptr;
        if (function == nullptr) return rope_create("Unknown");
        // The name is asked of a parser instance, so one is made just for this. The rope is built
        // before the instance is destroyed, because the name came from it.
        blocklet_parser_t *parser = blocklet_parser_create(function);
        rope_t *text = rope_create(blocklet_parser_get_name(parser));
        blocklet_parser_destroy(parser);
        return text;
    }
    case Form::compression: {
        // The same range check as for parser keys: a value that does not fit 32 bits shows as
        // "Unknown" and is never cut down to some other algorithm.
        const char *name = value >= 0 && value <= UINT32_MAX ? compress_type_name(static_cast<uint32_t>(value)) : nullptr;
        return rope_create(name != nullptr ? name : "Unknown");
    }
    case Form::hash: {
        // The setting stores its own number for a hash function, not the algorithm's, so it takes
        // two steps to reach a name. Either step may find nothing, and both then give "Unknown".
        const uint32_t function = dun_settings_hash_function_to_algorithm(value);
        const char *nickname = function != DUN_SETTINGS_NO_SIGNATURE ? sg_function_nickname(function) : nullptr;
        return rope_create(nickname != nullptr ? nickname : "Unknown");
    }
    case Form::names: return rope_create(name_of(form, value));
    case Form::aging:
        return rope_create(value >= 0 && value < TRM_CACHE_AGING_UNKNOWN ? trm_cache_aging_name(static_cast<uint32_t>(value))
                                                                       : "Unknown");
    case Form::filters: return dun_filter_options_to_string(static_cast<uint64_t>(value));
    case Form::budget: return dun_blob_budget_mask_to_text(static_cast<uint64_t>(value));
    case Form::scrub: return dun_verify_scrub_types_to_text(static_cast<uint64_t>(value));
    case Form::time: return rope_create(misc_time_text(value, buffer));
    // Only 1 counts as enabled; any other number, such as 2, shows as "Disabled".
    case Form::boolean: return rope_create(value == 1 ? "Enabled" : "Disabled");
    // Zero and negative values alike show as "Unlimited", though reading that word gives 0. A
    // stored -5 would therefore come back as 0.
    case Form::unlimited_zero_size: return value < 1 ? rope_create("Unlimited") : size(value);
    case Form::disabled_decimal: return value == 0 ? rope_create("Disabled") : decimal(value);
    case Form::disabled_size: return value == 0 ? rope_create("Disabled") : size(value);
    // Here 0 is a real size and is shown as one; only negative values mean unlimited.
    case Form::unlimited_size: return value < 0 ? rope_create("Unlimited") : size(value);
    case Form::unlimited_decimal: return value < 0 ? rope_create("Unlimited") : decimal(value);
    // Only -1 is the keyword here, so -2 is shown as a number, where unlimited_decimal would show
    // "Unlimited".
    case Form::unlimited_exactly_decimal: return value == -1 ? rope_create("Unlimited") : decimal(value);
    case Form::infinite_decimal: return value == -1 ? rope_create("Infinite") : decimal(value);
    case Form::size: return size(value);
    case Form::none: TRM_FAIL("%s has no text form.", dun_settings_get_name(id)); return decimal(value);
    case Form::decimal: return decimal(value);
    case Form::hidden:
    case Form::text: break;   // refused above
    }
    return decimal(value);
}

// ---------------------------------------------------------------------------------------
// Settings text version 2

namespace {

struct StreamDeleter {
    void operator()(is_t *stream) const { is_destroy(stream); }
};
struct ReaderDeleter {
    void operator()(parse_name_value_t *reader) const { parse_name_value_destroy(reader); }
};
struct RopeDeleter {
    void operator()(rope_t *rope) const { rope_destroy(rope); }
};

// Gives the name/value reader its way from a name to a field number. An unknown name becomes -1,
// which read_all turns into an error naming the setting and its line.
int64_t field_of_name(const char *name) { return dun_settings_find_id(name); }

// One reading of a text: the stream and the name/value reader over it, kept until the caller
// has asked on which lines the settings stood.
class TextReader {
public:
    explicit TextReader(const char *text) : stream_(is_create()) {
        // The text is attached before the reader is created over the stream.
        is_attach_string(stream_.get(), text);
        reader_.reset(parse_name_value_create(stream_.get(), field_of_name, DUN_SETTINGS_COUNT));
    }

    // Whatever part of the reading failed, the error leaves here with the settings error code.
    // Settings handed to the setters before the failure stay set. The eof_message is a format that
    // takes one line number.
    errstack_t *read(void *target, dun_settings_integer_setter_fn integer_setter,
                     dun_settings_string_setter_fn string_setter, const char *eof_message) {
        errstack_t *error = read_all(target, integer_setter, string_setter, eof_message);
        if (error != nullptr) es_set_code(error, DUN_ERROR_SETTING);
        return error;
    }

    // Useful only after read, since the lines are noted while reading. The caller below takes 0 to
    // mean that no line is known for the setting.
    uint64_t line_of(uint64_t id) const { return parse_name_value_line_of(reader_.get(), static_cast<int64_t>(id)); }

private:
    errstack_t *read_all(void *target, dun_settings_integer_setter_fn integer_setter,
                         dun_settings_string_setter_fn string_setter, const char *eof_message) {
        is_t *stream = stream_.get();
        parse_skip_comments(stream);
        if (errstack_t *error = parse_expect_keyword(stream, kBeginMarker, true)) return error;
        std::unique_ptr<rope_t, RopeDeleter> name(rope_create(nullptr));
        std::unique_ptr<rope_t, RopeDeleter> value(rope_create(nullptr));
        for (;;) {
            parse_skip_comments(stream);
            // An equals sign can only begin the end marker here, so the loop stops without
            // consuming it. At the end of the input it stops as well, and the check for the end
            // marker after the loop deals with both.
            if (is_eof(stream) || is_peek(stream) == '=') break;
            // The two ropes are used again for each setting, so they must be emptied first, or the
            // text of the previous one would run into the next.
            rope_clear(name.get());
            rope_clear(value.get());
            int64_t field = -1;
            if (errstack_t *error = parse_name_value_read(reader_.get(), name.get(), value.get(), &field)) {
                return error;
            }
            if (field < 0) {
                return es_create(DUN_ERROR_SETTING,
                                 "Unknown setting \"%s\" on line %lu.", rope_get_data(name.get()), is_line(stream));
            }
            const uint64_t id = static_cast<uint64_t>(field);
            // Text settings must branch off here, because dun_settings_parse_value takes integers
            // only. Their quotes are removed first, and the setter may refuse the text, which ends
            // the reading.
            if (dun_settings_is_string(id)) {
                const trm::String text = trm::string::unquote(trm::String(rope_get_data(value.get())));
                if (errstack_t *error = string_setter(target, id, text.c_str())) return error;
                continue;
            }
            int64_t number = 0;
            if (errstack_t *error = dun_settings_parse_value(id, rope_get_data(value.get()), &number)) return error;
            // For a deprecated setting the number is still the 0 from above, not something read
            // from the text, so it must not reach the setter.
            if (!dun_settings_is_deprecated(id)) integer_setter(target, id, number);
        }
        if (errstack_t *error = parse_expect_keyword(stream, kEndMarker, true)) return error;
        // Comments may follow the end marker, but nothing else may.
        parse_skip_comments(stream);
        if (!is_eof(stream)) return es_create(DUN_ERROR_SETTING, eof_message, is_line(stream));
        return nullptr;
    }

    // Members are destroyed in reverse order, so the reader goes before the stream it reads from.
    // Keep the stream declared first.
    std::unique_ptr<is_t, StreamDeleter> stream_;
    std::unique_ptr<parse_name_value_t, ReaderDeleter> reader_;
};

void set_settings_integer(void *target, uint64_t id, int64_t value) {
    dun_settings_set_integer(static_cast<dun_settings_t *>(target), id, value);
}

errstack_t *set_settings_string(void *target, uint64_t id, const char *text) {
    return dun_settings_set_string(static_cast<dun_settings_t *>(target), id, text);
}

}  // namespace

// Hands each setting to the caller's setters, with target passed through untouched. Unlike
// dun_settings_read_text it sets no defaults and does not verify the settings as a whole; that is
// left to the caller.
errstack_t *dun_settings_parse_text(const char *text, void *target, dun_settings_integer_setter_fn integer_setter,
                                    dun_settings_string_setter_fn string_setter) {
    TextReader reader(text);
    return reader.read(target, integer_setter, string_setter, "Expecting EOF on line %lu.");
}

// Fills settings from a text and then verifies them together. The id and line pointers may be
// null. If the text itself cannot be read, they keep DUN_SETTINGS_COUNT and 0, meaning no setting
// and no line. On any error the settings may already be partly changed.
errstack_t *dun_settings_read_text(const rope_t *text, dun_settings_t *settings, uint64_t *id, uint64_t *line) {
    dun_settings_check(settings);
    if (id != nullptr) *id = DUN_SETTINGS_COUNT;
    if (line != nullptr) *line = 0;
    // Defaults go in first, so a setting the text leaves out has its default and not whatever the
    // object held before.
    dun_settings_set_defaults(settings);
    TextReader reader(rope_get_data(text));
    if (errstack_t *error = reader.read(settings, set_settings_integer, set_settings_string, "Expecting EOF at line %lu.")) {
        return error;
    }
    uint64_t failed = DUN_SETTINGS_COUNT;
    errstack_t *error = dun_settings_verify_all(settings, &failed);
    if (id != nullptr) *id = failed;
    if (error != nullptr) {
        // The verifier knows only the setting, so its line is looked up in the reader, which is
        // why the reader must still be alive here. A setting that fails without a known line gets
        // no line note.
        const uint64_t at = reader.line_of(failed);
        if (at != 0) {
            es_push(error, "Error at line %lu.", at);
            if (line != nullptr) *line = at;
        }
        es_set_code(error, DUN_ERROR_SETTING);
    }
    return error;
}

errstack_t *dun_settings_read_text_file(dun_settings_t *settings, const char *path) {
    std::unique_ptr<rope_t, RopeDeleter> text(rope_create(nullptr));
    if (errstack_t *error = file_load_rope(path, FILE_TEXT, text.get())) return error;
    // The caller gets no id or line of its own here; a line, where known, is still in the error's
    // text.
    return dun_settings_read_text(text.get(), settings, nullptr, nullptr);
}

void dun_settings_write_text(const dun_settings_t *settings, bool flag, rope_t *rope) {
    dun_settings_check(settings);
    (void)flag;
    (void)rope;
}
