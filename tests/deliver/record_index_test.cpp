// The record's index answers as reading the whole record answers: after any edit of the record,
// and after a kill or a power cut at any of its writes. Its files are kept in memory by a file
// that knows what was flushed, so that a power cut can keep any part of the rest.
#include "deliver/record/record.hpp"
#include "deliver/record/record_index.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace formrow {
namespace {

using deliver::PositionedFile;
using deliver::RecordIndex;

class MemoryFile final : public PositionedFile {
public:
    std::string bytes;   // what a reader sees now
    std::string durable; // what a power cut keeps for certain
    struct Change {
        std::int64_t offset = 0;
        std::string bytes;
        std::optional<std::int64_t> length; // a resize
    };
    std::vector<Change> unflushed; // each write by its pages
    // The changes (writes, resizes, flushes) it still makes: then the process is gone, and each
    // further change fails.
    std::optional<int> changes_left;

    std::optional<std::int64_t> size() override { return static_cast<std::int64_t>(bytes.size()); }
    std::optional<std::size_t> read_at(std::int64_t offset, std::span<char> into) override {
        const auto at = static_cast<std::size_t>(offset);
        if (at >= bytes.size()) {
            return 0;
        }
        const std::size_t n = std::min(into.size(), bytes.size() - at);
        std::copy_n(bytes.data() + at, n, into.data());
        return n;
    }
    bool write_at(std::int64_t offset, std::string_view written) override {
        if (!may_change()) {
            return false;
        }
        apply(bytes, {offset, std::string(written), std::nullopt});
        // A power cut may keep any of its pages and lose the others.
        for (std::int64_t at = offset; at < offset + static_cast<std::int64_t>(written.size());) {
            const std::int64_t page_end = std::min(
                (at / page + 1) * page, offset + static_cast<std::int64_t>(written.size()));
            unflushed.push_back(
                {at,
                 std::string(written.substr(static_cast<std::size_t>(at - offset),
                                            static_cast<std::size_t>(page_end - at))),
                 std::nullopt});
            at = page_end;
        }
        return true;
    }
    bool resize(std::int64_t length) override {
        if (!may_change()) {
            return false;
        }
        apply(bytes, {0, {}, length});
        unflushed.push_back({0, {}, length});
        return true;
    }
    bool flush() override {
        if (!may_change()) {
            return false;
        }
        durable = bytes;
        unflushed.clear();
        return true;
    }

