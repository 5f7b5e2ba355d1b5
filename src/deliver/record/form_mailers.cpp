#include "deliver/record/form_mailers.hpp"

#include <algorithm>
#include <charconv>

namespace formrow::deliver {
namespace {

std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> words;
    for (std::size_t at = line.find_first_not_of(" \t\r"); at != std::string_view::npos;) {
        const std::size_t end = std::min(line.find_first_of(" \t\r", at), line.size());
        words.push_back(line.substr(at, end - at));
        at = line.find_first_not_of(" \t\r", end);
    }
    return words;
}

template <typename Number> bool number_of(std::string_view word, Number& number) {
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), number);
    return error == std::errc() && end == word.data() + word.size();
}

} // namespace

FormMailers FormMailers::read(std::string_view text) {
    FormMailers known;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        const std::vector<std::string_view> words = words_of(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
        Sender sender;
        int told = 0;
        if (words.size() < 4 || !number_of(words[2], told) ||
            !number_of(words[3], sender.changed_at)) {
            continue;
        }
        bool forms_read = true;
        for (std::string_view forms = words[1]; forms_read && !forms.empty();) {
            const std::size_t comma = std::min(forms.find(','), forms.size());
            std::uint32_t labels = 0;
            forms_read = number_of(forms.substr(0, comma), labels);
            sender.forms.push_back(labels);
            forms.remove_prefix(std::min(comma + 1, forms.size()));
        }
        if (!forms_read || sender.forms.size() > max_forms_each) {
            continue;
        }
        sender.unreadable_told = told == 1;
        for (std::size_t i = 4; i < words.size() && sender.lines.size() < max_lines_each; ++i) {
            sender.lines.emplace_back(words[i]);
        }
        known.clock_ = std::max(known.clock_, sender.changed_at);
        known.senders_[std::string(words[0])] = std::move(sender);
        if (known.senders_.size() > max_senders) {
            known.forget_the_oldest();
        }
    }
    return known;
}

std::string FormMailers::text() const {
    std::string text;
    for (const auto& [address, sender] : senders_) {
        std::string forms;
        for (const std::uint32_t labels : sender.forms) {
            forms.append(forms.empty() ? "" : ",").append(std::to_string(labels));
        }
        text += address + " " + forms + " " + (sender.unreadable_told ? "1" : "0") + " " +
                std::to_string(sender.changed_at);
        for (const std::string& line : sender.lines) {
            text += " " + line;
        }
        text += "\n";
    }
    return text;
}

bool FormMailers::knows_line(std::string_view sender, std::string_view fingerprint) const {
    const auto found = senders_.find(sender);
    return found != senders_.end() &&
           std::find(found->second.lines.begin(), found->second.lines.end(), fingerprint) !=
               found->second.lines.end();
}

void FormMailers::touch(Sender& sender) {
    sender.changed_at = ++clock_;
    changed_ = true;
}

void FormMailers::forget_the_oldest() {
    const auto oldest = std::min_element(senders_.begin(), senders_.end(), [](auto& a, auto& b) {
        return a.second.changed_at < b.second.changed_at;
    });
    senders_.erase(oldest);
    changed_ = true;
}

std::uint32_t FormMailers::note_registration(const std::string& sender,
                                             const std::vector<std::string>& fingerprints,
                                             std::uint32_t labels) {
    if (sender.empty() || sender.find_first_of(" \t\r\n") != std::string::npos) {
        return 0;
    }
    Sender& entry = senders_[sender];
    const bool sent_before =
        std::find(entry.forms.begin(), entry.forms.end(), labels) != entry.forms.end();
    const std::uint32_t missing =
        entry.forms.empty() || sent_before ? 0 : entry.forms.back() & ~labels;
    bool changed = entry.forms.empty() || entry.forms.back() != labels || entry.unreadable_told;
    std::erase(entry.forms, labels);
    entry.forms.push_back(labels);
    if (entry.forms.size() > max_forms_each) {
        entry.forms.erase(entry.forms.begin());
    }
    entry.unreadable_told = false;
    for (const std::string& fingerprint : fingerprints) {
        if (std::find(entry.lines.begin(), entry.lines.end(), fingerprint) == entry.lines.end()) {
            entry.lines.push_back(fingerprint);
            changed = true;
        }
    }
    if (entry.lines.size() > max_lines_each) {
        entry.lines.erase(entry.lines.begin(),
                          entry.lines.begin() +
                              static_cast<std::ptrdiff_t>(entry.lines.size() - max_lines_each));
    }
    if (changed) {
        touch(entry);
    }
    if (senders_.size() > max_senders) {
        forget_the_oldest();
    }
    return missing;
}

bool FormMailers::note_unreadable(const std::string& sender) {
    const auto found = senders_.find(sender);
    if (found == senders_.end() || found->second.unreadable_told) {
        return false;
    }
    found->second.unreadable_told = true;
    touch(found->second);
    return true;
}

} // namespace formrow::deliver
