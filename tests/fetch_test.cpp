// formrow-fetch's pure parts: its settings, each line checked and named; the words of a
// command; the server's responses however they arrive, and the commands' words; the state of
// the mails handed over.
#include "fetch/app_sign_in.hpp"
#include "fetch/handed_over.hpp"
#include "fetch/imap_protocol.hpp"
#include "fetch/oauth2.hpp"
#include "fetch/rsa_key_text.hpp"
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

// The settings of an application's sign-in: one proof of the application, the provider's
// needs (a tenant of Microsoft's, Google's service account), and each fault named.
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
TEST(ApplicationSignIn, AnRsaKeyIsReadFromItsPem) {
    const std::string pkcs8 = "-----BEGIN PRIVATE KEY-----\n"
                              "MIICdwIBADANBgkqhkiG9w0BAQEFAASCAmEwggJdAgEAAoGBANthascHVdanu7JQ\n"
                              "+0OHJ6TcGLmV5GXAhKGKefH9UqBAutu7k8X0tDoRA9oUMTbvYmwyJBVrMKiNQUoF\n"
                              "ahEkrPmJsrJl8SSESIGFP8ces0JLj6S5mYJ9wxJaCd93wtsDyvoFloPThvkVW8Py\n"
                              "ZFOwfKKzCvM5e21BROtKzrM6hviPAgMBAAECgYEAgj0MQgo1yJCdmpf/AzDqtTHB\n"
                              "L/QvusSXOLvX93S3p9Gl3Ss36G6EzHArhD02lnF5UdhWmaygH4B0gThDptfKI+Ul\n"
                              "98DZG6i1lpofR/xVz6NaR5EvmmeV3w7wfGzkhLh3VawTfYvyjn5REbLnZ/4pgvQg\n"
                              "voLI0IWeg0S/usZhPNECQQD2ZgVqi7gPdh8z3JGoYhvh4/xcRqyvhtsFC7QNP1JD\n"
                              "Kflt4Mn+8dBPQ734gK5F/lSOsulhMB8h4C0wPQcM4cJ3AkEA4+3f7Io4mikXLAjp\n"
                              "46KP32PhFfv9vmOms+wqNaA0c8bNZH3fXYA53nLTCskT37InO0AJqeyZpjM5S6eA\n"
                              "OX0oqQJAa3eD1TyrQtMaONxzCyX/Uz7EytpoZwZCcKjyFvUPRAwCplHsyC1f1bKO\n"
                              "INy/JfgPmU2fTKxYZ8YG74sukAfHcQJBAKdINzcgfshN7g7If/gsoBEg+dqrtiBc\n"
                              "fMXCR3xSFwz91FKzuxKhgFdNyKw6xZZA52Ap8K3A00fSgnOO/KG0xPkCQFeUrs2/\n"
                              "kYJKmFKFmeORVB1iipll4j20OJ8MER0djkFnSMcZGXTOuqUfcqV1OarswwIoDzTf\n"
                              "oRj6rfmc8U8/Nkw=\n"
                              "-----END PRIVATE KEY-----\n";
    const std::string pkcs1 = "-----BEGIN RSA PRIVATE KEY-----\n"
                              "MIICXQIBAAKBgQDbYWrHB1XWp7uyUPtDhyek3Bi5leRlwIShinnx/VKgQLrbu5PF\n"
                              "9LQ6EQPaFDE272JsMiQVazCojUFKBWoRJKz5ibKyZfEkhEiBhT/HHrNCS4+kuZmC\n"
                              "fcMSWgnfd8LbA8r6BZaD04b5FVvD8mRTsHyiswrzOXttQUTrSs6zOob4jwIDAQAB\n"
                              "AoGBAII9DEIKNciQnZqX/wMw6rUxwS/0L7rElzi71/d0t6fRpd0rN+huhMxwK4Q9\n"
                              "NpZxeVHYVpmsoB+AdIE4Q6bXyiPlJffA2RuotZaaH0f8Vc+jWkeRL5pnld8O8Hxs\n"
                              "5IS4d1WsE32L8o5+URGy52f+KYL0IL6CyNCFnoNEv7rGYTzRAkEA9mYFaou4D3Yf\n"
                              "M9yRqGIb4eP8XEasr4bbBQu0DT9SQyn5beDJ/vHQT0O9+ICuRf5UjrLpYTAfIeAt\n"
                              "MD0HDOHCdwJBAOPt3+yKOJopFywI6eOij99j4RX7/b5jprPsKjWgNHPGzWR9312A\n"
                              "Od5y0wrJE9+yJztACansmaYzOUungDl9KKkCQGt3g9U8q0LTGjjccwsl/1M+xMra\n"
                              "aGcGQnCo8hb1D0QMAqZR7MgtX9WyjiDcvyX4D5lNn0ysWGfGBu+LLpAHx3ECQQCn\n"
                              "SDc3IH7ITe4OyH/4LKARIPnaq7YgXHzFwkd8UhcM/dRSs7sSoYBXTcisOsWWQOdg\n"
                              "KfCtwNNH0oJzjvyhtMT5AkBXlK7Nv5GCSphShZnjkVQdYoqZZeI9tDifDBEdHY5B\n"
                              "Z0jHGRl0zrqlH3KldTmq7MMCKA8036EY+q35nPFPPzZM\n"
                              "-----END RSA PRIVATE KEY-----\n";
    const std::string modulus_hex =
        "DB616AC70755D6A7BBB250FB438727A4DC18B995E465C084A18A79F1FD52A040BADBBB93C5F4B43A1103DA1431"
        "36EF626C3224156B30A88D414A056A1124ACF989B2B265F124844881853FC71EB3424B8FA4B999827DC3125A09"
        "DF77C2DB03CAFA059683D386F9155BC3F26453B07CA2B30AF3397B6D4144EB4ACEB33A86F88F";
    const std::string coefficient_hex =
        "5794AECDBF91824A98528599E391541D628A9965E23DB4389F0C111D1D8E416748C7191974CEBAA51F72A57539"
        "AAECC302280F34DFA118FAADF99CF14F3F364C";
    const auto hex = [](const std::string& bytes) {
        std::string text;
        for (const char c : bytes) {
            static constexpr char digits[] = "0123456789ABCDEF";
            text += digits[static_cast<unsigned char>(c) >> 4];
            text += digits[static_cast<unsigned char>(c) & 0x0F];
        }
        return text;
    };
    for (const std::string& pem : {pkcs8, pkcs1, "a certificate first\n" + pkcs8}) {
        const std::optional<RsaKeyParts> key = rsa_key_of_pem(pem);
        ASSERT_TRUE(key.has_value()) << pem.substr(0, 40);
        EXPECT_EQ(hex(key->modulus), modulus_hex);
        EXPECT_EQ(hex(key->public_exponent), "010001");
        EXPECT_EQ(hex(key->coefficient), coefficient_hex);
        EXPECT_EQ(key->prime1.size() + key->prime2.size(), key->modulus.size());
        EXPECT_EQ(key->private_exponent.size(), key->modulus.size());
    }
    EXPECT_FALSE(rsa_key_of_pem("-----BEGIN ENCRYPTED PRIVATE KEY-----\nMII=\n-----END "
                                "ENCRYPTED PRIVATE KEY-----\n"));
    EXPECT_FALSE(rsa_key_of_pem(pkcs8.substr(0, pkcs8.size() / 2) + "-----END PRIVATE KEY-----\n"));
}

