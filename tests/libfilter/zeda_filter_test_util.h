// tests/libfilter/zeda_filter_test_util.h: what the filter library's tests share: the
// framework started with the library's filters, a driver that calls one filter's operations
// directly, the engine and the BLOB parser run over a stream cut into buffers, and writers of
// header bytes.
#pragma once
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "dunmere/lib/dun_blob_parser.h"
#include "dunmere/lib/dun_filter.h"
#include "dunmere/lib/dun_filter_registrar.h"
#include "dunmere/lib/dun_master_filter.h"
#include "dunmere/lib/dun_meta_data_array.h"
#include "dunmere/lib/dun_settings.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/blocklet_parser.h"
#include "libfilter/zeda_filter.h"
#include "libfilter/zeda_filter_common.h"
#include "tests/dunmere/lib/dunmere_test_util.h"

namespace zeda_filter_test {

using Bytes = std::vector<uint8_t>;
using dunmere_test::CapturedLog;
using dunmere_test::Error;

// The framework started as the store library starts it, with every filter of the library,
// for the life of the object.
class Library {
public:
    Library() {
        dun_filter_set_test_hook(nullptr);
        dun_filter_set_library(zeda_filter_register_all);
        Error error(dun_master_filter_initialise());
        EXPECT_FALSE(error) << error.text();
    }
    ~Library() { dun_master_filter_finalise(); }
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;
};

// ---------------------------------------------------------------------------------------
// Header results

inline const char *status_name(uint32_t status) {
    switch (status) {
    case DUN_FILTER_HEADER_NONE: return "NONE";
    case DUN_FILTER_HEADER_FOUND: return "FOUND";
    case DUN_FILTER_HEADER_PARTIAL: return "PARTIAL";
    case DUN_FILTER_HEADER_SKIP: return "SKIP";
    default: return "?";
    }
}

inline const char *marker_name(uint32_t marker) {
    switch (marker) {
    case DUN_FILTER_MARKER_NONE: return "-";
    case DUN_FILTER_MARKER_META: return "META";
    case DUN_FILTER_MARKER_PAD: return "PAD";
    case DUN_FILTER_MARKER_BOUNDARY: return "BOUNDARY";
    case DUN_FILTER_MARKER_INVALID: return "INVALID";
    default: return "?";
    }
}

// A header result as the tables state it: the boundary is -1 when none is reported, and the
// lengths and ends only count for FOUND and SKIP.
struct Outcome {
    uint32_t status = DUN_FILTER_HEADER_NONE;
    uint32_t length = 0;
    int64_t end = 0;
    int64_t boundary = -1;
    uint32_t marker = DUN_FILTER_MARKER_NONE;
    int64_t marker_offset = 0;
    uint32_t marker_length = 0;
    bool operator==(const Outcome &) const = default;
};

inline Outcome none() { return {}; }
inline Outcome partial() { return {DUN_FILTER_HEADER_PARTIAL}; }
inline Outcome found(uint32_t length, int64_t end, int64_t boundary = -1) {
    return {DUN_FILTER_HEADER_FOUND, length, end, boundary};
}
inline Outcome skip(int64_t end) { return {DUN_FILTER_HEADER_SKIP, 0, end}; }
inline Outcome with_marker(Outcome o, uint32_t marker, int64_t offset, uint32_t length) {
    o.marker = marker;
    o.marker_offset = offset;
    o.marker_length = length;
    return o;
}
inline Outcome with_pad(Outcome o, int64_t offset, uint32_t length) {
    return with_marker(o, DUN_FILTER_MARKER_PAD, offset, length);
}

inline void PrintTo(const Outcome &o, std::ostream *os) {
    *os << status_name(o.status);
    if (o.status == DUN_FILTER_HEADER_FOUND || o.status == DUN_FILTER_HEADER_SKIP) {
        *os << " length " << o.length << " end " << o.end;
        if (o.boundary >= 0) *os << " boundary " << o.boundary;
        if (o.marker != DUN_FILTER_MARKER_NONE) {
            *os << " " << marker_name(o.marker) << " " << o.marker_length << "@" << o.marker_offset;
        }
    }
}

inline Outcome outcome_of(const dun_filter_header_result_t &r) {
    Outcome o;
    o.status = r.status;
    if (r.status != DUN_FILTER_HEADER_FOUND && r.status != DUN_FILTER_HEADER_SKIP) return o;
    o.length = r.status == DUN_FILTER_HEADER_FOUND ? r.header_length : 0;
    o.end = r.context_end;
    if (r.boundary_flag) o.boundary = r.boundary_offset;
    o.marker = r.marker_type;
    if (r.marker_type != DUN_FILTER_MARKER_NONE) {
        o.marker_offset = r.marker_offset;
        o.marker_length = r.marker_length;
    }
    return o;
}

// The engine's reset values.
inline dun_filter_header_result_t fresh_result() {
    dun_filter_header_result_t r;
    memset(&r, 0, sizeof r);
    r.status = DUN_FILTER_HEADER_NONE;
    r.marker_type = DUN_FILTER_MARKER_NONE;
    return r;
}

// ---------------------------------------------------------------------------------------
// One filter driven directly, the way the engine calls it, without the framework.

class Direct {
public:
    explicit Direct(zeda_filter_descriptor_fn describe, log_t *log = nullptr) : log_(log) {
        memset(&registration_, 0, sizeof registration_);
        describe(&registration_);
        EXPECT_EQ(registration_.create(log_, &description_, &state_, &context_), 0u);
    }
    ~Direct() { registration_.destroy(context_, log_, &state_); }
    Direct(const Direct &) = delete;
    Direct &operator=(const Direct &) = delete;

