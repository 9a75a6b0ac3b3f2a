// tools/appliance/store_references.cpp: the served store's references of the files' held tags.
#include "tools/appliance/store_references.h"

#include <chrono>
#include <cstdint>
#include <string>

#include "dunmere/lib/dun_delete_blob.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_handle_delete.h"
#include "dunmere/lib/dun_handle_query.h"
#include "inc/common/mi_error.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/misc.h"
#include "tools/appliance/store_service.h"

namespace appliance {

namespace {

// A hold's tag in the store's bytes. Holds are kept as hexadecimal text (either case).
struct StoreTag {
    uint8_t bytes[DUN_BLOB_TAG_MAX_WIDTH];
    size_t width;
};

// False for a text that names no store tag: wider than any store's, or not pairs of hexadecimal
// digits.
bool store_tag_of(const std::string &text, StoreTag &tag) {
    tag.width = text.size() / 2;
    return misc_hextobin_buf(text.data(), text.size(), tag.bytes, sizeof tag.bytes) == nullptr;
}

}  // namespace

int32_t give_back_reference(ApplianceServices &appliance, const std::string &tag, bool wait) {
    StoreTag bytes;
    if (!store_tag_of(tag, bytes)) {
        appliance.log("hold of %s is no store tag; nothing is given back\n", tag.c_str());
        return 0;
    }
    dun_delete_request_t request{};
    dun_blob_tag_initialise(&request.tag, bytes.bytes, bytes.width);
    request.amount = 1;
    request.wait = wait ? 1 : 0;
    errstack_t *error = appliance.store().with_pool_session([&request](dun_session_handle_t *session) {
        return dun_handle_delete_blob(session, nullptr, &request, nullptr);
    });
    if (error == nullptr) return 0;
    const int32_t code = es_get_code(error);
    if (code == DUN_ERROR_ACCESS && !wait) {
        es_destroy(error);
        return MI_STS_EBUSY;
    }
    appliance.log("giving back a reference of %s: %s\n", tag.c_str(), es_text(error, ES_LAYOUT_ONE_LINE));
    es_destroy(error);
    // A tag already gone, or one of another width than the store's, has nothing to give back;
    // any other failure may pass, and the hold stays for the next start to give back.
    return code == DUN_ERROR_BLOB_NOT_FOUND || code == DUN_ERROR_TAG_ARGUMENT ? 0 : MI_STS_ESERVER;
}

FileStore::GiveBack reference_giver(ApplianceServices &appliance) {
    if (!appliance.config().store) return {};
    return [&appliance](const std::string &tag) { return give_back_reference(appliance, tag, false); };
}

FileStore::GiveBack waiting_reference_giver(ApplianceServices &appliance) {
    if (!appliance.config().store) return {};
    return [&appliance](const std::string &tag) { return give_back_reference(appliance, tag, true); };
}

namespace {

// How soon a reference the store held busy is asked for again.
constexpr std::chrono::milliseconds kBusyRetry{100};

}  // namespace

void StoreService::give_back_start() {
    if (!config_.store) return;
    give_back_.start([this](PoolTask &task) { give_back_run(task); });
}

// Never waits for a tag: a stop then only waits for the give back at work.
void StoreService::give_back_run(PoolTask &task) {
    const FileStore::GiveBack give_back = reference_giver(appliance_);
    while (task.rest(kBusyRetry))
        if (appliance_.files().busy_waiting()) appliance_.files().give_back_waiting(give_back);
}

int64_t count_references(ApplianceServices &appliance, const std::string &tag) {
    StoreTag bytes;
    if (!store_tag_of(tag, bytes)) return 0;
    dun_query_blob_result_t result;
    dun_query_blob_result_init(&result);
    errstack_t *error = appliance.store().with_pool_session([&](dun_session_handle_t *session) {
        return dun_handle_query_blob(session, nullptr, bytes.bytes, bytes.width, &result);
    });
    if (error == nullptr) return static_cast<int64_t>(result.reference_count);
    const int32_t code = es_get_code(error);
    appliance.log("counting the references of %s: %s\n", tag.c_str(), es_text(error, ES_LAYOUT_ONE_LINE));
    es_destroy(error);
    // A tag of another width than the store's names no BLOB of it.
    return code == DUN_ERROR_BLOB_NOT_FOUND || code == DUN_ERROR_TAG_ARGUMENT ? 0 : -1;
}

}  // namespace appliance
