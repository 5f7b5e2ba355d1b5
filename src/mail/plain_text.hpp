// A mail body as a mail program shows it as plain text: lines of "format=flowed" joined back,
// and an HTML body turned into its text. Both work on Unicode text whose lines end with LF,
// with or without a CR before it.
#pragma once

#include <string>
#include <string_view>

namespace formrow::mail {

// The text of a "format=flowed" body (RFC 3676): a line that ends with a space goes on in the
// next line of the same quote depth, and the space-stuffing space at the start of a line is
// taken off. With delete_space ("DelSp=yes") the space that marks a line as flowed is not
// part of the text. The lines that result end with LF.
std::u32string unflowed(std::u32string_view text, bool delete_space);

// The text of an HTML body: the elements br, p, div, tr, li, pre and h1 to h6 end lines (LF);
// head, title, style, script and template are left out with their content, comments too;
// other tags are removed; character references are decoded, a no-break space as a plain
// space. A line break of the HTML source is no line end: it reads as a space, and as nothing
// at the start of a line; inside pre it is a line end (but for one right after the start
// tag), as a browser shows preformatted text. Unlike a browser, runs of spaces are kept as they
// stand: form mailers build such bodies from their text, and the spaces that pad a label belong to
// the answer's place.
std::u32string text_of_html(std::u32string_view html);

} // namespace formrow::mail
