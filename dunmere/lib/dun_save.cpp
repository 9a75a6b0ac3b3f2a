// The predefined settings sets, their header text, file names and help.
#include "dunmere/lib/dun_save.h"

#include <strings.h>

#include "dunmere/lib/dun_config.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_settings.h"
#include "lib_trelmoor_c/datetime.h"
#include "lib_trelmoor_c/miscsys.h"
#include "lib_trelmoor_c/o_stream.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_program.h"

namespace {

// Builds the text saved for a predefined settings set and the name of the file it goes into. The
// set's name drives everything: dun_save_render_predefined compares it, has dun_save_write_header
// write the commented header, and changes the caller's settings object. dun_save_predefined and
// dun_save_check_predefined_settings both go through that function, one to keep the header and add
// the settings text, the other to get the values alone. The work happens on ropes and settings
// objects that the caller passes or that live for one call, so calls share only constant data.
constexpr char kSaveRule[] = "##############################################################################";

// What the "empty" set changes, in this order; every other setting keeps its value.
struct SaveValue {
    uint32_t id;
    int64_t value;
};
// The sizes are plain integers in hexadecimal: 0x100000 is 1048576 and 0x1000000 is 16777216. A
// setting missing from this table is not reset, so a caller who wants the pure set must pass a
// freshly created settings object, as dun_save_predefined does.
constexpr SaveValue kSaveEmpty[] = {
    {DUN_SETTING_MaxClusterCount, 1},
    {DUN_SETTING_ClusterAllocateBatchCount_, 1},
    {DUN_SETTING_ClusterHeaderCacheSize, 0x100000},
    {DUN_SETTING_ClusterHeaderBufferSize, 0x100000},
    {DUN_SETTING_ClusterHeaderIndexBufferSize, 512},
    {DUN_SETTING_ClusterHeaderMinReadSize_, 1},
    {DUN_SETTING_ClusterBodyCacheSize, 0x1000000},
    {DUN_SETTING_ClusterTableCacheSize_, 1024},
    {DUN_SETTING_ClusterQueueSize, 0x1000000},
    {DUN_SETTING_RetrieveQueueThreadCount, 1},
    {DUN_SETTING_ClusterQueueThreadCount, 1},
    {DUN_SETTING_ClusterHeaderFileCount, 1},
    {DUN_SETTING_IndexFileCount, 1},
    {DUN_SETTING_ClusterHeaderFileBlocksPerRun, 1},
    {DUN_SETTING_IndexFileCyclesPerRun, 1},
    {DUN_SETTING_IndexCacheMode, 0},
    {DUN_SETTING_IndexCycleWriteCacheSize_, 1024},
    {DUN_SETTING_ClusterBodyQuarantineQuota, 0},
};

// The names listed here must be the ones dun_save_render_predefined tests for; a new set needs a
// branch there and an entry here.
constexpr char kSaveHelp[] =
    "   The available predefined settings are:\n"
    "      default                       - balance between speed and reduction for\n"
    "                                      best performance.\n"
    "      empty                         - an empty dunmere that can contain no\n"
    "                                      data, but consumes little memory.\n";
// This is appended straight after kSaveHelp, whose closing newline puts it on a line of its own.
// It has no closing newline itself, so whoever prints the combined text has to end the line.
constexpr char kSaveHelpServer[] =
    "   The available predefined server config is:\n"
    "      server                        - default server config template.";

bool dun_save_is(const char *name, const char *predefined) { return strcasecmp(name, predefined) == 0; }

}  // namespace

void dun_save_write_header(rope_t *rope, const char *description, const char *name) {
    char date[DT_TEXT_SIZE];
    // The date is the program's build date and not today's, so one build writes the same header
    // each time. It is used twice, in the Date line and in the modification log.
    dt_format_date(trm_program_build_date(), date);
    os_t *out = os_create();
    // From here every write to the stream lands in the caller's rope. Only the stream is destroyed
    // at the end; the rope stays the caller's.
    os_attach_rope(out, rope);
    os_write_line(out, kSaveRule);
    os_write_line(out, "#");
    os_write_line(out, "# Dunmere Settings File");
    os_write_line(out, "# -----------------------");
    os_printf(out, "# Date       : %s\n", date);
    os_write_line(out, "# Purpose    : This file contains settings that can be used to tune the");
    os_write_line(out, "#              behavior of the Dunmere.");
    os_write_line(out, "#");
    os_write_line(out, "# This file may be copied, changed and handed on freely. It is provided as");
    os_write_line(out, "# it is, without warranty of any kind.");
    os_write_line(out, "#");
    os_write_line(out, "#");
    os_write_line(out, "# Summary");
    os_write_line(out, "# -------");
    os_write_line(out, "# This settings file can be used to create a Dunmere which is optimized");
    os_printf(out, "# %s.\n", description);
    os_write_line(out, "#");
    os_write_line(out, "# Settings Types");
    os_write_line(out, "# --------------");
    os_write_line(out, "# There are three types of dunmere settings:");
    os_write_line(out, "# - Create time settings: can only be set upon dunmere creation.");
    os_write_line(out, "# - Restart settings: cannot be changed on a remote dunmere. You must stop");
    os_write_line(out, "#   the dunmere server accessing the dunmere and change the settings");
    os_write_line(out, "#   locally before restarting the server.");
    os_write_line(out, "# - Run time settings: can be changed while a server is running, and take");
    os_write_line(out, "#   effect immediately.");
    os_write_line(out, "#");
    os_write_line(out, "# Modification Log");
    os_write_line(out, "# ----------------");
    os_printf(out, "# %s Embedded in the Dunmere as the predefined \"%s\" settings.\n", date, name);
    os_write_line(out, "#");
    os_write_line(out, kSaveRule);
    os_write_line(out, "");
    os_destroy(out);
}

