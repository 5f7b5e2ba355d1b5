// The character sets of form mails, and the one of the table: text is read from the charset
// a mail part declares into Unicode, and written into the table's Windows-1252. The tables are
// compiled in (generated from make_tables.py), so nothing depends on the running system.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace formrow::deliver {

enum class Charset { utf8, windows_1252, iso_8859_15 };

// The charset a MIME label names, read as the WHATWG Encoding Standard reads labels:
// "iso-8859-1", "latin1" and "us-ascii" name Windows-1252, for instance. nullopt for a label
// this program does not know. Case and surrounding blanks do not matter.
std::optional<Charset> charset_of_label(std::string_view label);

// The charset of text that declares none, or one not known: UTF-8 when the bytes are valid
// UTF-8, otherwise Windows-1252, which reads every byte as itself.
Charset charset_of_undeclared(std::string_view bytes);

// The valid UTF-8 sequence at the start of bytes (not empty): its length, with its code point
// in code_point; 0 when no valid sequence starts there (overlong forms, surrogates and what lies
// beyond U+10FFFF are none).
std::size_t utf8_sequence(std::string_view bytes, char32_t& code_point);

bool is_valid_utf8(std::string_view bytes);

// The text of the bytes. Where UTF-8 bytes are not valid UTF-8, each byte that breaks the
// sequence is read as Windows-1252, as mislabelled mails mean it; nothing is dropped.
std::u32string decode(std::string_view bytes, Charset charset);

// The text as Windows-1252 bytes. A character Windows-1252 lacks becomes its nearest Latin
// letters where it has any ("ş" becomes "s", "ł" "l", "ﬁ" "fi"), otherwise "?"; a combining
// mark that no letter took up is left out. The result is never longer than the text's UTF-8.
std::string encode_windows_1252(std::u32string_view text);

// UTF-8 of code points, and back (the latter as decode(bytes, Charset::utf8)).
std::string utf8_of(std::u32string_view text);

// Adds the UTF-8 form of one code point.
void append_utf8(std::string& out, char32_t code_point);

} // namespace formrow::deliver
