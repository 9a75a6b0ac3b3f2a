// lib/common/pgnzeda_tags.cpp: what the store glue tells the appliance about a file -
// held and dropped BLOB tags, BLOB reports, space checks and reservations - and BLOB tags
// to and from their text form (upper-case hexadecimal, two digits a byte).
#include <cstdarg>
#include <cstdio>
#include <system_error>
#include <vector>

#include "inc/common/com_util.h"
#include "inc/common/log.h"
#include "inc/common/mi_error.h"
#include "inc/common/mi_request.h"
#include "inc/common/pgn_file.h"
#include "inc/common/pgnzeda.h"

namespace {

// The tag's text, or the conversion's failure (written as its error line).
zeda2_error_t tag_text(pgn::image_handle &ih, _zeda2_tag_t *tag, std::vector<char> &text) {
    const uint32_t length = ih.zeda_info->tag_length;
    // Two digits a byte plus a terminator: a 32-byte tag needs 65 characters. The conversion is
    // given the full size, terminator included.
    text.assign(2 * length + 1, '\0');
    auto [status, error] = timed_zeda_call(ih, ZC_TAG_TO_ASCII, PGN_SOURCE_LOCATION, zeda2_tag_to_ascii, tag,
                                           text.data(), static_cast<uint32_t>(text.size()));
    // Set before the status is looked at, so the buffer ends in a null whatever the conversion
    // wrote; callers pass it on as a plain C string.
    text.back() = '\0';
    if (status != 0) log_zeda_error(PGN_SOURCE_LOCATION, status, error.c_str(), "ZEDA tag_to_ascii failed.");
    return status;
}

}  // namespace

// Sends one hold or drop request for the tag on this file's handle. The result is 0 or the first
// failure met: the conversion's status mapped to an MI code, then the send error, then the
// server's own status.
int manage_tag(pgn::image_handle &ih, _zeda2_tag_t *tag, uint32_t code) {
    COM_ASSERT(tag != nullptr && ih.zeda_info);
    std::vector<char> text;
    if (zeda2_error_t status = tag_text(ih, tag, text)) return zeda_status_to_mi(status);
    // Only picks the wording of the log lines; the request goes out with the caller's code
    // unchanged.
    const bool hold = code == MI_ZEDA_HOLD_TAG;
    mi_zeda_tag_req request{};
    request.handle = ih.fh;
    // The request borrows the vector's buffer, so text has to stay alive and unresized until
    // miSendRequest returns.
    request.tag = text.data();
    mi_status_rsp reply{};
    int sent = miSendRequest(ih.mi_client, code, &request, &reply);
    int result = sent;
    if (sent != 0) {
        PGN_LOG(LOG_LEVEL_ERROR, "Message(%s) send failed: %d\n", hold ? "MI_ZEDA_HOLD_TAG" : "MI_ZEDA_DROP_TAG", sent);
    } else {
        if (reply.status != 0)
            PGN_LOG(LOG_LEVEL_ERROR, "Received error(%d) from server\n%s", reply.status,
                    out_of_space_line(mi_status_is_no_space(reply.status)));
        PGN_LOG(LOG_LEVEL_DEBUG, "%s tag for %s\n", hold ? "Hold" : "Drop", text.data());
        result = reply.status;
    }
    // Reached after a failed send as well, which is why reply starts zeroed. Anything needed from
    // the reply must be copied out before this call.
    mi_free_reply(code, &reply);
    return result;
}

