#include "deliver/mail_facts.hpp"

#include "deliver/record.hpp"
#include "fields/registration.hpp"
#include "platform/sha256.hpp"

namespace formrow::deliver {
namespace {

constexpr std::string_view kind_names[] = {"registration", "no-label", "report"};

bool is_registration(const mail::DecodedMail& mail) {
    return !mail.report && fields::holds_form_label(mail.stored);
}

// The mail whose key a mail has: the first registration forwarded in it (followed into the
// mails forwarded in that one), else the mail itself.
const mail::DecodedMail& keyed_mail(const mail::DecodedMail& mail) {
    for (const mail::DecodedMail& forwarded : mail.forwarded) {
        if (is_registration(forwarded)) {
            return keyed_mail(forwarded);
        }
    }
    return mail;
}

} // namespace

MailFacts facts_of(const mail::DecodedMail& mail) {
    MailFacts facts;
    facts.kind = mail.report             ? MailKind::report
                 : is_registration(mail) ? MailKind::registration
                                         : MailKind::no_label;
    const mail::DecodedMail& keyed = keyed_mail(mail);
    facts.key = record_line(keyed.message_id, keyed.stored);
    facts.key_as_before = record_line_as_before(
        mail.message_id, mail.stored_as_before.empty() ? mail.stored : mail.stored_as_before);
    facts.stored_hash = platform::sha256_hex(mail.stored);
    return facts;
}

std::string serialized(const MailFacts& facts) {
    return std::string(kind_names[static_cast<int>(facts.kind)]) + "\n" + facts.key + "\n" +
           facts.key_as_before + "\n" + facts.stored_hash + "\n";
}

std::optional<MailFacts> parsed(std::string_view text) {
    MailFacts facts;
    std::string_view lines[4];
    for (std::string_view& line : lines) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos) {
            return std::nullopt;
        }
        line = text.substr(0, end);
        text.remove_prefix(end + 1);
    }
    bool known = false;
    for (int kind = 0; kind < 3; ++kind) {
        if (lines[0] == kind_names[kind]) {
            facts.kind = static_cast<MailKind>(kind);
            known = true;
        }
    }
    if (!known || lines[1].empty() || lines[2].empty() || lines[3].empty() || !text.empty()) {
        return std::nullopt;
    }
    facts.key = std::string(lines[1]);
    facts.key_as_before = std::string(lines[2]);
    facts.stored_hash = std::string(lines[3]);
    return facts;
}

} // namespace formrow::deliver
