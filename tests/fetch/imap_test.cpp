// IMAP as formrow-fetch speaks it: the server's responses however the bytes arrive, and the
// commands' words.
#include "fetch/imap/imap_protocol.hpp"

#include <gtest/gtest.h>

namespace formrow::fetch {
namespace {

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

} // namespace
} // namespace formrow::fetch
