// The binary settings form: the settings file of a local store, written in this program's
// layout and read in it or in the older layout of versions 110 to 127.
#include <string.h>

#include <vector>

#include "dunmere/lib/dun_bytes.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_settings_private.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/sf_md5.h"
#include "lib_trelmoor_c/trm_quarantine.h"
#include "lib_trelmoor_c/trm_error_stack_wrap.h"

namespace {

// The read buffer is this long plus the fixed part of a settings file, and is zeroed, so the fixed
// header offsets stay inside it however short the file is.
constexpr uint64_t kFileLimit = 100000;
// Lengths up to this are refused. The shortest accepted file, 36 bytes, leaves 20 bytes of data
// before its 16-byte MD5 digest, so taking the digest width from the length cannot wrap.
constexpr uint64_t kTooSmall = 35;
// In the older layout a big-endian 32-bit count stands here, and that many bare 64-bit values
// follow it, with value n at 168 + 8 * n.
constexpr uint64_t kOldCountOffset = 164;
constexpr uint64_t kOldValuesOffset = 168;
constexpr int kStoreFile = 1;   // the code map of a store file

// Values given to settings that an older file does not carry, where they differ from the
// defaults: what those older programs behaved as.
bool legacy_value(uint64_t id, const dun_settings_t *settings, int64_t *value) {
    // The row defaults do not serve here: StoreCompactClusters (156) defaults to 1 but gets 0, and
    // ClusterHeaderFileCount (81) defaults to 4 but gets 1. Returning false leaves the value
    // untouched and sends the caller to the default.
    switch (id) {
    case 81: case 83: case 103: case 104: case 105: case 154: *value = 1; return true;
    case 82: case 84: case 137: case 141: case 153: case 156: case 162: case 173: *value = 0; return true;
    case DUN_SETTING_MinimumFilterBlockletLength:
        *value = dun_settings_get_integer(settings, DUN_SETTING_MinimumBlockletLength);
        return true;
    case 120: case 190: *value = 1024; return true;
    case 121: *value = 6; return true;
    case DUN_SETTING_ClusterHeaderVersion_: *value = 2; return true;
    case 140: case 166: case 185: *value = -1; return true;
    default: return false;
    }
}

// Builds the error in up to two layers: the specific message, if there is one, and then the advice
// with the store's history. Without a first message the advice itself becomes the root error. The
// history rope must live until its text has been formatted, and the caller owns the returned
// error.
errstack_t *version_error(const dun_settings_t *settings, int32_t code, const char *need, const char *first) {
    rope_t *history = dun_settings_history_text(settings);
    errstack_t *error = first != nullptr ? es_create(code, "%s", first) : nullptr;
    error = es_create_or_push(error, code, "You need %s version of this program to read this Dunmere.\n%s", need,
                              rope_get_data(history));
    rope_destroy(history);
    return error;
}

// The enumerations a newer program may have extended, in id order.
errstack_t *check_enumerations(const dun_settings_t *settings) {
    // Stops at the first value above the newest known one. A value can pass here and still be
    // unacceptable: PoolType_ is known up to S3, while its row's rule accepts only Normal and
    // Analysis. Such a value is left to verification.
    for (uint64_t id = 0; id < DUN_SETTINGS_COUNT; ++id) {
        int64_t newest = 0;
        const char *unknown = nullptr;
        if (dun_settings_newest_value(id, &newest, &unknown) && dun_settings_get_integer(settings, id) > newest) {
            return version_error(settings, DUN_ERROR_NEWER_PROGRAM, "a newer", unknown);
        }
    }
    return nullptr;
}

}  // namespace

// The fixed part covers the header and the trailing digest. The serialiser allocates exactly this
// sum, so it must agree with what dun_setting_serialise writes for every entry.
uint64_t dun_settings_get_serialised_size(const dun_settings_t *settings) {
    dun_settings_check(settings);
    uint64_t size = DUN_SETTINGS_FILE_FIXED;
    for (uint32_t id = 0; id < dun_settings_get_entry_count(settings); ++id) {
        size += dun_setting_serialised_size(dun_settings_get_entry(settings, id));
    }
    return size;
}

