// What a delivery needs to know of a decoded mail: the registrations it holds, each to be
// its row once, and whether the mail itself is kept aside, and why. Pure: bytes in, facts out.
//
// - A mail straight from the form holds one registration, its own: the form's shape in its
//   own unquoted text (fields/registration.hpp). Its key is its Message-ID and stored text, so
//   that two registrations of the same text under two Message-IDs are two rows.
// - Each mail forwarded in it as an attachment (message/rfc822) that is a registration is one,
//   delivered as that mail: its own text as mail.txt, its own key. Three such attachments are
//   three rows, and each counts as taken when it comes again, alone or in another forward.
// - A forward that shows a registration inline ("WG: ..." or a forwarding line before the
//   form) holds that registration under the mail's own key, and counts as taken when the
//   registration's answers (the form's lines) are in the record: an inline forward of a
//   registration in the table gives no second row.
// - A reply (In-Reply-To, References, or a reply's subject) holds none, whatever it quotes
//   and however; nor does a delivery or read report.
// - The mail itself is kept aside when it holds no registration, and when it is a forward
//   whose own words (beyond a forwarding line and a signature) would otherwise be lost.
#pragma once

#include "mail/mail_decoding.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace formrow::deliver {

// Why a mail is kept aside.
enum class KeptBecause {
    none,    // it is not kept
    no_form, // its text has not the form's shape
    reply,   // it answers a mail: it quotes, never holds, a registration
    report,  // a delivery or read report
    forward, // a forward with words of its own besides the registrations it shows
};

// A registration that a mail holds: its row is to be stored once.
struct Registration {
    std::string text;          // the text to store as mail.txt (not in serialized facts)
    std::size_t size = 0;      // its length
    std::string text_hash;     // its SHA-256
    std::string key;           // its line in the record (record.hpp)
    std::string key_as_before; // the line version 1.3.0 wrote for it (the mail's own only)
    std::string answers;       // the record's line of its answers (answers_line_of)
};

struct MailFacts {
    std::vector<Registration> registrations;
    KeptBecause kept = KeptBecause::none;
    std::string key;           // the mail's own line in the record, for keeping it aside
    std::string key_as_before; // the line version 1.3.0 wrote for it
};

// The facts of a mail.
MailFacts facts_of(const mail::DecodedMail& mail);

// Whether a registration's stored text (header lines, an empty line, the body) shows it inline
// in a forward: a forward's subject, or a forwarding line before the form.
bool shown_in_a_forward(std::string_view stored);

// The record's line of the answers of a registration stored as this text: "answers SHA256"
// straight from the form (or attached), "forwarded SHA256" shown inline in a forward. A
// forward is taken when either is in the record; a registration straight from the form when
// a forward of it is (two straight from the form with the same answers are two rows).
std::string answers_line_of(std::string_view stored);

// The lines by which the record knows the registration as taken besides its key.
std::vector<std::string> answers_lines_to_look_up(const Registration& registration);

// The facts as one text, and back; nullopt for a text that holds none. The registrations'
// texts travel apart, one after another in a file of the delivery (started_programs.hpp):
// parsed facts have their sizes, not their texts.
std::string serialized(const MailFacts& facts);
std::optional<MailFacts> parsed(std::string_view text);

} // namespace formrow::deliver
