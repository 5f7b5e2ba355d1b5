// What a run keeps and writes: the state of the mails handed over, and the scheduler's task.
#include "fetch/handed_over.hpp"
#include "fetch/task_file.hpp"

#include <gtest/gtest.h>

namespace formrow::fetch {
namespace {

TEST(FetchState, HandedOverMailsAreReadBackAsWritten) {
    HandedOver state;
    state.mailbox = "imap.example.org a@example.org INBOX";
    state.uid_validity = "1765860000";
    state.uids = {3, 4, 5, 6, 17, 18, 19, 30};
    state.after_due = {{17, "<a@example.org> 1f00"}};
    state.copying = {{18, "<b@example.org> 2f00"}};
    state.copied = {{19, "3f00"}};
    state.too_large = {{40, 99999999}};
    state.broken = {{41, 2}};
    state.unreadable = {42};
    const std::string text = handed_over_text(state);
    EXPECT_EQ(text, "mailbox imap.example.org a@example.org INBOX\nuidvalidity 1765860000\n"
                    "uid 3:6\nuid 30\nafter 17 <a@example.org> 1f00\n"
                    "copying 18 <b@example.org> 2f00\ncopied 19 3f00\ntoo-large 40 99999999\n"
                    "broken 41 2\nunreadable 42\n")
        << "consecutive UIDs as one range";
    struct Case {
        std::string_view what;
        std::string more;
        std::set<std::uint32_t> uids;
        std::set<std::uint32_t> after_due;
    };
    const auto keys = [](const auto& map) {
        std::set<std::uint32_t> found;
        for (const auto& [uid, value] : map) {
            found.insert(uid);
        }
        return found;
    };
    const Case cases[] = {
        {"as written", "", {3, 4, 5, 6, 17, 18, 19, 30}, {17}},
        {"a later line counts: 17's step done", "uid 17\n", {3, 4, 5, 6, 17, 18, 19, 30}, {}},
        {"1.5.0's lines, CR LF and all",
         "after 20\r\nuid 21\r\n",
         {3, 4, 5, 6, 17, 18, 19, 20, 21, 30},
         {17, 20}},
        {"what is no line of a state",
         "uid x\nuid 0\nuid 9:8\nuid 1:99999999\nafter\n",
         {3, 4, 5, 6, 17, 18, 19, 30},
         {17}},
    };
    for (const Case& c : cases) {
        const HandedOver read = read_handed_over(text + c.more);
        EXPECT_EQ(read.mailbox, state.mailbox) << c.what;
        EXPECT_EQ(read.uid_validity, state.uid_validity) << c.what;
        EXPECT_EQ(read.uids, c.uids) << c.what;
        EXPECT_EQ(keys(read.after_due), c.after_due) << c.what;
    }
    const HandedOver read = read_handed_over(text);
    EXPECT_EQ(read.after_due, state.after_due);
    EXPECT_EQ(read.copying, state.copying);
    EXPECT_EQ(read.copied, state.copied);
    EXPECT_EQ(read.too_large, state.too_large);
    EXPECT_EQ(read.broken, state.broken);
    EXPECT_EQ(read.unreadable, state.unreadable);
    EXPECT_EQ(read_handed_over("after 20\n").after_due,
              (std::map<std::uint32_t, std::string>{{20, ""}}))
        << "1.5.0's step without the record's line: known as not proven";
    EXPECT_TRUE(read_handed_over("").uids.empty());
}

// The task for the Task Scheduler, as formrow-fetch.exe --task writes it: a mapped drive's
// folder by its UNC path (the drives as a seam: Wine maps none), the zip's settings kept.

TEST(FetchTask, TheTaskNamesThisInstallationsProgramFolderAndAccount) {
    const auto drives = [](char drive) -> std::optional<std::string> {
        if (drive == 'S') {
            return std::string("\\\\server\\share\\");
        }
        return std::nullopt;
    };
    struct Case {
        std::string_view absolute;
        std::string_view folder;
    };
    const Case cases[] = {
        {"S:\\Anmeldungen", "\\\\server\\share\\Anmeldungen"},
        {"S:\\", "\\\\server\\share\\"},
        {"C:\\Formulare", "C:\\Formulare"},
        {"\\\\nas\\office\\Formulare", "\\\\nas\\office\\Formulare"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(folder_for_task(c.absolute, drives), c.folder) << c.absolute;
    }
    const TaskFor task{"C:\\Tools\\formrow & co\\formrow-fetch.exe",
                       "\\\\server\\share\\Anmeldungen", "OFFICE\\anmeldung"};
    const std::string text = task_text(task);
    EXPECT_TRUE(task_holds(text, task)) << text;
    EXPECT_NE(text.find("<Command>C:\\Tools\\formrow &amp; co\\formrow-fetch.exe</Command>"),
              std::string::npos);
    EXPECT_NE(text.find("<Arguments>\"\\\\server\\share\\Anmeldungen\"</Arguments>"),
              std::string::npos);
    EXPECT_NE(text.find("<UserId>OFFICE\\anmeldung</UserId>"), std::string::npos);
    EXPECT_EQ(text.find("C:\\Formulare"), std::string::npos) << "no placeholder left";
    EXPECT_EQ(text.find("Change <Command>"), std::string::npos) << "no word for a hand's edit";
    EXPECT_NE(text.find("schtasks /Create /TN formrow-fetch /XML "
                        "\"\\\\server\\share\\Anmeldungen\\formrow-fetch-task.xml\" /RU "
                        "OFFICE\\anmeldung /RP -->"),
              std::string::npos)
        << text;
    const std::size_t comment = text.find("<!--");
    EXPECT_EQ(text.substr(comment + 4, text.find("-->") - comment - 4).find("--"),
              std::string::npos)
        << "a comment that XML reads";
    TaskFor other = task;
    other.account = "OFFICE\\erika";
    EXPECT_FALSE(task_holds(text, other));
    EXPECT_EQ(
        task_import_line("\\\\server\\share\\Anmeldungen\\formrow-fetch-task.xml",
                         "OFFICE\\anmeldung"),
        "schtasks /Create /TN formrow-fetch /XML "
        "\"\\\\server\\share\\Anmeldungen\\formrow-fetch-task.xml\" /RU OFFICE\\anmeldung /RP");
}

} // namespace
} // namespace formrow::fetch
