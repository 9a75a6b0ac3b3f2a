// The properties of a local BLOB.
#include "dunmere/lib/dun_blob_properties.h"

#include <string.h>

#include "dunmere/lib/dun_blob.h"
#include "dunmere/lib/dun_blob_tag.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_query.h"
#include "dunmere/lib/dun_session_handle.h"
#include "lib_trelmoor_c/low/low_log.h"

// Copies the figures out of a read-locked BLOB and gives the BLOB back before returning, so the
// record stays usable without it. Zeroing the record first means that a failure leaves no stale
// values in it.
errstack_t *dun_blob_properties_read(dun_session_handle_t *session, log_t *log, const void *tag,
                                     dun_blob_properties_t *properties) {
    TRM_ASSERT(properties != nullptr, "NULL blob properties object.");
    memset(properties, 0, sizeof *properties);
    if (errstack_t *error = dun_session_handle_operation_start(session, log, "BLOB properties", 0, 0, 0)) {
        return error;
    }
    dun_blob_t *blob = nullptr;
    bool transient = false;
    errstack_t *error = dun_session_handle_find_blob(session, tag, DUN_BLOB_LOCK_READ, log, &transient, &blob, nullptr);
    properties->transient = transient ? 1 : 0;
    if (blob != nullptr) {
        properties->reference_count = dun_blob_get_blob_reference_count(blob);
        properties->length = dun_blob_get_length(blob);
        properties->flags = dun_blob_get_flags(blob);
        const uint64_t width = dun_blob_get_tag_width(blob);
        // Each tag byte becomes two hex digits and the text needs a terminator: 32 bytes give 64
        // digits, which just fit the 65 characters.
        TRM_ASSERT(2 * width < sizeof properties->tag_text, "BLOB tag too wide.");
        uint8_t bytes[DUN_BLOB_TAG_MAX_WIDTH];
        dun_blob_get_tag(blob, bytes);
        dun_bytes_to_ascii(bytes, width, properties->tag_text);
        dun_blob_destroy(blob);
    }
    // Reached whether or not the look-up succeeded, to pair with the start above, and only after
    // the BLOB obtained inside the operation has been released.
    dun_session_handle_operation_finish(session);
    // An instance without references is on its way out: to the caller it is not stored.
    if (error == nullptr && properties->reference_count == 0) {
        // A look-up that gives neither a BLOB nor an error also ends here, since the count is
        // still zero.
        error = es_create(DUN_ERROR_BLOB_NOT_FOUND, "Internal reference #0896D5CD.");
        es_push(error, "BLOB %s is not in the dunmere.", properties->tag_text);
    }
    return error;
}
