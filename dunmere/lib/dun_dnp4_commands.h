// dunmere/lib/dun_dnp4_commands.h: the commands of the differencing protocol, version 4
// (DNP4): their framing, their byte layouts, and reading and writing each one on the
// channels of one transaction.
//
// Every command is an 8-byte header (u32 command, u32 length value) and its fields,
// big-endian, unpadded. A receiver never trusts the length to find the next command: it reads
// the fields it knows, counts what it consumed and skips the difference. It also never reads
// past the length: any field, record count or text that would overrun it, any hash or tag
// wider than 32 bytes, a hash of no bytes, a record count above the largest menu, and any
// layout a sound peer cannot send is error 10031 (the session must then be dropped). Records
// and texts are kept as their bytes arrive, never sized from the count or length alone.
// Nothing a peer sends ends the process.
//
// Writers add to the channel's output; those marked "flushes" push it to the peer.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "dunmere/lib/dun_blob_tag.h"
#include "dunmere/lib/dun_parsed_blocklet.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_trans_select.h"
#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct transaction transaction_t;

enum : uint32_t {
    DUN_DNP4_VERSION_OFFERED = 5,
    DUN_DNP4_ERROR = 10031,   // a malformed or unexpected command
    DUN_DNP4_MENU_COUNT_MAX = 32768,   // the most blocklets a menu may hold (DNP4MenuCount_)

    DUN_DNP4_CHANNEL_TAG = 3,
    DUN_DNP4_CHANNEL_MENU = 4,
    DUN_DNP4_CHANNEL_BLOCKLET = 5,
    DUN_DNP4_CHANNEL_CONTROL = 6,

    DUN_DNP4_TAG_REQUEST = 1,
    DUN_DNP4_TAG_REPLY = 2,
    DUN_DNP4_MENU_REQUEST_V2 = 101,
    DUN_DNP4_MENU_REPLY = 103,
    DUN_DNP4_MENU_REQUEST = 104,
    DUN_DNP4_BLOCKLET_REQUEST_V2 = 201,
    DUN_DNP4_BLOCKLET_REPLY_V2 = 202,
    DUN_DNP4_BLOCKLET_REQUEST = 203,
    DUN_DNP4_BLOCKLET_REPLY = 204,
    DUN_DNP4_CANCEL = 301,
    DUN_DNP4_CANCEL_REPLY = 302,
    DUN_DNP4_SERVER_CONFIG = 401,
    DUN_DNP4_VERSION = 402,
    DUN_DNP4_STITCH_REQUEST = 501,
    DUN_DNP4_STITCH_REPLY = 502,
    DUN_DNP4_PULL_REQUEST = 601,
    DUN_DNP4_PULL_REPLY = 602,
    DUN_DNP4_ERROR_COMMAND = 701,

    // Menu request flags
    DUN_DNP4_MENU_OPEN = 0x01,
    DUN_DNP4_MENU_LAST = 0x02,
    DUN_DNP4_MENU_SKIP_COMPRESSION = 0x04,
    DUN_DNP4_MENU_COMPRESSED_ENABLED = 0x08,
    DUN_DNP4_MENU_STORE = 0x10,
    DUN_DNP4_MENU_SKIPPED_FILTER = 0x20,
    DUN_DNP4_MENU_TAG = 0x40,

    // Menu entry codes
    DUN_DNP4_ENTRY_MATCHED = 0x0522AFDA,
    DUN_DNP4_ENTRY_NEW = 0x0C2C63FE,
    DUN_DNP4_ENTRY_CORRUPT_COPY = 0x01406CC0,
    DUN_DNP4_ENTRY_BUDGET_LIMITED = 0x07A8114F,

    DUN_DNP4_MENU_REPLY_GUARD_HEAD = 0x0BC0F16D,
    DUN_DNP4_MENU_REPLY_GUARD_TAIL = 0x6647632B,
    DUN_DNP4_MENU_REQUEST_GUARD_HEAD = 0x69BBFA24,
    DUN_DNP4_MENU_REQUEST_GUARD_TAIL = 0x33D5120C,
};

