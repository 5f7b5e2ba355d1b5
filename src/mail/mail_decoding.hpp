// A mail as the mail system delivers it, turned into the text a desktop mail program saves:
// the header lines, an empty line and the body that the program shows, decoded, in the
// table's Windows-1252, with CR LF line ends. formrow reads that text as it reads a mail saved
// by hand.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace formrow::mail {

// The most bytes of a body that are decoded and stored. formrow reads the first 50000 bytes
// of the stored mail; the cut keeps memory flat whatever a mail holds.
inline constexpr std::size_t stored_body_limit = std::size_t{1} << 20;

// The longest header line stored (RFC 5322's limit of a line); a longer one is cut. With at
// most six of them, the body always starts well within what formrow reads.
inline constexpr std::size_t stored_header_line_limit = 998;

struct DecodedMail {
    // What a mail program saves of the mail as text: the header lines From, To, Cc, Reply-To,
    // Subject and Date as far as the mail has them (the first of each, in their order,
    // unfolded with one blank where a line was folded, encoded words decoded, each on one line),
    // an empty line, then the body: the text part a mail program shows (mail_structure.hpp;
    // its HTML alternative where the plain text holds no form label and the HTML the form, or
    // where both hold the form and the HTML more of its answers),
    // with its transfer encoding and format=flowed undone, an HTML body as its text, in
    // Windows-1252; then each mail forwarded in it as an attachment, as it is stored itself,
    // after an empty line. A mail in which nothing is shown as text is kept as it came instead
    // (at most stored_body_limit bytes of it), so that what it holds is read. A CR stands
    // before every LF. Never longer than twice the delivered mail plus a line end.
    std::string stored;
    // The mail's Message-ID as it stands, angle brackets included; empty when it has none.
    std::string message_id;
    // The text as version 1.3.0 stored it where that differs (its header lines were folded:
    // that version kept the blanks of each fold); empty where it is stored the same. A record
    // of that version knows the mail by it.
    std::string stored_as_before;
    // A delivery or read report (multipart/report), whatever it holds.
    bool report = false;
    // It answers another mail: it has an In-Reply-To or References header line.
    bool answers_a_mail = false;
    // A program sent it in answer to a mail (a vacation notice, an auto-responder): an
    // Auto-Submitted other than "no" and "auto-generated" (RFC 3834), X-Autoreply,
    // X-Autorespond, or Precedence: auto_reply. Never a registration, whatever it quotes.
    bool auto_reply = false;
    // Auto-Submitted: auto-generated: a program sent it, not necessarily in answer to a mail
    // (form mailers mark their notifications so too): it is known by its text, as a reply is.
    bool auto_generated = false;
    // Its From and Date as stored (decoded, in Windows-1252).
    std::string from;
    std::string date;
    // Its Subject as stored (decoded, in Windows-1252), and its own text: the body as stored,
    // without the mails forwarded in it.
    std::string subject;
    std::string body;
    // How much of stored is the mail's own (its header lines and body), before the mails
    // forwarded in it.
    std::size_t own_length = 0;
    // The mails forwarded in it as attachments (or the parts of a digest), each decoded as if it
    // had been delivered alone.
    std::vector<DecodedMail> forwarded;
    // It holds more of them than are looked into (mail_structure.hpp's forwarded_limit).
    bool forwarded_left_out = false;
    // Its plain text and its HTML both hold the form: the body is the one with more of the
    // form's answers (the plain text where they hold as many), and this says that the other
    // holds answers the body lacks or gives otherwise.
    bool parts_differ = false;
    // It holds an Outlook part (winmail.dat) whose text is not read.
    bool outlook_part = false;
};

// Decodes a whole mail held in memory.
DecodedMail decode_mail(std::string_view delivered);

// The bytes with a CR put before every LF that has none.
std::string with_cr_before_lf(std::string_view bytes);

} // namespace formrow::mail
