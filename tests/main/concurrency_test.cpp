// Two runs started at once in one folder, over and over: each either stores its row whole
// and says so, or stores nothing and says that; the table never holds a partial or mixed row.
#include "run_fixture.hpp"

#include <filesystem>
#include <iostream>
#include <vector>

#ifndef FORMROW_CONCURRENT_ROUNDS
#error "FORMROW_CONCURRENT_ROUNDS must give the number of rounds"
#endif

namespace formrow::testing {
namespace {

constexpr int runs_per_round = 2;
constexpr int rounds_per_new_table = 10; // every tenth round both runs race to create it

bool is_valid_protocol(const std::optional<std::string>& protocol) {
    return protocol == protocol_created || protocol == protocol_appended ||
           protocol == protocol_refused;
}

TEST_F(RunTest, TwoRunsAtOnceNeverMixOrLoseRows) {
    const std::string mail = sample_mail();
    put("mail.txt", mail);
    const std::string row_bytes = row(mail);
    int stored_rows = 0;
    int successes = 0;
    int refusals = 0;
    for (int round = 0; round < FORMROW_CONCURRENT_ROUNDS; ++round) {
        if (round % rounds_per_new_table == 0) {
            std::filesystem::remove(work / "tabelle.csv");
            stored_rows = 0;
        }
        std::vector<Child> children;
        for (int i = 0; i < runs_per_round; ++i) {
            children.push_back(start(launch()));
        }
        for (Child& child : children) {
            const int status = child.wait();
            ASSERT_TRUE(status == 0 || status == 1) << "round " << round << ": " << status;
            stored_rows += status == 0 ? 1 : 0;
            successes += status == 0 ? 1 : 0;
            refusals += status == 1 ? 1 : 0;
        }
        std::string expected = stored_rows > 0 ? header() : std::string();
        for (int r = 0; r < stored_rows; ++r) {
            expected += row_bytes;
        }
        const auto table = get("tabelle.csv");
        ASSERT_TRUE(table == expected || (stored_rows == 0 && (!table || table->empty())))
            << "round " << round << ": " << stored_rows << " rows reported, table has "
            << table.value_or("<none>").size() << " bytes";
        ASSERT_TRUE(is_valid_protocol(get("prot.txt"))) << "round " << round;
    }
    std::cout << "[concurrency] " << FORMROW_CONCURRENT_ROUNDS * runs_per_round
              << " runs in pairs: " << successes << " stored their row, " << refusals
              << " were refused\n";
    EXPECT_GT(successes, 0);
}

} // namespace
} // namespace formrow::testing
