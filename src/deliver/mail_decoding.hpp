// A mail as the mail system delivers it, turned into the text a desktop mail program saves:
// the header lines, an empty line and the body that the program shows, decoded, in the
// table's Windows-1252, with CR LF line ends. formrow reads that text as it reads a mail saved
// by hand.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace formrow::deliver {

// The most bytes of a body that are decoded and stored. formrow reads the first 50000 bytes
// of the stored mail; the cut keeps memory flat whatever a mail holds.
inline constexpr std::size_t stored_body_limit = std::size_t{1} << 20;

struct DecodedMail {
    // The header lines as they came, unfolded and with encoded words decoded, an empty line,
    // then the body: the text part a mail program shows (in multipart/alternative the plain
    // text, otherwise the first text part that is no attachment, an HTML body as its text),
    // with its transfer encoding and format=flowed undone, in Windows-1252. A CR stands before
    // every LF. An mbox "From " line in front of the mail is left out. Never longer than
    // twice the delivered mail plus a line end.
    std::string stored;
    // The mail's Message-ID, without its angle brackets; empty when it has none.
    std::string message_id;
};

// Decodes a whole mail held in memory.
DecodedMail decode_mail(std::string_view delivered);

// Decodes the mail in a file open for reading (from its start), reading only the parts that
// are needed, so that memory does not grow with attachments.
DecodedMail decode_mail_in_file(int fd);

// The bytes with a CR put before every LF that has none.
std::string with_cr_before_lf(std::string_view bytes);

} // namespace formrow::deliver
