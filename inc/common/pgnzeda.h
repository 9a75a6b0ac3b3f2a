// inc/common/pgnzeda.h: the store glue - how the plug-in's core services call the store
// client API (dunmere/api/zeda2.h). Its results are MI statuses (0 or MI_STS_*), so that
// callers map store failures with map_mi_error like any other failure of the appliance.
//
// Every failed store call writes one ERROR line through log_zeda_error: the step's
// message, the store status in hexadecimal, its text and the API's error text.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>
#include <string>
#include <utility>

#include "dunmere/api/zeda2.h"

namespace pgn {
class image_handle;
}

// Where a store call is made, for the lines written about it.
struct source_location {
    uint32_t line;
    const char *file;
    const char *function;
};
#define PGN_SOURCE_LOCATION (source_location{static_cast<uint32_t>(__LINE__), __FILE__, __func__})

// Initialises the store client API for the process with the given identity (the plug-in
// context passes "ZEDA_QFS"); finalises it. MI status of the store status.
int pgnzeda_api_initialize_gp(const char *identity);
int pgnzeda_api_finalize_gp();

// Writes the ERROR line "<message>: 0x<STATUS> [<status text>]: <error text>" at `where`;
// the message is formatted into at most 1023 characters, and a missing error text reads
// "(null)". A status that says the appliance is out of space, or has no room for another
// connection, adds the line of com_util.h that says so.
void log_zeda_error(const source_location &where, zeda2_error_t status, const char *error_text,
                    const char *format, ...) __attribute__((format(printf, 4, 5)));

// The MI status of a store status: credentials MI_STS_EAUTH, busy servers MI_STS_ECONNECT,
// a missing BLOB MI_STS_EFNOTFOUND, memory MI_STS_EMALLOC, cancellation MI_STS_EABORT, an
// uninitialised API MI_STS_EINIT, a full store MI_STS_ENOSPC, protocol errors
// MI_STS_EPROTO, anything else MI_STS_EINTERNAL.
int zeda_status_to_mi(zeda2_error_t status);

// ---- Tags ------------------------------------------------------------------------------

// One BLOB tag in the store API's layout: a length byte, then that many bytes. Tags of up
// to 16 bytes live inside the object, longer ones on the heap. Empty: length 0.
class zeda_tag_buffer {
public:
    zeda_tag_buffer() = default;
    explicit zeda_tag_buffer(uint8_t length) { resize(length); }
    zeda_tag_buffer(const zeda_tag_buffer &other) { *this = other; }
    zeda_tag_buffer &operator=(const zeda_tag_buffer &other);

    // Copies the length byte and the bytes of an API tag.
    void set(const _zeda2_tag_t *tag);
    // Changes the length (the contents are undefined when it changes).
    void resize(uint8_t length);
    void release() { resize(0); }

    uint8_t length() const { return data()[0]; }
    bool empty() const { return length() == 0; }
    _zeda2_tag_t *tag() { return reinterpret_cast<_zeda2_tag_t *>(data()); }
    const uint8_t *data() const { return heap_ ? heap_.get() : inline_; }
    uint8_t *data() { return heap_ ? heap_.get() : inline_; }
    bool operator==(const zeda_tag_buffer &other) const;

private:
    uint8_t inline_[17] = {};
    std::unique_ptr<uint8_t[]> heap_;
};

// ---- Per-file store state --------------------------------------------------------------

// Time and count of one kind of timed store call.
struct zeda_api_profile_metric {
    double seconds = 0;
    uint32_t calls = 0;
};

// The timed call kinds, in profile order.
enum zeda_call_kind {
    ZC_SESSION_CREATE, ZC_SESSION_START, ZC_SESSION_FINISH, ZC_SESSION_DESTROY,
    ZC_STORE_CREATE, ZC_STORE_START, ZC_STORE_TAG, ZC_STORE_FINISH, ZC_STORE_DESTROY,
    ZC_RETRIEVE_CREATE, ZC_RETRIEVE_START, ZC_RETRIEVE_SEEK, ZC_RETRIEVE_FINISH, ZC_RETRIEVE_DESTROY,
    ZC_BUFFER_CREATE, ZC_BUFFER_ATTACH_MEMORY, ZC_RETRIEVE_BUFFER, ZC_STORE_BUFFER, ZC_BUFFER_DESTROY,
    ZC_BUFFER_ATTACH_TAG, ZC_BUFFER_SEEK, ZC_BUFFER_DETACH, ZC_ASCII_TO_TAG, ZC_TAG_TO_ASCII,
    ZC_STORE_GET_LINK_STATISTICS, ZC_STORE_GET_OPERATION_STATISTICS,
    ZC_COUNT
};
extern const char *const zeda_call_names[ZC_COUNT];

