// dm/inc/dm_msg.h: the messages the remote file client exchanges with a data-mover
// server. Each is the payload of one xcomm request or reply and starts with the 16-byte
// dm header; a fixed body may follow, then names, a value or file data. Every multi-byte
// field is big-endian and nothing is padded on the wire: the codecs write field by field
// with the xcomm field codecs, so no in-memory layout goes on the wire.
//
// Encoders take (endpoint, output, record) and decoders (endpoint, input, record); the
// endpoint is carried for the common codec form and never used. They check nothing: the
// caller checks a reply's length before decoding it. Names, values and data are not part
// of the records; the caller copies them behind the fixed part (dm_put_name).
#pragma once
#include <cstddef>
#include <cstdint>

#include "dm/inc/xcomm_wire.h"

// Commands (the header's first byte). 5 and 6 are never sent by the client.
enum dm_cmd_t {
    DM_CMD_CONFIG = 0,      // dm_config_req: session attributes both ways
    DM_CMD_OPEN = 1,        // dm_open_req: stats, flags, spare, name
    DM_CMD_CLOSE = 2,       // dm_close_req
    DM_CMD_READ = 3,        // dm_io_req; the reply carries the data
    DM_CMD_WRITE = 4,       // dm_io_req followed by the data
    DM_CMD_DELETE = 7,      // dm_delete_req: name
    DM_CMD_SYNC = 8,        // dm_close_req layout, the handle stays open (first form)
    DM_CMD_SYNC2 = 9,       // the same layout, second form
    DM_CMD_SET_XATTR = 10,  // dm_xattr_req: value_len, [file name], attribute name, value
    DM_CMD_GET_XATTR = 11,  // dm_xattr_req: value_len (capacity), [file name], attribute name
};

// The get-attribute reply status that carries the needed value size in value_len.
constexpr int DM_STATUS_XATTR_RANGE = 34;
// fh of an attribute request that names its file by path.
constexpr uint16_t DM_FH_BY_PATH = 0xFFFF;
// An open request carries at most this many characters of the name, then a zero.
constexpr size_t DM_OPEN_NAME_MAX = 254;

// Sizes on the wire.
constexpr int DM_MSG_HDR_SIZE = 16;
constexpr int DM_STATS_SIZE = 24;
constexpr int DM_SESS_ATTRS_SIZE = 16;
constexpr int DM_CONFIG_REQ_SIZE = DM_MSG_HDR_SIZE + DM_SESS_ATTRS_SIZE;      // 32
constexpr int DM_OPEN_REQ_SIZE = DM_MSG_HDR_SIZE + DM_STATS_SIZE + 8;         // 48
constexpr int DM_XATTR_REQ_SIZE = DM_MSG_HDR_SIZE + 4;                        // 20

// The header. In read and write requests len_hi and status carry the 24-bit data length
// (dm_msg_hdr_set_len); in replies status is the result, 0 for success.
typedef struct dm_msg_hdr {
    uint8_t cmd;        // dm_cmd_t
    uint8_t len_hi;     // read/write: bits 16-23 of the length
    uint16_t status;    // read/write request: bits 0-15 of the length; reply: the result
    uint16_t fh;        // the server's handle of an open file; DM_FH_BY_PATH; 0 otherwise
    uint16_t id;        // the client's file slot, echoed in open, read and write replies
    uint64_t off;       // read/write: the file offset
} dm_msg_hdr_t;

// The stats block of an open request and reply.
typedef struct dm_stats {
    uint32_t uid;       // request: owner of the local shadow file
    uint32_t gid;
    uint32_t spare1;    // carried as the slot last held them
    uint32_t spare2;
    uint64_t sz;        // reply: the remote file's size
} dm_stats_t;

// Session attributes: the client's preferences in the configuration request, the
// server's values in the reply.
typedef struct dm_sess_attrs {
    uint32_t pref_bsz;          // the client asks 262144
    uint32_t pref_compress;     // 1
    uint32_t pref_dedup;        // 1
    uint8_t spare1;
    uint8_t spare2;
    uint16_t pref_reserve_mb;   // 0
} dm_sess_attrs_t;

typedef struct dm_config_req {
    dm_msg_hdr_t hdr;
    dm_sess_attrs_t attrs;
} dm_config_req_t;

// Open request and reply: the reply's two words after the stats are not used.
typedef struct dm_open_req {
    dm_msg_hdr_t hdr;
    dm_stats_t stats;
    uint32_t flags;     // dm_open_flags
    uint32_t spare;     // 0
} dm_open_req_t;

// Close (command 2) and the two sync forms (8, 9): the header alone.
typedef struct dm_close_req {
    dm_msg_hdr_t hdr;
} dm_close_req_t;

// Read and write requests: the header alone; the data travels behind it unencoded.
typedef struct dm_io_req {
    dm_msg_hdr_t hdr;
} dm_io_req_t;

typedef struct dm_delete_req {
    dm_msg_hdr_t hdr;
} dm_delete_req_t;

// Set and get attribute. Request: value_len (set: the value's size; get: the capacity);
// get reply: the value's size, then the value.
typedef struct dm_xattr_req {
    dm_msg_hdr_t hdr;
    uint32_t value_len;
} dm_xattr_req_t;

