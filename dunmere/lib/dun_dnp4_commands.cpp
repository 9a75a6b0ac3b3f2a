// dunmere/lib/dun_dnp4_commands.cpp: encoders build a whole command in one buffer and hand it
// to the channel at once; decoders read field by field through a reader that counts what the
// length value allows and refuses anything past it before reading or allocating.
#include "dunmere/lib/dun_dnp4_commands.h"

#include <string.h>

#include <algorithm>
#include <cstddef>
#include <memory_resource>
#include <string>
#include <vector>

#include "dunmere/lib/dun_bytes.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_trans.h"
#include "lib_trelmoor_c/misc.h"
#include "lib_trelmoor_c/transact.h"

namespace {

// Widest hash or tag the decoders accept, in bytes. It is also the size of their stack buffers, so
// each width from the wire must be compared with it before the bytes are read.
constexpr uint64_t kMaxWidth = 32;
// Upper bound on the wait for the answer to a cancel, which is 90 seconds when counted in
// microseconds.
constexpr int64_t kCancelWaitUs = 90'000'000;

// Reports the length value of the command, not the number of bytes that arrived. The second form
// also names the least length the command needs.
errstack_t *too_small(uint64_t length) {
    return es_create(DUN_DNP4_ERROR, "The package size %u is too small.", static_cast<unsigned>(length));
}
errstack_t *too_small(uint64_t length, uint32_t least) {
    return es_create(DUN_DNP4_ERROR, "The package size %u is too small. Should at least be %u.",
                     static_cast<unsigned>(length), least);
}
errstack_t *unexpected_command() { return dun_dnp4_error("Unexpected command received."); }

// Records a peer announces are kept as they arrive: the room starts at what a default menu
// needs (or the count, when smaller) and doubles, so a count the bytes never back allocates
// next to nothing.
template <typename T>
class dnp4_records {
public:
    // Only remembers the count and allocates nothing, so a decoder can construct this even after
    // an earlier field has failed.
    explicit dnp4_records(uint64_t count) : announced_(count) {}
    ~dnp4_records() { delete[] items_; }
    dnp4_records(const dnp4_records &) = delete;
    dnp4_records &operator=(const dnp4_records &) = delete;
    // Hands out the next zeroed slot. The pointer holds only until the following call, which may
    // move the array. An announced count of 0 gives no room to start from, so callers must not ask
    // for a slot then; their loops run only while i < count.
    T *next() {
        if (used_ == room_) {
            // With 10 announced the first room is 10 and is never outgrown. With 3000 announced it
            // goes 1024, 2048, 4096, and each step is taken only after the earlier slots have been
            // handed out.
            const uint64_t room = room_ == 0 ? std::min<uint64_t>(announced_, kFirstRoom) : room_ * 2;
            // The trailing parentheses zero the new slots. The menu decoder relies on this, since
            // it carries over the data pointer it finds in the record.
            T *bigger = new T[room]();
            // Moves the records as plain bytes, so T must be trivially copyable. The check keeps
            // memcpy away from the null pointer of the first round.
            if (used_ > 0) memcpy(static_cast<void *>(bigger), items_, used_ * sizeof(T));
            delete[] items_;
            items_ = bigger;
            room_ = room;
        }
        return &items_[used_++];
    }
    uint64_t size() const { return used_; }
    // Passes the array to the caller, who must free it with delete[], as the clear functions do.
    // The counters fall back to zero, so size() has to be read before this call. The result is
    // null when no slot was taken.
    T *release() {
        T *items = items_;
        items_ = nullptr;
        used_ = room_ = 0;
        return items;
    }

private:
    static constexpr uint64_t kFirstRoom = 1024;
    uint64_t announced_;
    T *items_ = nullptr;
    uint64_t used_ = 0;
    uint64_t room_ = 0;
};

// No sound peer offers, asks for or answers more blocklets at once than a menu can hold.
errstack_t *dnp4_count_error(uint64_t count) {
    // Used by the menu and blocklet request readers and the menu reply reader before they look at
    // the first record.
    return es_create(DUN_DNP4_ERROR, "Received blocklet count %lu is above the largest menu of %u blocklets.",
                     static_cast<unsigned long>(count), static_cast<unsigned>(DUN_DNP4_MENU_COUNT_MAX));
}

// ---------------------------------------------------------------------------------------
// Encoding

struct Out {
    // Most commands (a blocklet reply's fields, acknowledgements) are a few dozen bytes: they
    // are built on the stack, so that sending one costs no allocation; long ones (menus,
    // requests) move to the heap as they grow.
    alignas(std::max_align_t) std::byte room[256];
    // The order of these three members matters: the arena needs the room and the vector needs the
    // arena, and destruction runs the other way. The arena does not reuse what the vector gives
    // back when it grows, which is why the encoders of long commands reserve their size first.
    std::pmr::monotonic_buffer_resource arena{room, sizeof room};
    std::pmr::vector<uint8_t> bytes{&arena};
    void u8(uint8_t v) { bytes.push_back(v); }
    // Numbers go out with the high byte first: 0x1234 becomes 0x12, 0x34.
    void u16(uint16_t v) {
        bytes.push_back(static_cast<uint8_t>(v >> 8));
        bytes.push_back(static_cast<uint8_t>(v));
    }
    void u32(uint32_t v) {
        const size_t at = bytes.size();
        // Grows the buffer before writing into it. The address is taken after the resize because
        // growing may move the bytes.
        bytes.resize(at + 4);
        dun_put_be32(bytes.data() + at, v);
    }
    void u64(uint64_t v) {
        const size_t at = bytes.size();
        bytes.resize(at + 8);
        dun_put_be64(bytes.data() + at, v);
    }
    void raw(const void *p, uint64_t n) {
        const uint8_t *b = static_cast<const uint8_t *>(p);
        bytes.insert(bytes.end(), b, b + n);
    }
    // Each command starts with these 8 bytes. The length value counts what follows them, except
    // for the 4-byte size field of an error block, and in the older commands it counts 2 more for
    // each blocklet record.
    void header(uint32_t command, uint64_t length) {
        u32(command);
        u32(static_cast<uint32_t>(length));
    }
    // Writes one length byte and then the tag bytes. A null tag becomes the single byte 0, which
    // the decoder turns back into null. dun_dnp4_tag_size must give the same total.
    void tag(const dun_blob_tag_t *tag) {
        const uint64_t n = tag != nullptr ? dun_blob_tag_get_length(tag) : 0;
        u8(static_cast<uint8_t>(n));
        if (n > 0) raw(dun_blob_tag_get_data(tag), n);
    }
    // Writes a size value, the code and, if there is text, its length and bytes. The size value
    // leaves out its own 4 bytes. A text of 3 bytes gives size 11 (code 4, text length 4, text 3)
    // and puts 15 bytes on the wire.
    void error(errstack_t *error) {
        // dun_dnp4_error_size measures the text in this same layout. Changing the layout in one
        // place only would make the command's length value disagree with its bytes.
        const char *text = error != nullptr ? es_text(error, ES_LAYOUT_SERIAL) : "";
        const uint32_t n = static_cast<uint32_t>(strlen(text));
        u32(n == 0 ? 4 : n + 8);
        // Code 0 stands for no error, so a null error is sent as size 4 and code 0.
        u32(error != nullptr ? static_cast<uint32_t>(es_get_code(error)) : 0);
        if (n > 0) {
            u32(n);
            raw(text, n);
        }
    }
    // Writes a record in the menu form, used by menu requests and blocklet replies. The fields
    // must stay in step with menu_r above the sizes and with the decoder of the same name.
    void menu_blocklet(const dun_parsed_blocklet_t *b) {
        const bool compressed = (b->flags & DUN_PARSED_BLOCKLET_COMPRESSED) != 0;
        const bool meta = (b->flags & DUN_PARSED_BLOCKLET_META_DATA) != 0;
        // The two lengths share one field on the wire, so a metadata blocklet has no place to
        // carry an unfiltered length.
        TRM_ASSERT(!meta || b->unfiltered_length == 0, "Unfiltered length is incorrect.");
        const uint64_t w = dun_parsed_blocklet_get_hash_width(b);
        // The record length leaves out its own 2 bytes. Flags 1, width 2, two lengths of 4 and the
        // location of 8 make 19 besides the hash, and a compressed length adds 4. A 32-byte hash
        // gives 51, or 55 when compressed.
        u16(static_cast<uint16_t>(w + (compressed ? 23 : 19)));
        u8(static_cast<uint8_t>(b->flags));
        u16(static_cast<uint16_t>(w));
        raw(dun_blocklet_hash_get_data(&b->hash), w);
        u32(static_cast<uint32_t>(b->length));
        // This field means the input length for metadata and the unfiltered length otherwise. The
        // flags byte sent earlier tells the reader which one it is.
        u32(static_cast<uint32_t>(meta ? b->input_length : b->unfiltered_length));
        // One 8-byte field serves both kinds of location, and the pattern flag selects how it is
        // read.
        u64((b->flags & DUN_PARSED_BLOCKLET_PATTERN) != 0 ? b->pattern : b->cluster);
        if (compressed) u32(static_cast<uint32_t>(b->compressed_length));
    }
    void request_blocklet(const dun_parsed_blocklet_t *b) {
        const uint64_t w = dun_parsed_blocklet_get_hash_width(b);
        // Width 2, length 4 and cluster 8 make the 14 besides the hash, so a 32-byte hash gives
        // 46. The request form carries no flags and no second length.
        u16(static_cast<uint16_t>(w + 14));
        u16(static_cast<uint16_t>(w));
        raw(dun_blocklet_hash_get_data(&b->hash), w);
        u32(static_cast<uint32_t>(b->length));
        u64(b->cluster);
    }
    // Hands the whole buffer to the channel in one write. Without the flush the caller has to see
    // to it that the bytes leave, as after dun_dnp4_write_header and
    // dun_dnp4_blocklet_reply_write.
    errstack_t *send(transaction_t *t, uint32_t channel, bool flush) {
        if (errstack_t *e = tr_write_e(t, channel, bytes.data(), bytes.size())) return e;
        return flush ? tr_flush_e(t, channel) : nullptr;
    }
};

// ---------------------------------------------------------------------------------------
// Decoding

struct In {
    transaction_t *t;
    uint32_t channel;
    uint64_t length;        // the length value of the command
    // Never exceeds length, because count() is the only place that raises it and it checks first.
    // The subtraction length - counted therefore cannot wrap.
    uint64_t counted = 0;   // what the fields read so far count