// The last extent the appliance named for a file.
struct zeda_tag_cache {
    uint64_t extent_start = 0;
    uint64_t extent_blob_offset = 0;
    uint64_t extent_length = 0;
    zeda_tag_buffer extent_tag;   // empty for a hole
};

// One open file's store connection and streams. Created by pgnzeda_initialize_gp and
// destroyed by pgnzeda_finalize_gp; the file object holds the only pointer.
struct pgnzeda_info_t {
    uint32_t encryption_type = 0;
    uint64_t segment_size = 0;          // most file bytes in one BLOB
    _zeda2_handle_t *handle = nullptr;
    uint32_t tag_length = 0;
    int32_t session_started = 0;
    _zeda2_session_t *session = nullptr;
    _zeda2_store_t *store = nullptr;
    _zeda2_retrieve_t *retrieve = nullptr;
    zeda_tag_buffer retrieve_tag;
    zeda_tag_cache tag_cache;
    uint64_t blob_bytes = 0;            // file bytes in the current BLOB
    uint64_t next_offset = 0;           // where the next byte of the write stream belongs
    uint8_t seek_back_allowed = 0;
    _zeda2_credential_t *credential = nullptr;
    zeda_api_profile_metric profile[ZC_COUNT];
    // Memory the write-behind cache handed over with its bytes and the store gave back, kept
    // for the cache to take as its next buffer: malloc blocks of spare_size bytes, freed with
    // this record. Room is kept for every block made here and the cache's own, so that a
    // block given back is never freed while the record lives.
    std::vector<void *> spares;
    uint64_t spare_size = 0;
    uint64_t spares_made = 0;

    ~pgnzeda_info_t();                  // asserts that no store and no session is left
};

// Virtual servers and security methods.
constexpr uint32_t PGNZEDA_PORT = 1062;

// The clock of the busy-retry loop: the real-time clock in seconds and a sleep that
// resumes after signals. Tests install their own; nullptr restores the real one.
struct pgnzeda_clock_t {
    double (*now)();
    void (*sleep_seconds)(unsigned seconds);
};
void pgnzeda_set_clock(const pgnzeda_clock_t *clock);

// ---- Store connection --------------------------------------------------------------------

// Creates the file's store state (asserts there is none) and chooses the encryption type
// from the file's capability flags; destroys it (asserts there is one).
void pgnzeda_initialize_gp(pgn::image_handle &ih, uint64_t segment_size);
void pgnzeda_finalize_gp(pgn::image_handle &ih);
// Credential, handle, connect (busy servers retried every 10 s up to
// DATA_CONNECTION_BUSY_TIMEOUT), open, session, tag length. MI status; after a failure
// everything is torn down again.
int pgnzeda_connect_new_session_gp(pgn::image_handle &ih);
// Finishes a BLOB still being written (its MI status is the result), ends a retrieve and
// tears down session, handle and credential whatever fails.
int pgnzeda_disconnect_gp(pgn::image_handle &ih);
zeda2_error_t start_zeda_session(pgn::image_handle &ih);
zeda2_error_t finish_zeda_session(pgn::image_handle &ih);
// Destroys a session, store or retrieve. A destroy that fails (the API may still see the
// object started after a failed finish) is logged and followed by one more finish and
// destroy, so that nothing is left to keep the connection and the API from being torn
// down. The first destroy's status.
zeda2_error_t pgnzeda_destroy(pgn::image_handle &ih, _zeda2_session_t *session);
zeda2_error_t pgnzeda_destroy(pgn::image_handle &ih, _zeda2_store_t *store);
zeda2_error_t pgnzeda_destroy(pgn::image_handle &ih, _zeda2_retrieve_t *retrieve);

// The virtual server for an encryption type and capability flags.
const char *pgnzeda_virtual_server(uint32_t encryption_type, uint32_t flags);
// The encryption type chosen by capability flags.
uint32_t pgnzeda_encryption_type(uint32_t flags);

// ---- Streams -----------------------------------------------------------------------------

// Stores `length` bytes at `offset`; the write stream must continue at next_offset (a
// jump finishes the current BLOB first). MI status and the bytes written.
int pgnzeda_write_gp(pgn::image_handle &ih, const void *data, uint64_t length, uint64_t offset,
                     uint64_t *bytes_written);
