// iconv_open, iconv and iconv_close for the whole of formrow-deliver, over the compiled-in
// charsets of charsets.hpp.
//
// The MIME library converts the charsets of encoded header words through iconv. The C
// library's iconv loads a conversion module of the running system for every charset but
// UTF-8 and ASCII, and a static program cannot rely on those: in an empty root there are
// none, and on another distribution they belong to another C library. Defined here, these
// three take the place of the C library's in the link, so that a word in ISO-8859-1 reads the
// same wherever the program runs. It converts from every charset of charsets.hpp but the
// stateful ISO-2022-JP into UTF-8 or Windows-1252; anything else is refused (EINVAL), as iconv
// refuses an unknown charset; the library then reads the bytes as UTF-8 where they are valid and
// as Windows-1252 otherwise (its fallback charsets, set in mail_decoding.cpp).
#include "mail/charsets.hpp"

#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iconv.h>
#include <new>
#include <string>

namespace formrow::mail {
namespace {

struct Conversion {
    Charset from;
    Charset to;
};

// The charset of an iconv name; suffixes such as "//TRANSLIT" are not honoured.
std::optional<Charset> charset_of_iconv_name(const char* name) {
    const std::string_view whole(name);
    return charset_of_label(whole.substr(0, whole.find("//")));
}

// One character of in, as the charset reads it: its code point and byte count, 0 bytes for
// a UTF-8 sequence that the end of in cuts short, -1 for an invalid one.
int read_one(Charset from, std::string_view in, char32_t& code_point) {
    if (from != Charset::utf8) {
        return static_cast<int>(next_char(in, from, code_point));
    }
    if (const std::size_t length = utf8_sequence(in, code_point); length > 0) {
        return static_cast<int>(length);
    }
    const gunichar read = g_utf8_get_char_validated(in.data(), static_cast<gssize>(in.size()));
    return read == static_cast<gunichar>(-2) ? 0 : -1; // -2: cut short by the end
}

// The bytes of one character in the charset (UTF-8 or Windows-1252); empty when it lacks it.
std::string written(Charset to, char32_t code_point) {
    std::string out;
    if (to == Charset::utf8) {
        append_utf8(out, code_point);
    } else if (const std::optional<char> byte = windows_1252_byte(code_point)) {
        out += *byte;
    }
    return out;
}

} // namespace
} // namespace formrow::mail

extern "C" {

iconv_t iconv_open(const char* tocode, const char* fromcode) {
    using namespace formrow::mail;
    const std::optional<Charset> to = charset_of_iconv_name(tocode);
    const std::optional<Charset> from = charset_of_iconv_name(fromcode);
    // The library converts into UTF-8; a stateful charset is read whole by decode() instead.
    if (!to || !from || (*to != Charset::utf8 && *to != Charset::windows_1252) ||
        *from == Charset::iso_2022_jp || *from == Charset::replacement) {
        errno = EINVAL;
        return reinterpret_cast<iconv_t>(std::intptr_t{-1});
    }
    auto* conversion = new (std::nothrow) Conversion{*from, *to};
    if (conversion == nullptr) {
        errno = ENOMEM;
        return reinterpret_cast<iconv_t>(std::intptr_t{-1});
    }
    return conversion;
}

std::size_t iconv(iconv_t cd, char** inbuf, std::size_t* inbytesleft, char** outbuf,
                  std::size_t* outbytesleft) {
    using namespace formrow::mail;
    const auto* conversion = static_cast<const Conversion*>(cd);
    if (inbuf == nullptr || *inbuf == nullptr) {
        return 0; // no shift state to reset or write
    }
    while (*inbytesleft > 0) {
        char32_t code_point = 0;
        const int read =
            read_one(conversion->from, std::string_view(*inbuf, *inbytesleft), code_point);
        if (read <= 0) {
            errno = read == 0 ? EINVAL : EILSEQ;
            return static_cast<std::size_t>(-1);
        }
        const std::string bytes = written(conversion->to, code_point);
        if (bytes.empty()) {
            errno = EILSEQ;
            return static_cast<std::size_t>(-1);
        }
        if (bytes.size() > *outbytesleft) {
            errno = E2BIG;
            return static_cast<std::size_t>(-1);
        }
        std::memcpy(*outbuf, bytes.data(), bytes.size());
        *outbuf += bytes.size();
        *outbytesleft -= bytes.size();
        *inbuf += read;
        *inbytesleft -= static_cast<std::size_t>(read);
    }
    return 0;
}

int iconv_close(iconv_t cd) {
    delete static_cast<formrow::mail::Conversion*>(cd);
    return 0;
}

} // extern "C"
