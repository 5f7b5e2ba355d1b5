// What a delivery needs to know of a decoded mail: whether it is a registration, its key in
// the record, and the fingerprint of the text stored as mail.txt. Pure: bytes in, facts out.
#pragma once

#include "mail/mail_decoding.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace formrow::deliver {

enum class MailKind {
    registration, // its own unquoted text holds a form label: it becomes a row
    no_label,     // no form label: kept aside
    report,       // a delivery or read report: kept aside, whatever it holds
};

struct MailFacts {
    MailKind kind = MailKind::no_label;
    std::string key;           // its line in the record (record.hpp)
    std::string key_as_before; // the line version 1.3.0 wrote for it
    std::string stored_hash;   // the SHA-256 of the text stored as mail.txt
};

// The facts of a mail. A registration forwarded in it as an attachment gives it its key (the
// forwarded mail's own Message-ID and stored text), so that the registration delivered
// directly and a colleague's forward of it are one mail, in either order.
MailFacts facts_of(const mail::DecodedMail& mail);

// The facts as one text, and back; nullopt for a text that holds none.
std::string serialized(const MailFacts& facts);
std::optional<MailFacts> parsed(std::string_view text);

} // namespace formrow::deliver
