// Byte-wise text operations from which the column producers are built. Positions are
// 1-based, lengths count bytes, nothing is case-folded or trimmed, and no operation fails:
// positions and counts outside a text are clipped.
#pragma once

#include <string>
#include <string_view>

namespace formrow::text {

// The count bytes from position start on, fewer where the text ends first. A start of 0 is
// the same as a start of 1 (the count is not reduced); a start past the end, or a count of
// 0 or less, gives the empty text.
std::string_view substr(std::string_view text, int start, int count);

// The length in bytes.
int len(std::string_view text);

// The code of the first byte, 0 to 255; 0 for the empty text.
int asc(std::string_view text);

// The 1-based position of the first occurrence of label in text; 0 when the label is empty,
// longer than the text, or absent.
int at(std::string_view label, std::string_view text);

// The whole number right-aligned in width bytes (spaces on the left, no decimals), or width
// asterisks when its digits and sign do not fit.
std::string str(int number, int width);

// True when the piece begins with the label (always for an empty label). Not symmetric: a
// piece shorter than the label fails even if it matches the label's first bytes.
bool begins_with_label(std::string_view piece, std::string_view label);

// True when the marker occurs somewhere in the text; an empty marker never does.
bool contains(std::string_view marker, std::string_view text);

// The bytes of first followed by the bytes of second.
std::string concat(std::string_view first, std::string_view second);

} // namespace formrow::text
