// A power cut at every write and flush of a run. Unlike a crash, which keeps every write the
// process made, a power cut keeps only what was flushed: of a write not yet flushed, the device
// may hold nothing, a first part, or zeros where the file grew (NTFS, ext4 without ordered
// data), and a new file's name may be gone if its folder was not flushed. A file layer that
// tracks what was flushed makes each of these real; then another run appends its row. The
// table must keep every row that a run reported stored, and read, in Python's csv module, as
// the header and whole rows, with at most one torn row, and the second run's row last.
#include "fields/row.hpp"
#include "main/run.hpp"
#include "main/table.hpp"
#include "run_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

namespace formrow::testing {
namespace {

namespace fs = std::filesystem;
using platform::Handle;

struct PowerCut {};

// What happens to the writes not flushed when the power goes.
enum class Loss { dropped, torn, zeros, name_lost };

// Passes every call to the real layer and keeps, for the table, what is on the device (the
// content at its last flush) and what is not yet. Cuts the power at the operation of number
// cut_at among the writes and flushes.
class PowerCutFileSystem final : public platform::FileSystem {
public:
    PowerCutFileSystem(platform::FileSystem& real, std::optional<std::string> on_device, int cut_at)
        : real_(real), on_device_(std::move(on_device)), cut_at_(cut_at) {}

    struct Write {
        std::int64_t offset;
        std::string bytes;
    };
    const std::optional<std::string>& on_device() const { return on_device_; }
    const std::vector<Write>& not_flushed() const { return not_flushed_; }
    bool name_not_flushed() const { return name_not_flushed_; }
    int cut_points() const { return cut_points_; }
    bool table_flushed_with_name() const { return flushed_ && !name_not_flushed_; }
    void close_all() {
        for (const Handle h : open_) {
            real_.close(h);
        }
        open_.clear();
    }

    bool is_file(std::string_view name) override { return real_.is_file(name); }
    bool is_regular_file(std::string_view name) override { return real_.is_regular_file(name); }
    std::optional<Handle> try_open_read_shared(std::string_view name) override {
        return opened(real_.try_open_read_shared(name), name);
    }
    std::optional<Handle> try_create_or_empty_exclusive(std::string_view name) override {
        return opened(real_.try_create_or_empty_exclusive(name), name);
    }
    std::optional<Handle> try_create_new_exclusive(std::string_view name) override {
        const std::optional<Handle> h = opened(real_.try_create_new_exclusive(name), name);
        if (h && name == table::file_name) {
            name_not_flushed_ = true;
            on_device_ = std::string();
        }
        return h;
    }
    std::optional<Handle> try_open_existing_exclusive(std::string_view name) override {
        return opened(real_.try_open_existing_exclusive(name), name);
    }
    bool close(Handle h) override {
        std::erase(open_, h);
        return real_.close(h);
    }
    std::optional<std::int64_t> size(Handle h) override { return real_.size(h); }
    std::optional<std::size_t> read_at(Handle h, std::int64_t offset,
                                       std::span<char> into) override {
        return real_.read_at(h, offset, into);
    }
    bool write_at(Handle h, std::int64_t offset, std::string_view bytes) override {
        const bool written = real_.write_at(h, offset, bytes);
        if (h == table_) {
            not_flushed_.push_back({offset, std::string(bytes)});
        }
        cut_here(); // after the write: it reached the system, not necessarily the device
        return written;
    }
    bool flush(Handle h) override {
        cut_here(); // before the flush: nothing of it reached the device
        if (!real_.flush(h)) {
            return false;
        }
        if (h == table_) {
            on_device_ = read_file(table::file_name);
            not_flushed_.clear();
            flushed_ = true;
        }
        return true;
    }
    bool flush_directory() override {
        cut_here();
        name_not_flushed_ = false;
        return real_.flush_directory();
    }
    bool truncate(Handle h, std::int64_t length) override {
        if (h == table_) {
            not_flushed_.push_back({length, std::string()}); // a cut: no bytes
        }
        return real_.truncate(h, length);
    }
    bool discard(Handle h, std::string_view name) override { return real_.discard(h, name); }
    bool name_leads_to(Handle h, std::string_view name) override {
        return real_.name_leads_to(h, name);
    }

private:
    std::optional<Handle> opened(std::optional<Handle> h, std::string_view name) {
        if (h) {
            open_.push_back(*h);
            if (name == table::file_name) {
                table_ = *h;
            }
        }
        return h;
    }
    void cut_here() {
        if (++cut_points_ == cut_at_) {
            throw PowerCut{};
        }
    }