    // Claims n bytes of the command before they are read. Comparing n with what is left, instead
    // of adding first, keeps a huge n from overflowing. With length 10 and 8 counted, n = 2 passes
    // and n = 3 is refused.
    errstack_t *count(uint64_t n) {
        if (n > length - counted) return too_small(length);
        counted += n;
        return nullptr;
    }
    // Reads exactly n bytes without counting them, so the caller must have counted them already,
    // alone or as part of a record. A short read becomes an error with the given text.
    errstack_t *bytes(void *buffer, uint64_t n, const char *short_text) {
        if (n == 0) return nullptr;   // the transport takes no read of nothing
        bool complete = false;
        uint64_t got = 0;
        if (errstack_t *e = tr_read_exact(t, channel, buffer, n, &complete, &got)) return e;
        return complete ? nullptr : dun_dnp4_error(short_text);
    }
    // Uncounted reads, for fields counted as part of a larger whole.
    errstack_t *raw8(uint8_t *v) { return tr_read_u8(t, channel, v); }
    errstack_t *raw16(uint16_t *v) { return tr_read_u16(t, channel, v); }
    errstack_t *raw32(uint32_t *v) { return tr_read_u32(t, channel, v); }
    errstack_t *raw64(uint64_t *v) { return tr_read_u64(t, channel, v); }
    // The counted reads use the GNU form a ?: b: when count() returns an error that error is the
    // result, and the channel is not touched.
    errstack_t *u8(uint8_t *v) { return count(1) ?: raw8(v); }
    errstack_t *u16(uint16_t *v) { return count(2) ?: raw16(v); }
    errstack_t *u32(uint32_t *v) { return count(4) ?: raw32(v); }
    errstack_t *u64(uint64_t *v) { return count(8) ?: raw64(v); }
    // Does not change counted either. Callers pass bytes that are already counted, or what
    // finish() finds left over.
    errstack_t *skip(uint64_t n) { return dun_dnp4_skip(t, channel, static_cast<int64_t>(n)); }
    // Ends a command by dropping the bytes no field claimed, so that the channel stands at the
    // next header and longer commands from a peer are tolerated. Once the transaction has an error
    // nothing more is read.
    errstack_t *finish() {
        if (tr_has_error(t)) return nullptr;
        return skip(length - counted);
    }

    // Tag field: *tag a new tag, or NULL for an empty field.
    errstack_t *tag(dun_blob_tag_t **tag) {
        *tag = nullptr;
        uint8_t n = 0;
        if (errstack_t *e = u8(&n)) return e;
        if (n == 0) return nullptr;
        // Must come before the read below, since the length byte can say up to 255 and the buffer
        // holds 32.
        if (n > kMaxWidth) return dun_dnp4_error("Incorrect BLOB tag length.");
        if (errstack_t *e = count(n)) return e;
        uint8_t buffer[kMaxWidth];
        if (errstack_t *e = bytes(buffer, n, "Timeout waiting BLOB tag.")) return e;
        *tag = dun_blob_tag_create(buffer, n);
        return nullptr;
    }

    // Error block: the size value counts, the 4 bytes that carry it do not.
    errstack_t *error(errstack_t **peer) {
        *peer = nullptr;
        uint32_t size = 0;
        uint32_t code = 0;
        // The size is read uncounted and then counted as a value, which mirrors the encoder: its
        // own 4 bytes are missing from the command's length.
        if (errstack_t *e = raw32(&size)) return e;
        if (size < 4) return dun_dnp4_error("Incorrect bytes read");
        // Counts the whole block at once. The reads below are uncounted and must stay within size,
        // which left keeps track of.
        if (errstack_t *e = count(size)) return e;
        if (errstack_t *e = raw32(&code)) return e;
        uint64_t left = size - 4;
        // Code 0 means the peer reports no error. Whatever else the block holds is dropped and
        // *peer stays null.
        if (code == 0) return skip(left);
        uint32_t text_length = 0;
        if (left < 4) return dun_dnp4_error("Incorrect bytes read");
        if (errstack_t *e = raw32(&text_length)) return e;
        left -= 4;
        // Refuses a text longer than the block before any of it is read. With size 11, left is 7
        // after the code and 3 after the text length, so at most 3 bytes of text are accepted.
        if (text_length > left) return dun_dnp4_error("Incorrect bytes read");
        std::string text;
        bool complete = false;
        // The text length comes from the peer, so the bytes are gathered through the helper for
        // announced lengths and not into a buffer sized up front here.
        if (errstack_t *e = dun_trans_read_announced(t, channel, text_length, text, &complete)) return e;
        if (!complete) return dun_dnp4_error("Timeout waiting for error text.");
        if (errstack_t *e = skip(left - text_length)) return e;
        if (text_length > 0) {
            *peer = es_parse(ES_LAYOUT_SERIAL, text.c_str());
            // The code field of the block decides the code of the error, whatever the parsed text
            // yielded.
            es_set_code(*peer, static_cast<int32_t>(code));
        }
        return nullptr;
    }

