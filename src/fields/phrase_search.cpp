/*
 * Finds the first occurrence of many phrases in a single pass, with an Aho-Corasick automaton. The
 * constructor has build turn the phrases into a trie and then into a full table of next states,
 * one row per state and one column per byte class. first_positions then takes one step per byte
 * and looks at phrase lists only in states flagged as reporting.
 */
#include "phrase_search.hpp"

#include <algorithm>
#include <deque>
#include <stdexcept>

namespace formrow::fields {

PhraseSearch::PhraseSearch(std::vector<std::string_view> phrases) : phrases_(std::move(phrases)) {
    build();
}

void PhraseSearch::build() {
    // Bytes that occur in no phrase share class 0: they always lead back to the root.
    for (const std::string_view phrase : phrases_) {
        if (phrase.empty()) {
            throw std::invalid_argument("empty phrase");
        }
        for (const char byte : phrase) {
            // The cast keeps bytes above 0x7F from becoming negative indexes.
            auto& cls = byte_class_[static_cast<unsigned char>(byte)];
            if (cls == 0) {
                cls = static_cast<std::uint8_t>(class_count_++);
            }
        }
    }
    // The trie; 0 in next_ means "no edge" until the failure links fill it in.
    std::vector<std::vector<int>> ends{{}};
    std::vector<State> trie(class_count_, 0);
    for (int id = 0; id < static_cast<int>(phrases_.size()); ++id) {
        State state = 0;
        for (const char byte : phrases_[static_cast<std::size_t>(id)]) {
            State& edge =
                trie[state * class_count_ + byte_class_[static_cast<unsigned char>(byte)]];
            if (edge == 0) {
                // The new state's number is ends.size(), and it must fit into index_mask to leave
                // the reports flag free.
                if (ends.size() > index_mask) {
                    throw std::length_error("too many phrase bytes");
                }
                edge = static_cast<State>(ends.size());
                ends.emplace_back();
                trie.resize(trie.size() + class_count_, 0);
            }
            // Read from the table again, because the resize may have moved it and left edge
            // dangling.
            state = trie[state * class_count_ + byte_class_[static_cast<unsigned char>(byte)]];
        }
        ends[state].push_back(id);
    }
    // Breadth first: each state's missing edges follow its failure link, and it reports the
    // phrases of its failure link too.
    std::vector<State> failure(ends.size(), 0);
    std::deque<State> queue;
    // States one byte deep keep the root as their failure link; the root's missing edges stay 0
    // and so lead back to it.
    for (std::size_t cls = 0; cls < class_count_; ++cls) {
        if (trie[cls] != 0) {
            queue.push_back(trie[cls]);
        }
    }
    while (!queue.empty()) {
        const State state = queue.front();
        queue.pop_front();
        // The failure state is shallower and left the queue earlier, so its list and its row are
        // already complete.
        const std::vector<int>& inherited = ends[failure[state]];
        ends[state].insert(ends[state].end(), inherited.begin(), inherited.end());
        for (std::size_t cls = 0; cls < class_count_; ++cls) {
            State& edge = trie[state * class_count_ + cls];
            // With "ab" and "bc", state "ab" fails to "b" and takes over its edge on c, so "abc"
            // reports both phrases.
            const State fallback = trie[failure[state] * class_count_ + cls];
            if (edge == 0) {
                edge = fallback;
            } else {
                failure[edge] = fallback;
                queue.push_back(edge);
            }
        }
    }
    // Mark the reporting states in the table itself, so that the scan tests one bit.
    next_.resize(trie.size());
    for (std::size_t i = 0; i < trie.size(); ++i) {
        next_[i] = static_cast<State>(trie[i] | (ends[trie[i]].empty() ? 0 : reports));
    }
    ends_here_ = std::move(ends);
}

// positions needs an entry for each phrase, in the constructor's order; 0 stays for a phrase not
// found.
void PhraseSearch::first_positions(std::string_view text, std::span<int> positions) const {
    std::fill(positions.begin(), positions.end(), 0);
    std::size_t missing = phrases_.size();
    State state = 0;
    // Stops early once every phrase has its position.
    for (std::size_t end = 0; end < text.size() && missing > 0; ++end) {
        state = step(state, static_cast<unsigned char>(text[end]));
        if ((state & reports) == 0) {
            continue;
        }
        for (const int id : ends_here_[state & index_mask]) {
            int& position = positions[static_cast<std::size_t>(id)];
            if (position == 0) {
                const std::size_t length = phrases_[static_cast<std::size_t>(id)].size();
                // end is the match's last byte, counted from 0: "ab" in "xab" ends at 2, giving 2
                // - 2 + 2 = 2. For a match at the very start the subtraction wraps, the cast makes
                // it -1, and the result is 1.
                position = static_cast<int>(end - length) + 2;
                --missing;
            }
        }
    }
}

} // namespace formrow::fields
