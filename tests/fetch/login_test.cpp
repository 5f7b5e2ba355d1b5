// The sign-in's pure parts: OAuth2's requests and answers as the providers write them, the
// lines a person pastes, an application's RSA key and its assertions.
#include "fetch/login/app_sign_in.hpp"
#include "fetch/login/oauth2.hpp"
#include "fetch/login/rsa_key_text.hpp"
#include "fetch/settings/settings.hpp"

#include <gtest/gtest.h>

namespace formrow::fetch {
namespace {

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

} // namespace
} // namespace formrow::fetch