    // Menu-form record; `extra` is 2 more for the older commands. Keeps the data pointer.
    errstack_t *menu_blocklet(dun_parsed_blocklet_t *b, uint64_t extra) {
        uint16_t r = 0;
        uint8_t flags = 0;
        uint16_t w = 0;
        if (errstack_t *e = raw16(&r)) return e;
        // Claims the whole record, its own 2 length bytes included, before its other fields are
        // read. The extra 2 of the older commands are only counted: their length value is 2 higher
        // per record, while no such bytes are on the wire, so nothing is read for them.
        if (errstack_t *e = count(uint64_t{r} + 2 + extra)) return e;
        if (errstack_t *e = raw8(&flags)) return e;
        if (errstack_t *e = raw16(&w)) return e;
        // Guards the 32-byte hash buffer below, and a record without a hash is refused.
        if (w == 0 || w > kMaxWidth) return dun_dnp4_error("Incorrect hash length.");
        const bool compressed = (flags & DUN_PARSED_BLOCKLET_COMPRESSED) != 0;
        const uint64_t fields = uint64_t{w} + (compressed ? 23 : 19);
        // A record may be longer than its known fields but not shorter. This also keeps r - fields
        // at the end from wrapping.
        if (r < fields) return dun_dnp4_error("Incorrect bytes read DNP4 message.");
        uint8_t hash[kMaxWidth];
        if (errstack_t *e = bytes(hash, w, "Timeout waiting for blocklet hash.")) return e;
        uint32_t length = 0;
        uint32_t second = 0;
        uint64_t location = 0;
        uint32_t compressed_length = 0;
        if (errstack_t *e = raw32(&length)) return e;
        if (errstack_t *e = raw32(&second)) return e;
        if (errstack_t *e = raw64(&location)) return e;
        if (compressed) {
            if (errstack_t *e = raw32(&compressed_length)) return e;
        }
        const bool meta = (flags & DUN_PARSED_BLOCKLET_META_DATA) != 0;
        const bool pattern = (flags & DUN_PARSED_BLOCKLET_PATTERN) != 0;
        // The data pointer is the caller's and marks where the blocklet data will be read to, so
        // it has to survive the memset. dun_dnp4_blocklet_reply_read_body uses it right after
        // this.
        const void *data = b->data;
        memset(b, 0, sizeof *b);
        b->data = data;
        b->length = length;
        b->compressed_length = compressed_length;
        // Undoes the sharing of the second length field: metadata takes it as input length and has
        // no unfiltered length, while other blocklets take it as unfiltered length and their input
        // length equals their length.
        b->input_length = meta ? second : length;
        b->unfiltered_length = meta ? 0 : second;
        b->flags = flags;
        dun_blocklet_hash_initialise(&b->hash, hash, w);
        if (pattern) {
            // Only the low 32 bits of the 8-byte location are kept, here and for the cluster.
            b->pattern = static_cast<uint32_t>(location);
        } else {
            b->cluster = static_cast<uint32_t>(location);
        }
        // Drops bytes beyond the known fields. They were counted with the record, so only the
        // channel has to move on.
        return skip(r - fields);
    }

    // Reads a request-form record: the same counting and checks as the menu form, but with fewer
    // fields. The whole record is zeroed, data pointer and flags included, so it must not be used
    // on a blocklet whose buffer is still needed.
    errstack_t *request_blocklet(dun_parsed_blocklet_t *b, uint64_t extra) {
        uint16_t q = 0;
        uint16_t w = 0;
        if (errstack_t *e = raw16(&q)) return e;
        if (errstack_t *e = count(uint64_t{q} + 2 + extra)) return e;
        if (errstack_t *e = raw16(&w)) return e;
        if (w == 0 || w > kMaxWidth) return dun_dnp4_error("Incorrect hash length.");
        // Width 2, length 4 and location 8, the same 14 that the encoder and request_q use.
        const uint64_t fields = uint64_t{w} + 14;
        if (q < fields) return dun_dnp4_error("Incorrect bytes read DNP4 message.");
        uint8_t hash[kMaxWidth];
        if (errstack_t *e = bytes(hash, w, "Timeout waiting for blocklet hash.")) return e;
        uint32_t length = 0;
        uint64_t location = 0;
        if (errstack_t *e = raw32(&length)) return e;
        if (errstack_t *e = raw64(&location)) return e;
        memset(b, 0, sizeof *b);
        b->length = length;
        b->input_length = length;
        b->cluster = static_cast<uint32_t>(location);
        dun_blocklet_hash_initialise(&b->hash, hash, w);
        return skip(q - fields);
    }
};

// Reads a header and insists on one command. On a mismatch the body is left unread on the channel,
// so the caller cannot simply go on with the next command.
errstack_t *expect_header(transaction_t *t, uint32_t channel, uint32_t command, uint32_t *length) {
    uint32_t got = 0;
    if (errstack_t *e = dun_dnp4_read_header(t, channel, &got, length)) return e;
    return got == command ? nullptr : unexpected_command();
}

// Accepts null, so that error paths can call it no matter how many fields were read. The same
// holds for destroy_error.
void destroy_tag(dun_blob_tag_t *tag) {
    if (tag != nullptr) dun_blob_tag_destroy(tag);
}
void destroy_error(errstack_t *error) {
    if (error != nullptr) es_destroy(error);
}

// Sizes of the records in the menu form (R) and request form (Q).
uint64_t menu_r(const dun_parsed_blocklet_t *b) {
    // Gives the value of the record's length field, without the 2 bytes that carry it. The public
    // size functions add those, and the older commands add 2 more.
    return dun_parsed_blocklet_get_hash_width(b) + ((b->flags & DUN_PARSED_BLOCKLET_COMPRESSED) != 0 ? 23 : 19);
}
uint64_t request_q(const dun_parsed_blocklet_t *b) { return dun_parsed_blocklet_get_hash_width(b) + 14; }

}   // namespace

// ---------------------------------------------------------------------------------------
// Names

errstack_t *dun_dnp_protocol_error(const char *site) {
    // Builds two layers: the reference to the place first, then the general message on top.
    // Without a site a fixed reference is used, so the text never formats a null pointer.
    errstack_t *error = es_create(DUN_ERROR_CONNECTION_LOST,
                                  "Internal reference #%s.", site != nullptr ? site : "6C1F8A98");
    es_push(error, "Error detected in the DNP protocol.");
    return error;
}

// ---------------------------------------------------------------------------------------
// Common pieces

errstack_t *dun_dnp4_write_header(transaction_t *transaction, uint32_t channel, uint32_t command, uint32_t length) {
    // Sends only the 8 header bytes and does not flush. The caller is expected to write the body
    // that length announces.
    Out out;
    out.header(command, length);
    return out.send(transaction, channel, false);
}

// Reads the command and then the length, without checking either. If the second read fails,
// *command has already been set.
errstack_t *dun_dnp4_read_header(transaction_t *transaction, uint32_t channel, uint32_t *command, uint32_t *length) {
    if (errstack_t *e = tr_read_u32(transaction, channel, command)) return e;
    return tr_read_u32(transaction, channel, length);
}

// Reads past bytes that are not wanted, passing no buffer as they are not kept. Zero succeeds
// without touching the channel, a negative count is an error, and so is a channel that ends early.
errstack_t *dun_dnp4_skip(transaction_t *transaction, uint32_t channel, int64_t remaining) {
    if (remaining == 0) return nullptr;
    if (remaining < 0) return dun_dnp4_error("Incorrect bytes read DNP4 message.");
    bool complete = false;
    uint64_t got = 0;
    if (errstack_t *e = tr_read_exact(transaction, channel, nullptr, static_cast<uint64_t>(remaining), &complete, &got)) {
        return e;
    }
    return complete ? nullptr : dun_dnp4_error("Incorrect bytes read DNP4 message.");
}

// Counts the length byte as well, so an absent tag takes 1 byte and a 20-byte tag takes 21.
uint64_t dun_dnp4_tag_size(const dun_blob_tag_t *tag) { return 1 + (tag != nullptr ? dun_blob_tag_get_length(tag) : 0); }

// Gives the size value of an error block as Out::error writes it, which is what a command adds to
// its length. The 4 bytes carrying the size are not included. Null and an empty text both give 4;
// a text of 3 bytes gives 11.
uint32_t dun_dnp4_error_size(errstack_t *error) {
    if (error == nullptr) return 4;
    const uint64_t n = strlen(es_text(error, ES_LAYOUT_SERIAL));
    return n == 0 ? 4 : static_cast<uint32_t>(n + 8);
}

