// formrow-fetch's pure parts: its settings, each line checked and named; the words of a
// command; the server's responses however they arrive, and the commands' words; the state of
// the mails handed over.
#include "fetch/handed_over.hpp"
#include "fetch/imap_protocol.hpp"
#include "fetch/oauth2.hpp"
#include "fetch/settings.hpp"
#include "fetch/task_file.hpp"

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
        {"OAuth2 without its command or provider",
         "server = s\naccount = a\nlogin = oauth2\n",
         {"0: login = oauth2 needs a provider line (microsoft, google or other) or a "
          "token_command line, not both"}},
        {"a provider without the office's registration",
         "account = a\nlogin = oauth2\nprovider = google\n",
         {"0: provider needs a client_id line: the office's application registration",
          "0: provider = google needs a client_secret line (from the desktop client)"}},
        {"another provider without its addresses, one of them not HTTPS",
         "server = s\naccount = a\nlogin = oauth2\nprovider = other\nclient_id = c\n"
         "token_url = http://example.org/token\n",
         {"6: token_url is an https:// address, not http://example.org/token",
          "0: provider = other needs authorize_url, token_url and scope lines"}},
        {"a folder's name that is no UTF-8",
         "server = s\naccount = a\npassword_command = p\nmailbox = Gepr\xFC"
         "ft\n",
         {"4: mailbox is no UTF-8 text: save formrow-fetch.conf as UTF-8"}},
        {"move_to without move",
         "server = s\naccount = a\npassword_command = p\nmove_to = X\n",
         {"0: move_to is for after = move"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(faults_of(c.text), c.faults) << c.what;
    }
    EXPECT_TRUE(faults_of("server = s\naccount = a\n", PasswordStore::credential_manager).empty())
        << "Windows: the Credential Manager needs no line";
    EXPECT_TRUE(faults_of("\xEF\xBB\xBFserver = s\r\naccount = a\r\nmailbox = Gepr\xC3\xBC"
                          "ft\r\n",
                          PasswordStore::credential_manager)
                    .empty())
        << "saved by Notepad: UTF-8 with its mark, CR LF";
}

TEST(FetchSettings, AProviderNamesTheServerItself) {
    const auto read = read_settings("account = anmeldung@example.org\nlogin = oauth2\n"
                                    "provider = microsoft\nclient_id = 0a1b\ntenant = contoso\n",
                                    PasswordStore::none);
    ASSERT_TRUE(std::holds_alternative<Settings>(read));
    const Settings& s = std::get<Settings>(read);
    EXPECT_EQ(s.server, "outlook.office365.com");
    const oauth2::Provider p = oauth2::provider_of(s);
    EXPECT_EQ(p.token, "https://login.microsoftonline.com/contoso/oauth2/v2.0/token");
    EXPECT_EQ(p.scope, "https://outlook.office.com/IMAP.AccessAsUser.All offline_access");
    EXPECT_EQ(oauth2::grant_name(s), "formrow-fetch-oauth2:microsoft:anmeldung@example.org");
    const auto google = read_settings("account = a@gmail.com\nlogin = oauth2\nprovider = google\n"
                                      "client_id = c\nclient_secret = s\n",
                                      PasswordStore::none);
    ASSERT_TRUE(std::holds_alternative<Settings>(google));
    EXPECT_EQ(std::get<Settings>(google).server, "imap.gmail.com");
    EXPECT_EQ(oauth2::provider_of(std::get<Settings>(google)).device, "")
        << "Google allows no device code for mail";
    // The sign-in's address names the person who signs in only where the settings say who: a
    // shared mailbox's own address is no one's to sign in as.
    const auto hint_of = [](const Settings& settings) {
        const std::string address = oauth2::authorization_address(
            settings, oauth2::provider_of(settings), "http://localhost:5/", "st", "ch");
        const std::size_t at = address.find("login_hint=");
        return at == std::string::npos ? std::string("none")
                                       : address.substr(at + 11, address.find('&', at) - at - 11);
    };
    EXPECT_EQ(hint_of(s), "none") << "no sign_in_as: no hint";
    const auto shared = read_settings("account = anmeldung@example.org\nlogin = oauth2\n"
                                      "provider = microsoft\nclient_id = 0a1b\n"
                                      "sign_in_as = erika@example.org\n",
                                      PasswordStore::none);
    ASSERT_TRUE(std::holds_alternative<Settings>(shared));
    EXPECT_EQ(hint_of(std::get<Settings>(shared)), "erika%40example.org");
}