// Protocol names: dun_trans_select.h.
// 10021 "Internal reference #<site>." (6C1F8A98 for NULL), "Error detected in the DNP protocol.".
errstack_t *dun_dnp_protocol_error(const char *site);

// ---------------------------------------------------------------------------------------
// Common pieces

errstack_t *dun_dnp4_write_header(transaction_t *transaction, uint32_t channel, uint32_t command, uint32_t length);
errstack_t *dun_dnp4_read_header(transaction_t *transaction, uint32_t channel, uint32_t *command, uint32_t *length);
// 0 does nothing, a positive count is read and dropped, a negative one is 10031.
errstack_t *dun_dnp4_skip(transaction_t *transaction, uint32_t channel, int64_t remaining);
uint64_t dun_dnp4_tag_size(const dun_blob_tag_t *tag);
// E of the error block (4 for NULL or an empty text).
uint32_t dun_dnp4_error_size(errstack_t *error);
// R + 2 and R + 4 (the older commands count two more).
uint64_t dun_dnp4_menu_blocklet_size(const dun_parsed_blocklet_t *blocklet);
uint64_t dun_dnp4_menu_blocklet_size_v2(const dun_parsed_blocklet_t *blocklet);
uint64_t dun_dnp4_request_blocklet_size(const dun_parsed_blocklet_t *blocklet);
uint64_t dun_dnp4_request_blocklet_size_v2(const dun_parsed_blocklet_t *blocklet);
// D: the compressed length of a compressed blocklet, else its length.
uint64_t dun_dnp4_blocklet_data_length(const dun_parsed_blocklet_t *blocklet);

// ---------------------------------------------------------------------------------------
// Records

typedef struct dun_dnp4_menu_request {
    uint32_t head_guard;
    uint16_t flags;
    uint64_t first;                  // blocklets offered before this menu
    dun_parsed_blocklet_t *blocklets;   // owned when read; data pointers are not read
    uint64_t count;
    dun_blob_tag_t *tag;             // owned, or NULL
    uint64_t stream_length;
    uint32_t tail_guard;
} dun_dnp4_menu_request_t;

typedef struct dun_dnp4_menu_entry {
    uint32_t code;
    uint32_t value;   // the cluster of a matched blocklet, else 0
} dun_dnp4_menu_entry_t;

typedef struct dun_dnp4_menu_reply {
    uint32_t head_guard;
    bool last;
    uint64_t first;
    uint64_t count;
    dun_dnp4_menu_entry_t *entries;   // owned
    dun_blob_tag_t *tag;              // owned, or NULL
    errstack_t *error;                // owned, or NULL
    dun_statistics_operation_t statistics;   // valid only when the reply carried the counters
    uint32_t tail_guard;
} dun_dnp4_menu_reply_t;

typedef struct dun_dnp4_blocklet_request {
    uint8_t bit1;
    uint8_t bit0;
    uint8_t compressed_accepted;
    dun_blob_tag_t *tag;                // owned, or NULL
    dun_parsed_blocklet_t *blocklets;   // owned
    uint64_t count;
} dun_dnp4_blocklet_request_t;

typedef struct dun_dnp4_blocklet_reply {
    uint16_t flags;                     // 0 to 3
    errstack_t *error;                  // owned, or NULL
    dun_parsed_blocklet_t *blocklet;    // not owned; its data pointer names the data
} dun_dnp4_blocklet_reply_t;

typedef struct dun_dnp4_tag_request {
    uint16_t flags;
    dun_blob_tag_t *tag;   // owned, or NULL
    uint64_t blob_length;
    uint32_t reference_increment;
} dun_dnp4_tag_request_t;

typedef struct dun_dnp4_tag_reply {
    dun_blob_tag_t *tag;   // owned, or NULL
    uint32_t result;
    errstack_t *error;     // owned, or NULL
} dun_dnp4_tag_reply_t;

typedef struct dun_dnp4_stitch_request {
    uint8_t flag;
    dun_blob_tag_t tag;   // empty: length 0
    uint64_t offset;
    uint64_t length;
} dun_dnp4_stitch_request_t;

