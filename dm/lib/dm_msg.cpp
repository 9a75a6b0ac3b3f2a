// dm/lib/dm_msg.cpp: sizes and codecs of the data-mover messages.
#include "dm/inc/dm_msg.h"

#include <cassert>
#include <cstring>

#include <fcntl.h>

// Packs message fields into headers and moves fixed-size messages between structs and wire bytes.
// The length and handle helpers split wide values across narrow header fields, so they must run
// before the header is encoded, and the length getter reverses its split after decoding. Each
// request codec handles the 16-byte header first, then any fixed body, passing the endpoint on to
// the wire helpers. Names and attribute values that follow the fixed part are left to the caller,
// with size helpers to count them. No state is kept between calls.
void dm_msg_hdr_set_len(dm_msg_hdr_t *hdr, uint32_t length) {
    assert(length <= 0xFFFFFF);
    hdr->len_hi = static_cast<uint8_t>(length >> 16);
    // The low 16 bits take over the status field, so a header carries either a length or a status.
    // For 0x012345, len_hi becomes 0x01 and status 0x2345.
    hdr->status = static_cast<uint16_t>(length & 0xFFFF);
}

// Meaningful only for a header whose sender stored a length; on one carrying a status, the status
// would be read as the low half of a length.
uint32_t dm_msg_hdr_len(const dm_msg_hdr_t *hdr) {
    return (static_cast<uint32_t>(hdr->len_hi) << 16) | hdr->status;
}

// Overwrites both fh and id: handle 0x00120034 is stored as fh 0x0034 and id 0x0012.
void dm_msg_hdr_set_handle(dm_msg_hdr_t *hdr, uint32_t handle) {
    hdr->fh = static_cast<uint16_t>(handle & 0xFFFF);
    hdr->id = static_cast<uint16_t>(handle >> 16);
}

// Translates the local open flags into fixed bits, so the numeric O_ values don't reach the
// result. O_RDWR | O_CREAT gives 0x3.
uint32_t dm_open_flags(int oflags) {
    uint32_t flags = 0;
    if (oflags & O_RDWR) flags |= 0x1;
    if (oflags & O_CREAT) flags |= 0x2;
    if (oflags & O_TRUNC) flags |= 0x4;
    // Set only when no flag at all was passed; O_CREAT alone yields 0x2 without this bit.
    if (oflags == 0) flags |= 0x8;
    return flags;
}

// The size functions ignore both arguments and return the fixed part only, so trailing names and
// values must be added separately.
int get_dm_msg_hdr_size(const xcomm_endp_t *, const dm_msg_hdr_t *) { return DM_MSG_HDR_SIZE; }
int get_dm_stats_size(const xcomm_endp_t *, const dm_stats_t *) { return DM_STATS_SIZE; }
int get_dm_sess_attrs_size(const xcomm_endp_t *, const dm_sess_attrs_t *) { return DM_SESS_ATTRS_SIZE; }
int get_dm_config_req_size(const xcomm_endp_t *, const dm_config_req_t *) { return DM_CONFIG_REQ_SIZE; }
int get_dm_open_req_size(const xcomm_endp_t *, const dm_open_req_t *) { return DM_OPEN_REQ_SIZE; }
int get_dm_close_req_size(const xcomm_endp_t *, const dm_close_req_t *) { return DM_MSG_HDR_SIZE; }
int get_dm_io_req_size(const xcomm_endp_t *, const dm_io_req_t *) { return DM_MSG_HDR_SIZE; }
int get_dm_delete_req_size(const xcomm_endp_t *, const dm_delete_req_t *) { return DM_MSG_HDR_SIZE; }
int get_dm_xattr_req_size(const xcomm_endp_t *, const dm_xattr_req_t *) { return DM_XATTR_REQ_SIZE; }
int get_dm_msg_bare_size(const xcomm_endp_t *, const dm_msg_bare_t *) { return DM_MSG_HDR_SIZE; }

// Counts at most DM_OPEN_NAME_MAX name bytes plus the terminator. The name has to be written with
// the same limit, as by dm_put_name, for size and content to agree.
size_t dm_open_req_msg_size(const char *name) {
    return DM_OPEN_REQ_SIZE + strnlen(name, DM_OPEN_NAME_MAX) + 1;
}

size_t dm_delete_req_msg_size(const char *name) { return DM_MSG_HDR_SIZE + strlen(name) + 1; }

