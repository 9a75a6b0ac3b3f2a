// tests/support/sample_data.h: deterministic sample data for codec and parser tests and
// benchmarks: zeros, random bytes, English-like text, database-like pages (headers, rows
// with numbers, dates, padded names and text, free space, a slot directory), and database
// images of any size in two generations, made a range at a time.
// Header-only; the same seed always gives the same bytes.
#pragma once
#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kestran::test {

// splitmix64: small, fast and good enough for test data.
class SampleRandom {
public:
    explicit SampleRandom(uint64_t seed) : state_(seed) {}
    uint64_t next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint64_t below(uint64_t n) { return next() % n; }
    // Small numbers far more often than large ones (roughly Zipf-like over [0, n)).
    uint64_t skewed(uint64_t n) {
        const uint64_t a = below(n), b = below(n);
        return (a * b) / n;
    }

private:
    uint64_t state_;
};

inline std::vector<uint8_t> sample_zeros(size_t n) { return std::vector<uint8_t>(n, 0); }

inline std::vector<uint8_t> sample_random(size_t n, uint64_t seed = 1) {
    std::vector<uint8_t> out(n);
    SampleRandom r(seed);
    for (size_t i = 0; i < n; i += 8) {
        const uint64_t v = r.next();
        memcpy(out.data() + i, &v, n - i < 8 ? n - i : 8);
    }
    return out;
}

// The same bytes as a string.
inline std::string sample_random_string(size_t n, uint64_t seed = 1) {
    const std::vector<uint8_t> bytes = sample_random(n, seed);
    return std::string(reinterpret_cast<const char *>(bytes.data()), bytes.size());
}

inline const std::vector<std::string> &sample_words() {
    static const std::vector<std::string> words = {
        "the", "of", "and", "to", "a", "in", "is", "that", "for", "it", "as", "was", "with", "be", "by",
        "on", "not", "he", "this", "are", "or", "his", "from", "at", "which", "but", "have", "an", "had",
        "they", "you", "were", "their", "one", "all", "we", "can", "her", "has", "there", "been", "if",
        "more", "when", "will", "would", "who", "so", "no", "backup", "database", "table", "index",
        "transaction", "log", "record", "page", "buffer", "restore", "archive", "customer", "order",
        "account", "balance", "payment", "invoice", "shipment", "warehouse", "product", "quantity",
        "price", "discount", "region", "nation", "supplier", "comment", "status", "priority", "clerk",
        "instruction", "deliver", "carefully", "quickly", "final", "pending", "requests", "deposits",
        "accounts", "packages", "ideas", "theodolites", "foxes", "pinto", "beans", "express", "regular",
        "special", "ironic", "furiously", "blithely", "slyly", "across", "above", "among", "against",
        "during", "without", "between", "through", "under", "after", "before", "system", "storage",
        "volume", "container", "segment", "tablespace", "partition", "member", "node", "instance",
    };
    return words;
}

// Sentences of common words with punctuation and line breaks.
inline std::vector<uint8_t> sample_text(size_t n, uint64_t seed = 2) {
    const std::vector<std::string> &words = sample_words();
    std::vector<uint8_t> out;
    out.reserve(n + 32);
    SampleRandom r(seed);
    size_t line = 0;
    bool capital = true;
    while (out.size() < n) {
        std::string w = words[r.skewed(words.size())];
        if (capital) {
            w[0] = static_cast<char>(w[0] - 'a' + 'A');
            capital = false;
        }
        out.insert(out.end(), w.begin(), w.end());
        line += w.size();
        const uint64_t p = r.below(100);
        if (p < 8) {
            out.push_back('.');
            capital = true;
        } else if (p < 14) {
            out.push_back(',');
        }
        if (line > 72) {
            out.push_back('\n');
            line = 0;
        } else {
            out.push_back(' ');
            line++;
        }
    }
    out.resize(n);
    return out;
}

