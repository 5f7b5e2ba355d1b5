// Which mails of the mailbox formrow-fetch has handed over (their delivery answered that the
// mail is taken), kept in the folder (.formrow-fetch-uids), written whole in place of the old
// one each time (never a line appended: no cut write leaves half a state): the mailbox and its
// UIDVALIDITY first, then
//   "uid N" or "uid N:M"   the UIDs taken with all done;
//   "after N LINE"         taken, the settings' step (move, delete, ...) still to do on the
//                          server; LINE is the record's line by which the delivery knows the
//                          mail as taken (its row or its kept copy), which must be in the record
//                          before the step is done;
//   "copying N LINE"       taken, its copy to move_to sent (a server without MOVE) but not
//                          known to be done: the next run looks for it in move_to first;
//   "copied N LINE"        taken and copied to move_to: only the deletion of the original is
//                          still to do, and the copy is never sent again;
//   "too-large N SIZE"     not fetched: its SIZE bytes are beyond what a run reads; said once;
//   "broken N COUNT"       its answer broke the connection in COUNT runs: tried again first, alone;
//   "unreadable N"         its answer broke the connection in broken_runs_limit runs: said once
//                          as a mail to take in a mail program, not asked for again;
//   "known E M H"          at the end of the last run the folder held E mails, the highest UID
//                          among them M, and every mail up to UID H was handed over: the next
//                          run asks only for the UIDs above H, as long as the folder then holds
//                          E mails and those above M.
// A UID names the same mail only while the UIDVALIDITY stays; a state of another mailbox or
// UIDVALIDITY counts for nothing (the record still knows every mail taken). The lines of version
// 1.5.0 ("uid N", "after N" without its line) are read as well. Pure: text in, text out.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace formrow::fetch {

inline constexpr std::string_view handed_over_file = ".formrow-fetch-uids";

struct HandedOver {
    std::string mailbox;                              // which one: "server account folder"
    std::string uid_validity;                         // of that folder
    std::set<std::uint32_t> uids;                     // taken (those below among them)
    std::map<std::uint32_t, std::string> after_due;   // the settings' step to do: the proof
    std::map<std::uint32_t, std::string> copying;     // its copy sent, perhaps done
    std::map<std::uint32_t, std::string> copied;      // copied to move_to, the original to delete
    std::map<std::uint32_t, std::uint64_t> too_large; // not fetched, and how large
    std::map<std::uint32_t, std::uint32_t> broken;    // broke the connection, in how many runs
    std::set<std::uint32_t> unreadable;               // broke it too often: not asked for again
    // What the last run knew of the folder (0 0 0: nothing; the whole folder is asked for).
    std::uint32_t exists = 0;
    std::uint32_t highest_seen = 0;
    std::uint32_t handed_over_up_to = 0;
};

// After a mail's answer broke the connection in this many runs, it is no longer asked for.
inline constexpr std::uint32_t broken_runs_limit = 3;

HandedOver read_handed_over(std::string_view text);

// The whole file, as it is written anew.
std::string handed_over_text(const HandedOver& state);

} // namespace formrow::fetch
