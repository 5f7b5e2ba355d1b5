#include "run.hpp"

#include "table.hpp"

#include <string>
#include <string_view>

namespace formrow {
namespace {

constexpr std::string_view protocol_name = "prot.txt";
constexpr std::string_view mail_name = "mail.txt";
constexpr int mail_read_limit = 50000;

constexpr std::string_view mail_read = "mail.txt gelesen";
constexpr std::string_view mail_missing = "mail.txt nicht gefunden - Abbruch";
constexpr std::string_view mail_unreadable = "mail.txt nicht lesbar - Abbruch";
constexpr std::string_view table_loaded = "tabelle.csv eingelesen";
constexpr std::string_view table_created = "tabelle.csv erzeugt";
constexpr std::string_view row_appended = "tabelle.csv um eine Zeile ergaenzt";
constexpr std::string_view table_refused = "tabelle.csv nicht beschreibbar - Abbruch";

void add_line(std::string& protocol, std::string_view line) {
    protocol.append(line).append(table::line_end);
}

// The protocol lines after "mail.txt gelesen", and the exit status, for a table update.
int report_update(table::Outcome outcome, std::string& protocol) {
    switch (outcome) {
    case table::Outcome::appended:
        add_line(protocol, table_loaded);
        break;
    case table::Outcome::created:
        add_line(protocol, table_created);
        break;
    case table::Outcome::refused:
        add_line(protocol, table_refused);
        return exit_failed;
    }
    add_line(protocol, row_appended);
    return exit_done;
}

} // namespace

int meld(fileio::FileSystem& fs) {
    const fileio::handle protocol_file = fs.fcreate(protocol_name);
    std::string protocol;
    int status = exit_done;
    fileio::handle mail_file = fileio::no_handle;
    fileio::handle table_file = fileio::no_handle;

    if (!fs.file(mail_name)) {
        add_line(protocol, mail_missing);
    } else if (mail_file = fs.fopen(mail_name); mail_file == fileio::no_handle) {
        add_line(protocol, mail_unreadable);
        status = exit_failed;
    } else if (const auto mail = fs.freadstr(mail_file, mail_read_limit); !mail) {
        add_line(protocol, mail_unreadable);
        status = exit_failed;
    } else {
        add_line(protocol, mail_read);
        const table::Update update = table::append_row(fs, table::build_row(*mail));
        table_file = update.handle;
        status = report_update(update.outcome, protocol);
    }

    fs.fwrite(protocol_file, protocol);
    fs.fclose(mail_file);
    fs.fclose(table_file);
    fs.fclose(protocol_file);
    return status;
}

} // namespace formrow
