// The store's program identity, its version text and banner.
#include <stdio.h>
#include <string.h>

#include "dunmere/lib/dun_misc.h"
#include "lib_trelmoor_c/datetime.h"
#include "lib_trelmoor_c/o_stream.h"
#include "lib_trelmoor_c/trm_program.h"
#include "lib_trelmoor_c/trm_string.h"
#include "lib_trelmoor_c/version.h"

// Fills in the store's identity record and turns the installed identity into text. Only the fill
// function writes a record; the check, the version text, the banner and the revision number read
// through the trm_program_ calls, so they show whatever identity is installed at that moment. The
// banner is built on the version text and is silenced by the shared quiet level.
void dun_param_fill(trm_program_info_t *record) {
    TRM_ASSERT(record != nullptr, "p_param is NULL.");
    if (record == nullptr) return;
    // Must run before the assignments: it sets the defaults, which would otherwise overwrite the
    // store's own values.
    trm_program_init(record);
    record->program_name = "Dunmere";
    record->syslog_identifier = "Dunmere";
    record->server_noun = "server";
    record->server_noun_capitalised = "Server";
    record->version = DUN_PARAM_VERSION;
    record->slot_separator = '.';
    record->edition = "Developer";
    record->build_date = DUN_PARAM_BUILD_DATE;
    record->revision = "58088";
    record->count = 10;
    record->data_file_name = "0dunmere.vxf";
    record->number = 2000;
    record->files_unbuffered = false;
    record->second_data_file_name = "0dunmere.bom";
}

void dun_param_check(void) {
    TRM_ASSERT(version_is_valid(trm_program_version()), "Bad version number.");
    TRM_ASSERT(dt_is_valid(trm_program_build_date()), "Bad date of release.");
}

void dun_version_text(char buffer[DUN_VERSION_TEXT_SIZE]) {
    char version[VERSION_TEXT_SIZE];
    char date[DT_TEXT_SIZE];
    version_to_text(trm_program_version(), version);
    dt_format_date(trm_program_build_date(), date);
    const char *revision = trm_program_revision();
    // Appending needs a terminated string to start from.
    buffer[0] = '\0';
    trm_string_append_format(buffer, DUN_VERSION_TEXT_SIZE, "%s (%s)", version, date);
    if (revision != nullptr && revision[0] != '\0') {
        trm_string_append_format(buffer, DUN_VERSION_TEXT_SIZE, " r%s", revision);
    }
}

std::atomic<int> dun_quiet_level{0};

void dun_version_banner(os_t *stream, bool underline) {
    if (dun_quiet_level.load(std::memory_order_relaxed) != 0) return;
    char version[DUN_VERSION_TEXT_SIZE];
    dun_version_text(version);
    const char *name = trm_program_name();
    const char *edition = trm_program_edition();
    os_printf(stream, "%s %s %s", name, edition, version);
    // Without the underline the line is left open, so the caller must end it.
    if (!underline) return;
    os_write_string(stream, "\n");
    // The 2 stands for the spaces between the three parts: 7 + 9 + 28 + 2 gives 46 dashes for
    // "Dunmere Developer V10.2.0 (27-Nov-2019) r58088".
    const size_t width = strlen(name) + strlen(edition) + strlen(version) + 2;
    for (size_t i = 0; i < width; ++i) os_write_string(stream, "-");
    os_write_string(stream, "\n");
}

uint32_t dun_revision_number(void) {
    uint32_t number = 0;
    const char *revision = trm_program_revision();
    if (revision == nullptr || !trm_string_extract_uint32(revision, &number)) return 0;
    return number;
}
