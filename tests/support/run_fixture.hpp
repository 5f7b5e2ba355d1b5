// Whole runs of the real formrow program in a fresh directory.
#pragma once

#include "fields/row.hpp"
#include "platform/file_system.hpp"
#include "process.hpp"
#include "scratch.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace formrow::testing {

inline constexpr std::string_view crlf = "\r\n";
// These are whole contents of prot.txt, compared byte for byte with their CR LF. The two mail
// failures below consist of a single line, while the others begin with the mail having been read.
inline const std::string protocol_created =
    "mail.txt gelesen\r\ntabelle.csv erzeugt\r\ntabelle.csv um eine Zeile ergaenzt\r\n";
inline const std::string protocol_appended =
    "mail.txt gelesen\r\ntabelle.csv eingelesen\r\ntabelle.csv um eine Zeile ergaenzt\r\n";
inline const std::string protocol_refused =
    "mail.txt gelesen\r\ntabelle.csv nicht beschreibbar - Abbruch\r\n";
inline const std::string protocol_not_restored =
    "mail.txt gelesen\r\ntabelle.csv nicht wiederhergestellt - Abbruch\r\n";
inline const std::string protocol_no_mail = "mail.txt nicht gefunden - Abbruch\r\n";
inline const std::string protocol_unreadable_mail = "mail.txt nicht lesbar - Abbruch\r\n";

// The program runs in work; its captured output goes to elsewhere, so it does not appear among the
// files of the run.
class RunTest : public ::testing::Test {
protected:
    ScratchDir work;
    ScratchDir elsewhere;

private:
    std::unique_ptr<platform::FileSystem> other_program_ = platform::make_native_file_system();
    std::vector<platform::Handle> held_;

protected:
    // Yields a fresh Launch each time, so a test can set a limit or another program on its copy
    // before passing it to run().
    Launch launch() const {
        Launch l;
        l.program = program_beside_tests("formrow");
        l.directory = work.path();
        l.output = elsewhere / "output.txt";
        return l;
    }
    int run_formrow() const { return run(launch()); }

    void put(std::string_view name, std::string_view bytes) const {
        write_file(work / name, bytes);
    }
    std::optional<std::string> get(std::string_view name) const { return read_file(work / name); }
    std::optional<std::string> output() const { return read_file(elsewhere / "output.txt"); }

    // Holds a file of the run's folder as another program would (a spreadsheet, a mail
    // program): open for update, shared with nobody, until release() or the test's end.
    bool hold(std::string_view name) {
        // The full path is needed because the test process does not itself change into work. On
        // false nothing is held, so a test that relies on the hold has to check the result.
        const auto h = other_program_->try_open_existing_exclusive((work / name).string());
        if (h) {
            held_.push_back(*h);
        }
        return h.has_value();
    }
    void release() {
        for (const platform::Handle h : held_) {
            other_program_->close(h);
        }
        // Forgetting the handles keeps TearDown from closing them again after a test has called
        // release() itself.
        held_.clear();
    }
    // Runs before the members are destroyed, so the handles are closed while the scratch
    // directories still exist. A derived fixture that overrides this must call it.
    void TearDown() override { release(); }

    static std::string header() { return fields::header_row(); }
    static std::string row(std::string_view mail) { return fields::data_row(mail); }
};

} // namespace formrow::testing
