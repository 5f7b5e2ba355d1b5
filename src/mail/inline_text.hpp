// A short text held in place in a table, not by a pointer: a table of pointers needs one
// relocation for each at every start of a position-independent program (formrow-deliver's
// tables of charset labels, nearest letters and HTML references were some 6,000 of them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace formrow::mail {

template <std::size_t capacity> struct InlineText {
    char bytes[capacity] = {};
    std::uint8_t length = 0;

    // From a string literal (its bytes, without the zero that ends it).
    template <std::size_t size>
    constexpr InlineText(const char (&text)[size]) // NOLINT: a table is written with literals
        : length(static_cast<std::uint8_t>(size - 1)) {
        static_assert(size - 1 <= capacity, "a text longer than its table's room");
        for (std::size_t i = 0; i + 1 < size; ++i) {
            bytes[i] = text[i];
        }
    }
    constexpr std::string_view view() const { return {bytes, length}; }
    constexpr operator std::string_view() const { return view(); } // NOLINT
};

} // namespace formrow::mail
