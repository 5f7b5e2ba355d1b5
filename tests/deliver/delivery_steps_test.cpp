// The delivery of one mail into a folder, called as formrow-fetch calls it, on each system's own
// folder layer: a registration becomes its row once, anything else is kept aside once, a held
// table leaves the mail for later, and a delivery that ended between its steps is settled by the
// next one without a second row or a lost one.
#include "deliver/cleanup.hpp"
#include "deliver/delivery.hpp"
#include "deliver/folder.hpp"
#include "deliver/record/form_mailers.hpp"
#include "run_fixture.hpp"

#include <filesystem>

namespace formrow::testing {
namespace {

namespace fs = std::filesystem;
using deliver::Taken;

std::string registration(int number, std::size_t id_length = 0) {
    const std::string n = std::to_string(number);
    return "From: form@example.org\r\nMessage-ID: <steps-" + n + std::string(id_length, 'x') +
           "@example.org>\r\nSubject: Anmeldung " + n + "\r\n\r\nE-Mail : person" + n +
           "@example.org\r\nName : Person " + n + "\r\nAantal Pers. : " + n +
           "\r\nPostcode : " + n + "\r\nDatenschutz | ja\r\n" + std::string(40, '.') + "\r\n";
}

const std::string spam = "From: deals@spam.example\r\nSubject: Angebot\r\n\r\nJetzt kaufen!\r\n";

class DeliveryStepsTest : public RunTest {
protected:
    void SetUp() override {
        ASSERT_FALSE(deliver::open_folder(work.path().string(), folder_));
        deliver::set_cleanup_folder(folder_);
    }
    void TearDown() override {
        deliver::set_cleanup_folder(deliver::Folder{});
        deliver::close_folder(folder_);
        RunTest::TearDown();
    }

    deliver::Delivered deliver(std::string_view mail) {
        deliver::TemporaryFile spool(folder_);
        EXPECT_FALSE(spool.create(false));
        EXPECT_FALSE(spool.drop_name());
        EXPECT_TRUE(deliver::write_all(spool.file(), mail));
        return deliver::deliver_spooled_mail(folder_, spool.file(),
                                             program_beside_tests("formrow").string());
    }

    // The rows of the table below its header.
    std::vector<std::string> rows() const {
        const std::string table = get("tabelle.csv").value_or("");
        std::vector<std::string> found;
        for (std::size_t at = table.find("\r\n"); at != std::string::npos && at + 2 < table.size();
             at = table.find("\r\n", at + 2)) {
            found.push_back(table.substr(at + 2, table.find("\r\n", at + 2) - at - 2));
        }
        return found;
    }
    std::size_t kept() const {
        const fs::path folder = work / "nicht-eingetragen";
        return fs::is_directory(folder)
                   ? static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), {}))
                   : 0;
    }
    // The names in the folder that a delivery leaves only while it works.
    std::vector<std::string> temporary_files() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(work.path())) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with(deliver::temporary_prefix) && name != deliver::record_name &&
                name != deliver::form_mailers_name) {
                found.push_back(name);
            }
        }
        return found;
    }

    deliver::Folder folder_;
};