// The value is counted raw, without a terminator. With file "a", attribute "user.x" and a 10-byte
// value, the tail adds 7 + 10 + 2 = 19 bytes.
size_t dm_xattr_req_msg_size(const char *file_name, const char *attr_name, uint32_t value_len) {
    size_t size = DM_XATTR_REQ_SIZE + strlen(attr_name) + 1 + value_len;
    // A null file name adds nothing, whereas an empty one still adds its terminator.
    if (file_name) size += strlen(file_name) + 1;
    return size;
}

// Cuts the name at max bytes and always terminates it, so dst needs room for up to max + 1. The
// return value includes the terminator and lets a caller step to the next item: "abc" with max 2
// writes "ab" plus zero and returns 3.
size_t dm_put_name(uint8_t *dst, const char *name, size_t max) {
    const size_t n = strnlen(name, max);
    memcpy(dst, name, n);
    dst[n] = 0;
    return n + 1;
}

// Fills bytes 0 to 15 without a bounds check, so dst must hold them all. The offsets must stay in
// step with decode_dm_msg_hdr.
void encode_dm_msg_hdr(const xcomm_endp_t *endp, uint8_t *dst, const dm_msg_hdr_t *hdr) {
    wire_put_u8(endp, dst + 0, hdr->cmd);
    wire_put_u8(endp, dst + 1, hdr->len_hi);
    wire_put_u16(endp, dst + 2, hdr->status);
    wire_put_u16(endp, dst + 4, hdr->fh);
    wire_put_u16(endp, dst + 6, hdr->id);
    wire_put_u64(endp, dst + 8, hdr->off);
}

void decode_dm_msg_hdr(const xcomm_endp_t *endp, const uint8_t *src, dm_msg_hdr_t *hdr) {
    wire_get_u8(endp, src + 0, &hdr->cmd);
    wire_get_u8(endp, src + 1, &hdr->len_hi);
    // Copied as it stands, since decoding can't tell a status from the low half of a length; the
    // caller decides by how it reads the header.
    wire_get_u16(endp, src + 2, &hdr->status);
    wire_get_u16(endp, src + 4, &hdr->fh);
    wire_get_u16(endp, src + 6, &hdr->id);
    wire_get_u64(endp, src + 8, &hdr->off);
}

void encode_dm_stats(const xcomm_endp_t *endp, uint8_t *dst, const dm_stats_t *stats) {
    wire_put_u32(endp, dst + 0, stats->uid);
    wire_put_u32(endp, dst + 4, stats->gid);
    // The spare fields are sent with whatever they hold, so the sender must set them beforehand.
    wire_put_u32(endp, dst + 8, stats->spare1);
    wire_put_u32(endp, dst + 12, stats->spare2);
    wire_put_u64(endp, dst + 16, stats->sz);
}

void decode_dm_stats(const xcomm_endp_t *endp, const uint8_t *src, dm_stats_t *stats) {
    wire_get_u32(endp, src + 0, &stats->uid);
    wire_get_u32(endp, src + 4, &stats->gid);
    wire_get_u32(endp, src + 8, &stats->spare1);
    wire_get_u32(endp, src + 12, &stats->spare2);
    wire_get_u64(endp, src + 16, &stats->sz);
}

// Occupies 16 bytes, the last two being pref_reserve_mb, which is limited to 16 bits on the wire.
void encode_dm_sess_attrs(const xcomm_endp_t *endp, uint8_t *dst, const dm_sess_attrs_t *attrs) {
    wire_put_u32(endp, dst + 0, attrs->pref_bsz);
    wire_put_u32(endp, dst + 4, attrs->pref_compress);
    wire_put_u32(endp, dst + 8, attrs->pref_dedup);
    wire_put_u8(endp, dst + 12, attrs->spare1);
    wire_put_u8(endp, dst + 13, attrs->spare2);
    wire_put_u16(endp, dst + 14, attrs->pref_reserve_mb);
}

void decode_dm_sess_attrs(const xcomm_endp_t *endp, const uint8_t *src, dm_sess_attrs_t *attrs) {
    wire_get_u32(endp, src + 0, &attrs->pref_bsz);
    wire_get_u32(endp, src + 4, &attrs->pref_compress);
    wire_get_u32(endp, src + 8, &attrs->pref_dedup);
    wire_get_u8(endp, src + 12, &attrs->spare1);
    wire_get_u8(endp, src + 13, &attrs->spare2);
    wire_get_u16(endp, src + 14, &attrs->pref_reserve_mb);
}

