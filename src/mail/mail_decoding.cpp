#include "mail/mail_decoding.hpp"

#include "fields/booking.hpp"
#include "fields/mail_text.hpp"
#include "fields/registration.hpp"
#include "mail/ascii.hpp"
#include "mail/charsets.hpp"
#include "mail/content_parameters.hpp"
#include "mail/encoded_words.hpp"
#include "mail/mail_structure.hpp"
#include "mail/plain_text.hpp"
#include "mail/transfer_encodings.hpp"

#include <algorithm>

namespace formrow::mail {
namespace {

constexpr std::string_view line_end = "\r\n";

// The body's text in Windows-1252, line ends as they came.
std::string body_text(std::string_view mail, const ShownPart& part) {
    const std::string bytes =
        decoded_content(mail.substr(part.start, part.end - part.start),
                        transfer_encoding_of(part.head.encoding), stored_body_limit);
    const std::string label = parameter_of(part.head.content_type, "charset");
    const std::optional<Charset> declared = label.empty() ? std::nullopt : charset_of_label(label);
    const Charset charset = declared.value_or(charset_of_undeclared(bytes));
    std::u32string text = decode(bytes, charset); // a byte order mark is no text
    if (part.head.kind == PartHead::Kind::html) {
        // An HTML form's table as formrow reads it: "Name : Hanna", not "Name :<TAB>Hanna".
        return fields::with_answers_beside_labels(encode_windows_1252(text_of_html(text)));
    }
    if (same_ignoring_case(parameter_of(part.head.content_type, "format"), "flowed")) {
        const std::string delsp = parameter_of(part.head.content_type, "delsp");
        text = unflowed(text, same_ignoring_case(delsp, "yes"));
    }
    return encode_windows_1252(text);
}

// A header value as it reads: unfolded, encoded words decoded, in Windows-1252, on one line.
std::string header_text(std::string_view raw) {
    std::string unfolded(raw);
    std::erase_if(unfolded, [](char c) { return c == '\r' || c == '\n'; });
    std::string text = encode_windows_1252(decoded_header_text(unfolded));
    // An encoded word may hold a line break of its own; in a header line it is a space.
    std::replace_if(
        text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    return text;
}

} // namespace

std::string with_cr_before_lf(std::string_view bytes) {
    std::string stored;
    stored.reserve(bytes.size() + bytes.size() / 16);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r')) {
            stored += '\r';
        }
        stored += bytes[i];
    }
    return stored;
}

namespace {

// How deep mails forwarded in forwarded mails are shown.
constexpr int forwarding_depth_limit = 3;

DecodedMail decode_at_depth(std::string_view delivered, int depth) {
    DecodedMail mail;
    if (delivered.empty()) {
        return mail;
    }
    const MailStructure structure = read_mail_structure(delivered);
    std::string headers_as_before;
    for (const HeaderField& field : structure.headers) {
        if (is_shown_header(field.name)) {
            for (const auto& [value, into] :
                 {std::pair{&field.value, &mail.stored},
                  std::pair{&field.value_as_before, &headers_as_before}}) {
                std::string line = std::string(field.name) + ":" + header_text(*value);
                line.resize(std::min(line.size(), stored_header_line_limit));
                into->append(line).append(line_end);
            }
        }
    }
    const std::size_t headers_end = mail.stored.size();
    const bool folded = headers_as_before != mail.stored;
    mail.report = structure.report;
    mail.answers_a_mail = !header_value(structure.headers, "In-Reply-To").empty() ||
                          !header_value(structure.headers, "References").empty();
    const std::string_view submitted = header_value(structure.headers, "Auto-Submitted");
    const std::string_view keyword = submitted.substr(0, submitted.find_first_of(" \t;("));
    mail.auto_generated = same_ignoring_case(keyword, "auto-generated");
    mail.auto_reply =
        (!keyword.empty() && !same_ignoring_case(keyword, "no") && !mail.auto_generated) ||
        !header_value(structure.headers, "X-Autoreply").empty() ||
        !header_value(structure.headers, "X-Autorespond").empty() ||
        same_ignoring_case(header_value(structure.headers, "Precedence"), "auto_reply");
    mail.from = header_text(header_value(structure.headers, "From"));
    mail.date = header_text(header_value(structure.headers, "Date"));
    mail.forwarded_left_out = structure.forwarded_left_out;
    mail.outlook_part = structure.outlook_part;
    mail.subject = header_text(header_value(structure.headers, "Subject"));
    // The Message-ID as it stands, every byte of it: only the folding and the blanks around it
    // are no part of it.
    mail.message_id = std::string(header_value(structure.headers, "Message-ID"));
    const bool forwards = depth < forwarding_depth_limit && !structure.forwarded.empty();
    if (!structure.shown && !forwards) {
        // Nothing in it is shown as text: it is kept as it came, so that what it holds is read.
        mail.stored = with_cr_before_lf(delivered.substr(0, stored_body_limit));
        mail.body = mail.stored;
        mail.own_length = mail.stored.size();
        return mail;
    }
    const auto as_before = [&] {
        if (folded) {
            mail.stored_as_before = headers_as_before + mail.stored.substr(headers_end);
        }
    };
    mail.stored.append(line_end);
    if (structure.shown) {
        mail.body = with_cr_before_lf(body_text(delivered, *structure.shown));
        const int plain_labels = structure.alternative_html ? fields::form_in(mail.body).labels : 0;
        if (structure.alternative_html &&
            (plain_labels == 0 || plain_labels >= fields::labels_of_a_registration)) {
            // A plain text that is a stub beside the HTML that holds the form; or both hold
            // it, and the row is built from the one with more of its answers.
            std::string html = with_cr_before_lf(body_text(delivered, *structure.alternative_html));
            if (fields::holds_registration(html)) {
                if (plain_labels == 0) {
                    mail.body = std::move(html);
                } else {
                    const fields::Booking plain =
                        fields::booking_of(fields::mail_text_of(mail.body));
                    const fields::Booking in_html = fields::booking_of(fields::mail_text_of(html));
                    const bool html_more = in_html.answered > plain.answered;
                    mail.parts_differ = html_more ? fields::holds_answers_beyond(plain, in_html)
                                                  : fields::holds_answers_beyond(in_html, plain);
                    if (html_more) {
                        mail.body = std::move(html);
                    }
                }
            }
        }
        mail.stored.append(mail.body);
    }
    mail.own_length = mail.stored.size();
    if (!forwards) {
        as_before();
        return mail;
    }
    // Each forwarded mail after the text, as a mail program shows it inline: apart by an empty
    // line, its own header lines, an empty line and its text.
    for (const ShownPart& part : structure.forwarded) {
        const TransferEncoding encoding = transfer_encoding_of(part.head.encoding);
        const std::string content = decoded_content(
            delivered.substr(part.start, part.end - part.start), encoding, stored_body_limit);
        DecodedMail forwarded = decode_at_depth(content, depth + 1);
        if (!mail.stored.ends_with(line_end)) {
            mail.stored.append(line_end);
        }
        mail.stored.append(line_end).append(forwarded.stored);
        mail.forwarded.push_back(std::move(forwarded));
    }
    as_before();
    return mail;
}

} // namespace

DecodedMail decode_mail(std::string_view delivered) {
    return decode_at_depth(delivered, 0);
}

} // namespace formrow::mail
