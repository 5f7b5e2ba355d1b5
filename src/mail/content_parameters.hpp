// The parameters of a Content-Type value ("text/plain; charset=utf-8; format=flowed"), read as
// mail programs read them (RFC 2045 section 5.1 and RFC 2231), leniently.
#pragma once

#include <string>
#include <string_view>

namespace formrow::mail {

// The value of the parameter of that name (its case ignored), in UTF-8; "" when it has none.
// - A value is a quoted string, or anything up to the next ";" without the blanks around it;
//   comments in parentheses between the words are passed over.
// - RFC 2231: "name*=charset'language'%XX…" is decoded from its charset; "name*0", "name*1"…
//   (each with or without its own "*" for %XX) are joined in the order of their numbers.
// - Where a parameter of that name stands more than once, the first counts.
// - A value that holds encoded words ("=?utf-8?Q?…?=", as some mailers write them) is decoded
//   as a header's text is; a value that is no UTF-8 is read as Windows-1252.
// - A parameter that does not read (no "=", no value) ends the reading, unless a ";" follows.
// Memory: the value's own bytes, whatever the number of its parts.
std::string parameter_of(std::string_view content_type, std::string_view name);

} // namespace formrow::mail
