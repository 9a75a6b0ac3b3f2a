// tools/appliance/store_references.h: giving the served store's references of held tags back,
// and counting them, for the file store's holds (tools/appliance/file_store.h).
#pragma once

#include <cstdint>
#include <string>

#include "tools/appliance/appliance_services.h"
#include "tools/appliance/file_store.h"

namespace appliance {

// Gives one reference of the tag (hexadecimal text) back to the served pool, waiting for a
// restore that reads the tag: 0, or MI_STS_ESERVER when the store refused (the reference
// stays held). A tag the store does not know has nothing to give back.
int32_t give_back_reference(ApplianceServices &appliance, const std::string &tag);
// What the file store gives references back with: give_back_reference while the appliance
// serves a store, nothing (the holds are dropped) while it does not.
FileStore::GiveBack reference_giver(ApplianceServices &appliance);
// The served pool's count of the tag's references (0 for a tag it does not know), or -1 when
// the store cannot tell.
int64_t count_references(ApplianceServices &appliance, const std::string &tag);

}  // namespace appliance
