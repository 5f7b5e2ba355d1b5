// The mail text that a run works on: what the one read of "mail.txt" yields, cut where the
// text ends.
#pragma once

#include <string_view>

namespace formrow::fields {

// The most bytes of "mail.txt" that a run reads, in one request.
inline constexpr int mail_read_limit = 50000;

// The mail text within the bytes read from "mail.txt": everything before the first zero
// byte, of at most mail_read_limit bytes.
constexpr std::string_view mail_text_of(std::string_view bytes_read) {
    const std::string_view limited = bytes_read.substr(0, mail_read_limit);
    return limited.substr(0, limited.find('\0'));
}

} // namespace formrow::fields
