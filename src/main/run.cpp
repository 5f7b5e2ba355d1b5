#include "main/run.hpp"

#include "fields/row.hpp"
#include "main/table.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

namespace formrow {
namespace {

using platform::FileSystem;
using platform::Handle;

constexpr std::string_view protocol_name = "prot.txt";
constexpr std::string_view mail_name = "mail.txt";

constexpr std::string_view mail_read = "mail.txt gelesen";
constexpr std::string_view mail_missing = "mail.txt nicht gefunden - Abbruch";
constexpr std::string_view mail_unreadable = "mail.txt nicht lesbar - Abbruch";
constexpr std::string_view table_loaded = "tabelle.csv eingelesen";
constexpr std::string_view table_created = "tabelle.csv erzeugt";
constexpr std::string_view row_appended = "tabelle.csv um eine Zeile ergaenzt";
constexpr std::string_view table_refused = "tabelle.csv nicht beschreibbar - Abbruch";
constexpr std::string_view table_not_restored = "tabelle.csv nicht wiederhergestellt - Abbruch";

void add_line(std::string& protocol, std::string_view line) {
    protocol.append(line).append(fields::line_end);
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
    case table::Outcome::not_restored:
        add_line(protocol, table_not_restored);
        return exit_failed;
    }
    add_line(protocol, row_appended);
    return exit_done;
}

void close_if_open(FileSystem& fs, const std::optional<Handle>& h) {
    if (h) {
        fs.close(*h);
    }
}

} // namespace

std::string_view mail_text_of(std::string_view bytes_read) {
    const std::string_view limited = bytes_read.substr(0, mail_read_limit);
    return limited.substr(0, std::min(limited.size(), limited.find('\0')));
}

int process_saved_mail(FileSystem& fs) {
    const std::optional<Handle> protocol_file = fs.try_create_or_empty_exclusive(protocol_name);
    std::string protocol;
    int status = exit_done;
    std::optional<Handle> mail_file;
    std::optional<Handle> table_file;
    // Not zero-filled: the read fills what it delivers, and only that is read from it.
    const auto mail = std::make_unique_for_overwrite<char[]>(mail_read_limit);

    if (!fs.is_file(mail_name)) {
        add_line(protocol, mail_missing);
    } else if (mail_file = fs.try_open_read_shared(mail_name); !mail_file) {
        add_line(protocol, mail_unreadable);
        status = exit_failed;
    } else if (const auto got = fs.read_at(*mail_file, 0, {mail.get(), mail_read_limit}); !got) {
        add_line(protocol, mail_unreadable);
        status = exit_failed;
    } else {
        add_line(protocol, mail_read);
        const std::string_view text = mail_text_of({mail.get(), *got});
        const table::Update update = table::append_row(fs, fields::data_row(text));
        table_file = update.table;
        status = report_update(update.outcome, protocol);
    }

    // The protocol is written last because it reports what happened to the table, which is
    // known only once the row is on the device or undone; it never runs ahead of the table.
    // A failed write of it is not reported anywhere: formrow has no other place to say it,
    // and the exit status tells the outcome without it. The files are closed in a fixed
    // order, the protocol last: once it is free again, everything else of this run is too.
    if (protocol_file) {
        fs.write_at(*protocol_file, 0, protocol);
    }
    close_if_open(fs, mail_file);
    close_if_open(fs, table_file);
    close_if_open(fs, protocol_file);
    return status;
}

} // namespace formrow
