// Mails built to break the row: the real program must still append one sound row.
#include "fields/columns.hpp"
#include "fields/mail_text.hpp"
#include "main/run.hpp"
#include "row_check.hpp"
#include "run_fixture.hpp"

#include <algorithm>

namespace formrow::testing {
namespace {

// Builds a set of awkward mails and runs the program on each with no table present. The expected
// row is computed from the part of the mail before the first zero byte or the read limit, then
// compared with the whole table and checked for form on its own.
constexpr auto read_limit = static_cast<std::size_t>(fields::mail_read_limit);

// Adds whole pieces only, so the result may fall short of size but never passes it: a piece of 3
// bytes and a size of 8 give 6 bytes. The piece must not be empty, or the loop would not end.
std::string repeat_up_to(std::string_view piece, std::size_t size) {
    std::string text;
    while (text.size() + piece.size() <= size) {
        text += piece;
    }
    return text;
}

struct Hostile {
    std::string what;
    std::string mail;
};

std::vector<Hostile> hostile_mails() {
    const std::string sample = sample_mail();
    std::string labels_each_once;
    for (const std::string_view label : fields::column_phrases()) {
        labels_each_once += std::string(label) + "=;\"\n";
    }
    std::string every_byte;
    for (int code = 1; code <= 255; ++code) {
        every_byte += static_cast<char>(code);
    }
    // The zero byte lands at index 255, so the test expects a row made from the 255 bytes before
    // it and nothing from the sample behind it.
    every_byte += '\0' + sample;
    std::string without_cr = sample;
    std::erase(without_cr, '\r');
    // The mail ends right after the last label, with no value or line end to follow.
    std::string labels_at_end;
    for (const std::string_view label : fields::column_phrases()) {
        labels_at_end += "\r\n" + std::string(label);
    }
    std::string zero_inside = sample;
    zero_inside.insert(zero_inside.size() / 2, 1, '\0');
    return {
        {"50000 bytes of repeated labels", repeat_up_to(labels_each_once, read_limit)},
        {"every byte value", every_byte},
        {"no CR at all", without_cr},
        {"only CRs", std::string(read_limit, '\r')},
        {"labels at the very end", labels_at_end},
        {"longer than 50000 bytes", sample + std::string(read_limit, '=')},
        {"a zero byte inside", zero_inside},
        {"formulas and quotes behind every label",
         "E-Mail : =cmd|' /C calc'!A0\r\nName : \"Bobby\";DROP\r\nPostcode : @1\r\n"
         "Place | Plaats : -2\r\nText : +3;\"\r\nDatenschutz |\r\n" +
             std::string(40, '.')},
        {"formulas behind spaces",
         "E-Mail :  =1+1\r\nName :    @SUM(A1)\r\nAantal Pers. :  -2\r\n"
         "Phone | Telefoon : \r\nPlace | Plaats :   +3\r\nText :  =1+1\r\nDatenschutz |\r\n" +
             std::string(40, '.')},
    };
}

TEST_F(RunTest, HostileMailsGiveOneSoundRow) {
    for (const Hostile& h : hostile_mails()) {
        // Without this the second mail would find the first one's table, and neither
        // protocol_created nor a table of header and one row would hold.
        std::filesystem::remove(work / "tabelle.csv");
        put("mail.txt", h.mail);
        EXPECT_EQ(run_formrow(), 0) << h.what;
        EXPECT_EQ(get("prot.txt"), protocol_created) << h.what;
        // With no zero byte find gives npos, so min picks read_limit, and substr stops at the end
        // of a shorter mail.
        const std::string seen = h.mail.substr(0, std::min(read_limit, h.mail.find('\0')));
        const std::string expected_row = row(seen);
        EXPECT_EQ(get("tabelle.csv"), header() + expected_row) << h.what;
        // The comparison above only shows that table and expectation agree; this checks the
        // expected row itself.
        EXPECT_EQ(row_fault(expected_row), "") << h.what;
    }
}

} // namespace
} // namespace formrow::testing