namespace sample_detail {

// One page of rows: the header (page number, LSN, object, row count, free space offset, a
// check word), rows growing from byte 48, the slot directory growing back from the end, and
// zeros between them (the caller hands over a zeroed page). Each row: length, flags, row id,
// date, amount, status, a blank-padded name and a comment cut from `text`.
inline void fill_page(uint8_t *p, uint32_t page_number, uint64_t lsn, SampleRandom &r, uint64_t &row_id,
                      const std::vector<uint8_t> &text) {
    static const char *const names[] = {"SMITH", "JONES", "MUELLER", "GARCIA", "TANAKA", "NGUYEN",
                                        "ROSSI", "DUBOIS", "KOWALSKI", "SILVA", "OKAFOR", "LARSEN"};
    static const char *const statuses = "FOPR";
    constexpr size_t kPage = 4096, kHeader = 48;
    memcpy(p, &page_number, 4);
    memcpy(p + 8, &lsn, 8);
    const uint32_t object = 17;
    memcpy(p + 16, &object, 4);
    const uint32_t check = static_cast<uint32_t>(r.next());
    memcpy(p + 44, &check, 4);
    size_t at = kHeader;
    uint16_t slots = 0;
    const size_t fill = kPage * (70 + r.below(25)) / 100;
    while (true) {
        const size_t comment = 10 + r.below(60);
        const size_t row = 4 + 8 + 4 + 8 + 1 + 20 + 2 + comment;
        if (at + row + 2 * (slots + 1) > fill) break;
        uint8_t *q = p + at;
        const uint16_t length = static_cast<uint16_t>(row);
        memcpy(q, &length, 2);
        q[2] = 0x01;
        q += 4;
        row_id += 1 + r.below(3);
        memcpy(q, &row_id, 8);
        q += 8;
        const uint32_t date = 20230101 + static_cast<uint32_t>(r.below(12)) * 100 + static_cast<uint32_t>(r.below(28));
        memcpy(q, &date, 4);
        q += 4;
        const uint64_t cents = r.skewed(1000000);
        memcpy(q, &cents, 8);
        q += 8;
        *q++ = static_cast<uint8_t>(statuses[r.below(4)]);
        const char *name = names[r.skewed(12)];
        memset(q, ' ', 20);
        memcpy(q, name, strlen(name));
        q += 20;
        const uint16_t comment_length = static_cast<uint16_t>(comment);
        memcpy(q, &comment_length, 2);
        q += 2;
        memcpy(q, text.data() + r.below(text.size() - comment), comment);
        const uint16_t offset = static_cast<uint16_t>(at);
        memcpy(p + kPage - 2 * (slots + 1), &offset, 2);
        slots++;
        at += row;
    }
    memcpy(p + 20, &slots, 2);
    const uint16_t free_offset = static_cast<uint16_t>(at);
    memcpy(p + 22, &free_offset, 2);
}

inline uint64_t mix(uint64_t a, uint64_t b, uint64_t c = 0) {
    SampleRandom r(a ^ (b * 0xD6E8FEB86659FD93ull) ^ (c * 0xA0761D6478BD642Full));
    return r.next();
}

}  // namespace sample_detail

// Pages of 4096 bytes as a database keeps them: a header, rows growing from the front, a slot
// directory growing from the back, and zeroed free space between them.
inline std::vector<uint8_t> sample_pages(size_t n, uint64_t seed = 3) {
    constexpr size_t kPage = 4096;
    const std::vector<uint8_t> text = sample_text(1 << 16, seed + 7);
    std::vector<uint8_t> out((n + kPage - 1) / kPage * kPage, 0);
    SampleRandom r(seed);
    uint64_t row_id = 1000000, lsn = 0x10000000ull;
    for (size_t page = 0; page * kPage < out.size(); page++) {
        lsn += 1 + r.below(50);
        sample_detail::fill_page(out.data() + page * kPage, static_cast<uint32_t>(page), lsn, r, row_id, text);
    }
    out.resize(n);
    return out;
}

// A database image of 4 KiB pages of any size, made a range at a time so that an image of
// a GiB is never held whole: every page follows from the seed and its number alone.
//
// Generation 1 is pages of rows (sample_pages' layout), one page in 16 empty (its header
// alone). Generation 2 is the next backup of the same database: about 3 % of the pages
// rewritten, in runs of four, and a few insertions whose lengths are not a multiple of a
// page, so that everything after each of them moves by an odd amount. Generation 2 is cut
// to generation 1's size.
class SampleImage {
public:
    static constexpr size_t kPage = 4096;
    struct Insertion {
        uint64_t at;       // where it starts in generation 2
        uint64_t length;
    };

    SampleImage(uint64_t size, int generation, uint64_t seed = 11)
        : size_(size), generation_(generation), seed_(seed) {
        if (generation_ < 2) return;
        const uint64_t count = std::min<uint64_t>(4, size_ / (256 * 1024));
        for (uint64_t k = 0; k < count; ++k) {
            const uint64_t at = (k + 1) * size_ / (count + 1) / kPage * kPage + 1000 + 37 * k;
            insertions_.push_back({at, kPage * (1 + k) + 1500 + 777 * k});
        }
    }

