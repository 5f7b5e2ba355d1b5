// formrow-deliver as a mail system runs it: one mail on standard input, the folder as its one
// argument, the exit status the mail system acts on.
#include "run_fixture.hpp"

#include <algorithm>
#include <filesystem>
#include <sysexits.h>
#include <vector>

namespace formrow::testing {
namespace {

namespace fs = std::filesystem;

std::string with_crlf(std::string mail) {
    std::string converted;
    for (std::size_t i = 0; i < mail.size(); ++i) {
        if (mail[i] == '\n' && (i == 0 || mail[i - 1] != '\r')) {
            converted += '\r';
        }
        converted += mail[i];
    }
    return converted;
}

// A form mail as a Linux mail tool hands it over: LF line ends.
std::string lf_mail(int number) {
    const std::string n = std::to_string(number);
    return "From: form@example.org\nSubject: Anmeldung " + n + "\n\nE-Mail : person" + n +
           "@example.org\nName : Person " + n + "\nAantal Pers. : " + n + "\nText : Nummer " + n +
           "\nDatenschutz | ja\n" + std::string(40, '.') + "\n";
}

class DeliverTest : public RunTest {
protected:
    // Starts formrow-deliver with these arguments and the mail on its standard input.
    Child start_delivery(std::string_view mail, std::vector<std::string> arguments,
                         int number = 0) {
        const std::string suffix = std::to_string(number) + ".txt";
        write_file(elsewhere / ("mail-" + suffix), mail);
        Launch l = launch();
        l.program = program_beside_tests("formrow-deliver");
        l.directory = elsewhere.path();
        l.arguments = std::move(arguments);
        l.input = elsewhere / ("mail-" + suffix);
        l.output = elsewhere / ("said-" + suffix);
        return start(l);
    }
    int deliver(std::string_view mail) {
        return start_delivery(mail, {work.path().string()}).wait();
    }
    // What the last delivery wrote to standard error.
    std::optional<std::string> said(int number = 0) const {
        return read_file(elsewhere / ("said-" + std::to_string(number) + ".txt"));
    }
};

TEST_F(DeliverTest, DeliveriesStartedAtOnceStoreEveryMailOnce) {
    constexpr int deliveries = 120;
    std::vector<Child> children;
    for (int n = 0; n < deliveries; ++n) {
        const std::string mail = n % 2 == 0 ? lf_mail(n) : with_crlf(lf_mail(n));
        children.push_back(start_delivery(mail, {work.path().string()}, n));
    }
    int delivered = 0;
    for (int n = 0; n < deliveries; ++n) {
        EXPECT_EQ(children[n].wait(), EX_OK) << "delivery " << n << ": " << said(n).value_or("");
        delivered += said(n) == "" ? 1 : 0;
    }
    EXPECT_EQ(delivered, deliveries) << "a delivery that stores its row says nothing";
    std::vector<std::string> expected;
    for (int n = 0; n < deliveries; ++n) {
        expected.push_back(row(with_crlf(lf_mail(n))));
    }
    const std::string table = get("tabelle.csv").value_or("");
    ASSERT_EQ(table.rfind(header(), 0), 0U);
    std::vector<std::string> rows;
    for (std::size_t at = header().size(); at < table.size();) {
        const std::size_t end = table.find("\r\n", at) + 2;
        rows.push_back(table.substr(at, end - at));
        at = end;
    }
    std::sort(rows.begin(), rows.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(rows, expected) << "each mail exactly once";
    std::cout << "[deliver] " << deliveries << " deliveries at once: " << rows.size() << " rows, "
              << delivered << " exits 0\n";
}

TEST_F(DeliverTest, LineEndedByLfAloneGetsItsCr) {
    struct Case {
        std::string_view what;
        std::string mail;
        std::string stored;
    };
    const std::string sample = sample_mail();
    std::string sample_lf = sample;
    std::erase(sample_lf, '\r');
    const Case cases[] = {
        {"LF line ends", sample_lf, sample},
        {"CR LF line ends, unchanged", sample, sample},
        {"both kinds", "Name : A\r\nText : b\nc\r\n", "Name : A\r\nText : b\r\nc\r\n"},
        {"a CR alone and a last line without end", "a\rb\nlast", "a\rb\r\nlast"},
        {"CR CR LF", "a\r\r\n\n", "a\r\r\n\r\n"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        fs::remove(work / "tabelle.csv");
        EXPECT_EQ(deliver(c.mail), EX_OK) << c.what << ": " << said().value_or("");
        EXPECT_EQ(get("mail.txt"), c.stored) << c.what;
        EXPECT_EQ(get("tabelle.csv"), header() + row(c.stored)) << c.what;
    }
}

TEST_F(DeliverTest, HeldTableIsDeliveredAgainOnceFree) {
    const std::string stored = header() + row("");
    put("tabelle.csv", stored);
    ASSERT_TRUE(hold("tabelle.csv"));
    EXPECT_EQ(deliver(lf_mail(1)), EX_TEMPFAIL);
    EXPECT_EQ(get("tabelle.csv"), stored);
    const std::string why = said().value_or("");
    EXPECT_NE(why.find("tabelle.csv nicht beschreibbar"), std::string::npos) << why;
    EXPECT_EQ(std::count(why.begin(), why.end(), '\n'), 1) << "one line: " << why;
    release();
    EXPECT_EQ(deliver(lf_mail(1)), EX_OK);
    EXPECT_EQ(get("tabelle.csv"), stored + row(with_crlf(lf_mail(1))));
}

TEST_F(DeliverTest, NoFolderOrNoSingleArgumentIsRefused) {
    const std::string missing = (work / "not-mounted-yet").string();
    EXPECT_EQ(start_delivery(lf_mail(1), {missing}).wait(), EX_TEMPFAIL);
    EXPECT_NE(said().value_or("").find("not-mounted-yet"), std::string::npos);
    put("a-file", "x");
    EXPECT_EQ(start_delivery(lf_mail(1), {(work / "a-file").string()}).wait(), EX_TEMPFAIL);
    EXPECT_EQ(start_delivery(lf_mail(1), {}).wait(), EX_USAGE);
    EXPECT_EQ(start_delivery(lf_mail(1), {work.path().string(), "more"}).wait(), EX_USAGE);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(work.path())) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"a-file"}) << "nothing is created";
}

} // namespace
} // namespace formrow::testing
