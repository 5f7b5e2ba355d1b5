// First occurrences of a fixed set of phrases, all found in one pass over a text.
//
// An Aho-Corasick automaton over the phrases' bytes, built by the compiler: every byte of the
// text costs one table step, however the text is made, so no mail can make the search slow
// (a search per phrase costs a pass per phrase, and one that nearly matches everywhere costs
// far more), and a run spends nothing on building it.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace formrow::fields {

template <std::size_t PhraseCount> using Phrases = std::array<std::string_view, PhraseCount>;

// An upper bound of the automaton's states: the root and one per phrase byte.
template <std::size_t N> constexpr std::size_t state_bound(const Phrases<N>& phrases) {
    std::size_t bytes = 1;
    for (const std::string_view phrase : phrases) {
        bytes += phrase.size();
    }
    return bytes;
}

// The byte classes: one per byte value that occurs in a phrase, plus class 0 for all others.
template <std::size_t N> constexpr std::size_t class_count(const Phrases<N>& phrases) {
    std::array<bool, 256> seen{};
    std::size_t classes = 1;
    for (const std::string_view phrase : phrases) {
        for (const char byte : phrase) {
            if (!seen[static_cast<unsigned char>(byte)]) {
                seen[static_cast<unsigned char>(byte)] = true;
                ++classes;
            }
        }
    }
    return classes;
}

template <std::size_t PhraseCount, std::size_t StateBound, std::size_t ClassCount>
class PhraseSearch {
    static_assert(PhraseCount <= 64, "phrase sets are bit masks");
    static_assert(StateBound * ClassCount < 0x8000, "states must fit the table's 15 bits");

    // A state is its row's offset in next_; the top bit marks a state where phrases end.
    using State = std::uint16_t;
    static constexpr State reports = 0x8000;
    static constexpr State row_mask = 0x7FFF;

public:
    // Builds the automaton; every phrase must be non-empty.
    explicit constexpr PhraseSearch(const Phrases<PhraseCount>& phrases)
        : phrases_(phrases), longest_(longest(phrases)) {
        assign_byte_classes();
        std::array<std::uint16_t, StateBound> failure{};
        const std::size_t states = build_trie();
        link_failures(states, failure);
    }

    constexpr const Phrases<PhraseCount>& phrases() const { return phrases_; }

    // For each phrase, the 1-based position of its first occurrence in text, or 0: what
    // text::find_first yields for it.
    //
    // The text is cut into lanes that are scanned side by side, each from the automaton's
    // start: one lane's steps wait on each other, the lanes' steps do not, so the processor
    // overlaps them. Each lane reaches past its end by the longest phrase less one byte, so
    // that it sees every phrase that starts in it whole; a phrase's first occurrence is then
    // the one found by the earliest lane that found it.
    void first_positions(std::string_view text, std::span<int, PhraseCount> positions) const {
        constexpr std::size_t lanes = 4;
        constexpr std::size_t shortest_split = 1024;
        std::fill(positions.begin(), positions.end(), 0);
        if (text.size() < shortest_split) {
            Lane whole{text};
            whole.scan_to(text.size(), *this);
            whole.report(positions);
            return;
        }
        const std::size_t part = text.size() / lanes;
        std::array<Lane, lanes> lane{};
        for (std::size_t k = 0; k < lanes; ++k) {
            const std::size_t start = k * part;
            const std::size_t end =
                k + 1 == lanes ? text.size() : std::min(text.size(), start + part + longest_ - 1);
            lane[k] = Lane{text.substr(start, end - start), start};
        }
        // The common part of all lanes, one step of each lane per byte, the lanes written out
        // (a fold over their numbers) so that their states stay in registers.
        [&]<std::size_t... K>(std::index_sequence<K...>) {
            std::array<State, lanes> states{};
            const std::array<const char*, lanes> bytes{lane[K].bytes.data()...};
            for (std::size_t i = 0; i < part; ++i) {
                (advance(states[K], bytes[K][i], i, lane[K]), ...);
            }
            ((lane[K].state = states[K]), ...);
        }
        (std::make_index_sequence<lanes>{});
        for (std::size_t k = lanes; k-- > 0;) {
            lane[k].scan_to(lane[k].bytes.size(), *this, part);
            lane[k].report(positions); // earlier lanes last: their finds take precedence
        }
    }

private:
    struct Lane;

    // One step of a lane over its byte i; state may be held apart from the lane.
    void advance(State& state, char byte, std::size_t i, Lane& lane) const {
        state = next_[(state & row_mask) + byte_class_[static_cast<unsigned char>(byte)]];
        if ((state & reports) != 0) [[unlikely]] {
            lane.state = state;
            lane.record(i, *this);
        }
    }

