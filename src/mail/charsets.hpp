// The character sets of form mails, and the one of the table: text is read from the charset
// a mail part declares into Unicode, and written into the table's Windows-1252. The tables are
// compiled in (generated from make_tables.py), so nothing depends on the running system.
#pragma once

#include "mail/inline_text.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace formrow::mail {

// The encodings of the WHATWG Encoding Standard, which mail programs read.
enum class Charset : std::uint8_t {
    utf8,
    utf16be,
    utf16le,
    // Single-byte: ASCII, and a table for the bytes 0x80-0xFF.
    ibm866,
    iso_8859_2,
    iso_8859_3,
    iso_8859_4,
    iso_8859_5,
    iso_8859_6,
    iso_8859_7,
    iso_8859_8,
    iso_8859_8_i,
    iso_8859_10,
    iso_8859_13,
    iso_8859_14,
    iso_8859_15,
    iso_8859_16,
    koi8_r,
    koi8_u,
    macintosh,
    windows_874,
    windows_1250,
    windows_1251,
    windows_1252,
    windows_1253,
    windows_1254,
    windows_1255,
    windows_1256,
    windows_1257,
    windows_1258,
    x_mac_cyrillic,
    // Multi-byte: ASCII, and sequences of two or more bytes for the rest.
    gbk,
    gb18030,
    big5,
    euc_jp,
    iso_2022_jp,
    shift_jis,
    euc_kr,
    // Text in an encoding that is no use to read: one U+FFFD for all of it.
    replacement,
    // ASCII, and the bytes 0x80-0xFF as U+F780-U+F7FF.
    x_user_defined,
};

// The charset a MIME label names, read as the WHATWG Encoding Standard reads labels:
// "iso-8859-1", "latin1" and "us-ascii" name Windows-1252, for instance. nullopt for a label
// the standard does not know. Case and surrounding blanks do not matter.
std::optional<Charset> charset_of_label(std::string_view label);

// Every label of the standard with its charset.
struct CharsetLabel {
    InlineText<24> name;
    Charset charset;
};
std::span<const CharsetLabel> charset_labels();

bool is_single_byte(Charset charset);

// The character of a byte in a single-byte charset, as the standard's index gives it (U+FFFD
// where it has none).
char32_t char_of_byte(Charset charset, unsigned char byte);

// The Windows-1252 byte of a character, if it has one.
std::optional<char> windows_1252_byte(char32_t code_point);

// The next character of bytes (not empty) in the charset: the number of bytes it takes (at
// least 1), with the character in code_point. A sequence that is no character of the charset
// is U+FFFD and takes its first byte alone, so that the ASCII after it stays ASCII. Of the
// multi-byte charsets, only characters that Windows-1252 has or stands in for by Latin letters
// are read as themselves; the others, which the table shows as "?", are U+FFFD as well.
// Stateful charsets (ISO-2022-JP) start in their initial state; decode() keeps their state.
std::size_t next_char(std::string_view bytes, Charset charset, char32_t& code_point);

// The charset of text that declares none, or one not known: UTF-8 when the bytes are valid
// UTF-8, otherwise Windows-1252, which reads every byte as itself.
Charset charset_of_undeclared(std::string_view bytes);

// The valid UTF-8 sequence at the start of bytes (not empty): its length, with its code point
// in code_point; 0 when no valid sequence starts there (overlong forms, surrogates and what lies
// beyond U+10FFFF are none).
std::size_t utf8_sequence(std::string_view bytes, char32_t& code_point);

bool is_valid_utf8(std::string_view bytes);

// The text of the bytes. Where UTF-8 bytes are not valid UTF-8, each byte that breaks the
// sequence is read as Windows-1252, as mislabelled mails mean it; nothing is dropped. A byte
// order mark at the start of UTF-8 or UTF-16 is no character of the text.
std::u32string decode(std::string_view bytes, Charset charset);

// The text as Windows-1252 bytes. A character Windows-1252 lacks becomes its nearest Latin
// letters where it has any ("ş" becomes "s", "ł" "l", "ﬁ" "fi"), otherwise "?"; a combining
// mark that no letter took up is left out. The result is never longer than the text's UTF-8.
std::string encode_windows_1252(std::u32string_view text);

// UTF-8 of code points, and back (the latter as decode(bytes, Charset::utf8)).
std::string utf8_of(std::u32string_view text);

// Windows-1252 text (what formrow stores and reads) as UTF-8, for lines that people's tools read
// as UTF-8 (the system's log, a notice).
std::string utf8_of_windows_1252(std::string_view text);

// Adds the UTF-8 form of one code point.
void append_utf8(std::string& out, char32_t code_point);

} // namespace formrow::mail
