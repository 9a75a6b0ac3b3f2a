// dunmere/lib/dun_text.h: splitting the short comma- or colon-separated texts that the
// store's credentials and session parameters are made of, and the text of an optional rope.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "lib_trelmoor_c/rope.h"

// The non-empty pieces of `text` between separators, in order.
inline std::vector<std::string> dun_split(std::string_view text, char separator) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) pieces.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

// The text of a rope, or "" for none.
inline const char *dun_rope_text(const rope_t *rope) { return rope != nullptr ? rope->data : ""; }