uint64_t dun_dnp4_menu_blocklet_size(const dun_parsed_blocklet_t *b) { return menu_r(b) + 2; }
// Counts 2 more than the bytes the encoder writes for the record. Older commands carry this larger
// figure in their length, and the decoders add the same 2 through extra.
uint64_t dun_dnp4_menu_blocklet_size_v2(const dun_parsed_blocklet_t *b) { return menu_r(b) + 4; }
uint64_t dun_dnp4_request_blocklet_size(const dun_parsed_blocklet_t *b) { return request_q(b) + 2; }
uint64_t dun_dnp4_request_blocklet_size_v2(const dun_parsed_blocklet_t *b) { return request_q(b) + 4; }
// Gives the number of data bytes as they travel: the compressed length if the blocklet is
// compressed, else the plain length.
uint64_t dun_dnp4_blocklet_data_length(const dun_parsed_blocklet_t *b) {
    return (b->flags & DUN_PARSED_BLOCKLET_COMPRESSED) != 0 ? b->compressed_length : b->length;
}

// ---------------------------------------------------------------------------------------
// Records

void dun_dnp4_menu_request_initialise(dun_dnp4_menu_request_t *record) {
    // Has to run before the first use of a record. The readers clear the record they are given,
    // and clearing an uninitialised one would free stray pointers.
    memset(record, 0, sizeof *record);
    record->head_guard = DUN_DNP4_MENU_REQUEST_GUARD_HEAD;
    record->tail_guard = DUN_DNP4_MENU_REQUEST_GUARD_TAIL;
}

// Frees what the record owns and makes it ready for use again. The pointers end up null, so
// clearing twice does no harm.
void dun_dnp4_menu_request_clear(dun_dnp4_menu_request_t *record) {
    delete[] record->blocklets;
    destroy_tag(record->tag);
    dun_dnp4_menu_request_initialise(record);
}

void dun_dnp4_menu_reply_initialise(dun_dnp4_menu_reply_t *record) {
    memset(record, 0, sizeof *record);
    record->head_guard = DUN_DNP4_MENU_REPLY_GUARD_HEAD;
    record->tail_guard = DUN_DNP4_MENU_REPLY_GUARD_TAIL;
    // Runs after the memset, which would otherwise wipe the values it sets.
    dun_statistics_operation_initialise(&record->statistics);
}

// Owns the entries, the tag and the error. It is used on half-read records too, which works
// because unread pointers are still null.
void dun_dnp4_menu_reply_clear(dun_dnp4_menu_reply_t *record) {
    delete[] record->entries;
    destroy_tag(record->tag);
    destroy_error(record->error);
    dun_dnp4_menu_reply_initialise(record);
}

// Unlike the menu records this one has no guards to restore, so zeroing is enough. The blocklets
// must come from new[], as those handed over by the reader do.
void dun_dnp4_blocklet_request_clear(dun_dnp4_blocklet_request_t *record) {
    delete[] record->blocklets;
    destroy_tag(record->tag);
    memset(record, 0, sizeof *record);
}

void dun_dnp4_tag_request_clear(dun_dnp4_tag_request_t *record) {
    destroy_tag(record->tag);
    memset(record, 0, sizeof *record);
}

void dun_dnp4_tag_reply_clear(dun_dnp4_tag_reply_t *record) {
    destroy_tag(record->tag);
    destroy_error(record->error);
    memset(record, 0, sizeof *record);
}

void dun_dnp4_stitch_reply_clear(dun_dnp4_stitch_reply_t *record) {
    destroy_error(record->error);
    memset(record, 0, sizeof *record);
}

uint16_t dun_dnp4_menu_flags(bool store, bool skip_compression, bool open, bool tag, bool last,
                             bool compressed_enabled, bool skipped_filter) {
    // A menu cannot both ask for the tag and be the last one. The caller has to choose before it
    // builds the flags.
    TRM_ASSERT(!(tag && last), "Conflicting menu flags.");
    return static_cast<uint16_t>((open ? DUN_DNP4_MENU_OPEN : 0u) | (last ? DUN_DNP4_MENU_LAST : 0u) |
                                 (skip_compression ? DUN_DNP4_MENU_SKIP_COMPRESSION : 0u) |
                                 (compressed_enabled ? DUN_DNP4_MENU_COMPRESSED_ENABLED : 0u) |
                                 (store ? DUN_DNP4_MENU_STORE : 0u) |
                                 (skipped_filter ? DUN_DNP4_MENU_SKIPPED_FILTER : 0u) | (tag ? DUN_DNP4_MENU_TAG : 0u));
}

// The two bits change places on the way back: request bit 0 comes back as value 2 and request bit
// 1 as value 1. With only bit 0 set the result is 2, with both it is 3.
uint16_t dun_dnp4_blocklet_reply_flags(bool request_bit0, bool request_bit1) {
    return static_cast<uint16_t>((request_bit0 ? 2 : 0) | (request_bit1 ? 1 : 0));
}

// ---------------------------------------------------------------------------------------
// Version announcement and server configuration

errstack_t *dun_dnp4_write_version(transaction_t *transaction, uint32_t channel, uint32_t flags, uint16_t version) {
    Out out;
    // Length 6 is the 4-byte flags plus the 2-byte version.
    out.header(DUN_DNP4_VERSION, 6);
    out.u32(flags);
    out.u16(version);
    return out.send(transaction, channel, true);
}

errstack_t *dun_dnp4_read_version(transaction_t *transaction, uint32_t channel, uint32_t *flags, uint16_t *version) {
    uint32_t length = 0;
    if (errstack_t *e = expect_header(transaction, channel, DUN_DNP4_VERSION, &length)) return e;
    // The flags are required and the version is not, so 4 is the least length.
    if (length < 4) return too_small(length, 4);
    In in{transaction, channel, length};
    uint32_t f = 0;
    // The version assumed when the peer sends none. Length 4 leaves it at 2, length 5 does too and
    // drops the odd byte, and from 6 on the field is read. The caller's variables are set only
    // after everything has succeeded.
    uint16_t v = 2;
    if (errstack_t *e = in.u32(&f)) return e;
    if (length >= 6) {
        if (errstack_t *e = in.u16(&v)) return e;
    }
    if (errstack_t *e = in.finish()) return e;
    *flags = f;
    *version = v;
    return nullptr;
}

errstack_t *dun_dnp4_write_server_config(transaction_t *transaction, uint32_t channel, uint32_t pending,
                                         uint32_t menu_count, uint32_t header_kind) {
    Out out;
    out.header(DUN_DNP4_SERVER_CONFIG, 12);
    out.u32(pending);
    out.u32(menu_count);
    out.u32(header_kind);
    return out.send(transaction, channel, true);
}

errstack_t *dun_dnp4_read_server_config(transaction_t *transaction, uint32_t channel, uint32_t *pending,
                                        uint32_t *menu_count, uint32_t *header_kind) {
    uint32_t length = 0;
    if (errstack_t *e = expect_header(transaction, channel, DUN_DNP4_SERVER_CONFIG, &length)) return e;
    // Two shapes are accepted: 8 bytes without the header kind, which is then reported as 0, and
    // 12 or more with it. A length of 9 to 11 would cut that third field short.
    if (length < 8 || (length > 8 && length < 12))
        return dun_dnp4_error("Received DNP4 server configuration is corrupt.");
    In in{transaction, channel, length};
    uint32_t p = 0, m = 0, k = 0;
    if (errstack_t *e = in.u32(&p)) return e;
    if (errstack_t *e = in.u32(&m)) return e;
    if (length >= 12) {
        if (errstack_t *e = in.u32(&k)) return e;
    }
    if (errstack_t *e = in.finish()) return e;
    *pending = p;
    *menu_count = m;
    *header_kind = k;
    return nullptr;
}

// ---------------------------------------------------------------------------------------
// Error command and cancel

errstack_t *dun_dnp4_write_error_command(transaction_t *transaction, uint32_t channel, errstack_t *error) {
    Out out;
    // The block's own size field comes on top of this length. For a null error the length is 4 and
    // 8 bytes follow the header.
    out.header(DUN_DNP4_ERROR_COMMAND, dun_dnp4_error_size(error));
    out.error(error);
    return out.send(transaction, channel, true);
}