// The report carries a tag only after its conversion worked: a report of an unreadable
// tag would point the file at a BLOB nobody can name.
int pgnzeda_blob_report(pgn::image_handle &ih, _zeda2_tag_t *tag, uint64_t offset, uint64_t length) {
    COM_ASSERT(tag != nullptr);
    std::vector<char> text;
    if (zeda2_error_t status = tag_text(ih, tag, text)) return zeda_status_to_mi(status);
    // One struct serves all three report codes. Value-initialisation leaves zeros in the
    // statistics fields that the flags below do not fill.
    mi_zeda_blob_report_req request{};
    request.handle = ih.fh;
    request.img_offset = offset;
    request.tag = text.data();
    request.tag_offset = 0;
    request.length = length;
    request.virtual_tx = ih.link_statistics[0];
    request.virtual_rx = ih.link_statistics[1];
    request.actual_tx = ih.link_statistics[2];
    request.actual_rx = ih.link_statistics[3];
    // The cast drops any fraction of a millisecond: 1.2345 seconds is reported as 1234.
    request.store_time_ms = static_cast<uint64_t>(1000 * ih.store_seconds);
    // Starts at the plainest report; each flag below adds fields and raises the code. The
    // accelerator test comes last, so with both flags set its code wins and the operation
    // statistics still travel in the same request.
    uint32_t code = MI_ZEDA_BLOB_REPORT_V1;
    if (ih.flags & pgn::image_handle::kFlagOperationStatistics) {
        request.input = ih.operation_statistics[0];
        request.unique_precompressed = ih.operation_statistics[1];
        request.unique_compressed = ih.operation_statistics[2];
        code = MI_ZEDA_BLOB_REPORT_V2;
    }
    if (ih.flags & pgn::image_handle::kFlagAcceleratorStatistics) {
        request.ingest_data_bytes = ih.ingest_data_bytes;
        // Taken from the operation statistics even when their own flag is clear, so the
        // accelerator report depends on that array too.
        request.ingest_unique_bytes = ih.operation_statistics[1];
        request.ingest_synth_bytes = ih.ingest_synth_bytes;
        request.data_extents = ih.data_extents;
        request.synth_extents = ih.synth_extents;
        request.close_latency_ms = ih.store_call_ms;
        PGN_LOG(LOG_LEVEL_DEBUG,
                "Accelerator stats - IngestDataBytes:%lu, IngestUniqueBytes:%lu, IngestSynthBytes:%lu, "
                "DataExtents:%lu, SynthExtents:%lu, CloseLatencyMS:%lu.\n",
                static_cast<unsigned long>(request.ingest_data_bytes),
                static_cast<unsigned long>(request.ingest_unique_bytes),
                static_cast<unsigned long>(request.ingest_synth_bytes), static_cast<unsigned long>(request.data_extents),
                static_cast<unsigned long>(request.synth_extents), static_cast<unsigned long>(request.close_latency_ms));
        code = MI_ZEDA_BLOB_REPORT;
    }
    mi_status_rsp reply{};
    int sent = miSendRequest(ih.mi_client, code, &request, &reply);
    // The accelerator counters start again from zero after each such report, whether or not the
    // send worked, so the next one covers only what has gathered since. The link and operation
    // statistics are not reset here.
    if (code == MI_ZEDA_BLOB_REPORT) {
        ih.ingest_data_bytes = ih.ingest_synth_bytes = ih.data_extents = ih.synth_extents = ih.store_call_ms = 0;
    }
    int result = sent;
    if (sent != 0) {
        PGN_LOG(LOG_LEVEL_ERROR, "Message(%d) send failed: %d\n", static_cast<int>(code), sent);
    } else if (reply.status != 0) {
        PGN_LOG(LOG_LEVEL_ERROR, "Received error(%d) from server\n%s", reply.status,
                out_of_space_line(mi_status_is_no_space(reply.status)));
        result = reply.status;
    } else {
        PGN_LOG(LOG_LEVEL_DEBUG, "Set extent for BLOB tag %s img offset %#lx tag offset %#lx length %#lx\n", text.data(),
                static_cast<unsigned long>(offset), 0UL, static_cast<unsigned long>(length));
    }
    mi_free_reply(code, &reply);
    return result;
}

// A granted check adds one segment to the credit, or as much as this write needs when it
// is larger than that: the credit then falls to 0 instead of wrapping below it.
int pgnzeda_check_space(pgn::image_handle &ih, uint64_t size) {
    COM_ASSERT(ih.zeda_info);
    // Credit is space already granted but not yet used. A write that fits is paid from it without
    // a message: credit 10 and size 4 leave 6.
    if (ih.space_credit >= size) {
        ih.space_credit -= size;
        return 0;
    }
    mi_file_op_req request{};
    request.reserved = 0;
    request.handle = ih.fh;
    mi_file_op_rsp reply{};
    int sent = miSendRequest(ih.mi_client, MI_CHECK_SPACE, &request, &reply);
    // The status is copied before the reply is freed, but means something only once sent is known
    // to be 0, hence the order of the checks below. Every failure return leaves the credit as it
    // was.
    int status = reply.status;
    mi_free_reply(MI_CHECK_SPACE, &reply);
    if (sent != 0) {
        PGN_LOG(LOG_LEVEL_ERROR, "Message (MI_CHECK_SPACE) Send Failed:%d\n", sent);
        return sent;
    }
    if (status == MI_STS_ENOSPC) {
        PGN_LOG(LOG_LEVEL_ERROR, "MI_CHECK_SPACE failed: no space\n%s", out_of_space_line(true));
        return status;
    }
    if (status != 0) {
        PGN_LOG(LOG_LEVEL_ERROR, "MI_CHECK_SPACE failed: error %d\n%s%s", status,
                out_of_space_line(mi_status_is_no_space(status)),
                disk_too_small_line(status == MI_STS_EINVALID_STORAGE));
        return status;
    }
    // With credit 2 and a segment of 8, a write of 5 leaves 5. A write of 20 exceeds the 10 at
    // hand, so credit is raised to 20 and ends at 0.
    uint64_t credit = ih.space_credit + ih.zeda_info->segment_size;
    if (credit < size) credit = size;
    ih.space_credit = credit - size;
    return 0;
}

