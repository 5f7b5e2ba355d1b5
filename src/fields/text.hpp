// Byte-wise text operations from which the column producers are built. Positions are
// 1-based, lengths count bytes, nothing is case-folded or trimmed, and no operation fails:
// positions and counts outside a text are clipped.
#pragma once

#include <string>
#include <string_view>

namespace formrow::text {

// The count bytes from 1-based position start on, fewer where the text ends first. A start
// of 0 is the same as a start of 1 (the count is not reduced); a start past the end, or a
// count of 0 or less, gives the empty text.
std::string_view bytes_from(std::string_view text, int start, int count);

// The length of the text in bytes, as the positions count.
int byte_count(std::string_view text);

// The 1-based position of the first occurrence of phrase in text; 0 when the phrase is empty,
// longer than the text, or absent.
int find_first(std::string_view text, std::string_view phrase);

// The whole number right-aligned in width bytes (spaces on the left, no decimals), or width
// asterisks when its digits and sign do not fit.
std::string right_aligned(int number, int width);

// The bytes of first followed by the bytes of second.
std::string joined(std::string_view first, std::string_view second);

} // namespace formrow::text
