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

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace formrow::deliver {

// Why a mail is kept aside.
enum class KeptBecause {
    none,         // it is not kept
    no_form,      // its text has not the form's shape
    unreadable,   // it has the form's shape only as a person reads it, not as formrow does
    reply,        // it answers a mail: it quotes, never holds, a registration
    report,       // a delivery or read report
    auto_reply,   // an automatic reply (a vacation notice)
    words,        // words of its own besides the registrations it holds
    too_many,     // it holds more mails than are looked into
    repeat,       // (decided by the delivery) it repeats a registration taken before
    parts_differ, // its plain and HTML texts hold the form with other answers: for a look
    outlook,      // it holds an Outlook part (winmail.dat) whose text formrow cannot read
    too_large,    // (decided by the delivery) larger than a delivery reads: kept undecoded
};

// A registration that a mail holds: its row is to be stored once.
struct Registration {
    std::string text;          // the text to store as mail.txt (not in serialized facts)
    std::size_t size = 0;      // its length
    std::string text_hash;     // its SHA-256
    std::string key;           // its line in the record (record.hpp)
    std::string key_as_before; // the line version 1.3.0 wrote for it (the mail's own only)
    std::string answers;       // the line of its form lines as 1.5.0 and 1.6.0 wrote them
    std::string name;          // its Name as formrow reads it
    // What it books (fields/booking.hpp): the SHA-256 of its row but the free text, and of the
    // free text; the free text as the row holds it (at most quote_limit bytes), to quote; which
    // labels formrow finds in it.
    std::string booking_hash;
    std::string free_text_hash;
    std::string free_text;
    std::uint32_t labels_found = 0;
};

// The most of a free text that is quoted when a mail adds another one to a booking.
inline constexpr std::size_t quote_limit = 300;

// A line of the mail's own text around its form that says something: a fingerprint of it (the
// registration's answers in it left out, so that "New submission from Hanna Beispiel" is the
// same line for every registrant), where it stands, and whether it reads as a form mailer's
// line (fields/registration.hpp's is_form_lead_line; a forward's lines before the form never).
struct LineAround {
    std::string fingerprint;
    bool before = false;
    bool mailer_like = false;
};

struct MailFacts {
    std::vector<Registration> registrations;
    KeptBecause kept = KeptBecause::none;
    // Who sent it: the address of its From, in lower case.
    std::string sender;
    // The mail as a mail program lists it, to find it there: its Date, From and Subject.
    std::string date;
    std::string from;
    std::string subject;
    // The lines around the form of its own text, when that form gives a row.
    std::vector<LineAround> around;
    // That form is the mail's own (not forwarded): its lines are its sender's form mailer's.
    bool own_form_sent = false;
    // It says something of its own besides those lines (a mail it carries does, or it holds a
    // form formrow cannot read besides its rows).
    bool words_elsewhere = false;
    // Its plain and its HTML text both hold the form, and the one not taken holds answers that
    // the row lacks: kept for a look.
    bool parts_differ = false;
    std::string key;           // the mail's own line in the record
    std::string key_as_before; // the line version 1.3.0 wrote for it
    // The record's line of the mail kept aside: its key, or "words KEY" where it is kept besides
    // the row of its own text (stored under its key).
    std::string kept_line;
};

// The facts of a mail, judged by the word lists alone (as the first mail of a sender is).
MailFacts facts_of(const mail::DecodedMail& mail);

// The facts judged again with what the folder knows of the sender's form mailer: the lines it
// wrote around earlier forms (learned says which fingerprint is one of them) are no words.
void judge_words_again(MailFacts& facts, const std::function<bool(std::string_view)>& learned);

// Whether the lines around a form hold words of the writer's own: a line that the sender's form
// mailer wrote around earlier forms (learned) is none, nor is one line before the form that
// reads as a form mailer's lead, nor a line after it that reads as a form mailer's.
bool words_remain(const std::vector<LineAround>& around,
                  const std::function<bool(std::string_view)>& learned);

// The fingerprint of a line around a form, the answers given left out.
std::string line_fingerprint(std::string_view line, const std::vector<std::string>& answers);

// The registrations a kept mail gives when the office takes it ("--take"): those it holds,
// or else its own text as one; each keyed as taken (record.hpp's taken_line).
std::vector<Registration> registrations_taken(const mail::DecodedMail& mail,
                                              const MailFacts& facts);

// The record's line of the answers of a registration stored as this text, as 1.5.0 and 1.6.0
// wrote it and as it is looked for: "answers SHA256" of the form's lines in its body.
std::string answers_line_of(std::string_view stored);

// What the record keeps of a registration stored as this text: its booking's and free text's
// hashes, its Name and its free text (to quote), the labels found; the fields of Registration.
void booking_of_stored(std::string_view stored, Registration& registration);

// The facts as one text, and back; nullopt for a text that holds none. The registrations'
// texts travel apart, one after another in a file of the delivery (started_programs.hpp):
// parsed facts have their sizes, not their texts.
std::string serialized(const MailFacts& facts);
std::optional<MailFacts> parsed(std::string_view text);

} // namespace formrow::deliver
