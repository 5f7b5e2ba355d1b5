#include "deliver/mail_decoding.hpp"

#include "deliver/charsets.hpp"
#include "deliver/plain_text.hpp"

#include <gmime/gmime.h>

#include <algorithm>
#include <array>
#include <memory>
#include <unistd.h>

namespace formrow::deliver {
namespace {

constexpr std::string_view line_end = "\r\n";

// GObject references, released when they go out of scope.
struct Unref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T> using Owned = std::unique_ptr<T, Unref>;

struct FreeOptions {
    void operator()(GMimeParserOptions* options) const { g_mime_parser_options_free(options); }
};

struct GFree {
    void operator()(char* text) const { g_free(text); }
};

// The library's options for reading what senders really send: a header word or part whose
// charset it cannot read is taken as UTF-8 where that fits and as Windows-1252 otherwise
// (which reads every byte as itself).
std::unique_ptr<GMimeParserOptions, FreeOptions> lenient_options() {
    std::unique_ptr<GMimeParserOptions, FreeOptions> options(g_mime_parser_options_new());
    const char* fallback[] = {"utf-8", "windows-1252", nullptr};
    g_mime_parser_options_set_fallback_charsets(options.get(), fallback);
    return options;
}

bool equals_ignoring_case(const char* value, std::string_view expected) {
    if (value == nullptr) {
        return false;
    }
    const std::string_view text(value);
    return std::equal(text.begin(), text.end(), expected.begin(), expected.end(),
                      [](char a, char b) { return g_ascii_tolower(a) == g_ascii_tolower(b); });
}

bool is_type(GMimeObject* object, const char* type, const char* subtype) {
    return g_mime_content_type_is_type(g_mime_object_get_content_type(object), type, subtype);
}

bool is_attachment(GMimeObject* object) {
    GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(object);
    return disposition != nullptr && g_mime_content_disposition_is_attachment(disposition);
}

// A part that a mail program shows as the message's text.
bool is_text_body(GMimeObject* object) {
    return GMIME_IS_PART(object) && !is_attachment(object) &&
           (is_type(object, "text", "plain") || is_type(object, "text", "html"));
}

// The part a mail program shows as the message: in multipart/alternative the plain text
// where there is one (the last alternative is the sender's favourite, but the table wants
// text); in any other multipart the first text part that is no attachment, nested
// multiparts followed. nullptr when there is none.
GMimeObject* body_of(GMimeObject* object) {
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart* multipart = GMIME_MULTIPART(object);
        const int count = g_mime_multipart_get_count(multipart);
        if (is_type(object, "multipart", "alternative")) {
            for (int i = 0; i < count; ++i) {
                GMimeObject* alternative = g_mime_multipart_get_part(multipart, i);
                if (is_text_body(alternative) && is_type(alternative, "text", "plain")) {
                    return alternative;
                }
            }
        }
        for (int i = 0; i < count; ++i) {
            GMimeObject* part = g_mime_multipart_get_part(multipart, i);
            if (is_attachment(part)) {
                continue;
            }
            if (GMimeObject* body = body_of(part)) {
                return body;
            }
        }
        return nullptr;
    }
    return is_text_body(object) ? object : nullptr;
}

// The part's content with its transfer encoding undone (quoted-printable, base64 and
// uuencode, leniently: what does not decode stays as it stands), of at most
// stored_body_limit bytes.
std::string decoded_content(GMimePart* part) {
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    if (content == nullptr) {
        return {};
    }
    GMimeStream* raw = g_mime_data_wrapper_get_stream(content);
    g_mime_stream_reset(raw);
    Owned<GMimeStream> stream(g_mime_stream_filter_new(raw));
    const GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(content);
    if (encoding == GMIME_CONTENT_ENCODING_BASE64 ||
        encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE ||
        encoding == GMIME_CONTENT_ENCODING_UUENCODE) {
        Owned<GMimeFilter> decoder(g_mime_filter_basic_new(encoding, FALSE));
        g_mime_stream_filter_add(GMIME_STREAM_FILTER(stream.get()), decoder.get());
    }
    std::string bytes;
    std::array<char, 65536> buffer{};
    while (bytes.size() < stored_body_limit) {
        const std::size_t want = std::min(buffer.size(), stored_body_limit - bytes.size());
        const ssize_t got = g_mime_stream_read(stream.get(), buffer.data(), want);
        if (got <= 0) {
            break;
        }
        bytes.append(buffer.data(), static_cast<std::size_t>(got));
    }
    return bytes;
}

// The body's text in Windows-1252, line ends as they came.
std::string body_text(GMimeObject* body) {
    const std::string bytes = decoded_content(GMIME_PART(body));
    const char* label = g_mime_object_get_content_type_parameter(body, "charset");
    const std::optional<Charset> declared =
        label != nullptr ? charset_of_label(label) : std::nullopt;
    const Charset charset = declared.value_or(charset_of_undeclared(bytes));
    std::u32string text = decode(bytes, charset);
    if (charset == Charset::utf8 && !text.empty() && text.front() == 0xFEFF) {
        text.erase(0, 1); // a byte order mark is no text
    }
    if (is_type(body, "text", "html")) {
        text = text_of_html(text);
    } else if (equals_ignoring_case(g_mime_object_get_content_type_parameter(body, "format"),
                                    "flowed")) {
        const char* delsp = g_mime_object_get_content_type_parameter(body, "delsp");
        text = unflowed(text, equals_ignoring_case(delsp, "yes"));
    }
    return encode_windows_1252(text);
}

// A header value as it reads: unfolded, encoded words decoded, in Windows-1252, on one line.
std::string header_text(GMimeParserOptions* options, const char* raw) {
    std::string unfolded(raw == nullptr ? "" : raw);
    std::erase_if(unfolded, [](char c) { return c == '\r' || c == '\n'; });
    const std::unique_ptr<char, GFree> decoded(
        g_mime_utils_header_decode_text(options, unfolded.c_str()));
    std::string text = encode_windows_1252(decode(decoded ? decoded.get() : "", Charset::utf8));
    // An encoded word may hold a line break of its own; in a header line it is a space.
    std::replace_if(
        text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    return text;
}

// The Message-ID as a key: printable characters only, nothing that could split a line.
std::string message_id_of(GMimeMessage* message) {
    const char* id = g_mime_message_get_message_id(message);
    std::string key(id == nullptr ? "" : id);
    std::erase_if(key, [](char c) { return c <= ' ' || c > '~'; });
    return key;
}

DecodedMail decode_stream(GMimeStream* stream) {
    const auto options = lenient_options();
    Owned<GMimeParser> parser(g_mime_parser_new_with_stream(stream));
    g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
    g_mime_parser_set_persist_stream(parser.get(), TRUE);
    const Owned<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), options.get()));
    DecodedMail mail;
    if (!message) {
        return mail;
    }
    // An mbox "From " line in front of the mail is no header line (its name would hold a
    // space): the parser leaves it out, as every line that is no header.
    GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(message.get()));
    const int count = g_mime_header_list_get_count(headers);
    for (int i = 0; i < count; ++i) {
        GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
        mail.stored.append(g_mime_header_get_name(header)).append(":");
        mail.stored.append(header_text(options.get(), g_mime_header_get_raw_value(header)));
        mail.stored.append(line_end);
    }
    mail.stored.append(line_end);
    if (GMimeObject* body = body_of(g_mime_message_get_mime_part(message.get()))) {
        mail.stored.append(with_cr_before_lf(body_text(body)));
    }
    mail.message_id = message_id_of(message.get());
    return mail;
}

void start_library() {
    static const bool started = [] {
        g_mime_init();
        return true;
    }();
    (void)started;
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
    start_library();
    const Owned<GMimeStream> stream(
        g_mime_stream_mem_new_with_buffer(delivered.data(), delivered.size()));
    return decode_stream(stream.get());
}

DecodedMail decode_mail_in_file(int fd) {
    start_library();
    const int own = ::dup(fd);
    if (own < 0) {
        return {};
    }
    const Owned<GMimeStream> stream(g_mime_stream_fs_new_with_bounds(own, 0, -1));
    return decode_stream(stream.get());
}

} // namespace formrow::deliver