TEST(OAuth2, RequestsAndAnswersAreReadAsTheProvidersWriteThem) {
    // RFC 7636, appendix B.
    EXPECT_EQ(oauth2::code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    EXPECT_EQ(oauth2::base64url(std::string("\xFB\xFF", 2)), "-_8");
    EXPECT_EQ(oauth2::form_encoded({{"redirect_uri", "http://localhost:5/"}, {"scope", "a b"}}),
              "redirect_uri=http%3A%2F%2Flocalhost%3A5%2F&scope=a%20b");
    EXPECT_EQ(oauth2::url_decoded("a%2Fb+c%zz%4"), "a/b c%zz%4");

    const oauth2::Redirect back =
        oauth2::redirect_of("GET /?code=M.C1%2F2&state=xyz HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_TRUE(back.is_sign_in);
    EXPECT_EQ(back.code, "M.C1/2");
    EXPECT_EQ(back.state, "xyz");
    const oauth2::Redirect refused = oauth2::redirect_of(
        "GET /?error=access_denied&error_description=the+user+said+no&state=xyz HTTP/1.1\r\n");
    EXPECT_EQ(refused.error, "access_denied");
    EXPECT_EQ(refused.error_description, "the user said no");
    EXPECT_FALSE(oauth2::redirect_of("GET /favicon.ico HTTP/1.1\r\n").is_sign_in);
    EXPECT_FALSE(oauth2::redirect_of("POST /?code=x HTTP/1.1\r\n").is_sign_in);

    const oauth2::Tokens tokens =
        oauth2::tokens_of(R"({"token_type":"Bearer","access_token":"at","refresh_token":"rt"})");
    EXPECT_EQ(tokens.access_token, "at");
    EXPECT_EQ(tokens.refresh_token, "rt");
    EXPECT_EQ(tokens.error, "");
    const oauth2::Tokens revoked =
        oauth2::tokens_of(R"({"error":"invalid_grant","error_description":"AADSTS70008"})");
    EXPECT_EQ(revoked.error, "invalid_grant");
    EXPECT_EQ(revoked.error_description, "AADSTS70008");
    EXPECT_EQ(oauth2::tokens_of("<html>Bad Gateway</html>").error, "no_access_token");
    const oauth2::DeviceCode code = oauth2::device_code_of(
        R"({"device_code":"d","user_code":"WDJB","verification_uri":"https://x/device",)"
        R"("interval":7,"message":"Open and enter"})");
    EXPECT_EQ(code.error, "");
    EXPECT_EQ(code.interval, 7);
    EXPECT_EQ(oauth2::device_code_of("{}").error, "the provider's answer holds no device code");
}

// What is pasted at the sign-in, line by line in any pieces: the address the browser ended on
// is its request; any other line is refused with why, and a line longer than the bound is
// refused without being held, the next line read as before.
TEST(OAuth2, PastedLinesAreBoundedAndEachRefusalSaysWhy) {
    const std::string address = "http://127.0.0.1:4711/?code=M.C1&state=xyz";
    const std::string endless(3 * oauth2::pasted_line_limit, 'A');
    struct Case {
        std::string_view what;
        std::string pasted;
        std::vector<std::string> lines; // the request, or "refused: WHY" for each
    };
    const Case cases[] = {
        {"the address", "  " + address + "\r\n", {"GET /?code=M.C1&state=xyz HTTP/1.1\r\n\r\n"}},
        {"a blank line, then another page's address",
         "\n\nhttps://login.example.org/?code=x\n",
         {"refused: it is not the address the browser ended on (http://127.0.0.1:PORT/?code=..., "
          "or http://localhost:PORT/?code=...)"}},
        {"a line far longer than any address, then the address",
         endless + "\n" + address + "\n",
         {"refused: it is longer than 8 KB, which no address the browser ends on is",
          "GET /?code=M.C1&state=xyz HTTP/1.1\r\n\r\n"}},
        {"a line of exactly the bound",
         std::string(oauth2::pasted_line_limit, 'x') + "\n",
         {"refused: it is not the address the browser ended on (http://127.0.0.1:PORT/?code=..., "
          "or http://localhost:PORT/?code=...)"}},
        {"no line end yet", address, {}},
    };
    for (const Case& c : cases) {
        for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
            oauth2::PastedLines pasted;
            std::vector<std::string> lines;
            for (std::size_t at = 0; at < c.pasted.size(); at += piece) {
                pasted.add(std::string_view(c.pasted).substr(at, piece));
                while (const std::optional<oauth2::PastedLines::Line> line = pasted.next()) {
                    lines.push_back(line->request.empty() ? "refused: " + line->wrong
                                                          : line->request);
                }
            }
            EXPECT_EQ(lines, c.lines) << c.what << ", in pieces of " << piece;
        }
    }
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

// What a reader hands on: each response as "kind tag|text", each taken literal as its bytes.
struct Recorder : imap::ResponseHandler {
    std::vector<std::string> responses;
    std::string taken;
    std::uint64_t take_above = ~std::uint64_t{0}; // literals of more bytes are taken
    std::vector<std::string> offered;             // the text before each literal
    bool takes_literal(std::string_view so_far, std::uint64_t size) override {
        offered.emplace_back(so_far);
        return size > take_above;
    }
    void literal_piece(std::string_view piece) override { taken.append(piece); }
    void response(imap::Response r) override {
        static constexpr const char* kinds[] = {"*", "tagged", "+"};
        std::string said = kinds[static_cast<int>(r.kind)];
        said.append(" ").append(r.tag).append("|").append(r.text);
        responses.push_back(std::move(said));
    }
};

TEST(ImapReader, SplitsResponsesHoweverTheBytesArrive) {
    std::string expected_uids = "SEARCH";
    for (int uid = 1; uid <= 50000; ++uid) {
        expected_uids.append(" ").append(std::to_string(uid));
    }
    const std::string many_uids = "* " + expected_uids;
    const std::string body = "From: a\r\n\r\nName : {5}\r\n* 9 EXISTS\r\nf1 OK no end\r\n";
    struct Case {
        std::string_view what;
        std::string stream;
        std::uint64_t take_above;
        std::vector<std::string> responses;
        std::string taken;
    };
    const Case cases[] = {
        {"a search of 50,000 UIDs is one line, read whole",
         many_uids + "\r\nf2 OK done\r\n",
         ~std::uint64_t{0},
         {"* |" + expected_uids, "tagged f2|OK done"},
         ""},
        {"a mail's bytes go to the handler exactly, whatever they look like",
         "* 3 FETCH (UID 17 BODY[] {" + std::to_string(body.size()) + "}\r\n" + body +
             " FLAGS (\\Seen))\r\nf3 OK FETCH done\r\n",
         0,
         {"* |3 FETCH (UID 17 BODY[] {" + std::to_string(body.size()) + "} FLAGS (\\Seen))",
          "tagged f3|OK FETCH done"},
         body},
        {"a literal nobody takes stays in the text",
         "* LIST () \"/\" {3}\r\na\"b\r\nf4 OK\r\n",
         ~std::uint64_t{0},
         {"* |LIST () \"/\" {3}a\"b", "tagged f4|OK"},
         ""},
        {"continuations, with and without text; LF alone ends a line",
         "+ \r\n+\n+ go on\r\nf5 NO [AUTHENTICATIONFAILED] nope\n",
         ~std::uint64_t{0},
         {"+ |", "+ |", "+ |go on", "tagged f5|NO [AUTHENTICATIONFAILED] nope"},
         ""},
        {"a literal of 0 bytes, then more of the line",
         "* 1 FETCH (BODY[] {0}\r\n UID 4)\r\n",
         ~std::uint64_t{0},
         {"* |1 FETCH (BODY[] {0} UID 4)"},
         ""},
    };
    for (const Case& c : cases) {
        for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, c.stream.size()}) {
            Recorder recorder;
            recorder.take_above = c.take_above;
            imap::ResponseReader reader;
            for (std::size_t at = 0; at < c.stream.size(); at += piece) {
                ASSERT_EQ(reader.feed(std::string_view(c.stream).substr(at, piece), recorder),
                          std::nullopt)
                    << c.what;
            }
            EXPECT_EQ(recorder.responses, c.responses) << c.what << ", in pieces of " << piece;
            EXPECT_EQ(recorder.taken, c.taken) << c.what << ", in pieces of " << piece;
            if (!c.taken.empty()) {
                EXPECT_EQ(recorder.offered,
                          (std::vector<std::string>{"3 FETCH (UID 17 BODY[] {" +
                                                    std::to_string(c.taken.size()) + "}"}));
            }
        }
    }
}