    platform::FileSystem& real_;
    std::optional<std::string> on_device_;
    int cut_at_;
    int cut_points_ = 0;
    std::vector<Handle> open_;
    Handle table_ = -1;
    std::vector<Write> not_flushed_;
    bool name_not_flushed_ = false;
    bool flushed_ = false;
};

// What the device holds of the table after the cut: what was flushed, and of the writes since
// then the part that loss leaves (torn: the first keep bytes of the last write).
std::optional<std::string> after_the_cut(const PowerCutFileSystem& layer, Loss loss,
                                         std::size_t keep) {
    if (loss == Loss::name_lost || !layer.on_device()) {
        return std::nullopt;
    }
    std::string content = *layer.on_device();
    const auto& writes = layer.not_flushed();
    for (std::size_t i = 0; i < writes.size() && loss != Loss::dropped; ++i) {
        const auto& [offset, bytes] = writes[i];
        const auto at = static_cast<std::size_t>(offset);
        if (bytes.empty()) {
            content.resize(at); // a cut back
            continue;
        }
        std::string landed = bytes;
        if (i + 1 == writes.size() && loss == Loss::torn) {
            landed.resize(std::min(keep, bytes.size()));
        } else if (loss == Loss::zeros) {
            landed.assign(bytes.size(), '\0');
        }
        content.resize(std::max(content.size(), at + landed.size()));
        content.replace(at, landed.size(), landed);
    }
    return content;
}

// Where a tear falls in the write: inside a header in front of the row, near the row's start,
// before, inside and after its quoted free text (also between the two quotes of a doubled
// one), and near its end.
std::vector<std::size_t> tear_points(const std::string& write, const std::string& row) {
    const std::size_t row_at = write.size() - row.size();
    const std::size_t open = row.find('"');
    const std::size_t doubled = row.find("\"\"", open + 1);
    const std::size_t close = row.find("\";", open + 1);
    std::vector<std::size_t> points = {
        row_at + 1,           row_at + open,        row_at + open + 1, row_at + open + 20,
        row_at + doubled + 1, row_at + doubled + 2, row_at + close,    row_at + close + 1,
        row_at + close + 3,   write.size() - 1};
    if (row_at > 0) {
        points.insert(points.begin(), 7);
    }
    return points;
}

// The mail and the stored table (if any) in the working directory, and the real file layer.
std::unique_ptr<platform::FileSystem> prepare(const std::string& mail,
                                              const std::optional<std::string>& stored) {
    write_file("mail.txt", mail);
    if (stored) {
        write_file("tabelle.csv", *stored);
    }
    return platform::make_native_file_system();
}

std::string python_check(const fs::path& tables) {
    const std::string command =
        std::string(FORMROW_PYTHON3) + " " + FORMROW_TABLE_CHECK + " " + tables.string() + " 2>&1";
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
            output += buffer;
        }
        if (::pclose(pipe) != 0) {
            output += "(the check failed)";
        }
    }
    return output;
}