// The assertion's parts, and what each refusal of a provider tells the office.
TEST(ApplicationSignIn, AssertionsLastMinutesAndRefusalsSayWhy) {
    // Five minutes from when it is made; no scope where the grant takes none in the assertion.
    EXPECT_EQ(
        app::claims_json("client", "client", "https://id.example/token", "", 1767225600, "jti-1"),
        R"({"aud":"https://id.example/token","exp":1767225900,"iat":1767225600,)"
        R"("iss":"client","jti":"jti-1","nbf":1767225600,"sub":"client"})");
    EXPECT_EQ(app::header_json("", std::string("\xFB\xFF\x00", 3)),
              R"({"alg":"RS256","typ":"JWT","x5t":"-_8A"})");
    EXPECT_EQ(app::header_json("k1", ""), R"({"alg":"RS256","kid":"k1","typ":"JWT"})");
    EXPECT_EQ(app::signing_input("{}", "{}"), "e30.e30");
    const std::optional<app::ServiceAccount> account = app::service_account_of(
        R"({"type":"service_account","client_email":"f@p.iam.example","private_key":"PEM",)"
        R"("private_key_id":"k1","token_uri":"https://oauth2.example/token"})");
    ASSERT_TRUE(account.has_value());
    EXPECT_EQ(account->client_email, "f@p.iam.example");
    EXPECT_EQ(account->private_key_id, "k1");
    EXPECT_FALSE(app::service_account_of(R"({"client_email":"x"})"));
    struct Case {
        std::string_view error;
        std::string_view description;
        int status;
        std::string_view says;
    };
    const Case cases[] = {
        {"invalid_grant", "AADSTS65001: The user or administrator has not consented", 77,
         "has not consented"},
        {"invalid_client", "AADSTS700027: Client assertion failed signature validation.", 77,
         "is not one the provider has registered"},
        {"invalid_client", "AADSTS7000215: Invalid client secret provided.", 77,
         "is not one the provider has registered"},
        {"invalid_client", "AADSTS700024: Client assertion is not within its valid time range.", 77,
         "clock"},
        {"unauthorized_client", "AADSTS7000112: Application is disabled.", 77, "disabled"},
        {"invalid_grant", "Invalid JWT Signature.", 77, "is not one the provider has registered"},
        {"invalid_grant", "Invalid JWT: Token must be a short-lived token (60 minutes)", 77,
         "clock"},
        {"unauthorized_client", "Client is unauthorized to retrieve access tokens", 77,
         "may not reach this mailbox"},
        {"temporarily_unavailable", "", 75, "cannot give a token now"},
    };
    for (const Case& c : cases) {
        const app::Refusal refusal = app::refusal_of(c.error, c.description);
        EXPECT_EQ(refusal.status, c.status) << c.description;
        EXPECT_NE(refusal.why.find(c.says), std::string::npos) << refusal.why;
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