TEST(ImapReader, RefusesWhatItWouldHaveToHoldWithoutBound) {
    Recorder recorder;
    imap::ResponseReader reader;
    const auto said = reader.feed("* 1 FETCH (BODY[HEADER] {2000000}\r\nabc", recorder);
    ASSERT_TRUE(said.has_value());
    EXPECT_EQ(*said, "the server sent a literal of 2000000 bytes where none was asked for");
    EXPECT_EQ(reader.feed("f1 OK\r\n", recorder), said) << "nothing is read after the break";
    EXPECT_TRUE(recorder.responses.empty());
}

TEST(ImapResponses, AreReadAsTheServerMeantThem) {
    const auto done = imap::completion_of("NO [NONEXISTENT] Mailbox doesn't exist: X");
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, imap::Completion::Status::no);
    EXPECT_EQ(done->code, "NONEXISTENT");
    EXPECT_EQ(done->text, "[NONEXISTENT] Mailbox doesn't exist: X");
    EXPECT_EQ(imap::completion_of("ok Logged in")->status, imap::Completion::Status::ok);
    EXPECT_FALSE(imap::completion_of("PREAUTH x"));
    EXPECT_EQ(imap::response_code_of("OK [UIDVALIDITY 1765860000] UIDs valid"),
              "UIDVALIDITY 1765860000");
    EXPECT_EQ(imap::response_code_of("OK Still here"), std::nullopt);

    EXPECT_EQ(imap::number_before("5000 EXISTS", "EXISTS"), 5000u);
    EXPECT_EQ(imap::number_before("12 exists", "EXISTS"), 12u);
    EXPECT_EQ(imap::number_before("12 EXISTSX", "EXISTS"), std::nullopt);
    EXPECT_EQ(imap::number_before("OK 12 EXISTS", "EXISTS"), std::nullopt);
    EXPECT_EQ(imap::number_before("4 FETCH (FLAGS (\\Seen))", "FETCH"), 4u);

    EXPECT_EQ(imap::searched_numbers("SEARCH 7 3 12"), (std::vector<std::uint32_t>{7, 3, 12}));
    EXPECT_EQ(imap::searched_numbers("SEARCH"), std::vector<std::uint32_t>{});
    EXPECT_EQ(imap::searched_numbers("SEARCH 4 x 5"), std::nullopt) << "never half an answer";
    EXPECT_EQ(imap::searched_numbers("SEARCH 99999999999"), std::nullopt) << "no UID is cut";
    EXPECT_EQ(imap::searched_numbers("SEARCHES 1"), std::nullopt);

    EXPECT_EQ(imap::fetch_item_number("3 FETCH (FLAGS (\\Seen) UID 17 BODY[] {5})", "UID"), 17u);
    EXPECT_EQ(imap::fetch_item_number("3 FETCH (UID 9)", "UID"), 9u);
    EXPECT_EQ(imap::fetch_item_number("3 FETCH (FLAGS (\\Seen))", "UID"), std::nullopt)
        << "another session's flags name no UID of ours";
    EXPECT_EQ(imap::capabilities_of("IMAP4rev1 SASL-IR auth=plain MOVE"),
              (std::vector<std::string>{"IMAP4REV1", "SASL-IR", "AUTH=PLAIN", "MOVE"}));
}

