// The record of the mails that a folder has taken (.formrow-deliver-ids): the mails whose rows
// are stored, and the mails kept aside as no registration. One line per mail, its key:
// "MESSAGE-ID SHA256" or, for a mail without a Message-ID, "SHA256" alone. The Message-ID is
// kept whole, every byte of it, with the bytes that a line cannot hold (and "%") written as
// %XX; SHA256 is the hash of the mail as it was stored, without the empty lines and the line
// end at its end, in hexadecimal. A mail counts as taken when its line is there: the same
// Message-ID and the same stored text. The trace lines that each hop adds are not stored, and
// folded header lines are stored unfolded, so a mail delivered again is the same mail; two
// different mails under one Message-ID are two.
//
// Each stored row's line is followed by the line of its answers ("answers WHEN SHA256": when
// the row was stored, in UTC, and the hash of the form's lines as the registration shows
// them), by which a registration is known whatever mail carries it: the same answers again
// under another key (a resend, a list's copy, a forward) are no second row. Versions 1.5.0
// wrote "answers SHA256" and, for a registration shown inline in a forward,
// "forwarded SHA256"; both are read as the same.
//
// Since 1.7.0 a stored row's key is followed by the line of its booking instead, "booking WHEN
// NAME FREETEXT SHA256": when it was stored, the Name as the row holds it (one word, %XX for
// blanks and what a line cannot hold; "-" for none), the SHA-256 of its free text and the
// SHA-256 of the rest of its row (fields/booking.hpp). The same booking again is a repeat, with
// another free text an addendum; either way no second row, and what is said names the booking
// as this line holds it. A mail with a Message-ID also has "booked SHA256", of its Message-ID
// and booking: the same mail through a mailing list (another subject, a footer) is taken
// before. The "answers" lines of 1.5.0 and 1.6.0 knew neither the dates nor the free text: one
// that a mail's form lines match makes it perhaps a repeat, kept aside for the office.
//
// A mail kept aside has its key as its line; a mail kept aside for its own words besides the
// row it gave has "words KEY" (its key is the row's); a kept mail whose row the office took
// later ("formrow-deliver --take") has "taken KEY" as the key of that row.
//
// Before a row is stored or a mail kept aside, a pending line says so ("pending row END
// MAILHASH KEY": where the table ended before the row, and the SHA-256 of mail.txt; "pending
// kept NAME KEY"); the mail's own line completes it, "void KEY" says that it came to nothing. A
// pending line that nothing completed (the delivery was killed, the power failed) is settled
// by the next delivery into the folder, before anything else.
//
// People may open the record: it is read back after an editor saved it with CR LF, without
// its last line end, with blank lines or with spaces around a line.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace formrow::deliver {

// More than any line of the record: the record is read in pieces of this size.
inline constexpr std::size_t record_piece = std::size_t{256} << 10;

// The record's line for a mail, its key, without its line end.
std::string record_line(std::string_view message_id, std::string_view stored_mail);

// The line of a registration's answers (the form's lines, fields/registration.hpp) as it is
// looked for: "answers SHA256". It matches a line of either kind with that hash, whatever
// stands between.
std::string answers_line(std::string_view answers);
// The same as it is written beside a stored row: "answers WHEN SHA256", WHEN the time given
// (UTC, "2026-12-15T10:01:00Z").
std::string answers_line_stored(std::string_view answers_line, std::string_view when);
// When the registration of an answers line read back was stored, as people read it
// ("2026-12-15 10:01 UTC"); empty when the line does not say (1.5.0's lines).
std::string stored_when(std::string_view answers_line);

// The line of a booking as it is looked for, "booking SHA256" (its rest of the row's hash), and
// as it is written beside a stored row.
std::string booking_line(std::string_view booking_hash);
std::string booking_line_stored(std::string_view booking_hash, std::string_view free_text_hash,
                                std::string_view name, std::string_view when);
// A booking line read back: who and when, as people read it ("2026-12-15 10:01 UTC"), and the
// hash of its free text; nullopt for a line that is no booking line.
struct BookingRecorded {
    std::string name;
    std::string when;
    std::string free_text_hash;
};
std::optional<BookingRecorded> booking_recorded(std::string_view line);
// The line of a mail's Message-ID and booking, "booked SHA256", from the mail's key (which
// holds its Message-ID); empty for a key without one.
std::string booked_line(std::string_view key, std::string_view booking_hash,
                        std::string_view free_text_hash);

// The record's line of a mail kept aside for its words beside the row it gave, and of the row
// of a kept mail that the office took.
std::string words_line(std::string_view key);
std::string taken_line(std::string_view key);

// The pending lines and the void line, without their line ends.
std::string pending_row_line(std::int64_t table_end, std::string_view mail_hash,
                             std::string_view key);
std::string pending_kept_line(std::string_view name, std::string_view key);
std::string void_line(std::string_view key);

// A pending line, read back.
struct Pending {
    enum class Kind { row, kept };
    Kind kind = Kind::row;
    std::int64_t table_end = 0; // row: where the table ended before the row, its offset
    std::string mail_hash;      // row: the SHA-256 of mail.txt as stored for it
    std::string name;           // kept: the file's name in the folder of kept mails
    std::string key;            // the mail's line
};

// The pending line that the record's last line is, if it is one (blank lines and blanks
// around it do not count).
std::optional<Pending> pending_at_end(std::string_view record_tail);

// The line that version 1.3.0 wrote for a mail (its hash of the text as it stored it, line
// ends at the end included), so that a mail taken by that version is known after an update.
std::string record_line_as_before(std::string_view message_id, std::string_view stored_mail);

// The form in which two lines of the record are the same line: without the blanks around it,
// one space after its first word; a line of answers of either kind as "answers HASH", whatever
// stands between (when it was stored). A line looked for is found where the forms are equal.
std::string lookup_form(std::string_view line);
// Whether the line is one that only settles a delivery (a pending or a void line): no mail is
// known by it.
bool is_settling_line(std::string_view line);

// The first line of the record that is one of the lines (blanks around it left out), as it
// stands; nullopt when there is none. The lines that settle a delivery are no mail's.
std::optional<std::string> record_find(std::string_view record, std::span<const std::string> lines);
// For each of the lines that the record holds, held is set (held is as many as lines).
void record_find_each(std::string_view record, std::span<const std::string> lines,
                      std::vector<bool>& held);
// True if the record holds one of the lines.
bool record_holds(std::string_view record, std::span<const std::string> lines);

// What to append to a record of these bytes: the line on a line of its own.
std::string record_append(std::string_view record, std::string_view line);

} // namespace formrow::deliver