errstack_t *dun_save_render_predefined(const char *name, rope_t *rope, dun_settings_t *settings) {
    if (dun_save_is(name, "default")) {
        // The header gets the fixed lower-case name and not the caller's spelling, so asking for
        // "DEFAULT" still records "default".
        dun_save_write_header(rope, "for best all round performance", "default");
        dun_settings_t *defaults = dun_settings_create();
        dun_settings_copy(defaults, settings);
        dun_settings_destroy(defaults);
        return nullptr;
    }
    if (dun_save_is(name, "empty")) {
        dun_save_write_header(rope, "for the empty dunmere", "empty");
        for (const SaveValue &value : kSaveEmpty) dun_settings_set_integer(settings, value.id, value.value);
        return nullptr;
    }
    return es_create(DUN_ERROR_UNCODED, "The predefined settings name \"%s\" is not recognized.", name);
}

// The scratch rope takes the header and is dropped with it. Because only the rendering function
// decides here, "server" is reported as an unknown name, although dun_save_predefined accepts it.
errstack_t *dun_save_check_predefined_settings(const char *name, dun_settings_t *settings) {
    rope_t *scratch = rope_create(nullptr);
    errstack_t *error = dun_save_render_predefined(name, scratch, settings);
    rope_destroy(scratch);
    return error;
}

errstack_t *dun_save_predefined(const char *name, bool flag, rope_t *rope) {
    TRM_ASSERT(rope_is_empty(rope), "Rope is not NULL.");
    if (dun_save_is(name, "server")) {
        dun_config_destroy(dun_config_create_default());
        return nullptr;
    }
    dun_settings_t *settings = dun_settings_create();
    rope_t *scratch = rope_create(nullptr);
    // Rendering goes to a scratch rope first, so the caller's rope is still empty when the name
    // turns out to be unknown. On success the header is moved over before the settings text is
    // written after it.
    errstack_t *error = dun_save_render_predefined(name, scratch, settings);
    if (error == nullptr) {
        TRM_ASSERT(rope_is_empty(rope), "Rope should be empty.");
        rope_set_rope(rope, scratch);
        dun_settings_write_text(settings, flag, rope);
    }
    // Both temporaries are released on the success and the failure path alike; only the error
    // outlives them.
    rope_destroy(scratch);
    dun_settings_destroy(settings);
    return error;
}

errstack_t *dun_save_server_config(const char *name, bool flag, rope_t *rope) { return nullptr; }

void dun_save_default_file_name(const char *name, rope_t *rope) {
    TRM_ASSERT(rope != nullptr, "Rope is NULL.");
    TRM_ASSERT(rope_is_empty(rope), "File name is not empty.");
    // A failure here is not passed on: the error is dropped and whatever was written to the rope
    // is cleared, which leaves a name relative to the current directory. On success a slash is
    // added only if the directory lacks one, so "/" gives "/dunmere_settings.txt" and "/srv" gives
    // "/srv/dunmere_settings.txt".
    if (errstack_t *error = ms_getcwd(rope)) {
        es_destroy(error);
        rope_clear(rope);
    } else if (rope_get_data(rope)[rope_get_length(rope) - 1] != '/') {
        rope_append_string(rope, "/");
    }
    rope_append_string(rope, dun_save_is(name, "server") ? "dunmere_config.txt" : "dunmere_settings.txt");
}

rope_t *dun_save_predefined_help(void) { return rope_create(kSaveHelp); }

rope_t *dun_save_predefined_help_with_server(void) {
    rope_t *help = rope_create(kSaveHelp);
    rope_append_string(help, kSaveHelpServer);
    return help;
}
