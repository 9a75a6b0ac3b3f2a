// The 64-byte cluster header log entry header and header index record.
#include "dunmere/lib/dun_cluster_header_log_header.h"

#include <string.h>

#include "dunmere/lib/dun_bytes.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/sf_md5.h"

// Packs a log header into a fixed little-endian layout and unpacks it again, sealed by a truncated
// MD5. Writing stores the fields first and digests them last; reading recomputes that digest and
// decodes only once it matches. Both go through the one digest function, so the stored and the
// recomputed value cover the same range.
void dun_cluster_header_log_header_digest(const uint8_t *bytes, uint8_t *digest) {
    uint8_t full[SF_MD5_WIDTH];
    sf_md5_buffer(bytes, DUN_CLUSTER_HEADER_LOG_HEADER_DIGEST_OFFSET, full);
    // MD5 gives 16 bytes but the field holds 64 - 56 = 8, so hashing straight into `digest` would
    // overrun it.
    memcpy(digest, full, DUN_CLUSTER_HEADER_LOG_HEADER_SIZE - DUN_CLUSTER_HEADER_LOG_HEADER_DIGEST_OFFSET);
}

void dun_cluster_header_log_header_write(const dun_cluster_header_log_header_t *header, uint8_t *bytes) {
    // A larger value would be refused on reading, making the entry unreadable.
    TRM_ASSERT(header->flags <= DUN_CLUSTER_HEADER_LOG_FLAG_FORENSICS_DONE,
               "Log header flags are incorrect, flags = 0x%x.", header->flags);
    dun_put_le64(bytes, header->offset);
    dun_put_le64(bytes + 8, header->time_stamp);
    dun_put_le32(bytes + 16, header->cluster);
    dun_put_le32(bytes + 20, header->rewrite_count);
    dun_put_le32(bytes + 24, header->flags);
    // These 28 bytes are digested too, so stale buffer contents would otherwise be hashed and
    // stored.
    memset(bytes + 28, 0, DUN_CLUSTER_HEADER_LOG_HEADER_DIGEST_OFFSET - 28);
    dun_cluster_header_log_header_digest(bytes, bytes + DUN_CLUSTER_HEADER_LOG_HEADER_DIGEST_OFFSET);
}

// Flags above 1 pass through here unchecked.
void dun_cluster_header_log_header_decode(const uint8_t *bytes, dun_cluster_header_log_header_t *header) {
    header->offset = dun_get_le64(bytes);
    header->time_stamp = dun_get_le64(bytes + 8);
    header->cluster = dun_get_le32(bytes + 16);
    header->rewrite_count = dun_get_le32(bytes + 20);
    header->flags = dun_get_le32(bytes + 24);
}

bool dun_cluster_header_log_header_read(const uint8_t *bytes, dun_cluster_header_log_header_t *header) {
    uint8_t digest[DUN_CLUSTER_HEADER_LOG_HEADER_SIZE - DUN_CLUSTER_HEADER_LOG_HEADER_DIGEST_OFFSET];
    dun_cluster_header_log_header_digest(bytes, digest);
    if (memcmp(digest, bytes + DUN_CLUSTER_HEADER_LOG_HEADER_DIGEST_OFFSET, sizeof digest) != 0) return false;
    // The flags come from a file: a value we never write makes the header invalid rather than
    // ending the process.
    if (dun_get_le32(bytes + 24) > DUN_CLUSTER_HEADER_LOG_FLAG_FORENSICS_DONE) return false;
    // Runs after both checks, so a refused header leaves the caller's struct untouched.
    dun_cluster_header_log_header_decode(bytes, header);
    return true;
}
