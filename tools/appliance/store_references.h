// tools/appliance/store_references.h: giving the served store's references of held tags back,
// and counting them, for the file store's holds (tools/appliance/file_store.h).
#pragma once

#include <cstdint>
#include <string>

#include "tools/appliance/appliance_services.h"
#include "tools/appliance/file_store.h"

namespace appliance {

// Gives one reference of the tag (hexadecimal text) back to the served pool: 0, MI_STS_EBUSY
// when another operation holds the tag (a retrieve of it) and `wait` is false, or
// MI_STS_ESERVER when the store refused (the reference stays held). With `wait`, it waits for
// the tag as long as it is held: never on a thread that answers clients, whose next request may
// be what ends the hold. A tag the store does not know has nothing to give back.
int32_t give_back_reference(ApplianceServices &appliance, const std::string &tag, bool wait);
// What the file store gives references back with: give_back_reference without waiting while the
// appliance serves a store, nothing (the holds are dropped) while it does not.
FileStore::GiveBack reference_giver(ApplianceServices &appliance);
// The same, waiting for a busy tag: for the start, before any client is served.
FileStore::GiveBack waiting_reference_giver(ApplianceServices &appliance);
// The served pool's count of the tag's references (0 for a tag it does not know), or -1 when
// the store cannot tell.
int64_t count_references(ApplianceServices &appliance, const std::string &tag);

}  // namespace appliance
