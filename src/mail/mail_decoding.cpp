#include "mail/mail_decoding.hpp"

#include "mail/ascii.hpp"
#include "mail/charsets.hpp"
#include "mail/content_parameters.hpp"
#include "mail/encoded_words.hpp"
#include "mail/mail_structure.hpp"
#include "mail/plain_text.hpp"
#include "mail/transfer_encodings.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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
        text = text_of_html(text);
    } else if (same_ignoring_case(parameter_of(part.head.content_type, "format"), "flowed")) {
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

DecodedMail decode_mail(std::string_view delivered) {
    DecodedMail mail;
    if (delivered.empty()) {
        return mail;
    }
    const MailStructure structure = read_mail_structure(delivered);
    for (const HeaderField& field : structure.headers) {
        if (is_shown_header(field.name)) {
            std::string line = std::string(field.name) + ":" + header_text(field.value);
            line.resize(std::min(line.size(), stored_header_line_limit));
            mail.stored.append(line).append(line_end);
        }
    }
    if (structure.shown) {
        mail.stored.append(line_end);
        mail.stored.append(with_cr_before_lf(body_text(delivered, *structure.shown)));
    } else {
        // Nothing in it is shown as text: it is kept as it came, so that what it holds is read.
        mail.stored = with_cr_before_lf(delivered.substr(0, stored_body_limit));
    }
    // The Message-ID as it stands, every byte of it: only the folding and the blanks around it
    // are no part of it.
    mail.message_id = std::string(header_value(structure.headers, "Message-ID"));
    return mail;
}

DecodedMail decode_mail_in_file(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || info.st_size <= 0) {
        return {};
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) {
        return {};
    }
    DecodedMail mail = decode_mail(std::string_view(static_cast<const char*>(mapped), size));
    ::munmap(mapped, size);
    return mail;
}

} // namespace formrow::mail
