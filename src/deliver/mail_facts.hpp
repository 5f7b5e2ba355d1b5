// What a delivery needs to know of a decoded mail: the registrations it holds, each to be
// its row once, and whether the mail itself is kept aside, and why. Pure: bytes in, facts out.
//
// - A registration is its answers: the form's lines (fields/registration.hpp). A mail holds
//   the registration that its own text sends, or shows inline in a forward; a form mailer's
//   summary shows several, each its own. Its key is its Message-ID and stored text; whether
//   its answers were taken before under another key (a resend, a list's copy, a forward) the
//   delivery asks the record (delivery.hpp).
// - A reply is known by its text: a form it quotes (">", under an attribution line or a reply's
//   header block, in a quote of HTML, after words of the writer's own) is no registration; a
//   mail whose text is the form is one, whatever its In-Reply-To, References or subject say.
// - Each mail forwarded in it as an attachment (message/rfc822, a digest's part) that is a
//   registration is one, delivered as that mail: its own text as mail.txt, its own key. A
//   reply that attaches the registration holds it.
// - An automatic reply (RFC 3834) and a delivery or read report hold none, whatever they
//   carry.
// - The mail itself is kept aside when it holds no registration, and when it says something
//   of its own besides the registrations it holds (a forward's, a reply's or a correction's
//   words), so that no word of it is lost.
#pragma once

#include "mail/mail_decoding.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace formrow::deliver {

// Why a mail is kept aside.
enum class KeptBecause {
    none,       // it is not kept
    no_form,    // its text has not the form's shape
    unreadable, // it has the form's shape only as a person reads it, not as formrow does
    reply,      // it answers a mail: it quotes, never holds, a registration
    report,     // a delivery or read report
    auto_reply, // an automatic reply (a vacation notice)
    words,      // words of its own besides the registrations it holds
    too_many,   // it holds more mails than are looked into
    repeat,     // (decided by the delivery) it repeats a registration taken before
};

// A registration that a mail holds: its row is to be stored once.
struct Registration {
    std::string text;          // the text to store as mail.txt (not in serialized facts)
    std::size_t size = 0;      // its length
    std::string text_hash;     // its SHA-256
    std::string key;           // its line in the record (record.hpp)
    std::string key_as_before; // the line version 1.3.0 wrote for it (the mail's own only)
    std::string answers;       // the record's line of its answers, as looked for (answers_line)
    std::string name;          // its Name as formrow reads it, to say which one it is
};

struct MailFacts {
    std::vector<Registration> registrations;
    KeptBecause kept = KeptBecause::none;
    std::string key;           // the mail's own line in the record
    std::string key_as_before; // the line version 1.3.0 wrote for it
    // The record's line of the mail kept aside: its key, or "words KEY" where it is kept besides
    // the row of its own text (stored under its key).
    std::string kept_line;
};

// The facts of a mail.
MailFacts facts_of(const mail::DecodedMail& mail);

// The registrations a kept mail gives when the office takes it ("--take"): those it holds,
// or else its own text as one; each keyed as taken (record.hpp's taken_line).
std::vector<Registration> registrations_taken(const mail::DecodedMail& mail,
                                              const MailFacts& facts);

// The record's line of the answers of a registration stored as this text, as it is looked
// for: "answers SHA256" of the form's lines in its body.
std::string answers_line_of(std::string_view stored);

// The facts as one text, and back; nullopt for a text that holds none. The registrations'
// texts travel apart, one after another in a file of the delivery (started_programs.hpp):
// parsed facts have their sizes, not their texts.
std::string serialized(const MailFacts& facts);
std::optional<MailFacts> parsed(std::string_view text);

} // namespace formrow::deliver