// Sends the cancel on the menu channel and waits there for a reply with an empty body. It returns
// null only when that reply came, so an error can mean a failed write, a timeout or some other
// answer.
errstack_t *dun_dnp4_send_cancel(transaction_t *transaction, errstack_t *error) {
    Out out;
    out.header(DUN_DNP4_CANCEL, dun_dnp4_error_size(error));
    out.error(error);
    if (errstack_t *e = out.send(transaction, DUN_DNP4_CHANNEL_MENU, true)) return e;
    // A peer that never answers must not hold the caller for longer than the wait: the reply
    // is read only once input is there, and only from channel 4.
    if (tr_available(transaction, DUN_DNP4_CHANNEL_MENU) == 0 && !tr_eot_received(transaction)) {
        bool ready = false;
        if (errstack_t *e = tr_wait_input(transaction, kCancelWaitUs, &ready)) return e;
        if (!ready) return dun_dnp4_error("Timeout waiting for cancel reply.");
    }
    // The wait names no channel, so it can end because of input elsewhere, or it was left out
    // because the peer had finished. Reading the header without this check could then block.
    if (tr_available(transaction, DUN_DNP4_CHANNEL_MENU) == 0) return unexpected_command();
    uint32_t command = 0;
    uint32_t length = 0;
    if (errstack_t *e = dun_dnp4_read_header(transaction, DUN_DNP4_CHANNEL_MENU, &command, &length)) return e;
    return command == DUN_DNP4_CANCEL_REPLY && length == 0 ? nullptr : unexpected_command();
}

errstack_t *dun_dnp4_write_cancel_reply(transaction_t *transaction, uint32_t channel) {
    Out out;
    out.header(DUN_DNP4_CANCEL_REPLY, 0);
    return out.send(transaction, channel, true);
}

errstack_t *dun_dnp4_read_cancel_body(transaction_t *transaction, uint32_t channel, uint32_t length,
                                      errstack_t **reason) {
    *reason = nullptr;
    // The caller has already read the header and passes its length. *reason is null until the
    // entire body has been read, and afterwards the caller owns it.
    In in{transaction, channel, length};
    errstack_t *peer = nullptr;
    if (errstack_t *e = in.error(&peer)) return e;
    if (errstack_t *e = in.finish()) {
        destroy_error(peer);
        return e;
    }
    *reason = peer;
    return nullptr;
}

// ---------------------------------------------------------------------------------------
// Pull request and reply

errstack_t *dun_dnp4_write_pull_request(transaction_t *transaction, uint32_t channel, uint32_t flags,
                                        uint16_t version, uint32_t pending, uint32_t menu_count,
                                        uint64_t compression_set, const dun_blob_tag_t *tag) {
    Out out;
    // The fixed fields take 22 bytes (4 + 2 + 4 + 4 + 8) and the tag adds at least its length
    // byte, which makes the 23 the reader asks for.
    out.header(DUN_DNP4_PULL_REQUEST, dun_dnp4_tag_size(tag) + 22);
    out.u32(flags & 0xFF);
    out.u16(version);
    out.u32(pending);
    out.u32(menu_count);
    out.u64(compression_set);
    out.tag(tag);
    return out.send(transaction, channel, true);
}

// Collects everything in locals and hands it over only at the end, so a failure leaves the
// caller's variables alone. An empty tag leaves *tag untouched, so the caller should set it to
// null first. A returned tag belongs to the caller.
errstack_t *dun_dnp4_read_pull_request(transaction_t *transaction, uint32_t channel, bool *skip_compression,
                                       uint16_t *version, uint32_t *pending, uint32_t *menu_count,
                                       uint64_t *compression_set, dun_blob_tag_t **tag) {
    uint32_t command = 0;
    uint32_t length = 0;
    if (errstack_t *e = dun_dnp4_read_header(transaction, channel, &command, &length)) return e;
    if (length < 23) return dun_dnp4_error("Not enough bytes in pull request.");
    In in{transaction, channel, length};
    uint32_t f = 0, p = 0, m = 0;
    uint16_t v = 0;
    uint64_t set = 0;
    dun_blob_tag_t *t = nullptr;
    // Each step runs only while no error has been seen. A single exit can then release the tag,
    // which an early return after it was read would leak.
    errstack_t *e = in.u32(&f);
    if (e == nullptr) e = in.u16(&v);
    if (e == nullptr) e = in.u32(&p);
    if (e == nullptr) e = in.u32(&m);
    if (e == nullptr) e = in.u64(&set);
    if (e == nullptr) e = in.tag(&t);
    if (e == nullptr) e = in.finish();
    if (e != nullptr) {
        destroy_tag(t);
        return e;
    }
    *skip_compression = (f & 1) != 0;
    *version = v;
    *pending = p;
    *menu_count = m;
    *compression_set = set;
    if (t != nullptr) *tag = t;
    return nullptr;
}

errstack_t *dun_dnp4_write_pull_reply(transaction_t *transaction, uint32_t channel, uint32_t flag, uint16_t version) {
    Out out;
    out.header(DUN_DNP4_PULL_REPLY, 6);
    // Only the lowest bit of the flag is sent, and the reader looks at that bit alone.
    out.u32(flag & 1);
    out.u16(version);
    return out.send(transaction, channel, true);
}

errstack_t *dun_dnp4_read_pull_reply(transaction_t *transaction, uint32_t channel, uint16_t *version, bool *flag) {
    *version = 0;
    *flag = false;
    uint32_t command = 0;
    uint32_t length = 0;
    if (errstack_t *e = dun_dnp4_read_header(transaction, channel, &command, &length)) return e;
    In in{transaction, channel, length};
    // The peer may answer with an error command instead. Its error becomes the return value, so
    // the caller handles a refusal like a failed read.
    if (command == DUN_DNP4_ERROR_COMMAND) {
        if (length < 4) return dun_dnp4_error("Not enough bytes in DNP4 error command.");
        errstack_t *peer = nullptr;
        if (errstack_t *e = in.error(&peer)) return e;
        if (errstack_t *e = in.finish()) {
            destroy_error(peer);
            return e;
        }
        return peer;
    }
    // Another command is read to its end and leaves version 0 and flag false, so a caller has to
    // look at the version and not only for a null result.
    if (command != DUN_DNP4_PULL_REPLY) return in.finish();
    if (length < 6) return dun_dnp4_error("Not enough bytes in pull reply.");
    uint32_t f = 0;
    uint16_t v = 0;
    if (errstack_t *e = in.u32(&f)) return e;
    if (errstack_t *e = in.u16(&v)) return e;
    if (errstack_t *e = in.finish()) return e;
    *version = v;
    *flag = (f & 1) != 0;
    return nullptr;
}

// ---------------------------------------------------------------------------------------
// Tag request and reply

errstack_t *dun_dnp4_tag_request_write(transaction_t *transaction, uint32_t channel,
                                       const dun_dnp4_tag_request_t *record) {
    Out out;
    // The 14 are flags 2, blob length 8 and reference increment 4.
    out.header(DUN_DNP4_TAG_REQUEST, dun_dnp4_tag_size(record->tag) + 14);
    out.u16(record->flags);
    out.tag(record->tag);
    out.u64(record->blob_length);
    out.u32(record->reference_increment);
    return out.send(transaction, channel, true);
}

// Fills the record field by field, so after a failure it may be partly set and may own a tag;
// dun_dnp4_tag_request_clear releases it. The tag pointer is overwritten without being destroyed,
// so the record must not own one on entry.
errstack_t *dun_dnp4_tag_request_read(transaction_t *transaction, uint32_t channel, dun_dnp4_tag_request_t *record) {
    uint32_t length = 0;
    if (errstack_t *e = expect_header(transaction, channel, DUN_DNP4_TAG_REQUEST, &length)) return e;
    In in{transaction, channel, length};
    if (errstack_t *e = in.u16(&record->flags)) return e;
    if (errstack_t *e = in.tag(&record->tag)) return e;
    if (errstack_t *e = in.u64(&record->blob_length)) return e;
    if (errstack_t *e = in.u32(&record->reference_increment)) return e;
    return in.finish();
}

