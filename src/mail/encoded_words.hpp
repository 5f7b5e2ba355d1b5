// The text of a header value with its encoded words (RFC 2047: "=?utf-8?Q?J=C3=BCrgen?=")
// decoded, as mail programs show it.
#pragma once

#include <string>
#include <string_view>

namespace formrow::mail {

// Each encoded word is decoded on its own (RFC 2047 section 6.2), whatever the padding of the
// word before it; the bytes of adjacent words of one charset are then read together, so that a
// character that a sender split across two words stays one. The white space between adjacent
// encoded words is no part of the text. A charset that is not known, and the text outside
// encoded words, is read as UTF-8 where it is valid and as Windows-1252 otherwise.
std::u32string decoded_header_text(std::string_view value);

} // namespace formrow::mail
