// BLOB tags across the API: a length byte and the tag bytes in memory the caller owns, and
// their hexadecimal text.
#include <string.h>

#include "dunmere/api/zeda2_internal.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/misc.h"

namespace {

// Stores a tag as one block whose first byte counts the bytes after it, and converts those bytes
// to and from hexadecimal text. Both directions read the size from that first byte, so it must be
// set before any conversion; zeda2_tag_create sets it. The two helpers at the top return nothing
// and fall back to zeros, while the extern "C" functions run inside zeda2_frame and report
// refusals through a status and an error text.
constexpr uint32_t kLongestTag = 255;   // what the length byte can say

}  // namespace

// The length byte is input here and is never changed: the caller sets it first, and the text has
// to fit it. A failure is visible only as an all-zero tag.
void zeda2_tag_from_hex(const char *text, uint64_t text_length, _zeda2_tag_t *tag) {
    uint8_t *bytes = zeda2_tag_bytes(tag);
    const uint64_t length = bytes[0];
    // The size test comes first, so the decoder runs only on text of the right size. A 16-byte tag
    // needs 32 characters; 31 or 33 zero it.
    if (text_length != 2 * length || misc_hextobin_buf(text, text_length, bytes + 1, length) != nullptr) {
        memset(bytes + 1, 0, length);
    }
}

void zeda2_tag_to_hex(const _zeda2_tag_t *tag, char *output, uint64_t output_size) {
    const uint8_t *bytes = zeda2_tag_bytes(tag);
    // A 4-byte tag needs 8 characters. With output_size 7, all 7 are zeroed and no partial text is
    // written.
    if (output_size < 2 * static_cast<uint64_t>(bytes[0])) {
        memset(output, 0, output_size);
        return;
    }
    misc_bintohex_buf(bytes + 1, bytes[0], output, output_size);
}

extern "C" {

zeda2_error_t zeda2_tag_create(_zeda2_tag_t **p_tag, uint32_t length, char **error_text) {
    static const char kFunction[] = "zeda2_tag_create";
    return zeda2_frame(kFunction, error_text, [&]() -> zeda2_error_t {
        if (zeda2_error_t status = zeda2_check_parameter(kFunction, p_tag, "p_tag", error_text)) return status;
        if (length > kLongestTag) {
            return zeda_api_fail(error_text, ZEDA2_STATUS_INVALID_ARGUMENT,
                                 "%s() failed: Tag length too large, maximum %u bytes, %u requested.", kFunction,
                                 kLongestTag, length);
        }
        // The extra byte holds the length: a 16-byte tag takes 17 bytes, and length 0 still gives
        // a one-byte block.
        auto *bytes = static_cast<uint8_t *>(trm_mem_alloc(1 + static_cast<uint64_t>(length)));
        // The cast loses nothing after the limit check above; 256 would have wrapped to 0.
        bytes[0] = static_cast<uint8_t>(length);
        *p_tag = reinterpret_cast<_zeda2_tag_t *>(bytes);
        return ZEDA2_STATUS_SUCCESS;
    });
}

zeda2_error_t zeda2_tag_destroy(_zeda2_tag_t *p_tag, char **error_text) {
    static const char kFunction[] = "zeda2_tag_destroy";
    return zeda2_frame(kFunction, error_text, [&]() -> zeda2_error_t {
        if (zeda2_error_t status = zeda2_check_parameter(kFunction, p_tag, "p_tag", error_text)) return status;
        // Pairs with trm_mem_alloc in zeda2_tag_create. The pointer arrives by value, so the
        // caller's copy dangles afterwards and must not be used again.
        trm_mem_free(p_tag);
        return ZEDA2_STATUS_SUCCESS;
    });
}

zeda2_error_t zeda2_ascii_to_tag(const char *p_ascii, uint32_t length, _zeda2_tag_t *p_tag, char **error_text) {
    static const char kFunction[] = "zeda2_ascii_to_tag";
    return zeda2_frame(kFunction, error_text, [&]() -> zeda2_error_t {
        if (zeda2_error_t status = zeda2_check_parameter(kFunction, p_ascii, "p_ascii", error_text)) return status;
        if (zeda2_error_t status = zeda2_check_parameter(kFunction, p_tag, "p_tag", error_text)) return status;
        // Everything is checked before a byte is written: a refusal leaves the tag as it was.
        uint8_t *bytes = zeda2_tag_bytes(p_tag);
        const uint64_t digits = 2 * static_cast<uint64_t>(bytes[0]);
        // Together with the next test this demands an exact match; they are split only so that the
        // message can say which way the length is off.
        if (length < digits) {
            return zeda_api_fail(error_text, ZEDA2_STATUS_INVALID_ARGUMENT,
                                 "%s() failed: Input length too short, require %lu bytes.", kFunction, digits);
        }
        if (length > digits) {
            return zeda_api_fail(error_text, ZEDA2_STATUS_INVALID_ARGUMENT,
                                 "%s() failed: Input length too long, require %lu bytes.", kFunction, digits);
        }
        // The decoder returns null on success, otherwise a reason that goes into the error text.
        if (const char *refusal = misc_hextobin_buf(p_ascii, length, bytes + 1, bytes[0])) {
            return zeda_api_fail(error_text, ZEDA2_STATUS_INVALID_ARGUMENT, "%s() failed: %s", kFunction, refusal);
        }
        if (error_text != nullptr) *error_text = nullptr;
        return ZEDA2_STATUS_SUCCESS;
    });
}

zeda2_error_t zeda2_tag_to_ascii(_zeda2_tag_t *p_tag, char *p_ascii, uint32_t length, char **error_text) {
    static const char kFunction[] = "zeda2_tag_to_ascii";
    return zeda2_frame(kFunction, error_text, [&]() -> zeda2_error_t {
        if (zeda2_error_t status = zeda2_check_parameter(kFunction, p_tag, "p_tag", error_text)) return status;
        if (zeda2_error_t status = zeda2_check_parameter(kFunction, p_ascii, "p_ascii", error_text)) return status;
        const uint8_t *bytes = zeda2_tag_bytes(p_tag);
        // At most 2 * 255 = 510, so 32 bits are ample.
        const uint32_t digits = 2 * static_cast<uint32_t>(bytes[0]);
        // Unlike in zeda2_ascii_to_tag, a larger length is accepted, since only the digit count is
        // passed on to the conversion.
        if (length < digits) {
            return zeda_api_fail(error_text, ZEDA2_STATUS_INVALID_ARGUMENT,
                                 "%s() failed: ASCII output buffer too short, require at least %u bytes.", kFunction,
                                 digits);
        }
        // Exactly the digits, no terminator: the caller ends the text if it needs to.
        misc_bintohex_buf(bytes + 1, bytes[0], p_ascii, digits);
        if (error_text != nullptr) *error_text = nullptr;
        return ZEDA2_STATUS_SUCCESS;
    });
}

}  // extern "C"