errstack_t *dun_dnp4_tag_reply_write(transaction_t *transaction, uint32_t channel, const dun_blob_tag_t *tag,
                                     uint16_t result, errstack_t *error) {
    Out out;
    // The 2 are the result field. The error size counts as usual without the 4 bytes that carry
    // it.
    out.header(DUN_DNP4_TAG_REPLY, dun_dnp4_tag_size(tag) + dun_dnp4_error_size(error) + 2);
    out.tag(tag);
    out.u16(result);
    out.error(error);
    return out.send(transaction, channel, true);
}

errstack_t *dun_dnp4_tag_reply_read(transaction_t *transaction, uint32_t channel, dun_dnp4_tag_reply_t *record) {
    uint32_t length = 0;
    if (errstack_t *e = expect_header(transaction, channel, DUN_DNP4_TAG_REPLY, &length)) return e;
    In in{transaction, channel, length};
    // Reads into a zeroed local record, so that one clear on failure releases whatever tag or
    // error was already taken. On success it is assigned over the caller's record, which must not
    // own anything at that point, since nothing is released.
    dun_dnp4_tag_reply_t got{};
    uint16_t result = 0;
    errstack_t *e = in.tag(&got.tag);
    if (e == nullptr) e = in.u16(&result);
    if (e == nullptr) e = in.error(&got.error);
    if (e == nullptr) e = in.finish();
    if (e != nullptr) {
        dun_dnp4_tag_reply_clear(&got);
        return e;
    }
    got.result = result;
    *record = got;
    return nullptr;
}

// ---------------------------------------------------------------------------------------
// Menus

errstack_t *dun_dnp4_menu_request_write(transaction_t *transaction, uint32_t channel,
                                        const dun_dnp4_menu_request_t *record, uint32_t version, log_t *log,
                                        uint64_t *data_bytes) {
    // Versions below 3 use the older command number and count 2 more per record; the record bytes
    // are the same. Ten records therefore raise the length by 20 without adding a byte.
    const bool older = version < 3;
    // The 18 are flags 2, first 4, count 4 and stream length 8. The length has to be known before
    // the records, because it goes out in the header.
    uint64_t length = dun_dnp4_tag_size(record->tag) + 18;
    uint64_t data = 0;
    for (uint64_t i = 0; i < record->count; ++i) {
        length += older ? dun_dnp4_menu_blocklet_size_v2(&record->blocklets[i])
                        : dun_dnp4_menu_blocklet_size(&record->blocklets[i]);
        // Adds up the data behind the offered blocklets as it would travel, for the caller's own
        // accounting. None of it is sent with the menu.
        data += dun_dnp4_blocklet_data_length(&record->blocklets[i]);
    }
    Out out;
    out.bytes.reserve(8 + length);
    out.header(older ? DUN_DNP4_MENU_REQUEST_V2 : DUN_DNP4_MENU_REQUEST, length);
    out.u16(record->flags);
    out.u32(static_cast<uint32_t>(record->first));
    out.u32(static_cast<uint32_t>(record->count));
    out.u64(record->stream_length);
    out.tag(record->tag);
    for (uint64_t i = 0; i < record->count; ++i) out.menu_blocklet(&record->blocklets[i]);
    if (data_bytes != nullptr) *data_bytes = data;
    DUN_LOG(log, 2, "Menu request write [%u at %lu]", static_cast<unsigned>(record->count),
            static_cast<unsigned long>(record->first));
    return out.send(transaction, channel, true);
}

// Expects the header to have been read already and takes its command and length. The record keeps
// its old content on failure; on success that is released and replaced, so the record must have
// been initialised.
errstack_t *dun_dnp4_menu_request_read(transaction_t *transaction, uint32_t channel, uint32_t command,
                                       uint32_t length, log_t *log, dun_dnp4_menu_request_t *record) {
    const uint64_t extra = command == DUN_DNP4_MENU_REQUEST_V2 ? 2 : 0;
    In in{transaction, channel, length};
    uint16_t flags = 0;
    uint32_t first = 0;
    uint32_t count = 0;
    uint64_t stream_length = 0;
    dun_blob_tag_t *tag = nullptr;
    errstack_t *e = in.u16(&flags);
    if (e == nullptr) e = in.u32(&first);
    if (e == nullptr) e = in.u32(&count);
    if (e == nullptr) e = in.u64(&stream_length);
    if (e == nullptr) e = in.tag(&tag);
    // Each record counts at least 22 bytes: a count the length cannot hold is refused first.
    if (e == nullptr && count > DUN_DNP4_MENU_COUNT_MAX) e = dnp4_count_error(count);
    // Dividing what is left avoids the overflow a multiplication could bring. The 22 are the
    // record length field 2, the fixed fields 19 and a hash of at least 1 byte. With 100 bytes
    // left, 4 records pass and 5 are refused.
    if (e == nullptr && count > (in.length - in.counted) / (22 + extra)) e = too_small(length);
    // An empty menu carries no blocklets, so it only makes sense when it marks the end or asks
    // about the tag.
    if (e == nullptr && count == 0 && (flags & (DUN_DNP4_MENU_LAST | DUN_DNP4_MENU_TAG)) == 0) {
        e = es_create(DUN_ERROR_PROTOCOL, "Inconsistent DNP4 menu state. No flag set on empty menu.");
    }
    dnp4_records<dun_parsed_blocklet_t> blocklets(count);
    // A slot is taken before its record is read. After a failure the array frees itself when the
    // function returns, and only the tag has to be destroyed by hand.
    for (uint32_t i = 0; e == nullptr && i < count; ++i) e = in.menu_blocklet(blocklets.next(), extra);
    if (e == nullptr) e = in.finish();
    if (e != nullptr) {
        destroy_tag(tag);
        return e;
    }
    dun_dnp4_menu_request_clear(record);
    record->flags = flags;
    record->first = first;
    record->count = count;
    record->blocklets = blocklets.release();
    record->stream_length = stream_length;
    record->tag = tag;
    DUN_LOG(log, 2, "Menu request read [%u at %u]", count, first);
    return nullptr;
}

errstack_t *dun_dnp4_menu_reply_write(transaction_t *transaction, uint32_t channel,
                                      const dun_dnp4_menu_reply_t *record, log_t *log) {
    // Each entry takes 9 bytes (code 1, value 8). The 34 are flags 2, first 4, count 4 and three
    // statistics of 8.
    const uint64_t length = dun_dnp4_error_size(record->error) + 9 * record->count + dun_dnp4_tag_size(record->tag) + 34;
    Out out;
    // The 12 are the 8 header bytes and the error block's size field, which the length does not
    // count.
    out.bytes.reserve(12 + length);
    out.header(DUN_DNP4_MENU_REPLY, length);
    out.u16(record->last ? 1 : 0);
    out.error(record->error);
    out.u32(static_cast<uint32_t>(record->first));
    out.u32(static_cast<uint32_t>(record->count));
    for (uint64_t i = 0; i < record->count; ++i) {
        // The wire knows only matched or not, so every other code goes out as 0 and comes back as
        // new.
        out.u8(record->entries[i].code == DUN_DNP4_ENTRY_MATCHED ? 1 : 0);
        out.u64(record->entries[i].value);
    }
    out.tag(record->tag);
    out.u64(record->statistics.input_bytes);
    out.u64(record->statistics.unique_bytes);
    out.u64(record->statistics.unique_compressed_bytes);
    DUN_LOG(log, 2, "Menu reply write [%lu at %lu]", static_cast<unsigned long>(record->count),
            static_cast<unsigned long>(record->first));
    return out.send(transaction, channel, true);
}

