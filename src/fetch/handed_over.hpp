// Which mails of the mailbox formrow-fetch has handed over (their delivery answered that the
// mail is taken), kept in the folder (.formrow-fetch-uids): the mailbox and its UIDVALIDITY
// first, then a line for each UID taken: "uid N" once all is done, "after N" while what the
// settings say becomes of a mail taken (move, delete, ...) is still to be done on the server; a
// later line of a UID counts over an earlier one. A UID names the same mail only while the
// UIDVALIDITY stays; a state of another mailbox or UIDVALIDITY counts for nothing (the record
// still knows every mail taken). Pure: text in, text out.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace formrow::fetch {

inline constexpr std::string_view handed_over_file = ".formrow-fetch-uids";

struct HandedOver {
    std::string mailbox;               // which one: "server account folder"
    std::string uid_validity;          // of that folder
    std::set<std::uint32_t> uids;      // taken
    std::set<std::uint32_t> after_due; // taken, with the settings' step on the server to do
};

HandedOver read_handed_over(std::string_view text);

// The whole file, as it is written anew.
std::string handed_over_text(const HandedOver& state);

// The line that adds one UID as done, as it is appended after each mail.
std::string handed_over_line(std::uint32_t uid);

// The line that adds one UID as taken, with the settings' step on the server still to do.
std::string after_due_line(std::uint32_t uid);

} // namespace formrow::fetch