// An index cannot make a taken mail new: one forged to cover the whole record (its header kept:
// the size and the tail's fingerprint) with every slot empty still finds the mails whose lines
// stand in the record's last bytes, where a delivery again after a kill or a list's copy looks.
TEST_F(DeliveryStepsTest, AnIndexThatLostItsSlotsCannotMakeATakenMailNew) {
    for (const int n : {1, 2, 3}) {
        ASSERT_EQ(deliver(registration(n)).taken, Taken::row);
    }
    ASSERT_EQ(deliver(registration(3)).taken, Taken::before) << "the index made and used";
    const fs::path index = work / ".formrow-deliver.index";
    std::string bytes = get(".formrow-deliver.index").value_or("");
    ASSERT_GT(bytes.size(), 64U);
    // Every slot empty, and a header that says so (none used, no last line whose slot would
    // be missed), its size and tail as they were, its own fingerprint (FNV-1a) made anew.
    std::fill(bytes.begin() + 64, bytes.end(), '\0');
    std::fill(bytes.begin() + 24, bytes.begin() + 32, '\0');
    std::fill(bytes.begin() + 48, bytes.begin() + 56, '\0');
    std::uint64_t fingerprint = 0xcbf29ce484222325U;
    for (std::size_t i = 0; i < 56; ++i) {
        fingerprint = (fingerprint ^ static_cast<unsigned char>(bytes[i])) * 0x100000001b3U;
    }
    for (std::size_t i = 0; i < 8; ++i) {
        bytes[56 + i] = static_cast<char>(fingerprint >> (8 * i) & 0xFF);
    }
    put(".formrow-deliver.index", bytes);
    fs::permissions(index, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    for (const int n : {1, 2, 3}) {
        const deliver::Delivered again = deliver(registration(n));
        EXPECT_EQ(again.taken, Taken::before) << n << ": " << again.failure.why;
    }
    EXPECT_EQ(rows().size(), 3U) << "no second row";
}

TEST_F(DeliveryStepsTest, EachMailIsTakenOnceAsWhatItIs) {
    struct Step {
        std::string_view what;
        std::string mail;
        bool failed;
        Taken taken;
        std::size_t rows;
        std::size_t kept;
    };
    const Step steps[] = {
        {"a registration", registration(1), false, Taken::row, 1, 0},
        {"the same registration again", registration(1), false, Taken::before, 1, 0},
        {"spam", spam, false, Taken::kept, 1, 1},
        {"the same spam again", spam, false, Taken::before, 1, 1},
        {"another registration", registration(2), false, Taken::row, 2, 1},
    };
    for (const Step& step : steps) {
        const deliver::Delivered delivered = deliver(step.mail);
        EXPECT_EQ(static_cast<bool>(delivered.failure), step.failed)
            << step.what << ": " << delivered.failure.why;
        EXPECT_EQ(delivered.taken, step.taken) << step.what;
        EXPECT_EQ(rows().size(), step.rows) << step.what;
        EXPECT_EQ(kept(), step.kept) << step.what;
        EXPECT_EQ(temporary_files(), std::vector<std::string>{}) << step.what;
    }
    EXPECT_EQ(rows().back() + "\r\n", row(get("mail.txt").value_or("")));
}

TEST_F(DeliveryStepsTest, HeldTableLeavesARegistrationForLaterButKeepsSpamAside) {
    put("tabelle.csv", header());
    ASSERT_TRUE(hold("tabelle.csv"));
    deliver::Delivered delivered = deliver(registration(1));
    EXPECT_TRUE(delivered.failure) << "a registration waits for the table";
    delivered = deliver(spam);
    EXPECT_FALSE(delivered.failure) << delivered.failure.why;
    EXPECT_EQ(delivered.taken, Taken::kept);
    release();
    EXPECT_EQ(rows().size(), 0U);
    delivered = deliver(registration(1));
    EXPECT_FALSE(delivered.failure) << delivered.failure.why;
    EXPECT_EQ(delivered.taken, Taken::row);
    EXPECT_EQ(rows().size(), 1U);
    EXPECT_EQ(temporary_files(), std::vector<std::string>{});
}

// A delivery that ended (killed, the power gone) after its pending line: the record's last line,
// that completes it, is missing; where the ending came before the row reached the table, the
// table has not got it either. The next delivery of the same mail settles it.
TEST_F(DeliveryStepsTest, DeliveryEndedBetweenItsStepsIsSettledByTheNext) {
    struct Case {
        std::string_view what;
        bool row_reached_the_table;
        std::size_t id_length;
    };
    for (const Case c :
         {Case{"ended after its row", true, 0}, Case{"ended before its row", false, 0},
          Case{"ended after its row, a Message-ID of 5000 bytes", true, 5000}}) {
        fs::remove_all(work / "nicht-eingetragen");
        for (const std::string_view name : {"tabelle.csv", ".formrow-deliver-ids", "mail.txt"}) {
            fs::remove(work / name);
        }
        ASSERT_FALSE(deliver(registration(1)).failure) << c.what;
        const std::size_t table_before = get("tabelle.csv").value_or("").size();
        ASSERT_FALSE(deliver(registration(2, c.id_length)).failure) << c.what;
        // The lines that complete the pending line (the mail's key and its answers) taken off.
        std::string record = get(".formrow-deliver-ids").value_or("");
        const std::size_t pending = record.rfind("pending ");
        ASSERT_NE(pending, std::string::npos) << c.what << ": " << record;
        record.erase(record.find('\n', pending) + 1);
        put(".formrow-deliver-ids", record);
        if (!c.row_reached_the_table) {
            put("tabelle.csv", get("tabelle.csv").value_or("").substr(0, table_before));
        }

        const deliver::Delivered again = deliver(registration(2, c.id_length));
        EXPECT_FALSE(again.failure) << c.what << ": " << again.failure.why;
        EXPECT_EQ(again.taken, c.row_reached_the_table ? Taken::before : Taken::row) << c.what;
        const std::vector<std::string> stored = rows();
        ASSERT_EQ(stored.size(), 2U) << c.what;
        EXPECT_NE(stored[0], stored[1]) << c.what;
        EXPECT_EQ(deliver(registration(2, c.id_length)).taken, Taken::before) << c.what;
        EXPECT_EQ(rows().size(), 2U) << c.what;
    }
}

} // namespace
} // namespace formrow::testing
