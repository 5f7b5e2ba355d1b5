// Every file operation of a complete run, made to fail, to come out short or to be the point
// where the process dies: the table is afterwards exactly as before, or holds exactly the one
// new row more, and the protocol and exit status say which.
#include "faulty_file_system.hpp"
#include "fields/row.hpp"
#include "main/run.hpp"
#include "run_fixture.hpp"

#include <gtest/gtest.h>

#include <iostream>

namespace formrow::testing {
namespace {

struct Scenario {
    std::string_view what;
    std::optional<std::string> stored; // the table before the run; nullopt: absent
};

struct Outcome {
    int status = -1;
    bool crashed = false;
    bool protocol_hit = false; // a fault hit the protocol's creation or its write
    std::string faulty_call;
    std::optional<std::string> table;
    std::optional<std::string> protocol;
};

const std::string mail = sample_mail();

// The table after a successful run.
std::string table_with_row(const std::optional<std::string>& stored) {
    const std::string row = fields::data_row(mail);
    if (!stored || stored->empty()) {
        return fields::header_row() + row;
    }
    return *stored + (stored->back() == '\n' ? "" : "\r\n") + row;
}

std::string success_protocol(const std::optional<std::string>& stored) {
    return !stored || stored->empty() ? protocol_created : protocol_appended;
}

Outcome run_with_fault(const Scenario& scenario, int operation, Fault fault, int* count) {
    ScratchDir dir;
    InDirectory inside(dir.path());
    write_file("mail.txt", mail);
    if (scenario.stored) {
        write_file("tabelle.csv", *scenario.stored);
    }
    const auto real = platform::make_native_file_system();
    Outcome outcome;
    {
        FaultyFileSystem faulty(*real);
        faulty.inject(operation, fault);
        try {
            outcome.status = process_saved_mail(faulty);
        } catch (const Crash&) {
            outcome.crashed = true;
        }
        faulty.close_all();
        for (const Operation& hit : faulty.faulted()) {
            outcome.faulty_call = hit.call + " " + hit.file;
            // A failed close changes nothing that was written.
            outcome.protocol_hit =
                outcome.protocol_hit || (hit.file == "prot.txt" && hit.call != "close");
        }
        if (count) {
            *count = static_cast<int>(faulty.operations().size());
        }
    }
    outcome.table = read_file("tabelle.csv");
    outcome.protocol = read_file("prot.txt");
    return outcome;
}

bool is_prefix(const std::optional<std::string>& part, const std::string& whole) {
    return !part || whole.compare(0, part->size(), *part) == 0;
}

// The protocol that goes with a table left unchanged (after a fault that let the run go on).
bool explains_unchanged_table(const Outcome& o) {
    return (o.status == exit_failed &&
            (o.protocol == protocol_refused || o.protocol == protocol_unreadable_mail)) ||
           (o.status == exit_done && o.protocol == protocol_no_mail);
}

void check(const Scenario& s, const Outcome& o, int operation, Fault fault) {
    const std::string where = std::string(s.what) + ", fault " +
                              std::to_string(static_cast<int>(fault)) + " at operation " +
                              std::to_string(operation) + " (" + o.faulty_call + ")";
    const std::string after = table_with_row(s.stored);
    // A crash right after creating a new table may leave it empty: an empty table is read
    // as a new one by the next run.
    const bool unchanged = o.table == s.stored || (!s.stored && o.crashed && o.table == "");
    const bool appended = o.table == after;
    ASSERT_TRUE(unchanged || appended) << where << ": table holds " << o.table.value_or("<none>");
    if (o.crashed) {
        return;
    }
    if (appended) {
        EXPECT_EQ(o.status, exit_done) << where;
        if (o.protocol_hit) {
            EXPECT_TRUE(is_prefix(o.protocol, success_protocol(s.stored))) << where;
        } else {
            EXPECT_EQ(o.protocol, success_protocol(s.stored)) << where;
        }
        return;
    }
    if (o.protocol_hit) {
        EXPECT_TRUE(is_prefix(o.protocol, protocol_refused) ||
                    is_prefix(o.protocol, protocol_unreadable_mail))
            << where;
    } else {
        EXPECT_TRUE(explains_unchanged_table(o))
            << where << ": status " << o.status << ", protocol " << o.protocol.value_or("<none>");
    }
}

TEST(FaultWalk, EveryOperationOfARunFailsShortOrCrashes) {
    const Scenario scenarios[] = {
        {"absent table", std::nullopt},
        {"empty table", std::string()},
        {"table with rows", fields::header_row() + fields::data_row("")},
        {"table without final line end", "Mail;Name\r\nx;y"},
    };
    int walked = 0;
    for (const Scenario& s : scenarios) {
        int operations = 0;
        const Outcome clean = run_with_fault(s, 0, Fault::none, &operations);
        ASSERT_EQ(clean.status, exit_done) << s.what;
        ASSERT_EQ(clean.table, table_with_row(s.stored)) << s.what;
        for (const Fault fault : {Fault::fail, Fault::short_write, Fault::crash}) {
            for (int n = 1; n <= operations; ++n) {
                check(s, run_with_fault(s, n, fault, nullptr), n, fault);
                ++walked;
            }
        }
        std::cout << "[fault walk] " << s.what << ": " << operations
                  << " operations, each failed, cut short and crashed\n";
    }
    std::cout << "[fault walk] " << walked << " faulty runs checked\n";
}

} // namespace
} // namespace formrow::testing
