// The decodings of a long formrow-fetch run are forked from a small process started at its
// beginning. What a decoding yields must not depend on where it was forked from, and a forking
// process that is gone must not cost a mail: the decodings after are forked as before.
#include "deliver/mail_facts.hpp"
#include "deliver/started_programs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace formrow::testing {
namespace {

std::string registration(const std::string& name) {
    return "From: form@example.org\r\nMessage-ID: <" + name +
           "@example.org>\r\nSubject: Anmeldung\r\n\r\nE-Mail : " + name +
           "@example.org\r\nName : " + name +
           "\r\nAantal Pers. : 2\r\nPostcode : 1234\r\nDatenschutz | ja\r\n" +
           std::string(40, '.') + "\r\n";
}

const std::vector<std::string> mails = {
    registration("forker-one"),
    "From: deals@spam.example\r\nMessage-ID: <spam@example.org>\r\nSubject: Angebot\r\n\r\n"
    "Jetzt kaufen!\r\n",
    "From: office@example.org\r\nMessage-ID: <digest@example.org>\r\nSubject: Zwei\r\n"
    "MIME-Version: 1.0\r\nContent-Type: multipart/digest; boundary=b\r\n\r\n--b\r\n\r\n" +
        registration("forker-two") + "\r\n--b\r\n\r\n" + registration("forker-three") +
        "\r\n--b--\r\n",
    "",
};

struct Decoded {
    std::string failure;
    std::string facts;
    std::string out;
};

// The mail decoded as a delivery decodes it: its facts and the texts written for storing.
Decoded decode(const std::string& mail) {
    FILE* spool = std::tmpfile();
    FILE* out = std::tmpfile();
    EXPECT_NE(spool, nullptr);
    EXPECT_NE(out, nullptr);
    EXPECT_EQ(::write(::fileno(spool), mail.data(), mail.size()),
              static_cast<ssize_t>(mail.size()));
    deliver::MailFacts facts;
    Decoded decoded;
    decoded.failure = deliver::decode_in_own_process(::fileno(spool), ::fileno(out), facts).why;
    decoded.facts = deliver::serialized(facts);
    std::rewind(out);
    for (int c = 0; (c = std::fgetc(out)) != EOF;) {
        decoded.out.push_back(static_cast<char>(c));
    }
    std::fclose(spool);
    std::fclose(out);
    return decoded;
}

// The processes this one started that are still there.
std::vector<pid_t> children() {
    std::ifstream listed("/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/children");
    std::vector<pid_t> found;
    for (pid_t pid = 0; listed >> pid;) {
        found.push_back(pid);
    }
    return found;
}

TEST(DecodingForker, DecodingsYieldTheSameWhereverTheyAreForkedFrom) {
    std::vector<Decoded> direct;
    for (const std::string& mail : mails) {
        direct.push_back(decode(mail));
    }
    ASSERT_EQ(direct[0].failure, "");
    ASSERT_NE(direct[0].out, "") << "a registration's text is written for storing";

    // A descriptor of this process (an IMAP connection, the folder's lock) is not the
    // decodings': the forking process keeps only the standard ones and its socket.
    FILE* held = std::tmpfile();
    ASSERT_NE(held, nullptr);
    deliver::start_decoding_forker();
    const std::vector<pid_t> forker = children();
    ASSERT_EQ(forker.size(), 1U) << "the forking process is started";
    for (std::size_t at = 0; at < mails.size(); ++at) {
        const Decoded through = decode(mails[at]);
        EXPECT_EQ(through.failure, direct[at].failure) << "mail " << at;
        EXPECT_EQ(through.facts, direct[at].facts) << "mail " << at;
        EXPECT_EQ(through.out, direct[at].out) << "mail " << at;
    }
    EXPECT_EQ(children(), forker) << "each decoding's process ended, the forker stays";
    // (listed once it has answered: by then it has closed what it does not keep)
    std::vector<std::string> kept;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(forker[0]) + "/fd")) {
        kept.push_back(entry.path().filename().string() + " " +
                       std::filesystem::read_symlink(entry.path()).string());
    }
    std::fclose(held);
    std::sort(kept.begin(), kept.end());
    ASSERT_EQ(kept.size(), 4U) << ::testing::PrintToString(kept);
    EXPECT_NE(kept[3].find(" socket:"), std::string::npos) << kept[3];

    // Gone between two mails (killed): the next mails are decoded all the same.
    ASSERT_EQ(::kill(forker[0], SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(forker[0], &status, 0), forker[0]);
    for (std::size_t at = 0; at < mails.size(); ++at) {
        const Decoded after = decode(mails[at]);
        EXPECT_EQ(after.failure, direct[at].failure) << "mail " << at;
        EXPECT_EQ(after.facts, direct[at].facts) << "mail " << at;
        EXPECT_EQ(after.out, direct[at].out) << "mail " << at;
    }
    deliver::stop_decoding_forker();

    deliver::start_decoding_forker();
    ASSERT_EQ(children().size(), 1U);
    deliver::stop_decoding_forker();
    EXPECT_EQ(children(), std::vector<pid_t>{}) << "stopped, it has ended and is reaped";
}

} // namespace
} // namespace formrow::testing
