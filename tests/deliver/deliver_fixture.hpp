// formrow-deliver as a mail system runs it: one mail on standard input, the folder as its one
// argument, the exit status the mail system acts on, one line on standard error.
#pragma once

#include "run_fixture.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <sysexits.h>
#include <vector>

namespace formrow::testing {

class DeliverTest : public RunTest {
protected:
    // Starts formrow-deliver with these arguments and the mail on its standard input.
    Child start_delivery(std::string_view mail, std::vector<std::string> arguments, int number = 0,
                         std::function<void()> prepare = {}) {
        const std::string suffix = std::to_string(number) + ".txt";
        write_file(elsewhere / ("mail-" + suffix), mail);
        Launch l = launch();
        l.program = deliver_program_;
        l.directory = elsewhere.path();
        l.arguments = std::move(arguments);
        l.input = elsewhere / ("mail-" + suffix);
        l.output = elsewhere / ("said-" + suffix);
        l.errors = elsewhere / ("complained-" + suffix);
        l.prepare = std::move(prepare);
        return start(l);
    }
    // The same, the launch adjusted first (another program that runs formrow-deliver, its own
    // process group).
    Child start_delivery_with(std::string_view mail, const std::function<void(Launch&)>& adjust,
                              int number = 0) {
        const std::string suffix = std::to_string(number) + ".txt";
        write_file(elsewhere / ("mail-" + suffix), mail);
        Launch l = launch();
        l.program = deliver_program_;
        l.directory = elsewhere.path();
        l.arguments = {work.path().string()};
        l.input = elsewhere / ("mail-" + suffix);
        l.output = elsewhere / ("said-" + suffix);
        l.errors = elsewhere / ("complained-" + suffix);
        adjust(l);
        return start(l);
    }
    // A delivery, to its end. One answered 0 has said nothing on standard error: a fetcher
    // (getmail6) takes a word there for a failed delivery, and fetches the mail again.
    int deliver(std::string_view mail, std::function<void()> prepare = {}) {
        const int status =
            start_delivery(mail, {work.path().string()}, 0, std::move(prepare)).wait();
        if (status == EX_OK) {
            EXPECT_EQ(read_file(elsewhere / "complained-0.txt").value_or(""), "")
                << "standard error of a delivery answered 0";
        }
        return status;
    }
    // What the last delivery said: its standard output, then its standard error.
    std::optional<std::string> said(int number = 0) const {
        const std::string suffix = std::to_string(number) + ".txt";
        std::optional<std::string> out = read_file(elsewhere / ("said-" + suffix));
        const std::optional<std::string> errors = read_file(elsewhere / ("complained-" + suffix));
        if (out && errors) {
            *out += *errors;
        }
        return out ? out : errors;
    }

    // From now on deliveries run formrow through a shell script of that name beside them, as
    // formrow-deliver finds it: the script does what another program might do around it, and
    // runs the real formrow where it says "$formrow".
    void wrap_formrow(std::string_view script) {
        const std::filesystem::path folder = elsewhere / "programs";
        std::filesystem::create_directories(folder);
        deliver_program_ = folder / "formrow-deliver";
        std::filesystem::copy_file(program_beside_tests("formrow-deliver"), deliver_program_,
                                   std::filesystem::copy_options::overwrite_existing);
        write_file(folder / "formrow", "#!/bin/sh\nformrow='" +
                                           program_beside_tests("formrow").string() + "'\n" +
                                           std::string(script) + "\n");
        std::filesystem::permissions(folder / "formrow", std::filesystem::perms::owner_all);
    }

    // The rows of the table below its header.
    std::vector<std::string> rows() const {
        const std::string table = get("tabelle.csv").value_or("");
        std::vector<std::string> found;
        if (table.rfind(header(), 0) != 0) {
            return found;
        }
        for (std::size_t at = header().size(); at < table.size();) {
            const std::size_t end = table.find("\r\n", at);
            if (end == std::string::npos) {
                found.push_back(table.substr(at));
                break;
            }
            found.push_back(table.substr(at, end + 2 - at));
            at = end + 2;
        }
        return found;
    }

    // The record's lines as they stand, each without its LF.
    std::vector<std::string> record_lines() const {
        std::vector<std::string> lines;
        const std::string record = get(".formrow-deliver-ids").value_or("");
        for (std::size_t at = 0; at < record.size();) {
            const std::size_t end = std::min(record.find('\n', at), record.size());
            lines.push_back(record.substr(at, end - at));
            at = end + 1;
        }
        return lines;
    }

    // The record's keys: the lines of the mails taken, without the pending, void and answers
    // lines.
    // The record's lines of mails (keys), without the lines that settle a delivery or say what
    // a stored row books.
    std::vector<std::string> taken() const {
        std::vector<std::string> keys;
        for (const std::string& line : record_lines()) {
            if (!line.empty() && !line.starts_with("pending ") && !line.starts_with("void ") &&
                !line.starts_with("answers ") && !line.starts_with("booking ") &&
                !line.starts_with("booked ")) {
                keys.push_back(line);
            }
        }
        return keys;
    }

    // The mails kept aside: their names in the folder of kept mails, sorted, and their bytes.
    std::vector<std::pair<std::string, std::string>> kept() const {
        std::vector<std::pair<std::string, std::string>> found;
        const std::filesystem::path folder = work / "nicht-eingetragen";
        if (std::filesystem::is_directory(folder)) {
            for (const auto& entry : std::filesystem::directory_iterator(folder)) {
                found.emplace_back(entry.path().filename().string(),
                                   read_file(entry.path()).value_or("<unreadable>"));
            }
        }
        std::sort(found.begin(), found.end());
        return found;
    }

    // The names in the folder, sorted.
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(work.path())) {
            found.push_back(entry.path().filename().string());
        }
        std::sort(found.begin(), found.end());
        return found;
    }

private:
    std::filesystem::path deliver_program_ = program_beside_tests("formrow-deliver");
};

// A form mail as a Linux mail tool hands it over: LF line ends; with a Message-ID unless it
// is empty.
inline std::string lf_mail(int number, std::string_view message_id = "") {
    const std::string n = std::to_string(number);
    const std::string id =
        message_id.empty() ? std::string() : "Message-ID: <" + std::string(message_id) + ">\n";
    return "From: form@example.org\n" + id + "Subject: Anmeldung " + n + "\n\nE-Mail : person" + n +
           "@example.org\nName : Person " + n + "\nAantal Pers. : " + n + "\nPostcode : " + n +
           "\nText : Nummer " + n + "\nDatenschutz | ja\n" + std::string(40, '.') + "\n";
}

// The mail as formrow-deliver stores it: LF line ends get their CR (the mails of lf_mail hold
// nothing else to decode).
inline std::string with_crlf(std::string_view mail) {
    std::string converted;
    for (std::size_t i = 0; i < mail.size(); ++i) {
        if (mail[i] == '\n' && (i == 0 || mail[i - 1] != '\r')) {
            converted += '\r';
        }
        converted += mail[i];
    }
    return converted;
}

} // namespace formrow::testing
