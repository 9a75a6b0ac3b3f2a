// dunmere/lib/dun_save.h: the predefined settings sets a new pool can be created from instead
// of a settings file, "default" (every setting at its default) and "empty" (a pool that holds
// no data and needs little memory), and "server", the name of the default server configuration
// template: a set rendered into a settings object with a commented header describing it, the
// file name such a text is saved under, and the help text listing the names. Names compare
// without regard to case.
#pragma once
#include "lib_trelmoor_c/errstack.h"

typedef struct rope rope_t;
typedef struct dun_settings dun_settings_t;

// Appends the header of a settings text made from a predefined set.
void dun_save_write_header(rope_t *rope, const char *description, const char *name);
// Appends the set's header to the rope and puts its values into the settings object. An
// unknown name is code -1 and touches neither.
errstack_t *dun_save_render_predefined(const char *name, rope_t *rope, dun_settings_t *settings);
// The set's values into the settings object (the header goes nowhere); code -1 when unknown.
errstack_t *dun_save_check_predefined_settings(const char *name, dun_settings_t *settings);
// Into an empty rope: the text to save for the named set, or nothing for "server" (whose
// default configuration is only made and dropped again).
errstack_t *dun_save_predefined(const char *name, bool flag, rope_t *rope);
// Writes nothing.
errstack_t *dun_save_server_config(const char *name, bool flag, rope_t *rope);
// Into an empty rope: the current directory with "/" and "dunmere_config.txt" for "server",
// "dunmere_settings.txt" for any other name; the bare file name when the directory is unknown.
void dun_save_default_file_name(const char *name, rope_t *rope);
// New ropes with the help texts: the settings sets, and the same with the server template.
rope_t *dun_save_predefined_help(void);
rope_t *dun_save_predefined_help_with_server(void);
