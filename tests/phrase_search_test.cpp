#include "fields/columns.hpp"
#include "fields/phrase_search.hpp"
#include "fields/text.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace formrow::fields {
namespace {

// The one-pass search must agree with a plain first-occurrence search for every phrase.
void expect_same_as_at(const PhraseSearch& search, std::string_view text) {
    std::vector<int> positions(search.phrases().size());
    search.first_positions(text, positions);
    for (std::size_t i = 0; i < positions.size(); ++i) {
        EXPECT_EQ(positions[i], text::at(search.phrases()[i], text))
            << "\"" << search.phrases()[i] << "\" in \"" << text << "\"";
    }
}

TEST(PhraseSearch, AgreesWithAtOnOverlappingPhrases) {
    const PhraseSearch search({"he", "she", "his", "hers", "e", "sh", "he"});
    const std::string_view texts[] = {
        "", "h", "ushers", "hishers", "shhe", "ssshe", "hehehe", "xyz", "eh", "hershe",
    };
    for (const std::string_view text : texts) {
        expect_same_as_at(search, text);
    }
}

TEST(PhraseSearch, AgreesWithAtOnTheColumnsPhrases) {
    std::vector<std::string_view> phrases;
    const std::string mail = "Nicht interessiert |Interessiert | 1.Mo1.Di3.So Text : x "
                             "Datenschutz | E-Mail : Name : Leeftijd Suche/biete Suche Mit";
    for (std::size_t cut = 0; cut <= mail.size(); cut += 7) {
        const ScannedMail scanned(std::string_view(mail).substr(cut));
        for (const std::string_view phrase :
             {"Interessiert |", "Nicht interessiert |", "1.Mo", "3.So", "Datenschutz |",
              "Text : ", "E-Mail : ", "Suche Mit", "Suche/biete", "2.Fr", "not a phrase"}) {
            EXPECT_EQ(scanned.at(phrase), text::at(phrase, scanned.text()))
                << phrase << " from byte " << cut;
        }
    }
}

TEST(PhraseSearch, RejectsAnEmptyPhrase) {
    EXPECT_THROW(PhraseSearch({"a", ""}), std::invalid_argument);
}

} // namespace
} // namespace formrow::fields
