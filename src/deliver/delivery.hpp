// One delivery of a mail into a folder, step by step: decoded, the folder locked, a pending
// line of an earlier delivery settled, the mail looked up in the record, then either its row
// stored by formrow or, for a mail that is no registration, the mail kept aside as it came.
// Each mail once: a mail in the record is taken without a second row or copy.
#pragma once

#include "deliver/failure.hpp"
#include "deliver/folder.hpp"
#include "deliver/mail_facts.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace formrow::deliver {

// The most bytes of a mail that a delivery decodes (formrow-fetch reads no larger one): an
// office's largest mail is some tens of megabytes, a form's some kilobytes, and the mail
// systems' own limits are lower (Postfix's message_size_limit 10 MB, Exim's 50 MB). A larger
// mail is kept aside as it came, undecoded, its size said: memory stays within this bound and
// a small constant whatever comes in.
inline constexpr std::int64_t mail_size_limit = std::int64_t{64} << 20;

// What became of a mail that was taken, as a whole.
enum class Taken {
    row,    // a row of a registration it holds is stored now
    kept,   // it was kept aside now, and no row stored
    before, // nothing new: what it holds was taken before (it is in the record)
};

struct Delivered {
    // Set when the mail is not taken now: it is to be delivered again, and this says why. Rows
    // of other registrations in it may be stored already: the record knows them.
    Failure failure;
    Taken taken = Taken::before; // when there is no failure
    // Said besides, also when the mail is taken: that the record could not be completed.
    std::string note;
    // It holds a registration: its row is stored now or was before.
    bool registration = false;
    int rows = 0;                         // rows stored now
    int before = 0;                       // registrations in it taken before
    KeptBecause kept = KeptBecause::none; // kept aside now, and why
    std::string kept_as;                  // then its name in the folder of kept mails
    std::int64_t size = 0;                // its size, where it is too large (too_large)
    // The registrations taken before that it repeats under another key, each as the record
    // names it ("a repeat of the registration of NAME stored WHEN", "... of the booking of NAME
    // stored WHEN with another free text (...)"): no row is stored for them.
    std::vector<std::string> repeats;
    // The sender's form changed (labels its registrations carried are missing now, or its mails
    // come as a form formrow cannot read): what changed and what to do; empty when it did not.
    std::string form_changed;
    std::string taken_from; // a kept mail taken by the office: its name before, and now
    std::string taken_as;
    // When the mail is taken: a line of the record by which it is known as taken (the key of its
    // row, or of its kept copy), for whoever must know that it is before acting on the mail
    // (formrow-fetch, before it moves or deletes it on the server).
    std::string recorded_as;
    // The mail as the system's log names it: its Message-ID, or "a mail without Message-ID".
    std::string named = "a mail";
    // The mail as a mail program lists it (its Date, From and Subject, decoded; empty when it
    // was not decoded), so that the office finds it there.
    std::string date;
    std::string from;
    std::string subject;
};

// The file at the folder's top that tells the office when its form changed, one notice a line.
inline constexpr std::string_view form_changed_file = "formular-geaendert.txt";

// What became of the mail, in words: "the row is stored", "3 rows stored", "not a
// registration (a reply): kept as nicht-eingetragen/NAME", ...
std::string what_became(const Delivered& delivered);

// The line of the delivery in the system's log: the mail, and what became of it (or why it is
// deferred): "<a81c3f@forms.example.org>: the row is stored".
std::string log_line(const Delivered& delivered);

// Delivers the mail held in the file spool (the bytes as the mail system handed them over, read
// from its start) into the folder, running formrow (the program of that path) for its row.
Delivered deliver_spooled_mail(const Folder& folder, NativeFile spool, const std::string& formrow);

// The office's last word on a mail kept aside: takes the kept mail of that name (in the folder
// of kept mails; "nicht-eingetragen/NAME" or NAME) as a registration, decoded as a delivery:
// the registrations it holds, or else its own text, each its row once (the record knows it as
// taken), whatever made it kept (a repeat, a reply, a form with a changed label). A mail kept
// for its words beside a row that is stored gives no second row. The kept file then has a
// name that says so (folder.hpp's taken_suffix).
Delivered take_kept_mail(const Folder& folder, std::string_view name, const std::string& formrow);

// The name in the folder of kept mails that the office gave for --take: "nicht-eingetragen/NAME",
// NAME alone or a path that ends so; nullopt for any other (a name of another folder, "..").
std::optional<std::string> kept_mail_name(std::string_view given);

} // namespace formrow::deliver