// Writes the current layout: big-endian header fields, then the entries in id order, then the
// digest. The caller must destroy the returned rope.
rope_t *dun_settings_serialise(const dun_settings_t *settings) {
    const uint64_t size = dun_settings_get_serialised_size(settings);
    rope_t *rope = rope_create_length(size);   // zeros, among them bytes 48 to 155
    auto *bytes = reinterpret_cast<uint8_t *>(rope_get_bytes(rope));
    dun_put_be32(bytes + 0, static_cast<uint32_t>(settings->version));
    dun_put_be32(bytes + 4, static_cast<uint32_t>(settings->minor_version));
    dun_put_be32(bytes + 8, static_cast<uint32_t>(settings->created_version));
    dun_put_be32(bytes + 12, settings->created_date);
    dun_put_be32(bytes + 16, settings->created_revision);
    dun_put_be64(bytes + 20, settings->repository_id);
    dun_put_be32(bytes + 28, static_cast<uint32_t>(settings->upgraded_version));
    dun_put_be32(bytes + 32, settings->upgraded_date);
    dun_put_be32(bytes + 36, settings->upgraded_revision);
    dun_put_be32(bytes + 40, static_cast<uint32_t>(settings->creation_time));
    dun_put_be32(bytes + 44, settings->upgrade_time);
    uint8_t *position = bytes + DUN_SETTINGS_FILE_HEADER;
    for (uint32_t id = 0; id < dun_settings_get_entry_count(settings); ++id) {
        dun_setting_serialise(dun_settings_get_entry(settings, id), &position);
    }
    // Each entry moved the position forward by its own length. Ending anywhere but at the digest's
    // place means that the size sum and the writer disagree.
    TRM_ASSERT(position == bytes + size - SF_MD5_WIDTH, "Serialised settings size is incorrect.");
    // The digest covers every byte before it, so it has to be computed last.
    sf_md5_buffer(bytes, size - SF_MD5_WIDTH, bytes + size - SF_MD5_WIDTH);
    return rope;
}

errstack_t *dun_settings_write_file(dun_statistics_t *statistics, log_t *log, const dun_settings_t *settings,
                                    const char *path) {
    rope_t *data = dun_settings_serialise(settings);
    int64_t written = 0;
    // Replaced whole through a synced temporary file: a crash leaves the old settings or the
    // new ones, never a file that fails its digest.
    errstack_t *error = dun_wrapper_file_replace(statistics, log, kStoreFile, path, FILE_BINARY, rope_get_bytes(data),
                                                 rope_get_length(data), &written);
    rope_destroy(data);
    if (error != nullptr) es_push(error, "Error writing settings to settings file.");
    return error;
}

// Attaches the same bytes a settings file would hold. The rope goes as soon as the attach call
// returns, so that call must not keep a pointer into it.
errstack_t *dun_settings_write_serialised(const dun_settings_t *settings, trm_quarantine_event_t *event, log_t *log) {
    rope_t *data = dun_settings_serialise(settings);
    errstack_t *error =
        trm_quarantine_event_attach_data(event, log, "serialized settings", rope_get_bytes(data), rope_get_length(data));
    rope_destroy(data);
    return error;
}

