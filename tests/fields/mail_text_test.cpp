#include "fields/mail_text.hpp"
#include "main/run.hpp"

#include <gtest/gtest.h>

#include <string>

namespace formrow {
namespace {

TEST(MailText, EndsAtTheReadLimitOrBeforeTheFirstZeroByte) {
    const std::string full(fields::mail_read_limit, 'm');
    struct Case {
        std::string_view what;
        std::string bytes;
        std::string expected;
    };
    const Case cases[] = {
        {"no zero byte", "abc", "abc"},
        {"empty", "", ""},
        {"zero byte inside", std::string("abc\0def", 7), "abc"},
        {"zero byte first", std::string("\0abc", 4), ""},
        {"exactly the limit", full, full},
        {"one byte over the limit", full + "x", full},
        {"zero byte just past the limit", full + std::string(1, '\0'), full},
        {"zero byte as the limit's last byte", full.substr(1) + std::string(1, '\0') + "x",
         full.substr(1)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fields::mail_text_of(c.bytes), c.expected) << c.what;
    }
}

} // namespace
} // namespace formrow
