// formrow-fetch's pure parts: its settings, each line checked and named; the words of a
// command; the UIDs a search answers; the state of the mails handed over.
#include "fetch/handed_over.hpp"
#include "fetch/mailbox.hpp"
#include "fetch/settings.hpp"

#include <gtest/gtest.h>

#include <variant>

namespace formrow::fetch {
namespace {

std::vector<std::string> faults_of(std::string_view text,
                                   PasswordStore store = PasswordStore::none) {
    const auto read = read_settings(text, store);
    std::vector<std::string> said;
    if (const auto* faults = std::get_if<std::vector<SettingsFault>>(&read)) {
        for (const SettingsFault& fault : *faults) {
            said.push_back(std::to_string(fault.line) + ": " + fault.what);
        }
    }
    return said;
}

TEST(FetchSettings, AreReadLineByLine) {
    const auto read = read_settings("# the office's mailbox\n"
                                    "server = imap.example.org\n"
                                    "port=143   # STARTTLS\n"
                                    "security = starttls\n"
                                    "account = anmeldung@example.org\n"
                                    "mailbox = Formulare\n"
                                    "password_file = /home/a/.pw\n"
                                    "after = move\n"
                                    "move_to = Eingetragen\n",
                                    PasswordStore::none);
    ASSERT_TRUE(std::holds_alternative<Settings>(read));
    const Settings& s = std::get<Settings>(read);
    EXPECT_EQ(s.server, "imap.example.org");
    EXPECT_EQ(s.port_in_use(), 143);
    EXPECT_EQ(s.security, Security::starttls);
    EXPECT_EQ(s.account, "anmeldung@example.org");
    EXPECT_EQ(s.mailbox, "Formulare");
    EXPECT_EQ(s.password_file, "/home/a/.pw");
    EXPECT_EQ(s.after, AfterTaken::move);
    EXPECT_EQ(s.move_to, "Eingetragen");
    const auto defaults =
        read_settings("server = s\naccount = a\n", PasswordStore::credential_manager);
    ASSERT_TRUE(std::holds_alternative<Settings>(defaults));
    EXPECT_EQ(std::get<Settings>(defaults).port_in_use(), 993) << "IMAPS by default";
    EXPECT_EQ(std::get<Settings>(defaults).mailbox, "INBOX");
    EXPECT_EQ(std::get<Settings>(defaults).after, AfterTaken::keep)
        << "nothing deleted unless said";
}

TEST(FetchSettings, EachFaultIsNamedWithItsLine) {
    struct Case {
        std::string_view what;
        std::string_view text;
        std::vector<std::string> faults;
    };
    const Case cases[] = {
        {"nothing",
         "",
         {"0: a server line is missing (server = imap.example.org)",
          "0: an account line is missing (account = anmeldung@example.org)",
          "0: one of password_file and password_command is needed, not both"}},
        {"a line without =",
         "server = s\naccount = a\npassword_command = p\nserver s2\n",
         {"4: is no \"name = value\" line: server s2"}},
        {"an unknown name",
         "server = s\naccount = a\npassword = secret\npassword_command = p\n",
         {"3: names no setting: password"}},
        {"a name twice",
         "server = s\nserver = t\naccount = a\npassword_command = p\n",
         {"2: server is given a second time"}},
        {"no value",
         "server =\naccount = a\npassword_command = p\n",
         {"1: server has no value", "0: a server line is missing (server = imap.example.org)"}},
        {"a port out of range",
         "server = s\nport = 70000\naccount = a\npassword_command = p\n",
         {"2: port is a port number from 1 to 65535, not 70000"}},
        {"an unknown choice",
         "server = s\naccount = a\npassword_command = p\nafter = archive\n",
         {"4: after is one of keep, mark-read, flag, move, delete, not archive"}},
        {"both password lines",
         "server = s\naccount = a\npassword_file = f\npassword_command = p\n",
         {"0: one of password_file and password_command is needed, not both"}},
        {"OAuth2 without its command",
         "server = s\naccount = a\nlogin = oauth2\n",
         {"0: login = oauth2 needs a token_command line"}},
        {"move_to without move",
         "server = s\naccount = a\npassword_command = p\nmove_to = X\n",
         {"0: move_to is for after = move"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(faults_of(c.text), c.faults) << c.what;
    }
    EXPECT_TRUE(faults_of("server = s\naccount = a\n", PasswordStore::credential_manager).empty())
        << "Windows: the Credential Manager needs no line";
}

TEST(FetchSettings, CommandsAreSplitIntoWordsWithoutAShell) {
    EXPECT_EQ(
        command_words("getmail-gmail-xoauth-tokens /home/a/.getmail/oauth2.json"),
        (std::vector<std::string>{"getmail-gmail-xoauth-tokens", "/home/a/.getmail/oauth2.json"}));
    EXPECT_EQ(command_words("pass  show \"office mail\"; rm -rf x"),
              (std::vector<std::string>{"pass", "show", "office mail;", "rm", "-rf", "x"}))
        << "a ; is a byte of a word, no shell reads it";
    EXPECT_EQ(command_words("\"a \\\"b\\\"\" \"\""), (std::vector<std::string>{"a \"b\"", ""}));
}

TEST(FetchMailbox, SearchedUidsAreReadFromTheUntaggedLines) {
    EXPECT_EQ(searched_uids("* SEARCH 7 3 12\r\n"), (std::vector<std::uint32_t>{3, 7, 12}));
    EXPECT_EQ(searched_uids("* SEARCH\r\n"), std::vector<std::uint32_t>{});
    EXPECT_EQ(searched_uids(""), std::vector<std::uint32_t>{});
    EXPECT_EQ(searched_uids("* SEARCH 4 4 x 5\r\n* SEARCH 2\r\n"),
              (std::vector<std::uint32_t>{2, 4, 5}));
    EXPECT_EQ(quoted_mailbox("Eingang \"Formular\"\\x"), "\"Eingang \\\"Formular\\\"\\\\x\"");
}

TEST(FetchState, HandedOverMailsAreReadBackAsWritten) {
    HandedOver state{"imap.example.org a@example.org INBOX", "1765860000", {3, 17, 18}};
    const std::string text = handed_over_text(state);
    EXPECT_EQ(text, "mailbox imap.example.org a@example.org INBOX\nuidvalidity 1765860000\n"
                    "uid 3\nuid 17\nuid 18\n");
    const HandedOver read = read_handed_over(text + handed_over_line(20) + "uid x\r\nuid 0\n");
    EXPECT_EQ(read.mailbox, state.mailbox);
    EXPECT_EQ(read.uid_validity, state.uid_validity);
    EXPECT_EQ(read.uids, (std::set<std::uint32_t>{3, 17, 18, 20}));
    EXPECT_TRUE(read_handed_over("").uids.empty());
}

} // namespace
} // namespace formrow::fetch
