// The transfer encodings of a mail part's content (RFC 2045 section 6), undone leniently as mail
// programs undo them: what does not decode is kept as it stands (quoted-printable) or passed
// over (base64, uuencode).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace formrow::mail {

enum class TransferEncoding { identity, base64, quoted_printable, uuencode };

// The encoding a Content-Transfer-Encoding value names, its case ignored; 7bit, 8bit, binary,
// an unknown name and none at all leave the content as it is.
TransferEncoding transfer_encoding_of(std::string_view value);

// The content with its transfer encoding undone, cut after at most limit bytes. Only as much of
// the content is read as gives those bytes.
std::string decoded_content(std::string_view content, TransferEncoding encoding, std::size_t limit);

// Base64: the letters of its alphabet, four to three bytes; every other byte (line ends, blanks)
// is passed over, and "=" ends the data, giving the bytes of the last, short group.
std::string base64_decoded(std::string_view text, std::size_t limit = std::string::npos);

// Quoted-printable (RFC 2045 section 6.7): "=XX" is the byte XX (either case of the digits);
// blanks at the end of an encoded line were added on the way and are deleted; "=" at the end of
// a line, blanks after it allowed, joins the line to the next (a soft line break). Any other
// "=" stands as it is, with what follows it. Line ends are kept as they came (LF or CR LF).
std::string quoted_printable_decoded(std::string_view text, std::size_t limit);

// uuencode: the lines after the "begin MODE NAME" line up to the line of length 0; nothing
// before a begin line.
std::string uudecoded(std::string_view text, std::size_t limit);

} // namespace formrow::mail