// Checks the digest, reads the header, stores the values, fills in the settings the file lacks,
// and verifies the result. Values go straight into the object, so after an error it may be partly
// overwritten and must not be used as loaded settings.
errstack_t *dun_settings_read_file(dun_statistics_t *statistics, log_t *log, dun_settings_t *settings,
                                   const char *path) {
    dun_settings_check(settings);
    settings->creation_time = 0;
    // Zeros past what the file held, so that the header of a short file reads as zeros.
    std::vector<uint8_t> data(kFileLimit + DUN_SETTINGS_FILE_FIXED, 0);
    uint64_t length = 0;
    bool missing = false;
    if (errstack_t *error =
            dun_wrapper_file_read(statistics, log, 0, kStoreFile, path, kFileLimit, 0, &missing, data.data(), &length)) {
        if (missing) {
            // A missing file is reported as a corrupt store; other read errors keep their own
            // code.
            es_set_code(error, DUN_ERROR_CORRUPT);
            es_push(error, "The settings file is missing.");
        }
        return error;
    }
    if (length <= kTooSmall) {
        return es_create(DUN_ERROR_CORRUPT, "The settings file is far too small. Is the Dunmere corrupt?");
    }
    const uint64_t end = length - SF_MD5_WIDTH;
    if (!sf_md5_matches(data.data(), end, data.data() + end)) {
        return es_create(DUN_ERROR_CORRUPT, "Settings file checksum mismatch.");
    }
    // Clears the digest too, so that a short header cannot take digest bytes for fields. In a
    // 36-byte file the digest fills bytes 20 to 35, just where repository_id is read.
    std::fill(data.begin() + static_cast<int64_t>(end), data.end(), 0);
    const uint8_t *bytes = data.data();
    const uint32_t version = dun_get_be32(bytes);
    settings->version = version;
    settings->loaded_version = version;
    settings->minor_version = dun_get_be32(bytes + 4);
    settings->created_version = dun_get_be32(bytes + 8);
    settings->created_date = dun_get_be32(bytes + 12);
    settings->created_revision = dun_get_be32(bytes + 16);
    const bool older = version < DUN_SETTINGS_FIRST_NEW_LAYOUT;
    // In the older layout the fields from repository_id on lie 8 bytes later: it is at 28 instead
    // of 20, and creation_time at 48 instead of 40.
    const uint64_t shift = older ? 8 : 0;
    settings->repository_id = dun_get_be64(bytes + 20 + shift);
    settings->upgraded_version = dun_get_be32(bytes + 28 + shift);
    settings->upgraded_date = dun_get_be32(bytes + 32 + shift);
    settings->upgraded_revision = dun_get_be32(bytes + 36 + shift);
    settings->creation_time = static_cast<int32_t>(dun_get_be32(bytes + 40 + shift));
    settings->upgrade_time = dun_get_be32(bytes + 44 + shift);
    // Tested only after the header fields are stored, because version_error draws the history text
    // from the settings object.
    if (version > DUN_SETTINGS_VERSION) return version_error(settings, DUN_ERROR_NEWER_PROGRAM, "a newer", nullptr);
    if (version < DUN_SETTINGS_OLDEST_VERSION) return version_error(settings, DUN_ERROR_OLDER_PROGRAM, "an older", nullptr);

    uint64_t position = DUN_SETTINGS_FILE_HEADER;
    uint64_t values_read = 0;
    if (older) {
        const uint32_t old_count = dun_get_be32(bytes + kOldCountOffset);
        // Checked before any value is stored: a count the layout or the file cannot hold is
        // damage, not a reason to write past the entries or read past the data.
        if (old_count > DUN_SETTINGS_OLD_STYLE_COUNT || kOldValuesOffset + 8 * uint64_t{old_count} > end) {
            return es_create(DUN_ERROR_CORRUPT, "The settings file holds %u old-style settings, which it cannot.",
                             old_count);
        }
        for (uint32_t id = 0; id < old_count; ++id) {
            dun_setting_set_integer(dun_settings_entry(settings, id),
                                    static_cast<int64_t>(dun_get_be64(bytes + kOldValuesOffset + 8 * uint64_t{id})));
        }
        values_read = old_count;
        // Serialised entries may follow the bare values. With 176 old values they start at 168 + 8
        // * 176 = 1576.
        position = kOldValuesOffset + 8 * uint64_t{old_count};
    }

    // Held rather than returned at once, so that the scratch entry is finalised on every way out
    // of the loop.
    errstack_t *entry_error = nullptr;
    dun_setting_t entry;
    dun_setting_initialise_integer(&entry, 0, 0);
    while (position < end) {
        const uint8_t *cursor = bytes + position;
        try {
            dun_setting_deserialise(&entry, &cursor, end - position);
        } catch (trm::ErrorStack &error) {
            // Turns the thrown error into a returned one; take() hands it over to this function.
            entry_error = error.take();
            break;
        }
        // The id and type come from the file: both are checked against the definition table
        // before the entry is stored.
        if (entry.id >= DUN_SETTINGS_COUNT) {
            entry_error = es_create(DUN_ERROR_BAD_VALUE, "Setting field %u is out of range.", entry.id);
            es_push(entry_error, "Error deserializing setting.");
            break;
        }
        // Safe to look up only after the range test, since the definition table has rows 0 to 195.
        // Text is expected for ids 176 to 179 and 186, an integer for the others.
        const uint32_t expected = dun_settings_is_string(entry.id) ? DUN_SETTING_TYPE_STRING : DUN_SETTING_TYPE_INTEGER;
        if (entry.type != expected) {
            entry_error = es_create(DUN_ERROR_BAD_VALUE, "Setting %s has the wrong type 0x%x.",
                                    dun_settings_get_name(entry.id), entry.type);
            es_push(entry_error, "Error deserializing setting.");
            break;
        }
        dun_setting_copy(dun_settings_entry(settings, entry.id), &entry);
        ++values_read;
        position = static_cast<uint64_t>(cursor - bytes);
    }
    dun_setting_finalise(&entry);

    bool upgrade = false;
    const uint64_t size_now = dun_settings_get_serialised_size(settings);
    if (length < size_now) {
        // Twice the growth is added to the disk statistic: a 1000-byte file whose settings now
        // need 1040 bytes adds 80. The test above keeps the unsigned difference from wrapping.
        if (statistics != nullptr) dun_statistics_add(statistics, log, DUN_STAT_DISK, 2 * int64_t(size_now - length));
        upgrade = true;
    }
    if (entry_error != nullptr) return entry_error;

    // The count doubles as the first missing id, which relies on the file holding its settings
    // from 0 up without gaps, as the serialiser writes them. If 150 were read, filling starts at
    // id 150.
    for (uint64_t id = values_read; id < DUN_SETTINGS_COUNT; ++id) {
        TRM_ASSERT(dun_settings_definitions[id].id == static_cast<int32_t>(id), "Missing/out of order setting in SETTINGS.");
        int64_t value = 0;
        if (legacy_value(id, settings, &value)) {
            dun_setting_set_integer(dun_settings_entry(settings, id), value);
        } else {
            dun_settings_reset_entry(settings, id);
        }
    }
    // Comes before verification so that a value from a newer program is reported as such, not as
    // an invalid setting.
    if (errstack_t *error = check_enumerations(settings)) return error;
    // Runs once every setting has a value, because rules can span settings: ids 2, 3 and 4 share
    // one rule.
    for (uint64_t id = 0; id < DUN_SETTINGS_COUNT; ++id) {
        if (errstack_t *error = dun_settings_verify(settings, id)) {
            es_push(error, "The settings are not valid for this system configuration or program version.");
            return error;
        }
    }
    // Left until last, so that settings which failed a check are not upgraded.
    if (upgrade) dun_settings_upgrade(settings, log, DUN_SETTINGS_VERSION, DUN_SETTINGS_MINOR_VERSION);
    return nullptr;
}
