// The record of the mails whose rows are stored in a folder (.formrow-deliver-ids): one line
// per mail, "MESSAGE-ID SHA256" or, for a mail without a Message-ID, "SHA256" alone. The
// Message-ID is kept whole, every byte of it, with the bytes that a line cannot hold (and
// "%") written as %XX; SHA256 is the hash of the mail as it was stored, in hexadecimal.
// A mail counts as stored when its line is there: the same Message-ID and the same stored
// text. The trace lines that each hop adds are not stored, so a mail delivered again is the
// same mail; two different mails under one Message-ID are two.
//
// People may open the record: it is read back after an editor saved it with CR LF, without
// its last line end, with blank lines or with spaces around a line.
#pragma once

#include <string>
#include <string_view>

namespace formrow::deliver {

// The record's line for a mail, without its line end.
std::string record_line(std::string_view message_id, std::string_view stored_mail);

// True if the record holds that line; found by the hash that ends it, which is searched
// with skips of up to its length.
bool record_holds(std::string_view record, std::string_view line);

// What to append to a record of these bytes: the line on a line of its own.
std::string record_append(std::string_view record, std::string_view line);

} // namespace formrow::deliver