// As the write, with the bytes at `memory` + `headroom` of a malloc block of `size` bytes that
// the caller (the write-behind cache) hands over with them: on success `*replacement` is the
// block the caller takes instead (one the store gave back, or a new one), or `memory` again
// when the bytes were copied (a write that does not fit in the current BLOB, or no block to
// give in exchange). On a failure the caller keeps `memory`.
int pgnzeda_hand_over_gp(pgn::image_handle &ih, void *memory, uint64_t size, uint64_t headroom, uint64_t length,
                         uint64_t offset, uint64_t *bytes_written, void **replacement);
// Reads up to `length` bytes at `offset`; short with status 0 at the end of the data.
int pgnzeda_read_gp(pgn::image_handle &ih, void *data, uint64_t length, uint64_t offset,
                    uint64_t *bytes_read);
// Ends the BLOB being written: tag, hold, statistics, finish, report (or drop on failure).
int finish_blob_in_image_gp(pgn::image_handle &ih);
zeda2_error_t start_zeda_store(pgn::image_handle &ih);
int get_extent_from_server(pgn::image_handle &ih, uint64_t offset, zeda_tag_buffer **tag,
                           uint64_t *blob_offset, uint64_t *available);
std::pair<uint64_t, int> retrieve_extent_from_blob(pgn::image_handle &ih, zeda_tag_buffer &tag,
                                                   uint64_t blob_offset, void *data, uint64_t length);
void finish_zeda_retrieve(pgn::image_handle &ih);
void tag_cache_invalidate(zeda_tag_cache &cache, uint64_t offset, uint64_t length);
// Stitches `length` bytes of `source` at `source_offset` into `target` at `target_offset`
// without moving data.
int pgnzeda_include_in_image_gp(pgn::image_handle &source, uint64_t source_offset, uint64_t length,
                                pgn::image_handle &target, uint64_t target_offset,
                                uint64_t *bytes_included);

// ---- Tags and space on the appliance -----------------------------------------------------

// MI_ZEDA_HOLD_TAG or MI_ZEDA_DROP_TAG for the tag: the send result or the reply status.
int manage_tag(pgn::image_handle &ih, _zeda2_tag_t *tag, uint32_t code);
// MI_ZEDA_BLOB_REPORT of a finished BLOB's place in the file.
int pgnzeda_blob_report(pgn::image_handle &ih, _zeda2_tag_t *tag, uint64_t offset, uint64_t length);
// Draws `size` bytes from the file's space credit, asking the appliance (MI_CHECK_SPACE,
// which grants one segment) when the credit is short. MI status.
int pgnzeda_check_space(pgn::image_handle &ih, uint64_t size);
int pgnzeda_reserve_lsu_gp(pgn::image_handle &ih, uint64_t size, bool prefer_segment);
void pgnzeda_notify_truncate(pgn::image_handle &ih, uint64_t new_size);
// Fills the tag from its text; throws std::system_error (code: the store status).
void zeda_tag_from_text(zeda_tag_buffer &tag, const std::string &text);
void zeda_throw_on_error(const source_location &where, zeda2_error_t status, const char *error_text,
                         const char *format, ...) __attribute__((format(printf, 4, 5)));

// ---- Timed calls and alerts ----------------------------------------------------------------

// Runs `call`, adds its time to `metric`, and when it took ADMIN_ALERT_TIME seconds or
// more writes a WARNING and (while the file allows it) sends MI_ADMIN_ALERT.
template <class Callable>
void process_admin_alert(pgn::image_handle &ih, const char *name, const source_location &where,
                         zeda_api_profile_metric &metric, Callable &&call);
// Called with the measured duration by process_admin_alert.
void pgnzeda_after_timed_call(pgn::image_handle &ih, const char *name, const source_location &where,
                              zeda_api_profile_metric &metric, double seconds);
double pgnzeda_monotonic_seconds();
// The profile of the file's store state.
zeda_api_profile_metric *pgnzeda_profile(pgn::image_handle &ih);

// Calls a store API function with its arguments and an error-text pointer, timed as call
// `kind`. The status and the API's error text ("" when none); the text is released.
template <class Function, class... Args>
std::pair<zeda2_error_t, std::string> timed_zeda_call(pgn::image_handle &ih, zeda_call_kind kind,
                                                      const source_location &where, Function function,
                                                      Args... args);

#include "inc/common/pgnzeda_timed.inl"