typedef struct dm_msg_bare {
    dm_msg_hdr_t hdr;
} dm_msg_bare_t;

// ---- Header fields ---------------------------------------------------------------------

// A read or write length (at most 24 bits) into len_hi and status, and back.
void dm_msg_hdr_set_len(dm_msg_hdr_t *hdr, uint32_t length);
uint32_t dm_msg_hdr_len(const dm_msg_hdr_t *hdr);
// The client keeps fh and id as one handle word per open file: fh in the low half, id in
// the high half. Requests about an open file carry it as the two header fields.
void dm_msg_hdr_set_handle(dm_msg_hdr_t *hdr, uint32_t handle);

// The open request's flags from POSIX open flags: 0x1 O_RDWR, 0x2 O_CREAT, 0x4 O_TRUNC,
// 0x8 when the flags are exactly O_RDONLY; O_WRONLY alone gives 0.
uint32_t dm_open_flags(int oflags);

// ---- Sizes -----------------------------------------------------------------------------

// Fixed parts (header and fixed body), constants whatever the record holds.
int get_dm_msg_hdr_size(const xcomm_endp_t *endp, const dm_msg_hdr_t *hdr);         // 16
int get_dm_stats_size(const xcomm_endp_t *endp, const dm_stats_t *stats);            // 24
int get_dm_sess_attrs_size(const xcomm_endp_t *endp, const dm_sess_attrs_t *attrs);  // 16
int get_dm_config_req_size(const xcomm_endp_t *endp, const dm_config_req_t *req);    // 32
int get_dm_open_req_size(const xcomm_endp_t *endp, const dm_open_req_t *req);        // 48
int get_dm_close_req_size(const xcomm_endp_t *endp, const dm_close_req_t *req);      // 16
int get_dm_io_req_size(const xcomm_endp_t *endp, const dm_io_req_t *req);            // 16
int get_dm_delete_req_size(const xcomm_endp_t *endp, const dm_delete_req_t *req);    // 16
int get_dm_xattr_req_size(const xcomm_endp_t *endp, const dm_xattr_req_t *req);      // 20
int get_dm_msg_bare_size(const xcomm_endp_t *endp, const dm_msg_bare_t *msg);        // 16

// Whole payloads with their names: an open names at most DM_OPEN_NAME_MAX characters; an
// attribute request may name no file (NULL) and a set request adds its value.
size_t dm_open_req_msg_size(const char *name);
size_t dm_delete_req_msg_size(const char *name);
size_t dm_xattr_req_msg_size(const char *file_name, const char *attr_name, uint32_t value_len);

// Copies at most max characters of name and a terminating zero to dst; returns the bytes
// written.
size_t dm_put_name(uint8_t *dst, const char *name, size_t max);

// ---- Codecs ----------------------------------------------------------------------------

void encode_dm_msg_hdr(const xcomm_endp_t *endp, uint8_t *dst, const dm_msg_hdr_t *hdr);
void decode_dm_msg_hdr(const xcomm_endp_t *endp, const uint8_t *src, dm_msg_hdr_t *hdr);
void encode_dm_stats(const xcomm_endp_t *endp, uint8_t *dst, const dm_stats_t *stats);
void decode_dm_stats(const xcomm_endp_t *endp, const uint8_t *src, dm_stats_t *stats);
void encode_dm_sess_attrs(const xcomm_endp_t *endp, uint8_t *dst, const dm_sess_attrs_t *attrs);
void decode_dm_sess_attrs(const xcomm_endp_t *endp, const uint8_t *src, dm_sess_attrs_t *attrs);
void encode_dm_config_req(const xcomm_endp_t *endp, uint8_t *dst, const dm_config_req_t *req);
void decode_dm_config_req(const xcomm_endp_t *endp, const uint8_t *src, dm_config_req_t *req);
void encode_dm_open_req(const xcomm_endp_t *endp, uint8_t *dst, const dm_open_req_t *req);
void decode_dm_open_req(const xcomm_endp_t *endp, const uint8_t *src, dm_open_req_t *req);
void encode_dm_close_req(const xcomm_endp_t *endp, uint8_t *dst, const dm_close_req_t *req);
void decode_dm_close_req(const xcomm_endp_t *endp, const uint8_t *src, dm_close_req_t *req);
void encode_dm_io_req(const xcomm_endp_t *endp, uint8_t *dst, const dm_io_req_t *req);
void decode_dm_io_req(const xcomm_endp_t *endp, const uint8_t *src, dm_io_req_t *req);
void encode_dm_delete_req(const xcomm_endp_t *endp, uint8_t *dst, const dm_delete_req_t *req);
void decode_dm_delete_req(const xcomm_endp_t *endp, const uint8_t *src, dm_delete_req_t *req);
void encode_dm_xattr_req(const xcomm_endp_t *endp, uint8_t *dst, const dm_xattr_req_t *req);
void decode_dm_xattr_req(const xcomm_endp_t *endp, const uint8_t *src, dm_xattr_req_t *req);
void encode_dm_msg_bare(const xcomm_endp_t *endp, uint8_t *dst, const dm_msg_bare_t *msg);
void decode_dm_msg_bare(const xcomm_endp_t *endp, const uint8_t *src, dm_msg_bare_t *msg);
