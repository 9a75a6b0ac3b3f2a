// dunmere/lib/dun_settings_private.h: what the settings modules share beyond the public
// interface: direct access to an object's value entries, and what the rule table knows of
// enumerations.
#pragma once
#include "dunmere/lib/dun_settings.h"

// The entry of an id below 196.
dun_setting_t *dun_settings_entry(dun_settings_t *settings, uint64_t id);
// Sets the entry to its definition row's default.
void dun_settings_reset_entry(dun_settings_t *settings, uint64_t id);

// For an enumerated setting: the highest value that any version of this program has given a
// meaning (a file with a higher one was written by a newer program), and the settings file
// reader's message for such a value. False for a setting that is not an enumeration.
bool dun_settings_newest_value(uint64_t id, int64_t *newest, const char **unknown);
