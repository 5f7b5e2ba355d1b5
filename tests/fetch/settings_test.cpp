// The settings of formrow-fetch: each line checked and named, a provider's own server, an
// application's one proof, the words of a command.
#include "fetch/login/oauth2.hpp"
#include "fetch/settings/settings.hpp"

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

TEST(FetchSettings, AnApplicationsSignInNamesOneProof) {
    const std::string head = "server = imap.example.org\naccount = anmeldung@example.org\n"
                             "login = oauth2\nsign_in = application\n";
    struct Case {
        std::string_view what;
        std::string lines;
        PasswordStore store;
        std::string fault; // "" when the settings read
    };
    const Case cases[] = {
        {"Microsoft, a certificate",
         "provider = microsoft\ntenant = example.org\nclient_id = c\ncertificate_file = k.pem\n",
         PasswordStore::none, ""},
        {"Microsoft, a client secret's file",
         "provider = microsoft\ntenant = t\nclient_id = c\n"
         "client_secret_file = s\n",
         PasswordStore::none, ""},
        {"Microsoft on Windows, the secret in the Credential Manager",
         "provider = microsoft\ntenant = t\nclient_id = c\n", PasswordStore::credential_manager,
         ""},
        {"Windows, a certificate of the store by its thumbprint, as Windows shows it",
         "provider = microsoft\ntenant = t\nclient_id = c\ncertificate_thumbprint = 5a 1f 00 11 "
         "22 33 44 55 66 77 88 99 aa bb cc dd ee ff 01 02\n",
         PasswordStore::credential_manager, ""},
        {"Google, a service account", "provider = google\nservice_account_file = sa.json\n",
         PasswordStore::none, ""},
        {"another provider",
         "provider = other\ntoken_url = https://id.example/token\nscope = "
         "mail\nclient_id = c\ncertificate_file = k.pem\n",
         PasswordStore::none, ""},
        {"Microsoft's tenant left to organizations",
         "provider = microsoft\nclient_id = c\ncertificate_file = k.pem\n", PasswordStore::none,
         "provider = microsoft with sign_in = application needs a tenant line"},
        {"two proofs",
         "provider = microsoft\ntenant = t\nclient_id = c\ncertificate_file = k\n"
         "client_secret_file = s\n",
         PasswordStore::none, "takes one of certificate_file"},
        {"no proof on Linux", "provider = microsoft\ntenant = t\nclient_id = c\n",
         PasswordStore::none, "needs certificate_file, client_secret_file or"},
        {"Google without the service account",
         "provider = google\nclient_id = c\n"
         "client_secret_file = s\n",
         PasswordStore::none, "needs a service_account_file line"},
        {"a thumbprint on Linux",
         "provider = microsoft\ntenant = t\nclient_id = c\n"
         "certificate_thumbprint = 5A1F001122334455667788990AABBCCDDEEFF0102\n",
         PasswordStore::none, "(40 hexadecimal digits)"},
        {"a proof without sign_in = application", "", PasswordStore::none, "FROM BELOW"},
    };
    for (const Case& c : cases) {
        const std::string text =
            c.fault == "FROM BELOW"
                ? "server = s\naccount = a\npassword_file = p\ncertificate_file = k.pem\n"
                : head + c.lines;
        const auto read = read_settings(text, c.store);
        std::string faults;
        if (const auto* found = std::get_if<std::vector<SettingsFault>>(&read)) {
            for (const SettingsFault& fault : *found) {
                faults += fault.what + "\n";
            }
        }
        if (c.fault.empty()) {
            EXPECT_EQ(faults, "") << c.what;
        } else {
            const std::string wanted =
                c.fault == "FROM BELOW" ? "are for sign_in = application" : c.fault;
            EXPECT_NE(faults.find(wanted), std::string::npos) << c.what << ": " << faults;
        }
    }
    const auto thumbprinted =
        read_settings(std::string(head) + cases[3].lines, PasswordStore::credential_manager);
    ASSERT_TRUE(std::holds_alternative<Settings>(thumbprinted));
    EXPECT_EQ(std::get<Settings>(thumbprinted).certificate_thumbprint,
              "5A1F00112233445566778899AABBCCDDEEFF0102");
}

// The key as CNG imports it: its numbers read from PKCS#8 and PKCS#1 alike (checked against
// what openssl says of the same key).

TEST(FetchSettings, CommandsAreSplitIntoWordsWithoutAShell) {
    EXPECT_EQ(
        command_words("getmail-gmail-xoauth-tokens /home/a/.getmail/oauth2.json"),
        (std::vector<std::string>{"getmail-gmail-xoauth-tokens", "/home/a/.getmail/oauth2.json"}));
    EXPECT_EQ(command_words("pass  show \"office mail\"; rm -rf x"),
              (std::vector<std::string>{"pass", "show", "office mail;", "rm", "-rf", "x"}))
        << "a ; is a byte of a word, no shell reads it";
    EXPECT_EQ(command_words("\"a \\\"b\\\"\" \"\""), (std::vector<std::string>{"a \"b\"", ""}));
}

} // namespace
} // namespace formrow::fetch