void encode_dm_config_req(const xcomm_endp_t *endp, uint8_t *dst, const dm_config_req_t *req) {
    encode_dm_msg_hdr(endp, dst, &req->hdr);
    encode_dm_sess_attrs(endp, dst + DM_MSG_HDR_SIZE, &req->attrs);
}

void decode_dm_config_req(const xcomm_endp_t *endp, const uint8_t *src, dm_config_req_t *req) {
    decode_dm_msg_hdr(endp, src, &req->hdr);
    decode_dm_sess_attrs(endp, src + DM_MSG_HDR_SIZE, &req->attrs);
}

void encode_dm_open_req(const xcomm_endp_t *endp, uint8_t *dst, const dm_open_req_t *req) {
    encode_dm_msg_hdr(endp, dst, &req->hdr);
    encode_dm_stats(endp, dst + DM_MSG_HDR_SIZE, &req->stats);
    // Offset 40 is the 16-byte header plus 24 bytes of stats. Growing either one means moving this
    // and the next offset, here and in the decoder. The file name isn't written here.
    wire_put_u32(endp, dst + 40, req->flags);
    wire_put_u32(endp, dst + 44, req->spare);
}

void decode_dm_open_req(const xcomm_endp_t *endp, const uint8_t *src, dm_open_req_t *req) {
    decode_dm_msg_hdr(endp, src, &req->hdr);
    decode_dm_stats(endp, src + DM_MSG_HDR_SIZE, &req->stats);
    wire_get_u32(endp, src + 40, &req->flags);
    wire_get_u32(endp, src + 44, &req->spare);
}

// Close and sync, read and write, delete and the bare message are the header alone; the
// separate names serve the separate requests of the client.
void encode_dm_close_req(const xcomm_endp_t *endp, uint8_t *dst, const dm_close_req_t *req) {
    encode_dm_msg_hdr(endp, dst, &req->hdr);
}
void decode_dm_close_req(const xcomm_endp_t *endp, const uint8_t *src, dm_close_req_t *req) {
    decode_dm_msg_hdr(endp, src, &req->hdr);
}
// Writes no data bytes; the file position travels in the header's off field.
void encode_dm_io_req(const xcomm_endp_t *endp, uint8_t *dst, const dm_io_req_t *req) {
    encode_dm_msg_hdr(endp, dst, &req->hdr);
}
void decode_dm_io_req(const xcomm_endp_t *endp, const uint8_t *src, dm_io_req_t *req) {
    decode_dm_msg_hdr(endp, src, &req->hdr);
}
void encode_dm_delete_req(const xcomm_endp_t *endp, uint8_t *dst, const dm_delete_req_t *req) {
    encode_dm_msg_hdr(endp, dst, &req->hdr);
}
void decode_dm_delete_req(const xcomm_endp_t *endp, const uint8_t *src, dm_delete_req_t *req) {
    decode_dm_msg_hdr(endp, src, &req->hdr);
}
void encode_dm_msg_bare(const xcomm_endp_t *endp, uint8_t *dst, const dm_msg_bare_t *msg) {
    encode_dm_msg_hdr(endp, dst, &msg->hdr);
}
void decode_dm_msg_bare(const xcomm_endp_t *endp, const uint8_t *src, dm_msg_bare_t *msg) {
    decode_dm_msg_hdr(endp, src, &msg->hdr);
}

void encode_dm_xattr_req(const xcomm_endp_t *endp, uint8_t *dst, const dm_xattr_req_t *req) {
    encode_dm_msg_hdr(endp, dst, &req->hdr);
    // Only the value's length is written; the names and the value itself are placed by the caller
    // after this field.
    wire_put_u32(endp, dst + DM_MSG_HDR_SIZE, req->value_len);
}

void decode_dm_xattr_req(const xcomm_endp_t *endp, const uint8_t *src, dm_xattr_req_t *req) {
    decode_dm_msg_hdr(endp, src, &req->hdr);
    // Stored as received, without comparing it with the header's length.
    wire_get_u32(endp, src + DM_MSG_HDR_SIZE, &req->value_len);
}
