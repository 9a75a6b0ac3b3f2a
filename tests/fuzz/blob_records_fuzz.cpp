// Fuzzes the BLOB index records read from a sub-tree's files: a header record's fixed part and
// tag (plain read), a whole header record (verified read, with its digest recomputed over the
// mutated bytes so the read itself is reached), and a serialised blocklet list (with its digest
// recomputed) for each record form. Nothing may assert or read out of bounds; a header that
// reads must serialise, and a list that reads must serialise back to the same bytes.
//
// Input: byte 0 picks the case and the form (bits 0-1: 0 plain header, 1 verified header, 2
// list; bit 2: full-width hashes; bit 3: unfiltered lengths); the rest is the record.
#include <string.h>

#include <vector>

#include "dunmere/lib/dun_blob_blocklet.h"
#include "dunmere/lib/dun_blob_header.h"
#include "dunmere/lib/dun_settings.h"
#include "lib_trelmoor_c/block.h"
#include "lib_trelmoor_c/sf_md5.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

dun_settings_t *g_blob_records_settings = nullptr;

void blob_records_check_header(dun_blob_header_t *header) {
    block_t *record = nullptr;
    block_t *fixed = nullptr;
    dun_blob_header_serialise(header, true, &record, &fixed);
    block_destroy(record);
    block_destroy(fixed);
    dun_blob_header_destroy(header);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    kestran_fuzz::start_library();
    g_blob_records_settings = dun_settings_create();
    dun_settings_set_integer(g_blob_records_settings, DUN_SETTING_BLOBTag, DUN_SETTINGS_TAG_SEQUENCE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    std::vector<uint8_t> rest(data + 1, data + size);
    log_t *log = kestran_fuzz::quiet_log();
    const uint64_t width = 16;   // sequence tags
    switch (mode & 3) {
    case 0: {
        if (rest.size() <= width) return 0;
        block_t fixed;
        block_t tag;
        block_set(&fixed, rest.data(), rest.size() - width);
        block_set(&tag, rest.data() + rest.size() - width, width);
        dun_blob_header_t *header = nullptr;
        errstack_t *error = dun_blob_header_read(g_blob_records_settings, &fixed, &tag, 1, log, &header);
        if (error != nullptr) {
            es_destroy(error);
        } else {
            blob_records_check_header(header);
        }
        break;
    }
    case 1: {
        // The digest of whichever version the bytes claim goes in its place.
        const uint32_t version = dun_blob_header_probe(rest.data(), rest.size(), DUN_BLOB_HEADER_DETECT_VERSION, width);
        if (version >= 1 && version <= 3) {
            const uint64_t covered = dun_blob_header_get_version_size(version) + width;
            if (rest.size() >= covered + 16) sf_md5_buffer(rest.data(), covered, rest.data() + covered);
        }
        const uint8_t *cursor = rest.data();
        dun_blob_header_t *header = nullptr;
        errstack_t *error =
            dun_blob_header_read_verified(g_blob_records_settings, log, &cursor, rest.size(), 1, &header);
        if (error != nullptr) {
            es_destroy(error);
        } else {
            if (cursor > rest.data() + rest.size()) abort();
            blob_records_check_header(header);
        }
        break;
    }
    default: {
        const uint64_t hash_width = (mode & 4) != 0 ? 20 : 8;
        const bool unfiltered = (mode & 8) != 0;
        if (rest.size() >= 20) sf_md5_buffer(rest.data() + 4, rest.size() - 20, rest.data() + rest.size() - 16);
        dun_blob_blocklet_list_t *list = dun_blob_blocklet_list_create(hash_width, unfiltered);
        errstack_t *error = dun_blob_blocklet_list_deserialise(list, rest.data(), rest.size());
        if (error != nullptr) {
            es_destroy(error);
        } else {
            block_t *again = dun_blob_blocklet_list_serialise(list);
            if (block_get_length(again) != rest.size() ||
                memcmp(block_get_address(again), rest.data(), rest.size()) != 0) {
                abort();
            }
            block_destroy(again);
        }
        dun_blob_blocklet_list_destroy(list);
        break;
    }
    }
    return 0;
}