    uint64_t size() const { return size_; }
    const std::vector<Insertion> &insertions() const { return insertions_; }
    // Whether generation 2 rewrites page `number` of generation 1.
    bool rewritten(uint64_t number) const {
        return generation_ >= 2 && sample_detail::mix(seed_ ^ 0x5DEECE66Dull, number / 4) % 1000 < 30;
    }

    // Bytes [offset, offset + n) of the image; the range must lie within it.
    void fill(uint64_t offset, uint8_t *out, size_t n) const {
        uint64_t base = offset;   // where `offset` lies in the rewritten generation 1
        for (const Insertion &s : insertions_) {
            if (offset < s.at) break;
            if (offset < s.at + s.length) {
                const size_t part = static_cast<size_t>(std::min<uint64_t>(n, s.at + s.length - offset));
                const uint64_t k = static_cast<uint64_t>(&s - insertions_.data());
                copy_pages(offset - s.at, out, part, [&](uint64_t number, uint8_t *p) {
                    page(s.at / kPage + number, 100 + k, p);
                });
                if (part < n) fill(offset + part, out + part, n - part);
                return;
            }
            base -= s.length;
        }
        // Up to the next insertion, if the range reaches it.
        size_t part = n;
        for (const Insertion &s : insertions_)
            if (offset < s.at) {
                part = static_cast<size_t>(std::min<uint64_t>(n, s.at - offset));
                break;
            }
        copy_pages(base, out, part,
                   [&](uint64_t number, uint8_t *p) { page(number, rewritten(number) ? 2 : 1, p); });
        if (part < n) fill(offset + part, out + part, n - part);
    }

    std::vector<uint8_t> bytes(uint64_t offset, size_t n) const {
        std::vector<uint8_t> out(n);
        fill(offset, out.data(), n);
        return out;
    }
    std::vector<uint8_t> bytes() const { return bytes(0, static_cast<size_t>(size_)); }
    // The same bytes as a string.
    std::string text() const {
        std::string out(static_cast<size_t>(size_), '\0');
        fill(0, reinterpret_cast<uint8_t *>(out.data()), out.size());
        return out;
    }

    // The whole image to `fd`, a MiB at a time; false (errno set) when a write fails.
    bool write(int fd) const {
        std::vector<uint8_t> buffer(1 << 20);
        for (uint64_t done = 0; done < size_;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size_ - done));
            fill(done, buffer.data(), n);
            for (size_t put = 0; put < n;) {
                const ssize_t w = ::write(fd, buffer.data() + put, n - put);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) return false;
                put += static_cast<size_t>(w);
            }
            done += n;
        }
        return true;
    }

private:
    // Page `number` as of `version`: a rewrite is a later version of the same page.
    void page(uint64_t number, uint64_t version, uint8_t *p) const {
        static const std::vector<uint8_t> text = sample_text(1 << 16, 9);
        memset(p, 0, kPage);
        SampleRandom r(sample_detail::mix(seed_, number, version));
        const uint64_t lsn = 0x10000000ull + number * 64 + version * 0x100000000ull + r.below(50);
        if (r.below(16) == 0) {
            const uint32_t page_number = static_cast<uint32_t>(number);
            memcpy(p, &page_number, 4);
            memcpy(p + 8, &lsn, 8);
            const uint16_t free_offset = 48;
            memcpy(p + 22, &free_offset, 2);
            return;
        }
        uint64_t row_id = 1000000 + number * 256;
        sample_detail::fill_page(p, static_cast<uint32_t>(number), lsn, r, row_id, text);
    }

    // Bytes [offset, offset + n) of a run of pages made by `make(number, page)`: whole pages
    // straight into `out`, the partial ones at the ends through a page of scratch.
    template <typename Make>
    static void copy_pages(uint64_t offset, uint8_t *out, size_t n, const Make &make) {
        uint8_t scratch[kPage];
        while (n > 0) {
            const uint64_t number = offset / kPage;
            const size_t within = static_cast<size_t>(offset % kPage);
            const size_t part = std::min(n, kPage - within);
            if (part == kPage) {
                make(number, out);
            } else {
                make(number, scratch);
                memcpy(out, scratch + within, part);
            }
            out += part;
            offset += part;
            n -= part;
        }
    }

    uint64_t size_;
    int generation_;
    uint64_t seed_;
    std::vector<Insertion> insertions_;
};

}  // namespace kestran::test
