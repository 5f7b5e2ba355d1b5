#include "fetch/handed_over.hpp"

#include <charconv>
#include <optional>

namespace formrow::fetch {
namespace {

constexpr std::string_view mailbox_word = "mailbox ";
constexpr std::string_view validity_word = "uidvalidity ";
constexpr std::string_view uid_word = "uid ";
constexpr std::string_view after_word = "after ";

std::optional<std::uint32_t> uid_of(std::string_view number) {
    std::uint32_t uid = 0;
    const auto [rest, error] = std::from_chars(number.data(), number.data() + number.size(), uid);
    if (error != std::errc() || rest != number.data() + number.size() || uid == 0) {
        return std::nullopt;
    }
    return uid;
}

} // namespace

HandedOver read_handed_over(std::string_view text) {
    HandedOver state;
    for (std::size_t at = 0; at < text.size();) {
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
            if (const auto uid = uid_of(line.substr(uid_word.size()))) {
                state.uids.insert(*uid);
                state.after_due.erase(*uid);
            }
        } else if (line.starts_with(after_word)) {
            if (const auto uid = uid_of(line.substr(after_word.size()))) {
                state.uids.insert(*uid);
                state.after_due.insert(*uid);
            }
        }
    }
    return state;
}

std::string handed_over_text(const HandedOver& state) {
    std::string text = std::string(mailbox_word) + state.mailbox + "\n" +
                       std::string(validity_word) + state.uid_validity + "\n";
    for (const std::uint32_t uid : state.uids) {
        text += state.after_due.contains(uid) ? after_due_line(uid) : handed_over_line(uid);
    }
    return text;
}

std::string after_due_line(std::uint32_t uid) {
    return std::string(after_word) + std::to_string(uid) + "\n";
}

std::string handed_over_line(std::uint32_t uid) {
    return std::string(uid_word) + std::to_string(uid) + "\n";
}

} // namespace formrow::fetch
