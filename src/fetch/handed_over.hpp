// Which mails of the mailbox formrow-fetch has handed over (their delivery answered that the
// mail is taken), kept in the folder (.formrow-fetch-uids): the mailbox, its UIDVALIDITY, and
// the UIDs. A UID names the same mail only while the UIDVALIDITY stays; a state of another
// mailbox or UIDVALIDITY counts for nothing (the record still knows every mail taken).
// Pure: text in, text out.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace formrow::fetch {

inline constexpr std::string_view handed_over_file = ".formrow-fetch-uids";

struct HandedOver {
    std::string mailbox;      // which one: "server account folder"
    std::string uid_validity; // of that folder
    std::set<std::uint32_t> uids;
};

HandedOver read_handed_over(std::string_view text);

// The whole file, as it is written anew.
std::string handed_over_text(const HandedOver& state);

// The line that adds one UID, as it is appended after each mail.
std::string handed_over_line(std::uint32_t uid);

} // namespace formrow::fetch
