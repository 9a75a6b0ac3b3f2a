// dunmere/lib/dun_cluster_header_log_header.h: the 64-byte header in front of every cluster
// header log entry, which the cluster header index also stores as its record.
//
// Bytes (little-endian): 0 log offset u64, 8 time stamp u64, 16 cluster u32, 20 rewrite count
// u32, 24 flags u32, 28-55 zero, 56 the first 8 bytes of the MD5 of bytes 0-55. A header whose
// digest does not match is not valid and none of its fields is taken.
#pragma once
#include <stdbool.h>
#include <stdint.h>

enum : uint32_t {
    DUN_CLUSTER_HEADER_LOG_HEADER_SIZE = 64,
    DUN_CLUSTER_HEADER_LOG_HEADER_DIGEST_OFFSET = 56,
    // Flags: 1 once the entry's damage was reported and its forensics collected.
    DUN_CLUSTER_HEADER_LOG_FLAG_FORENSICS_DONE = 1,
    // Append record markers (dun_cluster_header_log_record_t, dun_cluster_header_log.h).
    DUN_CLUSTER_HEADER_LOG_MARKER_EXISTING = 0,
    DUN_CLUSTER_HEADER_LOG_MARKER_NEW = 1,
    DUN_CLUSTER_HEADER_LOG_MARKER_DUMMY = 2,
};

// The time stamp of a dummy record of the header index.
#define DUN_CLUSTER_HEADER_LOG_DUMMY_TIME_STAMP UINT64_MAX

typedef struct dun_cluster_header_log_header {
    uint64_t offset;       // the entry's block number in the log
    uint64_t time_stamp;   // the entry's sequence number; the first entry ever written has 1
    uint32_t cluster;
    uint32_t rewrite_count;   // 0 when appended, one more at each rewrite
    uint32_t flags;           // 0 or DUN_CLUSTER_HEADER_LOG_FLAG_FORENSICS_DONE
} dun_cluster_header_log_header_t;

// Fills the 64 bytes: the fields, zeros at 28-55 and the digest. Flags above 1 are a
// programming error.
void dun_cluster_header_log_header_write(const dun_cluster_header_log_header_t *header, uint8_t *bytes);
// True and the fields when the digest matches and the flags are 0 or 1; false (nothing taken)
// for any other 64 bytes.
bool dun_cluster_header_log_header_read(const uint8_t *bytes, dun_cluster_header_log_header_t *header);
// The 8 digest bytes that belong to bytes 0-55 (written to `digest`).
void dun_cluster_header_log_header_digest(const uint8_t *bytes, uint8_t *digest);
// Fields of 64 bytes whose digest is already known to match (no check).
void dun_cluster_header_log_header_decode(const uint8_t *bytes, dun_cluster_header_log_header_t *header);