// Unlike pgnzeda_check_space, this names the number of bytes it wants, and the credit grows by
// exactly that number. A failed send or a refusal leaves the credit untouched.
int pgnzeda_reserve_lsu_gp(pgn::image_handle &ih, uint64_t size, bool prefer_segment) {
    COM_ASSERT(ih.zeda_info);
    if (ih.space_credit >= size) {
        ih.space_credit -= size;
        return 0;
    }
    // Cannot wrap, since credit is below size here. Credit 3 and size 10 give 7; with
    // prefer_segment and a segment of 16 this becomes 16, and 9 are left over afterwards. Without
    // rounding up, the credit ends at 0.
    uint64_t want = size - ih.space_credit;
    if (prefer_segment && want < ih.zeda_info->segment_size) want = ih.zeda_info->segment_size;
    mi_reserve_lsuspace_req request{};
    request.handle = ih.fh;
    request.bytes = want;
    mi_status_rsp reply{};
    int sent = miSendRequest(ih.mi_client, MI_RESERVE_LSUSPACE, &request, &reply);
    int status = reply.status;
    mi_free_reply(MI_RESERVE_LSUSPACE, &reply);
    if (sent != 0) {
        PGN_LOG(LOG_LEVEL_ERROR, "Message(MI_RESERVE_LSUSPACE) Send Failed:%d\n", sent);
        return sent;
    }
    if (status != 0) {
        // With prefer_segment the refused amount may be more than the write needs, so the refusal
        // is logged as information rather than as an error.
        PGN_LOG(prefer_segment ? LOG_LEVEL_INFO : LOG_LEVEL_ERROR,
                "Received error(%d) from server, MI_RESERVE_LSUSPACE for %lld bytes failed\n", status,
                static_cast<long long>(want));
        return status;
    }
    ih.space_credit = ih.space_credit + want - size;
    return 0;
}

void pgnzeda_notify_truncate(pgn::image_handle &ih, uint64_t new_size) {
    COM_ASSERT(ih.zeda_info);
    // The two numbers add up to UINT64_MAX for every new_size, so their sum cannot overflow; a new
    // size of 0 covers the range from the start.
    tag_cache_invalidate(ih.zeda_info->tag_cache, new_size, UINT64_MAX - new_size);
}

// Returns quietly on status 0; otherwise logs one line under the caller's source position and
// throws. Catchers find the ZEDA status in code().value() and the line within what(). Overlong
// text is cut to fit the buffers, not overrun.
void zeda_throw_on_error(const source_location &where, zeda2_error_t status, const char *error_text,
                         const char *format, ...) {
    if (status == 0) return;
    char message[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    char line[2048];
    std::snprintf(line, sizeof line, "%s: 0x%X [%s]: %s", message, status, zeda2_error_to_string(status),
                  error_text ? error_text : "(null)");
    LogPrintMessage(LOG_LEVEL_ERROR, where.file, where.line, LogGetCurrent(), nullptr, "%s\n", line);
    throw std::system_error(static_cast<int>(status), std::generic_category(), line);
}

void zeda_tag_from_text(zeda_tag_buffer &tag, const std::string &text) {
    // Two digits make a byte, so 64 characters give 32. The cap keeps the cast from wrapping: 600
    // characters would give 300, which a uint8_t would turn into 44.
    tag.resize(static_cast<uint8_t>(text.size() / 2 > 255 ? 255 : text.size() / 2));
    char *error_text = nullptr;
    zeda2_error_t status =
        zeda2_ascii_to_tag(text.c_str(), static_cast<uint32_t>(text.size()), tag.tag(), &error_text);
    // The library's text is copied and released before the call that may throw, because the
    // exception would skip a later release.
    std::string error = error_text ? error_text : "";
    if (error_text != nullptr) zeda2_error_text_free(error_text);
    zeda_throw_on_error(PGN_SOURCE_LOCATION, status, error_text ? error.c_str() : nullptr,
                        "Error converting \"%s\" to BLOB tag", text.c_str());
}
