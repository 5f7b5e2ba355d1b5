/*
 * Turns the lines of the state into a HandedOver and a HandedOver back into lines, both with the
 * same word constants. In reading, the first word of a line picks the branch and small helpers
 * parse its numbers; a line that does not parse is passed over and the rest still counts. A taken
 * UID stands in uids whatever is left to do for it, while after_due, copying and copied say how
 * far its step has come. Writing relies on that: a UID in none of the three maps goes out as done,
 * one in several only with its furthest step.
 */
#include "fetch/handed_over.hpp"

#include <charconv>
#include <optional>

namespace formrow::fetch {
namespace {

// Each word ends in its space, which keeps the prefixes apart: "uidvalidity 3" does not start with
// "uid ".
constexpr std::string_view mailbox_word = "mailbox ";
constexpr std::string_view validity_word = "uidvalidity ";
constexpr std::string_view uid_word = "uid ";
constexpr std::string_view after_word = "after ";
constexpr std::string_view copying_word = "copying ";
constexpr std::string_view copied_word = "copied ";
constexpr std::string_view too_large_word = "too-large ";
constexpr std::string_view broken_word = "broken ";
constexpr std::string_view unreadable_word = "unreadable ";
constexpr std::string_view known_word = "known ";

// Takes the digits as a whole or not at all: "12x", an empty text, a sign and a number too large
// for Number all give nullopt. Zero is refused too, so a value that comes back can be used as a
// UID, a count or a size without another test.
template <typename Number> std::optional<Number> number_of(std::string_view digits) {
    Number number = 0;
    const auto [rest, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (error != std::errc() || rest != digits.data() + digits.size() || number == 0) {
        return std::nullopt;
    }
    return number;
}

// "N" or "N:M" (M not below N): the first and the last.
std::optional<std::pair<std::uint32_t, std::uint32_t>> range_of(std::string_view text) {
    const std::size_t colon = text.find(':');
    // Without a colon, substr(0, npos) is the whole text, so "7" becomes the pair 7 and 7.
    const auto first = number_of<std::uint32_t>(text.substr(0, colon));
    const auto last =
        colon == std::string_view::npos ? first : number_of<std::uint32_t>(text.substr(colon + 1));
    // A range wider than any mailbox is no state of one (nor a reason to fill the memory).
    constexpr std::uint32_t widest = 1U << 24;
    // The order of the tests matters: the numbers are read only once both are there, and
    // subtracted only once last is not below first, since unsigned numbers would wrap. "5:4" is
    // refused; "1:16777216" differs by 16777215 and just passes.
    if (!first || !last || *last < *first || *last - *first >= widest) {
        return std::nullopt;
    }
    return std::pair{*first, *last};
}

// "N" and what follows it after a space.
std::optional<std::pair<std::uint32_t, std::string_view>> uid_and_rest(std::string_view text) {
    const std::size_t space = text.find(' ');
    const auto uid = number_of<std::uint32_t>(text.substr(0, space));
    if (!uid) {
        return std::nullopt;
    }
    // The rest is a view into the caller's text, so whoever keeps it must copy it. "7" alone gives
    // an empty rest, not a failure.
    return std::pair{*uid,
                     space == std::string_view::npos ? std::string_view() : text.substr(space + 1)};
}

} // namespace

HandedOver read_handed_over(std::string_view text) {
    HandedOver state;
    for (std::size_t at = 0; at < text.size();) {
        // A last line without a line end is read like the others, as its end is then the end of
        // the text.
        const std::size_t end = std::min(text.find('\n', at), text.size());
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.starts_with(mailbox_word)) {
            state.mailbox = std::string(line.substr(mailbox_word.size()));
        } else if (line.starts_with(validity_word)) {
            state.uid_validity = std::string(line.substr(validity_word.size()));
        } else if (line.starts_with(uid_word)) {
            if (const auto range = range_of(line.substr(uid_word.size()))) {
                // The state writes its ranges in ascending order: each UID goes in at the end,
                // in constant time (a mailbox of 50,000 is read in a millisecond).
                const bool pending =
                    !state.after_due.empty() || !state.copying.empty() || !state.copied.empty();
                // The counter has 64 bits because a range may end at 4294967295: a 32-bit one
                // would wrap to 0 there and the loop would never end.
                for (std::uint64_t uid = range->first; uid <= range->second; ++uid) {
                    state.uids.insert(state.uids.end(), static_cast<std::uint32_t>(uid));
                    // A "uid" line settles the mail, so a step noted for it by an earlier line is
                    // dropped. Asking once before the loop is enough, as the loop only removes
                    // entries.
                    if (pending) {
                        state.after_due.erase(static_cast<std::uint32_t>(uid));
                        state.copying.erase(static_cast<std::uint32_t>(uid));
                        state.copied.erase(static_cast<std::uint32_t>(uid));
                    }
                }
            }
        } else if (line.starts_with(after_word)) {
            if (const auto found = uid_and_rest(line.substr(after_word.size()))) {
                state.uids.insert(found->first);
                state.after_due[found->first] = std::string(found->second);
            }
        } else if (line.starts_with(copying_word)) {
            if (const auto found = uid_and_rest(line.substr(copying_word.size()))) {
                state.uids.insert(found->first);
                // A sent copy is further on than a step not begun, so the UID leaves after_due. An
                // entry in copied stays, being further still, and handed_over_text then writes
                // that one.
                state.after_due.erase(found->first);
                state.copying[found->first] = std::string(found->second);
            }
        } else if (line.starts_with(copied_word)) {
            if (const auto found = uid_and_rest(line.substr(copied_word.size()))) {
                state.uids.insert(found->first);
                state.after_due.erase(found->first);
                state.copying.erase(found->first);
                state.copied[found->first] = std::string(found->second);
            }
        } else if (line.starts_with(known_word)) {
            // Zero is a valid number here (an empty folder holds 0 mails), so number_of, which
            // refuses it, cannot be used.
            std::uint32_t numbers[3] = {};
            std::string_view rest = line.substr(known_word.size());
            bool read = true;
            for (std::uint32_t& number : numbers) {
                const std::size_t space = rest.find(' ');
                const std::string_view digits = rest.substr(0, space);
                const auto [stop, error] =
                    std::from_chars(digits.data(), digits.data() + digits.size(), number);
                read = read && !digits.empty() && error == std::errc() &&
                       stop == digits.data() + digits.size();
                rest =
                    space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
            }
            // All three numbers count together or none does, and nothing can be handed over above
            // the highest UID seen. "known 12 40 38" is taken; "known 12 40 41" and "known 12 40"
            // leave the three fields as they were.
            if (read && numbers[2] <= numbers[1]) {
                state.exists = numbers[0];
                state.highest_seen = numbers[1];
                state.handed_over_up_to = numbers[2];
            }
        } else if (line.starts_with(broken_word)) {
            // Unlike the steps above, this does not enter the UID in uids: a mail that broke the
            // connection has not been taken. The same holds for the unreadable and the too large
            // ones.
            const auto found = uid_and_rest(line.substr(broken_word.size()));
            const auto count = found ? number_of<std::uint32_t>(found->second) : std::nullopt;
            if (found && count) {
                state.broken[found->first] = *count;
            }
        } else if (line.starts_with(unreadable_word)) {
            if (const auto uid = number_of<std::uint32_t>(line.substr(unreadable_word.size()))) {
                state.unreadable.insert(*uid);
            }
        } else if (line.starts_with(too_large_word)) {
            const auto found = uid_and_rest(line.substr(too_large_word.size()));
            const auto size = found ? number_of<std::uint64_t>(found->second) : std::nullopt;
            if (found && size) {
                state.too_large[found->first] = *size;
            }
        }
    }
    return state;
}

// A proof is written as it is up to the line end, so it must hold no line break, or its remainder
// would be read as a line of its own.
std::string handed_over_text(const HandedOver& state) {
    std::string text = std::string(mailbox_word) + state.mailbox + "\n" +
                       std::string(validity_word) + state.uid_validity + "\n";
    // The UIDs with all done, as runs of consecutive ones: a mailbox of 50,000 is a line or two.
    const auto done = [&](std::uint32_t uid) {
        return !state.after_due.contains(uid) && !state.copying.contains(uid) &&
               !state.copied.contains(uid);
    };
    // With 3, 4, 5, 6 and 9 in uids and 5 still in copying, this writes "uid 3:4", "uid 6" and
    // "uid 9"; 5 gets its line further down.
    for (auto at = state.uids.begin(); at != state.uids.end();) {
        if (!done(*at)) {
            ++at;
            continue;
        }
        const std::uint32_t first = *at;
        std::uint32_t last = first;
        // The inner loop stops at the first UID that does not belong to the run and leaves the
        // iterator on it, so the outer loop looks at that UID next and none is skipped.
        for (++at; at != state.uids.end() && *at == last + 1 && done(*at); ++at) {
            last = *at;
        }
        text.append(uid_word).append(std::to_string(first));
        if (last > first) {
            text.append(":").append(std::to_string(last));
        }
        text.append("\n");
    }
    for (const auto& [uid, proof] : state.after_due) {
        if (!state.copying.contains(uid) && !state.copied.contains(uid)) {
            text += std::string(after_word) + std::to_string(uid) + " " + proof + "\n";
        }
    }
    for (const auto& [uid, proof] : state.copying) {
        if (!state.copied.contains(uid)) {
            text += std::string(copying_word) + std::to_string(uid) + " " + proof + "\n";
        }
    }
    for (const auto& [uid, proof] : state.copied) {
        text += std::string(copied_word) + std::to_string(uid) + " " + proof + "\n";
    }
    for (const auto& [uid, size] : state.too_large) {
        text +=
            std::string(too_large_word) + std::to_string(uid) + " " + std::to_string(size) + "\n";
    }
    for (const auto& [uid, count] : state.broken) {
        text += std::string(broken_word) + std::to_string(uid) + " " + std::to_string(count) + "\n";
    }
    for (const std::uint32_t uid : state.unreadable) {
        text += std::string(unreadable_word) + std::to_string(uid) + "\n";
    }
    // With both at zero there is nothing to say, and a state read without this line has the same
    // zeros.
    if (state.exists > 0 || state.highest_seen > 0) {
        text += std::string(known_word) + std::to_string(state.exists) + " " +
                std::to_string(state.highest_seen) + " " + std::to_string(state.handed_over_up_to) +
                "\n";
    }
    return text;
}

} // namespace formrow::fetch
