// Decodes arbitrary bytes as a delivered mail and checks what every stored mail must be: a
// CR before every LF, and no longer than twice the delivered bytes plus a line end (decoding
// only ever shortens text, converting into Windows-1252 never lengthens it, and each LF gains
// at most one CR); and that the mail's line in the record of stored mails is one line of
// printable words.
#include "deliver/record.hpp"
#include "mail/mail_decoding.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view delivered(reinterpret_cast<const char*>(data), size);
    const formrow::mail::DecodedMail mail = formrow::mail::decode_mail(delivered);
    const std::string& stored = mail.stored;
    if (stored.size() > 2 * size + 2) {
        std::fprintf(stderr, "stored %zu bytes of %zu delivered\n", stored.size(), size);
        std::abort();
    }
    for (std::size_t at = stored.find('\n'); at != std::string::npos;
         at = stored.find('\n', at + 1)) {
        if (at == 0 || stored[at - 1] != '\r') {
            std::fprintf(stderr, "an LF without its CR at %zu\n", at);
            std::abort();
        }
    }
    const std::string line = formrow::deliver::record_line(mail.message_id, stored);
    for (const char c : line) {
        if (c < ' ' || c > '~') {
            std::fprintf(stderr, "a record line with byte %d\n", static_cast<unsigned char>(c));
            std::abort();
        }
    }
    if (std::count(line.begin(), line.end(), ' ') > 1 ||
        !formrow::deliver::record_holds(line + "\n", std::array{line})) {
        std::fprintf(stderr, "a record line that does not read back: %s\n", line.c_str());
        std::abort();
    }
    return 0;
}
