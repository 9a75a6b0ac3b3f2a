// lib_trelmoor_c/trm_string_helpers.h: the library's string type trm::String (a standard string
// over the library's allocator) and a few functions on it: quoting, formatting and joining.
#pragma once
#include <stdarg.h>
#include <stddef.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "lib_trelmoor_c/mem_aligned.h"
#include "lib_trelmoor_c/mem_thin.h"

namespace trm {

// The standard allocator interface over trm_mem_alloc / trm_mem_free. Plain blocks are
// aligned for any fundamental type only; a type that asks for more (the cache-line spin
// locks of the metrics map) gets an aligned block.
template <typename T>
struct Allocator {
    using value_type = T;
    Allocator() noexcept = default;
    template <typename U>
    Allocator(const Allocator<U> &) noexcept {}
    T *allocate(size_t n) {
        if constexpr (over_aligned) return static_cast<T *>(mem_aligned_alloc(n * sizeof(T), alignof(T)));
        return static_cast<T *>(trm_mem_alloc(n * sizeof(T)));
    }
    void deallocate(T *p, size_t) noexcept {
        if constexpr (over_aligned) {
            mem_aligned_free(p);
        } else {
            trm_mem_free(p);
        }
    }
    template <typename U>
    bool operator==(const Allocator<U> &) const noexcept { return true; }

private:
    static constexpr bool over_aligned = alignof(T) > alignof(std::max_align_t);
};

using String = std::basic_string<char, std::char_traits<char>, Allocator<char>>;

namespace string {

// A double quote, the text with '\' before every '"' and '\', a closing double quote.
String quote(const String &text);
// The inverse for a text of more than one character that starts with '"'; any other text is
// returned unchanged. A final lone backslash is dropped.
String unquote(const String &text);
String vformat(const char *format, va_list args) __attribute__((format(printf, 1, 0)));
String format(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Appends `separator` when `string` is not empty, then `item`.
void join(String &string, const String &item, const String &separator);

// The hash and equality functors of maps keyed by name (the metrics registry): the 64-bit
// CityHash of the name's bytes, and byte-wise equality. Both also take a plain view of the
// bytes, so that a look-up needs no string of its own.
struct Hash {
    size_t operator()(std::string_view name) const noexcept;
};
struct IsEqual {
    bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

}  // namespace string
}  // namespace trm