errstack_t *dun_dnp4_menu_reply_read(transaction_t *transaction, uint32_t channel, log_t *log,
                                     dun_dnp4_menu_reply_t *record) {
    uint32_t length = 0;
    errstack_t *e = expect_header(transaction, channel, DUN_DNP4_MENU_REPLY, &length);
    // If the header failed, length is still 0 and each read below is held back by the check on e.
    In in{transaction, channel, length};
    dun_dnp4_menu_reply_t got;
    dun_dnp4_menu_reply_initialise(&got);
    uint16_t flags = 0;
    uint32_t first = 0;
    uint32_t count = 0;
    if (e == nullptr) e = in.u16(&flags);
    if (e == nullptr) e = in.error(&got.error);
    if (e == nullptr) e = in.u32(&first);
    if (e == nullptr) e = in.u32(&count);
    if (e == nullptr && count > DUN_DNP4_MENU_COUNT_MAX) e = dnp4_count_error(count);
    // An entry is 9 bytes, so with 26 bytes left at most 2 entries are believed.
    if (e == nullptr && count > (in.length - in.counted) / 9) e = too_small(length);
    dnp4_records<dun_dnp4_menu_entry_t> entries(count);
    for (uint32_t i = 0; e == nullptr && i < count; ++i) {
        uint8_t matched = 0;
        uint64_t value = 0;
        e = in.u8(&matched);
        if (e == nullptr) e = in.u64(&value);
        dun_dnp4_menu_entry_t *entry = entries.next();
        entry->code = matched == 1 ? DUN_DNP4_ENTRY_MATCHED : DUN_DNP4_ENTRY_NEW;
        entry->value = static_cast<uint32_t>(value);
    }
    // The size must be taken before release() resets it. From here on the entries belong to got,
    // so the clear on the error path frees them.
    got.count = entries.size();
    got.entries = entries.release();
    if (e == nullptr) e = in.tag(&got.tag);
    // The statistics are optional and need all 24 bytes. With fewer left they keep their initial
    // values and finish() drops the rest.
    if (e == nullptr && in.length - in.counted > 23) {
        uint64_t input = 0, unique = 0, compressed = 0;
        e = in.u64(&input);
        if (e == nullptr) e = in.u64(&unique);
        if (e == nullptr) e = in.u64(&compressed);
        if (e == nullptr) dun_statistics_operation_set(&got.statistics, input, unique, compressed);
    }
    if (e == nullptr) e = in.finish();
    if (e != nullptr) {
        dun_dnp4_menu_reply_clear(&got);
        DUN_LOG(log, 3, "Error reading menu reply");
        return e;
    }
    got.last = (flags & 1) != 0;
    got.first = first;
    // The old content goes only after the new reply is complete, so a failed read leaves the
    // caller's record as it was. The assignment then moves ownership of entries, tag and error
    // into it.
    dun_dnp4_menu_reply_clear(record);
    *record = got;
    DUN_LOG(log, 2, "Menu reply read [%lu at %lu]", static_cast<unsigned long>(got.count),
            static_cast<unsigned long>(got.first));
    return nullptr;
}

// ---------------------------------------------------------------------------------------
// Blocklet requests and replies

errstack_t *dun_dnp4_blocklet_request_write(transaction_t *transaction, uint32_t channel, uint32_t version,
                                            bool request_bit0, bool compressed_accepted,
                                            const dun_blob_tag_t *tag, const dun_parsed_blocklet_t *blocklets,
                                            const dun_dnp4_menu_entry_t *entries, uint64_t count,
                                            uint64_t first_index, log_t *log, uint64_t *written) {
    const bool older = version < 3;
    // The 6 are the 2-byte flags and the 4-byte count.
    uint64_t length = dun_dnp4_tag_size(tag) + 6;
    uint64_t n = 0;
    // The first pass finds length and count, which come before the records on the wire. The second
    // pass must skip the same entries, or the two would not match the records that follow.
    for (uint64_t i = first_index; i < count; ++i) {
        if (entries[i].code == DUN_DNP4_ENTRY_MATCHED) continue;
        length += older ? dun_dnp4_request_blocklet_size_v2(&blocklets[i]) : dun_dnp4_request_blocklet_size(&blocklets[i]);
        ++n;
    }
    Out out;
    out.bytes.reserve(8 + length);
    out.header(older ? DUN_DNP4_BLOCKLET_REQUEST_V2 : DUN_DNP4_BLOCKLET_REQUEST, length);
    out.u16(static_cast<uint16_t>((request_bit0 ? 1 : 0) | (compressed_accepted ? 4 : 0)));
    out.tag(tag);
    // The count covers unmatched entries from first_index on. The reader refuses a count of 0, so
    // the caller should have at least one such entry before asking.
    out.u32(static_cast<uint32_t>(n));
    for (uint64_t i = first_index; i < count; ++i) {
        if (entries[i].code != DUN_DNP4_ENTRY_MATCHED) out.request_blocklet(&blocklets[i]);
    }
    if (written != nullptr) *written = n;
    DUN_LOG(log, 2, "Blocklet request write [%u]", static_cast<unsigned>(n));
    return out.send(transaction, channel, true);
}

errstack_t *dun_dnp4_blocklet_request_read(transaction_t *transaction, uint32_t channel, log_t *log,
                                           dun_dnp4_blocklet_request_t *record) {
    uint32_t command = 0;
    uint32_t length = 0;
    if (errstack_t *e = dun_dnp4_read_header(transaction, channel, &command, &length)) return e;
    if (command != DUN_DNP4_BLOCKLET_REQUEST && command != DUN_DNP4_BLOCKLET_REQUEST_V2) return unexpected_command();
    const uint64_t extra = command == DUN_DNP4_BLOCKLET_REQUEST_V2 ? 2 : 0;
    In in{transaction, channel, length};
    uint16_t flags = 0;
    uint32_t count = 0;
    dun_blob_tag_t *tag = nullptr;
    errstack_t *e = in.u16(&flags);
    if (e == nullptr) e = in.tag(&tag);
    if (e == nullptr) e = in.u32(&count);
    if (e == nullptr && count == 0) e = dun_dnp4_error("Received blocklet request with zero blocklets");
    if (e == nullptr && count > DUN_DNP4_MENU_COUNT_MAX) e = dnp4_count_error(count);
    // The least record is 17 bytes: length field 2, fixed fields 14 and a 1-byte hash. The older
    // command counts 19. With 50 bytes left, 2 records pass and 3 are refused.
    if (e == nullptr && count > (in.length - in.counted) / (17 + extra)) e = too_small(length);
    dnp4_records<dun_parsed_blocklet_t> blocklets(count);
    for (uint32_t i = 0; e == nullptr && i < count; ++i) e = in.request_blocklet(blocklets.next(), extra);
    if (e == nullptr) e = in.finish();
    if (e != nullptr) {
        destroy_tag(tag);
        return e;
    }
    dun_dnp4_blocklet_request_clear(record);
    // The flags are split into single bits here: value 1, value 2 and value 4. A flags field of 5
    // gives bit0 and compressed_accepted set and bit1 zero.
    record->bit0 = flags & 1;
    record->bit1 = (flags >> 1) & 1;
    record->compressed_accepted = (flags >> 2) & 1;
    record->tag = tag;
    record->blocklets = blocklets.release();
    record->count = count;
    DUN_LOG(log, 2, "Blocklet request read [%u]", count);
    return nullptr;
}

errstack_t *dun_dnp4_blocklet_reply_write(transaction_t *transaction, uint32_t channel, uint32_t version,
                                          const dun_dnp4_blocklet_reply_t *record, dun_statistics_t *statistics,
                                          log_t *log) {
    const bool older = version < 3;
    const dun_parsed_blocklet_t *b = record->blocklet;
    // A reply that carries an error has no data behind its record, and the reader expects none in
    // that case.
    const uint64_t d = record->error == nullptr ? dun_dnp4_blocklet_data_length(b) : 0;
    const uint64_t length = (older ? dun_dnp4_menu_blocklet_size_v2(b) : dun_dnp4_menu_blocklet_size(b)) + 2 +
                            dun_dnp4_error_size(record->error) + d;
    Out out;
    out.bytes.reserve(8 + length - d);   // the data goes from where it is
    out.header(older ? DUN_DNP4_BLOCKLET_REPLY_V2 : DUN_DNP4_BLOCKLET_REPLY, length);
    out.u16(record->flags);
    out.error(record->error);
    out.menu_blocklet(b);
    DUN_LOG(log, 1, "Blocklet reply write");
    // Neither this write nor the one for the data is flushed. The caller can queue several replies
    // and has to flush after the last.
    if (errstack_t *e = out.send(transaction, channel, false)) return e;
    if (d > 0) {
        if (errstack_t *e = tr_write_e(transaction, channel, b->data, d)) return e;
    }
    // Only replies that carried data are counted, with the size as sent, so compressed blocklets
    // add their compressed length.
    if (record->error == nullptr && statistics != nullptr) {
        dun_statistics_add2(statistics, log, DUN_STAT_REPLICATE_BLOCKLETS_DATA_SENT_SIZE, static_cast<int64_t>(d),
                            DUN_STAT_REPLICATE_BLOCKLETS_WITH_DATA_SENT, 1);
    }
    return nullptr;
}

