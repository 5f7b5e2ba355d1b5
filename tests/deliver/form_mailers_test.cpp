// What a folder learns of the form mailers that send it registrations: their lines, the forms
// they send, within its bounds, read back as written.
#include "deliver/record/form_mailers.hpp"

#include <gtest/gtest.h>

namespace formrow::deliver {
namespace {

constexpr std::uint32_t all_seven = 0x7F;
constexpr std::uint32_t without_mail_and_plz = all_seven & ~0x01U & ~0x10U;

TEST(FormMailers, AChangedFormIsToldOnceAndASecondFormOfTheSenderIsNoChange) {
    struct Case {
        std::string_view what;
        std::vector<std::uint32_t> forms;   // the labels of each registration, in turn
        std::vector<std::uint32_t> missing; // what each tells as missing
    };
    const Case cases[] = {
        {"a form that lost two labels",
         {all_seven, without_mail_and_plz, without_mail_and_plz},
         {0, 0x11, 0}},
        {"two forms of one sender in turn: told at the first change only",
         {all_seven, without_mail_and_plz, all_seven, without_mail_and_plz},
         {0, 0x11, 0, 0}},
        {"a label that comes back is no loss", {without_mail_and_plz, all_seven}, {0, 0}},
    };
    for (const Case& c : cases) {
        FormMailers known;
        std::vector<std::uint32_t> missing;
        for (const std::uint32_t labels : c.forms) {
            missing.push_back(known.note_registration("form@example.org", {}, labels));
            known = FormMailers::read(known.text()); // each delivery reads what the last wrote
        }
        EXPECT_EQ(missing, c.missing) << c.what;
    }
}

TEST(FormMailers, LinesAreLearnedPerSenderWithinTheBounds) {
    FormMailers known;
    known.note_registration("form@example.org", {"aaaa", "bbbb"}, all_seven);
    known = FormMailers::read(known.text() + "a line that does not read\n");
    EXPECT_TRUE(known.knows_line("form@example.org", "aaaa"));
    EXPECT_FALSE(known.knows_line("other@example.org", "aaaa")) << "another sender's";
    EXPECT_FALSE(known.knows_line("form@example.org", "cccc"));
    EXPECT_EQ(known.note_registration("with blank@example.org", {"x"}, all_seven), 0U);
    EXPECT_FALSE(known.knows_line("with blank@example.org", "x")) << "no such sender is kept";

    for (std::size_t i = 0; i < max_lines_each + 10; ++i) {
        known.note_registration("form@example.org", {"line" + std::to_string(i)}, all_seven);
    }
    EXPECT_FALSE(known.knows_line("form@example.org", "aaaa")) << "the oldest forgotten";
    EXPECT_TRUE(known.knows_line("form@example.org", "line" + std::to_string(max_lines_each + 9)));
    for (std::size_t i = 0; i < max_senders + 5; ++i) {
        known.note_registration("sender" + std::to_string(i) + "@example.org", {"s"}, all_seven);
    }
    known = FormMailers::read(known.text());
    EXPECT_FALSE(known.knows_line("form@example.org", "line0")) << "the least recent sender";
    EXPECT_TRUE(known.knows_line("sender" + std::to_string(max_senders + 4) + "@example.org", "s"));
    EXPECT_LE(known.text().size(), max_senders * (max_lines_each * 17 + 100));
}

TEST(FormMailers, AnUnreadableFormIsToldOnceForASenderOfRegistrations) {
    FormMailers known;
    EXPECT_FALSE(known.note_unreadable("form@example.org")) << "a sender never seen";
    known.note_registration("form@example.org", {}, all_seven);
    EXPECT_TRUE(known.note_unreadable("form@example.org"));
    EXPECT_FALSE(FormMailers::read(known.text()).note_unreadable("form@example.org"));
    known.note_registration("form@example.org", {}, all_seven);
    EXPECT_TRUE(known.note_unreadable("form@example.org")) << "after a readable one, again";
}

} // namespace
} // namespace formrow::deliver