TEST(PowerCut, EveryCutLeavesATableThatReadsAndKeepsWhatWasReported) {
    // The sample mail, and a mail saved with LF line ends, whose Mail value holds bare LFs up
    // to the first CR: a cut right after such an LF ends no row.
    struct Mail {
        std::string_view what;
        std::string text;
        bool tear_at_every_byte;
    };
    const Mail mails[] = {
        {"sample mail", sample_mail(), false},
        {"LF mail", "E-Mail : a@example.org\nName : Zeile\nText : frei\r\nDatenschutz |\r\n", true},
    };
    const std::string second_mail =
        "E-Mail : zweite@example.org\r\nName : Zweite\r\nText : danach\r\nDatenschutz |\r\n";
    const std::string second_row = fields::data_row(second_mail);
    const std::string rows = fields::header_row() + fields::data_row("");
    std::string rows_with_lf = rows;
    for (std::size_t at = 0; (at = rows_with_lf.find("\r\n", at)) != std::string::npos;) {
        rows_with_lf.erase(at, 1); // as a spreadsheet saves them on Linux
    }
    struct Scenario {
        std::string_view what;
        std::optional<std::string> stored;
    };
    const Scenario scenarios[] = {{"new table", std::nullopt},
                                  {"empty table", std::string()},
                                  {"existing table", rows},
                                  {"a table saved with LF line ends", rows_with_lf}};
    ScratchDir tables;
    int cases = 0;
    int cut_points = 0;
    for (const Mail& m : mails) {
        const std::string& mail = m.text;
        const std::string row = fields::data_row(mail);
        for (const Scenario& s : scenarios) {
            // How many cut points a whole run has.
            int points = 0;
            {
                ScratchDir dir;
                InDirectory inside(dir.path());
                const auto real = prepare(mail, s.stored);
                PowerCutFileSystem counting(*real, s.stored, 0);
                ASSERT_EQ(process_saved_mail(counting), exit_done);
                counting.close_all();
                points = counting.cut_points();
            }
            cut_points += points;
            for (int cut = 1; cut <= points; ++cut) {
                for (const Loss loss : {Loss::dropped, Loss::torn, Loss::zeros, Loss::name_lost}) {
                    std::vector<std::size_t> keeps = {0};
                    if (loss == Loss::torn) {
                        const bool header_first = !s.stored || s.stored->empty();
                        const std::string write = header_first ? fields::header_row() + row : row;
                        keeps = tear_points(write, row);
                        if (m.tear_at_every_byte) { // every byte of the row
                            keeps.clear();
                            for (std::size_t keep = write.size() - row.size() + 1;
                                 keep < write.size(); ++keep) {
                                keeps.push_back(keep);
                            }
                        }
                    }
                    for (const std::size_t keep : keeps) {
                        ScratchDir dir;
                        InDirectory inside(dir.path());
                        const auto real = prepare(mail, s.stored);
                        PowerCutFileSystem layer(*real, s.stored, cut);
                        try {
                            process_saved_mail(layer);
                        } catch (const PowerCut&) {
                        }
                        layer.close_all();
                        if (loss == Loss::name_lost && !layer.name_not_flushed()) {
                            continue; // the name was on the device already
                        }
                        if ((loss == Loss::torn || loss == Loss::zeros) &&
                            layer.not_flushed().empty()) {
                            continue; // nothing to tear: the same as dropped
                        }
                        // The row counts as reported once it is on the device with its name: the
                        // protocol is written after that.
                        const bool reported = layer.table_flushed_with_name();
                        const std::optional<std::string> left = after_the_cut(layer, loss, keep);
                        fs::remove("tabelle.csv");
                        if (left) {
                            write_file("tabelle.csv", *left);
                        }
                        write_file("mail.txt", second_mail);
                        const auto next = platform::make_native_file_system();
                        const std::string where = std::string(m.what) + ", " + std::string(s.what) +
                                                  ", cut " + std::to_string(cut) + ", loss " +
                                                  std::to_string(static_cast<int>(loss)) +
                                                  ", keep " + std::to_string(keep);
                        ASSERT_EQ(process_saved_mail(*next), exit_done) << where;
                        const std::string table = read_file("tabelle.csv").value_or("");
                        if (reported) {
                            EXPECT_NE(table.find(row), std::string::npos) << where;
                        }
                        if (s.stored && !s.stored->empty()) {
                            EXPECT_EQ(table.rfind(*s.stored, 0), 0U)
                                << where << ": stored rows kept";
                        }
                        ASSERT_GE(table.size(), second_row.size()) << where;
                        EXPECT_EQ(table.substr(table.size() - second_row.size()), second_row)
                            << where;
                        const std::string name = "case-" + std::to_string(++cases);
                        write_file(tables / (name + ".csv"), table);
                        write_file(tables / (name + ".txt"), where);
                    }
                }
            }
        }
    }
    std::cout << "[power cut] " << cut_points << " cut points, " << cases
              << " cases, each followed by another run\n";
    const std::string checked = python_check(tables.path());
    std::cout << checked;
    EXPECT_EQ(checked.find("FAIL"), std::string::npos) << checked;
    EXPECT_NE(checked.find("all read"), std::string::npos) << checked;
}

} // namespace
} // namespace formrow::testing
