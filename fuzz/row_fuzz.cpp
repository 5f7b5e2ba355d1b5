// Builds the row of arbitrary mail bytes and checks what every row must hold: it reads back
// as 36 CSV values ended by ";" CR LF, no CR or LF stands outside quotes, the markers are one
// of "X", "J", "-", and no mail value starts like a formula.
#include "fields/columns.hpp"
#include "fields/mail_text.hpp"
#include "fields/row.hpp"
#include "fields/text.hpp"
#include "row_check.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view mail =
        formrow::fields::mail_text_of(std::string_view(reinterpret_cast<const char*>(data), size));
    // The one-pass search finds every label and phrase where a plain search does.
    const formrow::fields::ScannedMail scanned(mail);
    constexpr auto phrases = formrow::fields::column_phrases();
    for (formrow::fields::PhraseIndex index = 0; index < phrases.size(); ++index) {
        const std::string_view phrase = phrases[index];
        if (scanned.first_position(index) != formrow::text::find_first(mail, phrase)) {
            std::fprintf(stderr, "search disagrees on %.*s\n", static_cast<int>(phrase.size()),
                         phrase.data());
            std::abort();
        }
    }
    const std::string row = formrow::fields::data_row(mail);
    const std::string fault = formrow::testing::row_fault(row);
    if (!fault.empty()) {
        std::fprintf(stderr, "unsound row: %s\n", fault.c_str());
        std::abort();
    }
    return 0;
}
