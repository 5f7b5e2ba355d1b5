// The structure of a delivered mail, read as mail programs read it, in one pass and without
// recursion: its header lines, and which part a mail program shows as its text. Memory stays
// bounded by the header values kept, not by the number or the depth of the parts.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace formrow::mail {

// The most bytes of a header value that are kept before decoding (the stored line is cut
// shorter still: mail_decoding.hpp).
inline constexpr std::size_t header_value_limit = 8 * 998;

// Past this depth of nested multiparts, a multipart is not looked into: its content is a part
// that shows no text. Deeper nesting is no mail a program sends.
inline constexpr std::size_t nesting_limit = 4096;

struct HeaderField {
    std::string_view name; // as it stands in the mail
    std::string value;     // what follows the colon, unfolded, at most header_value_limit bytes
    // The same as version 1.3.0 unfolded it, the blanks of each fold kept: what the keys in
    // a record of that version were made of.
    std::string value_as_before;
};

// What a part's header lines say about its content.
struct PartHead {
    enum class Kind { plain, html, multipart, message, other };
    Kind kind = Kind::plain;
    bool alternative = false; // multipart/alternative
    bool report = false;      // multipart/report: a delivery or read report
    bool digest = false;      // multipart/digest: its parts without a Content-Type are mails
    bool attachment = false;  // Content-Disposition: attachment
    std::string content_type; // the Content-Type value, for its parameters; "" when absent
    std::string encoding;     // the Content-Transfer-Encoding value
    std::string boundary;     // of a multipart
};

// The part that a mail program shows as the text: its head and where its content lies in the
// mail (its transfer encoding not yet undone).
struct ShownPart {
    PartHead head;
    std::size_t start = 0;
    std::size_t end = 0;
};

// The most mails forwarded as attachments that are shown in a mail; more are not looked into.
inline constexpr std::size_t forwarded_limit = 8;

struct MailStructure {
    std::vector<HeaderField> headers; // the message's own header lines, in their order
    std::optional<ShownPart> shown;   // nullopt: no part of the mail is shown as text
    // When the part shown is the plain text of a multipart/alternative: its HTML alternative,
    // if it has one.
    std::optional<ShownPart> alternative_html;
    bool report = false; // the mail is a delivery or read report (multipart/report)
    // The mails forwarded in it as attachments (message/rfc822), at most forwarded_limit, in
    // their order; a mail program shows each inline after the text. None in a report, whose
    // attached mail is the one it reports on.
    std::vector<ShownPart> forwarded;
    bool forwarded_left_out = false; // it holds more such mails than forwarded_limit
    // It holds an Outlook part (application/ms-tnef, winmail.dat), whose text no mail program
    // but Outlook shows: formrow does not read it.
    bool outlook_part = false;
};

// The header lines that a mail program shows with a mail and saves with it as text.
inline constexpr std::string_view shown_header_names[] = {"From",     "To",      "Cc",
                                                          "Reply-To", "Subject", "Date"};

bool is_shown_header(std::string_view name);

// The value of the first header line of that name, without the blanks around it; "" for none.
std::string_view header_value(const std::vector<HeaderField>& fields, std::string_view name);

// Reads the mail. Lenient as mail programs are, with RFC 2045's defaults:
// - the header lines end at an empty line, or at the first line that is no header line (it is
//   the body's first line); an mbox "From " line in front of the mail is no part of it;
// - a part without a Content-Type, or with one that does not parse or has no subtype, is
//   text/plain; a multipart without a boundary is text/plain too;
// - the part shown is, in multipart/alternative, a text/plain part among its own parts where
//   there is one, otherwise (and in any other multipart) the first part that shows text, nested
//   multiparts followed; attachments and what they hold show nothing, nor does any type but
//   text/plain and text/html;
// - a multipart whose boundary never comes is a text/plain part of its content as it stands;
//   a nested multipart without parts (none, or its boundary never comes) shows nothing;
// - a message/rfc822 part is a forwarded mail, shown after the text, attachment or not; so is
//   a part of a multipart/digest without a Content-Type (RFC 2046 5.1.5).
MailStructure read_mail_structure(std::string_view mail);

} // namespace formrow::mail
