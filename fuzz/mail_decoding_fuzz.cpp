// Decodes arbitrary bytes as a delivered mail and checks what every stored mail must be: a
// CR before every LF, and no longer than twice the delivered bytes plus a line end (decoding
// only ever shortens text, converting into Windows-1252 never lengthens it, and each LF gains
// at most one CR); that the mail's line in the record of stored mails is one line of
// printable words; and that each registration the mail is found to hold has the form's shape
// in its own text, and its facts read back as they were written.
#include "deliver/mail_facts.hpp"
#include "deliver/record/record.hpp"
#include "fields/registration.hpp"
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
    const formrow::deliver::MailFacts facts = formrow::deliver::facts_of(mail);
    for (const formrow::deliver::Registration& registration : facts.registrations) {
        if (formrow::fields::form_in(registration.text).labels <
                formrow::fields::labels_of_a_registration ||
            registration.size != registration.text.size()) {
            std::fprintf(stderr, "a registration without the form's shape\n");
            std::abort();
        }
    }
    const auto parsed = formrow::deliver::parsed(formrow::deliver::serialized(facts));
    bool same = parsed && parsed->kept == facts.kept && parsed->key == facts.key &&
                parsed->key_as_before == facts.key_as_before &&
                parsed->kept_line == facts.kept_line &&
                parsed->registrations.size() == facts.registrations.size();
    for (std::size_t i = 0; same && i < facts.registrations.size(); ++i) {
        const auto& a = facts.registrations[i];
        const auto& b = parsed->registrations[i];
        same = a.size == b.size && a.text_hash == b.text_hash && a.key == b.key &&
               a.key_as_before == b.key_as_before && a.answers == b.answers && a.name == b.name;
    }
    if (!same) {
        std::fprintf(stderr, "the mail's facts do not read back as written\n");
        std::abort();
    }
    return 0;
}