    // The power fails: of what was not flushed, the changes that keep says are kept.
    void power_cut(const std::function<bool(std::size_t)>& keep) {
        std::string after = durable;
        for (std::size_t i = 0; i < unflushed.size(); ++i) {
            if (keep(i)) {
                apply(after, unflushed[i]);
            }
        }
        bytes = durable = after;
        unflushed.clear();
        changes_left.reset();
    }

private:
    static constexpr std::int64_t page = 4096;
    bool may_change() {
        if (changes_left && *changes_left == 0) {
            return false;
        }
        if (changes_left) {
            --*changes_left;
        }
        return true;
    }
    static void apply(std::string& file, const Change& change) {
        if (change.length) {
            file.resize(static_cast<std::size_t>(*change.length), '\0'); // grown: zeros
            return;
        }
        const auto at = static_cast<std::size_t>(change.offset);
        if (file.size() < at + change.bytes.size()) {
            file.resize(at + change.bytes.size(), '\0');
        }
        file.replace(at, change.bytes.size(), change.bytes);
    }
};

std::string hash_of(int n) {
    std::string hash = std::to_string(n);
    return std::string(64 - hash.size(), 'a') + hash;
}

// The lines that deliveries write for mail n: a row's (pending, key, answers) or a kept mail's.
std::string delivery_lines(int n) {
    const std::string key = "<mail-" + std::to_string(n) + "@example.org> " + hash_of(n);
    if (n % 5 == 0) {
        return "pending kept x.eml " + key + "\n" + key + "\n";
    }
    return "pending row 100 " + hash_of(n + 1) + " " + key + "\n" + key + "\n" +
           "answers 2026-12-15T10:01:00Z " + hash_of(-n) + "\n";
}

std::string record_of(int first, int last) {
    std::string record;
    for (int n = first; n <= last; ++n) {
        record += delivery_lines(n);
    }
    return record;
}

// What is looked up: each mail's key, its answers, the words and taken lines, and lines of no
// mail; one at a time and two at once.
std::vector<std::vector<std::string>> lookups(int last) {
    std::vector<std::vector<std::string>> all;
    for (int n = 1; n <= last + 2; ++n) {
        const std::string key = "<mail-" + std::to_string(n) + "@example.org> " + hash_of(n);
        all.push_back({key});
        all.push_back({"answers " + hash_of(-n)});
        all.push_back({deliver::words_line(key), hash_of(n)});
        all.push_back({"answers " + hash_of(-n - 1), key});
    }
    all.push_back({deliver::taken_line("<gone@example.org> " + hash_of(7))});
    all.push_back({"pending row 100 " + hash_of(2) + " <mail-1@example.org> " + hash_of(1)});
    return all;
}

// The index of record answers every lookup as the record read whole does; the first that it
// does not is returned, in words.
std::string differs_from_record(MemoryFile& record, MemoryFile& index, int last) {
    RecordIndex indexed(record, index);
    if (!indexed.update()) {
        return "the index cannot be brought up to the record";
    }
    for (const std::vector<std::string>& lines : lookups(last)) {
        std::optional<std::string> found;
        if (!indexed.find(lines, found)) {
            return "the index cannot be read";
        }
        const std::optional<std::string> expected = deliver::record_find(record.bytes, lines);
        if (found != expected) {
            return "looking up " + lines[0] + ": the index finds " + found.value_or("nothing") +
                   ", the record " + expected.value_or("nothing");
        }
    }
    return {};
}

// The record itself, read when the index cannot answer: each line is found wherever it stands
// (its first line too), as people's editors leave it, and only a whole line is one.
TEST(Record, FindsALineWhereverItStands) {
    const std::string key = "<a@example.org> " + std::string(64, 'a');
    const std::string other = "<b@example.org> " + std::string(64, 'b');
    struct Case {
        std::string_view what;
        std::string record;
        bool found;
    };
    const Case cases[] = {
        {"its first line", key + "\n" + other + "\n", true},
        {"its only line, without a line end", key, true},
        {"its last line, after CR LF", other + "\r\n" + key + "\r\n", true},
        {"between blank lines, blanks around it", "\n\n  " + key + "\t\n\n", true},
        {"a pending line that names it", "pending kept x.eml " + key + "\n", false},
        {"a longer line that ends with it", "x" + key + "\n", false},
        {"another line only", other + "\n", false},
    };
    const std::string lines[] = {key};
    for (const Case& c : cases) {
        const std::optional<std::string> found = deliver::record_find(c.record, lines);
        EXPECT_EQ(found.has_value(), c.found) << c.what;
        if (found) {
            EXPECT_EQ(*found, key) << c.what;
        }
    }
}

TEST(RecordIndex, AnswersAsTheRecordAfterAnyEditOfIt) {
    struct Case {
        std::string_view what;
        std::function<std::string(std::string)> edit;
        std::string before = record_of(1, 40);
    };
    // The record when every delivery so far ended at its pending line: no line of a mail.
    std::string only_pending;
    for (int n = 1; n <= 40; ++n) {
        only_pending += "pending row 100 " + hash_of(n + 1) + " <mail-" + std::to_string(n) +
                        "@example.org> " + hash_of(n) + "\n";
    }
    const auto crlf = [](std::string record) {
        std::string with;
        for (const char c : record) {
            with += c == '\n' ? std::string("\r\n") : std::string(1, c);
        }
        return with;
    };
    const auto without_line = [](std::string record, std::string_view line) {
        const std::size_t at = record.find(line);
        return record.erase(at, record.find('\n', at) + 1 - at);
    };
    const Case cases[] = {
        {"grown by deliveries", [](std::string record) { return record + record_of(41, 60); }},
        {"grown by a delivery after an editor left out the last line end",
         [](std::string record) {
             record.pop_back();
             return record + "\n" + record_of(41, 41);
         }},
        {"its last line end left out",
         [](std::string record) { return record.substr(0, record.size() - 1); }},
        {"saved with CR LF", crlf},
        {"blank lines and blanks around lines",
         [](std::string record) {
             std::string spaced;
             for (std::size_t at = 0, end = 0; (end = record.find('\n', at)) != std::string::npos;
                  at = end + 1) {
                 spaced += "\n \t" + record.substr(at, end - at) + "  \n";
             }
             return spaced;
         }},
        {"a mail's line taken out, to take it again",
         [&](std::string record) {
             return without_line(record, "<mail-7@example.org> " + hash_of(7) + "\n");
         }},
        {"a mail's line taken out and as many bytes added by deliveries",
         [&](std::string record) {
             return without_line(record, "<mail-3@example.org> " + hash_of(3) + "\n") +
                    record_of(41, 41);
         }},
        {"one byte of a mail's line changed where the size stays",
         [](std::string record) {
             record[record.find("\n<mail-12@") + 2] = 'M';
             return record;
         }},
        {"the first line changed, the end kept",
         [](std::string record) {
             record[record.find('<')] = '{';
             return record;
         }},
        {"emptied", [](const std::string&) { return std::string(); }},
        {"another record of the same size",
         [](const std::string& record) {
             std::string other = record_of(41, 70);
             other.resize(record.size(), '\n');
             return other;
         }},
        {"a record without a mail's line replaced by another of its size",
         [](const std::string& record) {
             std::string other = record_of(41, 70);
             other.resize(record.size(), '\n');
             return other;
         },
         only_pending},
        {"written by a version that knew no index",
         [](std::string record) { return record + "forwarded " + hash_of(-70) + "\n"; }},
    };
    for (const Case& c : cases) {
        MemoryFile record;
        MemoryFile index;
        record.bytes = c.before;
        ASSERT_EQ(differs_from_record(record, index, 40), "") << c.what << ", before";
        record.bytes = c.edit(record.bytes);
        EXPECT_EQ(differs_from_record(record, index, 70), "") << c.what;
        EXPECT_EQ(differs_from_record(record, index, 70), "") << c.what << ", used again";
    }
}

// The index brought up to the record once for each of its changes, that use ended there by a
// kill (what was written stays) or by a power cut (of what was not flushed, by pages: nothing,
// all, one alone, all but one): the next use must answer as the record. The first ending after
// which it does not, in words.
std::string differs_after_any_ending(const MemoryFile& record, const MemoryFile& index, int last) {
    enum class Ending { kill, nothing_kept, all_kept, one_kept, one_lost };
    for (const Ending ending : {Ending::kill, Ending::nothing_kept, Ending::all_kept,
                                Ending::one_kept, Ending::one_lost}) {
        for (int changes = 0;; ++changes) {
            MemoryFile record_now = record;
            MemoryFile ended = index;
            ended.changes_left = changes;
            const bool completed = RecordIndex(record_now, ended).update();
            const std::size_t pending = ended.unflushed.size();
            const bool each_change = ending == Ending::one_kept || ending == Ending::one_lost;
            for (std::size_t which = 0; which < (each_change ? pending : 1); ++which) {
                MemoryFile after = ended;
                if (ending != Ending::kill) {
                    after.power_cut([&](std::size_t i) {
                        return ending == Ending::all_kept ||
                               (ending == Ending::one_kept && i == which) ||
                               (ending == Ending::one_lost && i != which);
                    });
                }
                after.changes_left.reset();
                if (const std::string wrong = differs_from_record(record_now, after, last);
                    !wrong.empty()) {
                    return "ended by " +
                           std::string(ending == Ending::kill ? "a kill" : "a power cut") +
                           " after " + std::to_string(changes) + " changes (" +
                           std::to_string(which) + " of " + std::to_string(pending) +
                           " pages not flushed): " + wrong;
                }
            }
            if (completed) {
                break;
            }
        }
    }
    return {};
}

TEST(RecordIndex, DamagedIndexIsMadeAnewAlsoWhereThatIsEndedByAPowerCut) {
    struct Case {
        std::string_view what;
        std::function<void(std::string&)> damage;
    };
    const Case cases[] = {
        {"missing", [](std::string& index) { index.clear(); }},
        {"cut short", [](std::string& index) { index.resize(index.size() / 2); }},
        {"zeros in its header", [](std::string& index) { index.replace(0, 64, 64, '\0'); }},
        {"a byte of its header changed", [](std::string& index) { index[40] ^= 1; }},
        {"its slots zeroed",
         [](std::string& index) { index.replace(64, index.size() - 64, index.size() - 64, '\0'); }},
        {"text in it", [](std::string& index) { index = "not an index\n"; }},
    };
    for (const Case& c : cases) {
        MemoryFile record;
        MemoryFile index;
        record.bytes = record_of(1, 40);
        ASSERT_EQ(differs_from_record(record, index, 40), "") << c.what;
        index.flush();
        c.damage(index.bytes);
        index.durable = index.bytes;
        EXPECT_EQ(differs_after_any_ending(record, index, 40), "") << c.what;
    }
}

// The deliveries that fill the index beyond its first slots (made anew, twice as large), and
// the lines of one delivery, each use ended at each of its changes.
TEST(RecordIndex, KillOrPowerCutAtEachChangeLeavesAnIndexThatAnswersAsTheRecord) {
    struct Step {
        int first;
        int last;
    };
    // At first 1024 slots, for 512 lines: 1.8 lines a mail (a kept mail's one, a row's two),
    // so that mails 11 to 300 need more, and two mails after them fit.
    const Step steps[] = {{1, 10}, {11, 300}, {301, 302}};
    for (std::size_t s = 1; s < std::size(steps); ++s) {
        MemoryFile record;
        MemoryFile index;
        record.bytes = record_of(1, steps[s - 1].last);
        ASSERT_EQ(differs_from_record(record, index, steps[s - 1].last), "");
        record.bytes += record_of(steps[s].first, steps[s].last);
        EXPECT_EQ(differs_after_any_ending(record, index, steps[s].last), "")
            << "mails " << steps[s].first << "-" << steps[s].last;
    }
}

} // namespace
} // namespace formrow
