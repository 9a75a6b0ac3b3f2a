// GZip and FastGZip on zlib streams that each thread keeps and resets for every block, so that
// a block allocates nothing: a new stream costs about a quarter of a megabyte, and giving it
// back after every block made the C library hand the heap to the kernel and take it back
// again. A reset stream is a new one to zlib, and the loops below are those of zlib's
// compress2 and uncompress (with their default window, memory level and strategy), so the
// bytes written and every answer given are exactly those of the one-call functions.
#include "lib_trelmoor_c/cf_gzip.h"

#define ZLIB_CONST   // next_in reads the caller's bytes without a cast
#include <zlib.h>

namespace {

constexpr uInt kMaxPiece = static_cast<uInt>(-1);   // zlib counts in 32 bits

// The streams of one thread, each made on first use: a compressor per level and one
// decompressor. They go back to zlib when the thread ends.
class ThreadStreams {
public:
    ThreadStreams() = default;
    ThreadStreams(const ThreadStreams &) = delete;
    ThreadStreams &operator=(const ThreadStreams &) = delete;
    ~ThreadStreams() {
        for (Stream &d : deflaters_) {
            if (d.made) deflateEnd(&d.z);
        }
        if (inflater_.made) inflateEnd(&inflater_.z);
    }

    // A compressor of the level, as new; nullptr when zlib cannot make one (a level it does
    // not know, or no memory), where compress2 fails too.
    z_stream *deflater(int level) {
        if (level == Z_DEFAULT_COMPRESSION) level = 6;   // what zlib itself makes of it
        if (level < 0 || level > 9) return nullptr;
        Stream &d = deflaters_[level];
        if (d.made && deflateReset(&d.z) != Z_OK) {
            deflateEnd(&d.z);
            d.made = false;
        }
        if (!d.made) {
            d.z = z_stream{};
            if (deflateInit(&d.z, level) != Z_OK) return nullptr;
            d.made = true;
        }
        return &d.z;
    }

    z_stream *inflater() {
        Stream &i = inflater_;
        if (i.made && inflateReset(&i.z) != Z_OK) {
            inflateEnd(&i.z);
            i.made = false;
        }
        if (!i.made) {
            i.z = z_stream{};
            if (inflateInit(&i.z) != Z_OK) return nullptr;
            i.made = true;
        }
        return &i.z;
    }

private:
    struct Stream {
        z_stream z{};   // zalloc, zfree and opaque left null: zlib's own allocation
        bool made = false;
    };
    Stream deflaters_[10];
    Stream inflater_;
};

thread_local ThreadStreams t_streams;

// Runs `step` (a deflate or inflate call, given the input not yet handed to zlib) until it
// stops answering Z_OK, handing input and room over in pieces that zlib's counters hold, as
// compress2 and uncompress do. next_in and next_out are set already.
template <typename Step>
int run_in_pieces(z_stream *z, uint64_t input_left, uint64_t room_left, Step step) {
    z->avail_in = 0;
    z->avail_out = 0;
    int err;
    do {
        if (z->avail_out == 0) {
            z->avail_out = room_left > kMaxPiece ? kMaxPiece : static_cast<uInt>(room_left);
            room_left -= z->avail_out;
        }
        if (z->avail_in == 0) {
            z->avail_in = input_left > kMaxPiece ? kMaxPiece : static_cast<uInt>(input_left);
            input_left -= z->avail_in;
        }
        err = step(input_left);
    } while (err == Z_OK);
    return err;
}

}  // namespace

bool cf_gzip_encode(const void *source, uint64_t length, void *destination, uint64_t room, int level,
                    uint64_t *body_length) {
    z_stream *z = t_streams.deflater(level);
    if (z == nullptr) {
        return false;
    }
    z->next_in = static_cast<const Bytef *>(source);
    z->next_out = static_cast<Bytef *>(destination);
    const int err = run_in_pieces(z, length, room, [z](uint64_t source_left) {
        return deflate(z, source_left ? Z_NO_FLUSH : Z_FINISH);
    });
    if (err != Z_STREAM_END) {
        return false;   // out of room: the stream is reset before its next block
    }
    *body_length = z->total_out;
    return true;
}

bool cf_gzip_decode(const void *body, uint64_t body_length, void *destination, uint64_t length) {
    z_stream *z = t_streams.inflater();
    if (z == nullptr) {
        return false;
    }
    // With no room at all, one byte of scratch tells an empty stream from a longer one.
    Bytef scratch[1];
    Bytef *out = length ? static_cast<Bytef *>(destination) : scratch;
    z->next_in = static_cast<const Bytef *>(body);
    z->next_out = out;
    const int err = run_in_pieces(z, body_length, length ? length : 1, [z](uint64_t) { return inflate(z, Z_NO_FLUSH); });
    // Only a stream that ends is whole; one that ends early is as corrupt as a bad one.
    const uint64_t written = out == scratch ? 0 : z->total_out;
    return err == Z_STREAM_END && written == length;
}

const char *cf_gzip_name(void) { return "GZip"; }
const char *cf_fast_gzip_name(void) { return "FastGZip"; }
const char *cf_gzip_description(void) { return zlibVersion(); }

#undef ZLIB_CONST
