// Every file operation of a complete run, made to fail, to come out short or to be the point
// where the process dies: the table is afterwards exactly as before, or holds exactly the one
// new row more, and the protocol and exit status say which. Then every failed store again,
// with a step of its undo failing too: the run must say that the table was not restored.
#include "faulty_file_system.hpp"
#include "fields/row.hpp"
#include "main/run.hpp"
#include "run_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>

namespace formrow::testing {
namespace {

struct Scenario {
    std::string_view what;
    std::optional<std::string> stored; // the table before the run; nullopt: absent
};

using FaultPlan = std::map<int, Fault>; // operation number -> fault

struct Outcome {
    int status = -1;
    bool crashed = false;
    bool protocol_hit = false; // a fault hit the protocol's creation or its write
    std::string faulted;       // the operations the faults hit, for messages
    std::vector<Operation> operations;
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

Outcome run_with_faults(const Scenario& scenario, const FaultPlan& plan) {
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
        for (const auto& [operation, fault] : plan) {
            faulty.inject(operation, fault);
        }
        try {
            outcome.status = process_saved_mail(faulty);
        } catch (const Crash&) {
            outcome.crashed = true;
        }
        faulty.close_all();
        for (const Operation& hit : faulty.faulted()) {
            outcome.faulted += hit.call + " " + hit.file + "; ";
            // A failed close changes nothing that was written.
            outcome.protocol_hit =
                outcome.protocol_hit || (hit.file == "prot.txt" && hit.call != "close");
        }
        outcome.operations = faulty.operations();
    }
    outcome.table = read_file("tabelle.csv");
    outcome.protocol = read_file("prot.txt");
    return outcome;
}

bool is_prefix(const std::optional<std::string>& part, const std::string& whole) {
    return !part || whole.compare(0, part->size(), *part) == 0;
}

bool table_is_unchanged(const Scenario& s, const Outcome& o) {
    // A crash right after creating a new table may leave it empty, and so does a failed name
    // check of a new table (it is cut back, not removed by a name that may not be its own):
    // an empty table is read as a new one by the next run.
    const bool empty_new_table =
        !s.stored && o.table == "" && (o.crashed || o.faulted.find("name_leads_to") == 0);
    return o.table == s.stored || empty_new_table;
}

// What the protocol and exit status claim must be true of the table.
void check(const Scenario& s, const Outcome& o, const std::string& where) {
    const std::string after = table_with_row(s.stored);
    const bool unchanged = table_is_unchanged(s, o);
    const bool appended = o.table == after;
    if (o.crashed) {
        EXPECT_TRUE(unchanged || appended) << where << ": table " << o.table.value_or("<none>");
        return;
    }
    if (o.status == exit_done) {
        EXPECT_TRUE(appended || (o.protocol == protocol_no_mail && unchanged)) << where;
        const std::string expected = appended ? success_protocol(s.stored) : protocol_no_mail;
        if (o.protocol_hit) {
            EXPECT_TRUE(is_prefix(o.protocol, expected)) << where;
        } else {
            EXPECT_EQ(o.protocol, expected) << where;
        }
        return;
    }
    ASSERT_EQ(o.status, exit_failed) << where;
    const bool claims_damage = o.protocol == protocol_not_restored;
    if (claims_damage) {
        // Part of the row at most: the old table, then a beginning of what was to follow.
        EXPECT_TRUE(o.table && is_prefix(o.table, after) && is_prefix(s.stored, *o.table))
            << where << ": table " << o.table.value_or("<none>");
        return;
    }
    EXPECT_TRUE(unchanged) << where << ": table " << o.table.value_or("<none>");
    if (o.protocol_hit) {
        EXPECT_TRUE(is_prefix(o.protocol, protocol_refused) ||
                    is_prefix(o.protocol, protocol_unreadable_mail) ||
                    is_prefix(o.protocol, protocol_not_restored))
            << where;
    } else {
        EXPECT_TRUE(o.protocol == protocol_refused || o.protocol == protocol_unreadable_mail)
            << where << ": protocol " << o.protocol.value_or("<none>");
    }
}

const Scenario scenarios[] = {
    {"absent table", std::nullopt},
    {"empty table", std::string()},
    {"table with rows", fields::header_row() + fields::data_row("")},
    {"table without final line end", "Mail;Name\r\nx;y"},
};

TEST(FaultWalk, EveryOperationOfARunFailsShortOrCrashes) {
    int walked = 0;
    for (const Scenario& s : scenarios) {
        const Outcome clean = run_with_faults(s, {});
        ASSERT_EQ(clean.status, exit_done) << s.what;
        ASSERT_EQ(clean.table, table_with_row(s.stored)) << s.what;
        const int operations = static_cast<int>(clean.operations.size());
        for (const Fault fault : {Fault::fail, Fault::short_write, Fault::crash}) {
            for (int n = 1; n <= operations; ++n) {
                const Outcome o = run_with_faults(s, {{n, fault}});
                check(s, o,
                      std::string(s.what) + ", fault " + std::to_string(static_cast<int>(fault)) +
                          " at operation " + std::to_string(n) + " (" + o.faulted + ")");
                EXPECT_NE(o.protocol, protocol_not_restored) << s.what << ", one fault at " << n;
                ++walked;
            }
        }
        std::cout << "[fault walk] " << s.what << ": " << operations
                  << " operations, each failed, cut short and crashed\n";
    }
    std::cout << "[fault walk] " << walked << " faulty runs checked\n";
}

// What makes a row durable, in the order it must happen: written, flushed, for a new table
// the folder's entry flushed, the name checked, and only then the protocol written. A failed
// write is taken back as durably: an existing table cut back and flushed, a new one cut and
// removed, again before the protocol is written.
TEST(FaultWalk, DurableStepsComeBeforeTheProtocol) {
    struct Case {
        std::string_view what;
        std::optional<std::string> stored;
        bool write_fails;
        std::vector<Operation> steps;
    };
    const Operation write{"write_at", "tabelle.csv"};
    const Operation flush{"flush", "tabelle.csv"};
    const Operation protocol{"write_at", "prot.txt"};
    const Operation name_check{"name_leads_to", "tabelle.csv"};
    const Operation folder_flush{"flush_directory", "."};
    const Operation cut{"truncate", "tabelle.csv"};
    const Operation removal{"discard", "tabelle.csv"};
    const std::string rows = fields::header_row() + fields::data_row("");
    const Case cases[] = {
        {"new table", std::nullopt, false, {write, flush, folder_flush, name_check, protocol}},
        {"empty table", std::string(), false, {write, flush, folder_flush, name_check, protocol}},
        {"table with rows", rows, false, {write, flush, name_check, protocol}},
        {"new table, failed write", std::nullopt, true, {write, cut, removal, protocol}},
        {"table with rows, failed write", rows, true, {write, cut, flush, protocol}},
    };
    for (const Case& c : cases) {
        const Scenario scenario{c.what, c.stored};
        FaultPlan plan;
        if (c.write_fails) {
            const auto ops = run_with_faults(scenario, {}).operations;
            plan[static_cast<int>(std::find(ops.begin(), ops.end(), write) - ops.begin()) + 1] =
                Fault::fail;
        }
        const Outcome o = run_with_faults(scenario, plan);
        std::vector<Operation> steps;
        for (const Operation& op : o.operations) {
            for (const std::string_view durable :
                 {"write_at", "flush", "flush_directory", "name_leads_to", "truncate", "discard"}) {
                if (op.call == durable) {
                    steps.push_back(op);
                }
            }
        }
        EXPECT_EQ(steps, c.steps) << c.what;
        EXPECT_EQ(o.status, c.write_fails ? exit_failed : exit_done) << c.what;
    }
}

// The steps of storing the row: a failure of any of them is undone.
bool stores_the_row(const Operation& op) {
    return (op.file == "tabelle.csv" && (op.call == "write_at" || op.call == "flush")) ||
           op.call == "flush_directory";
}

// The steps of the undo whose failure leaves the table other than it was: cutting back and
// flushing an existing table, removing a new one. (A new table that cannot be cut back is
// removed all the same.)
bool undo_step_matters(const Operation& op, bool new_table) {
    return op.call == "discard" || (!new_table && (op.call == "truncate" || op.call == "flush"));
}

TEST(FaultWalk, FailedUndoIsReportedAsNotRestored) {
    int walked = 0;
    for (const Scenario& s : scenarios) {
        const bool new_table = !s.stored;
        const Outcome clean = run_with_faults(s, {});
        for (int n = 1; n <= static_cast<int>(clean.operations.size()); ++n) {
            const Operation& store_step = clean.operations[n - 1];
            if (!stores_the_row(store_step)) {
                continue;
            }
            for (const Fault first : {Fault::fail, Fault::short_write}) {
                if (first == Fault::short_write && store_step.call != "write_at") {
                    continue;
                }
                const Outcome undone = run_with_faults(s, {{n, first}});
                ASSERT_EQ(undone.protocol, protocol_refused) << s.what << " at " << n;
                for (int k = n + 1; k <= static_cast<int>(undone.operations.size()); ++k) {
                    const Operation& undo_step = undone.operations[k - 1];
                    if (undo_step.file != "tabelle.csv" || undo_step.call == "close") {
                        continue;
                    }
                    const Outcome o = run_with_faults(s, {{n, first}, {k, Fault::fail}});
                    const std::string where = std::string(s.what) + ": " + o.faulted;
                    check(s, o, where);
                    EXPECT_EQ(o.status, exit_failed) << where;
                    EXPECT_EQ(o.protocol, undo_step_matters(undo_step, new_table)
                                              ? protocol_not_restored
                                              : protocol_refused)
                        << where;
                    ++walked;
                }
            }
        }
        std::cout << "[fault walk] " << s.what << ": undo steps failed after each failed store\n";
    }
    std::cout << "[fault walk] " << walked << " runs with a failed store and a failed undo\n";
    EXPECT_GT(walked, 0);
}

} // namespace
} // namespace formrow::testing
