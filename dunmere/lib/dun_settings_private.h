// dunmere/lib/dun_settings_private.h: what the settings modules share beyond the public
// interface: direct access to an object's value entries.
#pragma once
#include "dunmere/lib/dun_settings.h"

// The entry of an id below 196.
dun_setting_t *dun_settings_entry(dun_settings_t *settings, uint64_t id);
// Sets the entry to its definition row's default.
void dun_settings_reset_entry(dun_settings_t *settings, uint64_t id);