    const dun_filter_registration_t &registration() const { return registration_; }
    void *context() const { return context_; }

    // process_header over bytes[from, from + available) (to the end when available is
    // omitted), the header at buffer position pos.
    dun_filter_header_result_t result(const Bytes &bytes, int64_t pos = 0, size_t from = 0,
                                      size_t available = ~size_t{0}) {
        dun_filter_header_result_t r = fresh_result();
        const size_t n = std::min(available, bytes.size() - from);
        last_error_ = registration_.process_header(context_, log_, &state_, &r, pos, bytes.data() + from,
                                                   static_cast<uint32_t>(n));
        return r;
    }
    Outcome process(const Bytes &bytes, int64_t pos = 0, size_t from = 0, size_t available = ~size_t{0}) {
        return outcome_of(result(bytes, pos, from, available));
    }
    uint32_t last_error() const { return last_error_; }
    int64_t magic_offset(const Bytes &buffer, uint64_t position) {
        return registration_.get_magic_offset(context_, log_, &state_, position, buffer.data(), buffer.size());
    }
    uint32_t advance(uint32_t length) { return registration_.advance_offsets(context_, log_, &state_, length); }

private:
    dun_filter_registration_t registration_;
    log_t *log_;
    dun_filter_context_description_t description_ = {nullptr, 0};
    uint64_t state_ = 0;
    void *context_ = nullptr;
    uint32_t last_error_ = 0;
};

// A case of a table: the header bytes and the result they give at position `pos`, with
// `available` bytes of them (all when omitted), each judged by a fresh filter.
struct HeaderCase {
    const char *name;
    Bytes bytes;
    Outcome expected;
    int64_t pos = 0;
    size_t available = ~size_t{0};
};

inline void expect_cases(zeda_filter_descriptor_fn describe, const std::vector<HeaderCase> &cases) {
    for (const HeaderCase &c : cases) {
        Direct filter(describe);
        EXPECT_EQ(filter.process(c.bytes, c.pos, 0, c.available), c.expected) << c.name;
        EXPECT_EQ(filter.last_error(), 0u) << c.name;
    }
}

// ---------------------------------------------------------------------------------------
// The engine over a stream in buffers.

struct Location {
    uint32_t kind;
    int64_t offset;   // in the stream
    uint64_t length;
    uint8_t type;
    bool operator==(const Location &) const = default;
};

inline void PrintTo(const Location &l, std::ostream *os) {
    static const char *kinds[] = {"BOUNDARY", "META", "PARTIAL", "OTHER"};
    *os << (l.kind < 4 ? kinds[l.kind] : "?") << " " << l.length << "@" << l.offset << " type " << int(l.type);
}

inline Location meta(int64_t offset, uint64_t length, uint8_t type) {
    return {DUN_FILTER_LOCATION_META, offset, length, type};
}
inline Location cut(int64_t offset, uint8_t type) { return {DUN_FILTER_LOCATION_BOUNDARY, offset, 0, type}; }

// A META record that continues the META record before it joins it, as the engine joins them
// within a buffer; partial-header records are dropped (the engine states the header again
// where it completes).
inline std::vector<Location> normalised(const std::vector<Location> &in) {
    std::vector<Location> out;
    for (const Location &l : in) {
        if (l.kind == DUN_FILTER_LOCATION_PARTIAL) continue;
        if (!out.empty() && l.kind == DUN_FILTER_LOCATION_META && out.back().kind == DUN_FILTER_LOCATION_META &&
            out.back().offset + static_cast<int64_t>(out.back().length) == l.offset) {
            out.back().length += l.length;
            continue;
        }
        out.push_back(l);
    }
    return out;
}

struct FilterDeleter {
    void operator()(dun_filter_t *f) const { dun_filter_destroy(f); }
};

// Every location of the stream cut at `cuts` (ascending positions), in stream coordinates,
// normalised.
inline std::vector<Location> engine_locations(const Bytes &stream, uint8_t type, const std::vector<size_t> &cuts = {},
                                              log_t *log = nullptr, uint64_t enabled = ~uint64_t{0}) {
    std::unique_ptr<dun_filter_t, FilterDeleter> filter(dun_filter_create(nullptr, type, 0x100000, 0x1400000, log));
    dun_filter_set_enabled_mask(filter.get(), enabled);
    array_t *found = array_create(sizeof(dun_filter_location_t));
    std::vector<Location> out;
    std::vector<size_t> ends = cuts;
    ends.push_back(stream.size());
    size_t start = 0;
    for (const size_t end : ends) {
        if (end <= start) continue;
        array_set_length(found, 0);
        dun_filter_find_next(filter.get(), stream.data() + start, end - start, found);
        for (uint64_t i = 0; i < array_get_length(found); i++) {
            const auto *l = static_cast<const dun_filter_location_t *>(array_get_element(found, i));
            out.push_back({l->kind, static_cast<int64_t>(start) + l->offset, l->length, l->type});
        }
        start = end;
    }
    array_destroy(found);
    return normalised(out);
}

// ---------------------------------------------------------------------------------------
// The BLOB parser over a stream in buffers, driven as the store stream drives it: each buffer
// holds the unconsumed tail of the one before and then the new bytes.

struct Parsed {
    std::vector<Bytes> data;          // data blocklets in order
    size_t fillers = 0;               // empty blocklets that only carry meta data's length
    std::vector<Bytes> meta_blocklets;
    Bytes rebuilt;                    // data and meta data put back together
    // The stream's meta-data regions, touching ones joined: (offset, length).
    std::vector<std::pair<uint64_t, uint64_t>> regions;
    uint8_t detected = 0;
};

struct BlobParserDeleter {
    void operator()(dun_blob_parser_t *p) const { dun_blob_parser_destroy(p); }
};

inline Parsed parse_stream(const Bytes &stream, const std::vector<size_t> &cuts = {},
                           uint8_t type = DUN_FILTER_TYPE_UNKNOWN, log_t *log = nullptr) {
    dun_settings_t *settings = dun_settings_create();
    blocklet_parser_t *function = dun_settings_create_parser(settings);
    dun_blob_parser_t *raw = nullptr;
    {
        Error error(dun_blob_parser_create(settings, function, nullptr, 1, log, type, nullptr, &raw));
        EXPECT_FALSE(error) << error.text();
    }
    std::unique_ptr<dun_blob_parser_t, BlobParserDeleter> parser(raw);
    Parsed out;
    dun_meta_data_array_t *records = dun_meta_data_array_create();
    std::vector<size_t> ends = cuts;
    ends.push_back(stream.size());
    Bytes carry;
    size_t position = 0;
    for (size_t k = 0; k < ends.size(); k++) {
        if (ends[k] <= position && k + 1 != ends.size()) continue;
        const size_t fresh = ends[k] - position;
        const bool final = k + 1 == ends.size();
        Bytes buffer = carry;
        buffer.insert(buffer.end(), stream.begin() + static_cast<ptrdiff_t>(position),
                      stream.begin() + static_cast<ptrdiff_t>(ends[k]));
        dun_blob_parser_set_offset(parser.get(), position);
        Error error(dun_blob_parser_parse(parser.get(), buffer.data(), carry.size(), fresh, final ? 1 : 0));
        EXPECT_FALSE(error) << error.text();
        dun_parsed_blocklet_t b;
        while (dun_blob_parser_next(parser.get(), &b)) {
            const auto *bytes = static_cast<const uint8_t *>(b.data);
            Bytes copy(bytes, bytes + b.length);
            if ((b.flags & DUN_PARSED_BLOCKLET_META_DATA) != 0) {
                EXPECT_TRUE(dun_meta_data_array_validate(copy.data(), copy.size()));
                Error bad(dun_meta_data_array_deserialise(records, copy.data(), copy.size()));
                EXPECT_FALSE(bad) << bad.text();
                out.meta_blocklets.push_back(std::move(copy));
            } else if (b.length == 0) {
                out.fillers++;   // stands for meta data of a buffer that held no data
            } else {
                out.data.push_back(std::move(copy));
            }
        }
        const uint64_t consumed = dun_blob_parser_finish(parser.get());
        carry.assign(buffer.begin() + static_cast<ptrdiff_t>(consumed), buffer.end());
        position = ends[k];
    }
    EXPECT_TRUE(carry.empty());
    out.detected = dun_blob_parser_get_filter_type(parser.get());
    for (uint64_t i = 0; i < dun_meta_data_array_count(records); i++) {
        const dun_meta_data_t *r = dun_meta_data_array_get(records, i);
        if (!out.regions.empty() && out.regions.back().first + out.regions.back().second == r->offset) {
            out.regions.back().second += r->length;
        } else {
            out.regions.push_back({r->offset, r->length});
        }
    }
    for (const Bytes &d : out.data) out.rebuilt.insert(out.rebuilt.end(), d.begin(), d.end());
    out.rebuilt.resize(stream.size());
    Error error(dun_meta_data_array_insert(records, 0, out.rebuilt.data(), 0, stream.size()));
    EXPECT_FALSE(error) << error.text();
    dun_meta_data_array_destroy(records);
    parser.reset();
    blocklet_parser_destroy(function);
    dun_settings_destroy(settings);
    return out;
}

// ---------------------------------------------------------------------------------------
// Writing header bytes.

inline void put_be16(Bytes &b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}
inline void put_be32(Bytes &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline void put_be64(Bytes &b, size_t at, uint64_t v) {
    put_be32(b, at, static_cast<uint32_t>(v >> 32));
    put_be32(b, at + 4, static_cast<uint32_t>(v));
}
inline void put_le16(Bytes &b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void put_le32(Bytes &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put_le64(Bytes &b, size_t at, uint64_t v) {
    put_le32(b, at, static_cast<uint32_t>(v));
    put_le32(b, at + 4, static_cast<uint32_t>(v >> 32));
}
inline void put_text(Bytes &b, size_t at, const std::string &text) {
    std::copy(text.begin(), text.end(), b.begin() + static_cast<ptrdiff_t>(at));
}
inline void append(Bytes &out, const Bytes &more) { out.insert(out.end(), more.begin(), more.end()); }
// n bytes of a simple pattern that holds none of the filters' magics.
inline Bytes filler(size_t n, uint8_t seed = 1) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(0x80 + (i * 7 + seed) % 61);
    return b;
}

}  // namespace zeda_filter_test
