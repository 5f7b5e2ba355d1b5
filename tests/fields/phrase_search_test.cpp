#include "fields/columns.hpp"
#include "fields/phrase_search.hpp"
#include "fields/text.hpp"

#include <gtest/gtest.h>

#include <array>
#include <type_traits>

namespace formrow::fields {
namespace {

// The one-pass search must agree with a plain first-occurrence search for every phrase.
template <typename Search>
void expect_same_as_find_first(const Search& search, std::string_view text) {
    std::array<int, std::tuple_size_v<std::decay_t<decltype(search.phrases())>>> positions{};
    search.first_positions(text, positions);
    for (std::size_t i = 0; i < positions.size(); ++i) {
        EXPECT_EQ(positions[i], text::find_first(text, search.phrases()[i]))
            << "\"" << search.phrases()[i] << "\" in \"" << text << "\"";
    }
}

// Phrases inside each other, sharing prefixes and suffixes, and one given twice.
constexpr Phrases<7> overlapping = {"he", "she", "his", "hers", "e", "sh", "he"};

TEST(PhraseSearch, AgreesWithFindFirstOnOverlappingPhrases) {
    constexpr auto search = make_phrase_search<overlapping>();
    const std::string_view texts[] = {
        "", "h", "ushers", "hishers", "shhe", "ssshe", "hehehe", "xyz", "eh", "hershe",
    };
    for (const std::string_view text : texts) {
        expect_same_as_find_first(search, text);
    }
}

TEST(PhraseSearch, ScannedMailAgreesWithFindFirstOnTheColumnsPhrases) {
    const std::string mail = "Nicht interessiert |Interessiert | 1.Mo1.Di3.So Text : x "
                             "Datenschutz | E-Mail : Name : Leeftijd Suche/biete Suche Mit";
    constexpr auto phrases = column_phrases();
    for (std::size_t cut = 0; cut <= mail.size(); cut += 7) {
        const ScannedMail scanned(std::string_view(mail).substr(cut));
        for (PhraseIndex index = 0; index < phrases.size(); ++index) {
            EXPECT_EQ(scanned.first_position(index),
                      text::find_first(scanned.text(), phrases[index]))
                << phrases[index] << " from byte " << cut;
        }
    }
}

TEST(PhraseSearch, AgreesWithFindFirstAcrossTheLanesOfALongText) {
    // Long texts are scanned in four lanes; put phrases on and around every lane boundary,
    // alone and after an earlier occurrence in another lane.
    constexpr auto search = make_phrase_search<overlapping>();
    for (const std::size_t size : {std::size_t{1024}, std::size_t{4099}}) {
        const std::size_t part = size / 4;
        for (std::size_t boundary = part; boundary < size; boundary += part) {
            for (std::size_t at = boundary - 5; at <= boundary + 5; ++at) {
                for (const std::string_view phrase : {"hers", "he", "e", "sh"}) {
                    if (at + phrase.size() > size) {
                        continue;
                    }
                    std::string text(size, '.');
                    text.replace(at, phrase.size(), phrase);
                    expect_same_as_find_first(search, text);
                    text.replace(at / 3, phrase.size(), phrase); // an earlier occurrence
                    expect_same_as_find_first(search, text);
                }
            }
        }
    }
}

TEST(PhraseSearch, RejectsAnEmptyPhrase) {
    const Phrases<2> with_empty = {"a", ""};
    EXPECT_THROW((PhraseSearch<2, 3, 2>(with_empty)), std::invalid_argument);
}

} // namespace
} // namespace formrow::fields