typedef struct dun_dnp4_stitch_reply {
    uint64_t stitched_length;
    bool flag;
    errstack_t *error;   // owned, or NULL
} dun_dnp4_stitch_reply_t;

void dun_dnp4_menu_request_initialise(dun_dnp4_menu_request_t *record);
void dun_dnp4_menu_request_clear(dun_dnp4_menu_request_t *record);
void dun_dnp4_menu_reply_initialise(dun_dnp4_menu_reply_t *record);
void dun_dnp4_menu_reply_clear(dun_dnp4_menu_reply_t *record);
void dun_dnp4_blocklet_request_clear(dun_dnp4_blocklet_request_t *record);
void dun_dnp4_tag_request_clear(dun_dnp4_tag_request_t *record);
void dun_dnp4_tag_reply_clear(dun_dnp4_tag_reply_t *record);
void dun_dnp4_stitch_reply_clear(dun_dnp4_stitch_reply_t *record);
// The menu-request flag word from its seven bits.
uint16_t dun_dnp4_menu_flags(bool store, bool skip_compression, bool open, bool tag, bool last,
                             bool compressed_enabled, bool skipped_filter);
// Reply flags for the request bits: (bit0 ? 2 : 0) | (bit1 ? 1 : 0).
uint16_t dun_dnp4_blocklet_reply_flags(bool request_bit0, bool request_bit1);

// ---------------------------------------------------------------------------------------
// Commands

// 402 (flushes). A reader takes a length of 4 or 5 as a version-2 announcement (flags only).
errstack_t *dun_dnp4_write_version(transaction_t *transaction, uint32_t channel, uint32_t flags, uint16_t version);
errstack_t *dun_dnp4_read_version(transaction_t *transaction, uint32_t channel, uint32_t *flags, uint16_t *version);
// 401. A length of 8 carries no header kind (it reads as 0); 9 to 11 or under 8 is 10031.
errstack_t *dun_dnp4_write_server_config(transaction_t *transaction, uint32_t channel, uint32_t pending,
                                         uint32_t menu_count, uint32_t header_kind);
errstack_t *dun_dnp4_read_server_config(transaction_t *transaction, uint32_t channel, uint32_t *pending,
                                        uint32_t *menu_count, uint32_t *header_kind);
// 701
errstack_t *dun_dnp4_write_error_command(transaction_t *transaction, uint32_t channel, errstack_t *error);
// 301 on channel 4 (flushed), then the 302 that must answer it: input must come within 90 s
// ("Timeout waiting for cancel reply.", 10031) and be that reply on channel 4.
errstack_t *dun_dnp4_send_cancel(transaction_t *transaction, errstack_t *error);
errstack_t *dun_dnp4_write_cancel_reply(transaction_t *transaction, uint32_t channel);
// 301, its header already read: the reason, or NULL.
errstack_t *dun_dnp4_read_cancel_body(transaction_t *transaction, uint32_t channel, uint32_t length,
                                      errstack_t **reason);
// 601 / 602 (both flush)
errstack_t *dun_dnp4_write_pull_request(transaction_t *transaction, uint32_t channel, uint32_t flags,
                                        uint16_t version, uint32_t pending, uint32_t menu_count,
                                        uint64_t compression_set, const dun_blob_tag_t *tag);
// *tag: a new tag, or left unchanged when the field is empty.
errstack_t *dun_dnp4_read_pull_request(transaction_t *transaction, uint32_t channel, bool *skip_compression,
                                       uint16_t *version, uint32_t *pending, uint32_t *menu_count,
                                       uint64_t *compression_set, dun_blob_tag_t **tag);
errstack_t *dun_dnp4_write_pull_reply(transaction_t *transaction, uint32_t channel, uint32_t flag, uint16_t version);
// 602, or the peer's error of a 701 (returned as the result); any other command is skipped and
// leaves the version at 0.
errstack_t *dun_dnp4_read_pull_reply(transaction_t *transaction, uint32_t channel, uint16_t *version, bool *flag);
// 1 / 2. The tag request reader fills the record as it reads.
errstack_t *dun_dnp4_tag_request_write(transaction_t *transaction, uint32_t channel,
                                       const dun_dnp4_tag_request_t *record);
