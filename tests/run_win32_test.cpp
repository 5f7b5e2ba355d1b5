// Whole runs of the Windows program against what only Windows has: file attributes.
#include "run_fixture.hpp"

#include <windows.h>

namespace formrow::testing {
namespace {

// A table that was overlooked because of its attributes would show up as protocol_created or as a
// lost row; the run has to append to it and keep the old content.
TEST_F(RunTest, HiddenSystemTableCountsAsPresent) {
    const std::string stored = header() + row("");
    put("tabelle.csv", stored);
    put("mail.txt", sample_mail());
    const std::wstring table = (work / "tabelle.csv").wstring();
    ASSERT_TRUE(::SetFileAttributesW(table.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
    EXPECT_EQ(run_formrow(), 0);
    EXPECT_EQ(get("prot.txt"), protocol_appended);
    EXPECT_EQ(get("tabelle.csv"), stored + row(sample_mail()));
}

} // namespace
} // namespace formrow::testing