    // One stretch of the text and what the automaton has found in it so far.
    struct Lane {
        std::string_view bytes;
        std::size_t offset = 0; // where bytes start in the whole text
        State state = 0;
        std::uint64_t found = 0;
        std::array<int, PhraseCount> positions{};

        void step(std::size_t i, const PhraseSearch& search) {
            search.advance(state, bytes[i], i, *this);
        }
        void record(std::size_t end, const PhraseSearch& search) {
            std::uint64_t fresh = search.ends_[(state & row_mask) / ClassCount] & ~found;
            found |= fresh;
            for (; fresh != 0; fresh &= fresh - 1) {
                const auto id = static_cast<std::size_t>(std::countr_zero(fresh));
                positions[id] = static_cast<int>(offset + end - search.phrases_[id].size()) + 2;
            }
        }
        void scan_to(std::size_t end, const PhraseSearch& search, std::size_t from = 0) {
            for (std::size_t i = from; i < end; ++i) {
                step(i, search);
            }
        }
        void report(std::span<int, PhraseCount> into) const {
            for (std::size_t id = 0; id < PhraseCount; ++id) {
                if (positions[id] != 0) {
                    into[id] = positions[id];
                }
            }
        }
    };

    static constexpr std::size_t longest(const Phrases<PhraseCount>& phrases) {
        std::size_t length = 0;
        for (const std::string_view phrase : phrases) {
            length = std::max(length, phrase.size());
        }
        return length;
    }

    constexpr void assign_byte_classes() {
        std::uint8_t next_class = 1;
        for (const std::string_view phrase : phrases_) {
            if (phrase.empty()) {
                throw std::invalid_argument("an empty phrase cannot be searched");
            }
            for (const char byte : phrase) {
                std::uint8_t& byte_class = byte_class_[static_cast<unsigned char>(byte)];
                if (byte_class == 0) {
                    byte_class = next_class++;
                }
            }
        }
    }

    constexpr std::size_t class_of(char byte) const {
        return byte_class_[static_cast<unsigned char>(byte)];
    }

    // The trie of the phrases, states numbered in order of creation; 0 in next_ is "no edge"
    // until the failure links fill it in. Yields the number of states.
    constexpr std::size_t build_trie() {
        std::size_t states = 1;
        for (std::size_t id = 0; id < PhraseCount; ++id) {
            std::size_t state = 0;
            for (const char byte : phrases_[id]) {
                State& edge = next_[state * ClassCount + class_of(byte)];
                if (edge == 0) {
                    edge = static_cast<State>(states++ * ClassCount);
                }
                state = edge / ClassCount;
            }
            ends_[state] |= 1ULL << id;
        }
        return states;
    }

    // Breadth first: each state's missing edges take those of its failure link, and it ends
    // the phrases of its failure link too. Then the reporting states are marked.
    constexpr void link_failures(std::size_t states,
                                 std::array<std::uint16_t, StateBound>& failure) {
        std::array<std::uint16_t, StateBound> queue{};
        std::size_t head = 0;
        std::size_t tail = 0;
        for (std::size_t c = 0; c < ClassCount; ++c) {
            if (next_[c] != 0) {
                queue[tail++] = static_cast<std::uint16_t>(next_[c] / ClassCount);
            }
        }
        while (head < tail) {
            const std::size_t state = queue[head++];
            ends_[state] |= ends_[failure[state]];
            for (std::size_t c = 0; c < ClassCount; ++c) {
                State& edge = next_[state * ClassCount + c];
                const State fallback = next_[failure[state] * ClassCount + c];
                if (edge == 0) {
                    edge = fallback;
                } else {
                    failure[edge / ClassCount] = static_cast<std::uint16_t>(fallback / ClassCount);
                    queue[tail++] = static_cast<std::uint16_t>(edge / ClassCount);
                }
            }
        }
        for (std::size_t i = 0; i < states * ClassCount; ++i) {
            if (ends_[next_[i] / ClassCount] != 0) {
                next_[i] |= reports;
            }
        }
    }

    Phrases<PhraseCount> phrases_;
    std::size_t longest_;
    std::array<std::uint8_t, 256> byte_class_{};
    std::array<State, StateBound * ClassCount> next_{};
    std::array<std::uint64_t, StateBound> ends_{}; // per state: the phrases that end there
};

// The search for a constant phrase set: make_phrase_search<phrases>().
template <const auto& phrases> constexpr auto make_phrase_search() {
    return PhraseSearch<phrases.size(), state_bound(phrases), class_count(phrases)>(phrases);
}

} // namespace formrow::fields