errstack_t *dun_dnp4_tag_request_read(transaction_t *transaction, uint32_t channel, dun_dnp4_tag_request_t *record);
errstack_t *dun_dnp4_tag_reply_write(transaction_t *transaction, uint32_t channel, const dun_blob_tag_t *tag,
                                     uint16_t result, errstack_t *error);
errstack_t *dun_dnp4_tag_reply_read(transaction_t *transaction, uint32_t channel, dun_dnp4_tag_reply_t *record);
// 101 below version 3, else 104 (flushes); *data_bytes: the sum of the blocklets' D.
errstack_t *dun_dnp4_menu_request_write(transaction_t *transaction, uint32_t channel,
                                        const dun_dnp4_menu_request_t *record, uint32_t version, log_t *log,
                                        uint64_t *data_bytes);
// The header read by the caller; 101 has the older counting, anything else the layout of 104.
errstack_t *dun_dnp4_menu_request_read(transaction_t *transaction, uint32_t channel, uint32_t command,
                                       uint32_t length, log_t *log, dun_dnp4_menu_request_t *record);
// 103 (flushes)
errstack_t *dun_dnp4_menu_reply_write(transaction_t *transaction, uint32_t channel,
                                      const dun_dnp4_menu_reply_t *record, log_t *log);
errstack_t *dun_dnp4_menu_reply_read(transaction_t *transaction, uint32_t channel, log_t *log,
                                     dun_dnp4_menu_reply_t *record);
// 201 below version 3, else 203 (flushes): every blocklet from `first_index` on whose entry is
// not matched. *written: how many.
errstack_t *dun_dnp4_blocklet_request_write(transaction_t *transaction, uint32_t channel, uint32_t version,
                                            bool request_bit0, bool compressed_accepted,
                                            const dun_blob_tag_t *tag, const dun_parsed_blocklet_t *blocklets,
                                            const dun_dnp4_menu_entry_t *entries, uint64_t count,
                                            uint64_t first_index, log_t *log, uint64_t *written);
errstack_t *dun_dnp4_blocklet_request_read(transaction_t *transaction, uint32_t channel, log_t *log,
                                           dun_dnp4_blocklet_request_t *record);
// 202 below version 3, else 204. Without an error the blocklet's data follows.
errstack_t *dun_dnp4_blocklet_reply_write(transaction_t *transaction, uint32_t channel, uint32_t version,
                                          const dun_dnp4_blocklet_reply_t *record, dun_statistics_t *statistics,
                                          log_t *log);
errstack_t *dun_dnp4_blocklet_reply_read_header(transaction_t *transaction, uint32_t channel, uint32_t *command,
                                                uint32_t *length);
// record->blocklet names the destination (its data pointer, at most `capacity` bytes).
errstack_t *dun_dnp4_blocklet_reply_read_body(transaction_t *transaction, uint32_t channel, uint64_t capacity,
                                              dun_dnp4_blocklet_reply_t *record, dun_statistics_t *statistics,
                                              uint32_t command, uint32_t length, log_t *log);
errstack_t *dun_dnp4_blocklet_reply_read(transaction_t *transaction, uint32_t channel, uint64_t capacity,
                                         dun_dnp4_blocklet_reply_t *record, dun_statistics_t *statistics,
                                         log_t *log);
// 501 / 502
errstack_t *dun_dnp4_stitch_request_write(transaction_t *transaction, uint32_t channel, uint32_t flags,
                                          const dun_blob_tag_t *tag, uint64_t offset, uint64_t length);
errstack_t *dun_dnp4_stitch_request_read(transaction_t *transaction, uint32_t channel, uint32_t length,
                                         dun_dnp4_stitch_request_t *record);
errstack_t *dun_dnp4_stitch_reply_write(transaction_t *transaction, uint32_t channel, uint64_t stitched_length,
                                        uint32_t flag, errstack_t *error);
errstack_t *dun_dnp4_stitch_reply_read(transaction_t *transaction, uint32_t channel, dun_dnp4_stitch_reply_t *record);
