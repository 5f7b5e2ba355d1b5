// Builds the row of arbitrary mail bytes and checks what every row must hold: it reads back
// as 36 CSV values ended by ";" CR LF, no CR or LF stands outside quotes, the markers are one
// of "X", "J", "-", and no mail value starts like a formula.
#include "fields/columns.hpp"
#include "fields/text.hpp"
#include "main/table.hpp"
#include "row_check.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr std::size_t mail_read_limit = 50000;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view mail(reinterpret_cast<const char*>(data),
                                std::min(size, mail_read_limit));
    // The one-pass search finds every label and phrase where a plain search does.
    const formrow::fields::ScannedMail scanned(mail);
    for (const std::string_view phrase : formrow::fields::column_phrases()) {
        if (scanned.at(phrase) != formrow::text::at(phrase, mail)) {
            std::fprintf(stderr, "search disagrees on %.*s\n", static_cast<int>(phrase.size()),
                         phrase.data());
            std::abort();
        }
    }
    const std::string row = formrow::table::build_row(mail);
    const std::string fault = formrow::testing::row_fault(row);
    if (!fault.empty()) {
        std::fprintf(stderr, "unsound row: %s\n", fault.c_str());
        std::abort();
    }
    return 0;
}