TEST(ImapCommands, NameFoldersAndMailsAsTheServerDoes) {
    struct Case {
        std::string_view utf8;
        std::optional<std::string> modified_utf7;
    };
    const Case folders[] = {
        {"INBOX", "INBOX"},
        {"Gepr\xC3\xBC"
         "ft",
         "Gepr&APw-ft"},
        {"Eingang & Ausgang", "Eingang &- Ausgang"},
        {"\xC3\xA4\xC3\xB6\xC3\xBC", "&AOQA9gD8-"},
        {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "&ZeVnLIqe-"},
        {"\xF0\x9F\x93\xA7 Mail", "&2D3c5w- Mail"},
        {"Gepr\xFC"
         "ft",
         std::nullopt},             // Windows-1252, not UTF-8
        {"\xC0\xAF", std::nullopt}, // an overlong "/"
    };
    for (const Case& c : folders) {
        EXPECT_EQ(imap::modified_utf7(c.utf8), c.modified_utf7) << c.utf8;
    }
    EXPECT_EQ(imap::quoted("Eingang \"Formular\"\\x"), "\"Eingang \\\"Formular\\\"\\\\x\"");
    EXPECT_EQ(imap::quoted("pass\xC3\xA4"), std::nullopt) << "8-bit bytes go as a literal";
    EXPECT_EQ(imap::quoted("a\r\nb"), std::nullopt);
    EXPECT_EQ(imap::sequence_set({3, 4, 5, 7, 9, 10}), "3:5,7,9:10");
    EXPECT_EQ(imap::sequence_set({42}), "42");
    EXPECT_EQ(imap::sequence_set({}), "");
    EXPECT_EQ(imap::base64(std::string("\0office\0secret", 14)), "AG9mZmljZQBzZWNyZXQ=");
    EXPECT_EQ(imap::base64("ab"), "YWI=");
    EXPECT_EQ(imap::base64(""), "");
}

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
