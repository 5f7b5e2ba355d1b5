#include "fetch/handed_over.hpp"

#include <charconv>

namespace formrow::fetch {
namespace {

constexpr std::string_view mailbox_word = "mailbox ";
constexpr std::string_view validity_word = "uidvalidity ";
constexpr std::string_view uid_word = "uid ";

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
            const std::string_view number = line.substr(uid_word.size());
            std::uint32_t uid = 0;
            const auto [rest, error] =
                std::from_chars(number.data(), number.data() + number.size(), uid);
            if (error == std::errc() && rest == number.data() + number.size() && uid > 0) {
                state.uids.insert(uid);
            }
        }
    }
    return state;
}

std::string handed_over_text(const HandedOver& state) {
    std::string text = std::string(mailbox_word) + state.mailbox + "\n" +
                       std::string(validity_word) + state.uid_validity + "\n";
    for (const std::uint32_t uid : state.uids) {
        text += handed_over_line(uid);
    }
    return text;
}

std::string handed_over_line(std::uint32_t uid) {
    return std::string(uid_word) + std::to_string(uid) + "\n";
}

} // namespace formrow::fetch