// Reads only the header, for callers that pick the destination buffer afterwards. Command and
// length must then be passed on to dun_dnp4_blocklet_reply_read_body, as the command tells it how
// records are counted.
errstack_t *dun_dnp4_blocklet_reply_read_header(transaction_t *transaction, uint32_t channel, uint32_t *command,
                                                uint32_t *length) {
    if (errstack_t *e = dun_dnp4_read_header(transaction, channel, command, length)) return e;
    return *command == DUN_DNP4_BLOCKLET_REPLY || *command == DUN_DNP4_BLOCKLET_REPLY_V2 ? nullptr
                                                                                       : unexpected_command();
}

// record->blocklet must point to a blocklet whose data pointer leads to at least capacity bytes.
// The blocklet's fields may already be overwritten when a later step fails, while flags and error
// of the record change only on success.
errstack_t *dun_dnp4_blocklet_reply_read_body(transaction_t *transaction, uint32_t channel, uint64_t capacity,
                                              dun_dnp4_blocklet_reply_t *record, dun_statistics_t *statistics,
                                              uint32_t command, uint32_t length, log_t *log) {
    const uint64_t extra = command == DUN_DNP4_BLOCKLET_REPLY_V2 ? 2 : 0;
    In in{transaction, channel, length};
    uint16_t flags = 0;
    errstack_t *peer = nullptr;
    errstack_t *e = in.u16(&flags);
    if (e == nullptr) e = in.error(&peer);
    if (e == nullptr) e = in.menu_blocklet(record->blocklet, extra);
    uint64_t d = 0;
    if (e == nullptr && peer == nullptr) {
        d = dun_dnp4_blocklet_data_length(record->blocklet);
        // Checked before any data is read, since the length comes from the peer and the buffer is
        // the caller's. Exactly capacity bytes still fit.
        if (d == 0 || d > capacity) {
            e = dun_dnp4_error(d == 0 ? "Received blocklet missing blocklet data." : "Replication settings mismatch");
            errstack_t *skipped = in.finish();   // the data goes with the rest of the command
            // The mismatch is the error worth returning, so one from skipping is dropped.
            destroy_error(skipped);
        } else {
            // Having passed the capacity check, the data must also fit in what the command's
            // length still allows.
            e = in.count(d);
            if (e == nullptr) {
                e = in.bytes(const_cast<void *>(record->blocklet->data), d, "Timeout waiting for blocklet data.");
            }
        }
    }
    if (e == nullptr) e = in.finish();
    if (e != nullptr) {
        destroy_error(peer);
        return e;
    }
    // Replaces the error of an earlier reply, so a record can be reused for one reply after
    // another. The pointer must be null or valid on entry. A peer's error is a successful read:
    // the function returns null and the caller has to look at record->error.
    destroy_error(record->error);
    record->flags = flags & 3;
    record->error = peer;
    if (peer == nullptr && statistics != nullptr) {
        dun_statistics_add2(statistics, log, DUN_STAT_REPLICATE_BLOCKLETS_DATA_RECEIVED_SIZE, static_cast<int64_t>(d),
                            DUN_STAT_REPLICATE_BLOCKLETS_WITH_DATA_RECEIVED, 1);
    }
    DUN_LOG(log, 1, "Blocklet reply read");
    return nullptr;
}

// Reads header and body in one go, for callers whose buffer is ready beforehand.
errstack_t *dun_dnp4_blocklet_reply_read(transaction_t *transaction, uint32_t channel, uint64_t capacity,
                                         dun_dnp4_blocklet_reply_t *record, dun_statistics_t *statistics,
                                         log_t *log) {
    uint32_t command = 0;
    uint32_t length = 0;
    if (errstack_t *e = dun_dnp4_blocklet_reply_read_header(transaction, channel, &command, &length)) return e;
    return dun_dnp4_blocklet_reply_read_body(transaction, channel, capacity, record, statistics, command, length, log);
}

// ---------------------------------------------------------------------------------------
// Stitches

errstack_t *dun_dnp4_stitch_request_write(transaction_t *transaction, uint32_t channel, uint32_t flags,
                                          const dun_blob_tag_t *tag, uint64_t offset, uint64_t length) {
    Out out;
    // The 18 are flags 2, offset 8 and length 8.
    out.header(DUN_DNP4_STITCH_REQUEST, dun_dnp4_tag_size(tag) + 18);
    out.u16(static_cast<uint16_t>(flags & 1));
    out.tag(tag);
    out.u64(offset);
    out.u64(length);
    return out.send(transaction, channel, true);
}

errstack_t *dun_dnp4_stitch_request_read(transaction_t *transaction, uint32_t channel, uint32_t length,
                                         dun_dnp4_stitch_request_t *record) {
    // The least request is flags 2, an empty tag 1, offset 8 and length 8, which makes 19. The
    // header has been read by the caller.
    if (length < 19) return too_small(length, 19);
    In in{transaction, channel, length};
    uint16_t flags = 0;
    dun_blob_tag_t *tag = nullptr;
    uint64_t offset = 0, stitched = 0;
    errstack_t *e = in.u16(&flags);
    if (e == nullptr) e = in.tag(&tag);
    if (e == nullptr) e = in.u64(&offset);
    if (e == nullptr) e = in.u64(&stitched);
    if (e == nullptr) e = in.finish();
    if (e == nullptr) {
        record->flag = flags & 1;
        // The record holds its tag by value, so it is filled from the bytes of the temporary one,
        // or set up with length 0 if the field was empty.
        dun_blob_tag_initialise(&record->tag, tag != nullptr ? dun_blob_tag_get_data(tag) : nullptr,
                                tag != nullptr ? dun_blob_tag_get_length(tag) : 0);
        record->offset = offset;
        record->length = stitched;
    }
    // Reached on success and on failure alike, since the temporary tag is not handed to the caller
    // in either case.
    destroy_tag(tag);
    return e;
}

errstack_t *dun_dnp4_stitch_reply_write(transaction_t *transaction, uint32_t channel, uint64_t stitched_length,
                                        uint32_t flag, errstack_t *error) {
    Out out;
    // The 10 are the stitched length 8 and the flag 2.
    out.header(DUN_DNP4_STITCH_REPLY, dun_dnp4_error_size(error) + 10);
    out.u64(stitched_length);
    out.u16(static_cast<uint16_t>(flag & 0xFF));
    out.error(error);
    return out.send(transaction, channel, true);
}

errstack_t *dun_dnp4_stitch_reply_read(transaction_t *transaction, uint32_t channel, dun_dnp4_stitch_reply_t *record) {
    uint32_t length = 0;
    if (errstack_t *e = expect_header(transaction, channel, DUN_DNP4_STITCH_REPLY, &length)) return e;
    // The two fixed fields take 10 and the smallest error block counts 4, as for a reply without
    // an error.
    if (length < 14) return too_small(length, 14);
    In in{transaction, channel, length};
    uint64_t stitched = 0;
    uint16_t flag = 0;
    errstack_t *peer = nullptr;
    errstack_t *e = in.u64(&stitched);
    if (e == nullptr) e = in.u16(&flag);
    if (e == nullptr) e = in.error(&peer);
    if (e == nullptr) e = in.finish();
    if (e != nullptr) {
        destroy_error(peer);
        return e;
    }
    // Releases the error of an earlier reply, so the record must have been zeroed or filled by
    // this function before. A peer's error ends up in the record and not in the return value.
    dun_dnp4_stitch_reply_clear(record);
    record->stitched_length = stitched;
    record->flag = (flag & 1) != 0;
    record->error = peer;
    return nullptr;
}
