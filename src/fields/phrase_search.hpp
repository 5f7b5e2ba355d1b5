// First occurrences of a fixed set of phrases, all found in one pass over a text.
//
// An Aho-Corasick automaton over the phrases' bytes: every byte of the text costs one table
// step, however the text is made, so no mail can make the search slow (a search per phrase
// costs a pass per phrase, and one that nearly matches everywhere costs far more).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace formrow::fields {

class PhraseSearch {
public:
    // The phrases must not be empty; the search keeps views of them.
    explicit PhraseSearch(std::vector<std::string_view> phrases);

    const std::vector<std::string_view>& phrases() const { return phrases_; }

    // For each phrase, the 1-based position of its first occurrence in text, or 0: what
    // text::at yields for it. positions must hold one slot per phrase.
    void first_positions(std::string_view text, std::span<int> positions) const;

private:
    using State = std::uint16_t;
    static constexpr State reports = 0x8000; // the state ends one phrase or more
    static constexpr State index_mask = 0x7FFF;

    State step(State state, unsigned char byte) const {
        return next_[(state & index_mask) * class_count_ + byte_class_[byte]];
    }
    void build();

    std::vector<std::string_view> phrases_;
    std::uint8_t byte_class_[256] = {};
    std::size_t class_count_ = 1;
    std::vector<State> next_;                 // state x byte class -> state
    std::vector<std::vector<int>> ends_here_; // per state: the phrases ending there
};

} // namespace formrow::fields
