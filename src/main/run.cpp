#include "main/run.hpp"

#include "fields/mail_text.hpp"
#include "fields/row.hpp"
#include "main/names.hpp"
#include "main/table.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace formrow {
namespace {

using fields::mail_read_limit;
using platform::FileSystem;
using platform::Handle;

void add_line(std::string& protocol, std::string_view line) {
    protocol.append(line).append(fields::line_end);
}

// The protocol lines after "mail.txt gelesen", and the exit status, for a table update.
int report_update(table::Outcome outcome, std::string& protocol) {
    switch (outcome) {
    case table::Outcome::appended:
        add_line(protocol, names::table_loaded);
        break;
    case table::Outcome::created:
        add_line(protocol, names::table_created);
        break;
    case table::Outcome::refused:
        add_line(protocol, names::table_refused);
        return exit_failed;
    case table::Outcome::not_restored:
        add_line(protocol, names::table_not_restored);
        return exit_failed;
    }
    add_line(protocol, names::row_appended);
    return exit_done;
}

void close_if_open(FileSystem& fs, const std::optional<Handle>& h) {
    if (h) {
        fs.close(*h);
    }
}

} // namespace

RunOutcome run_once(FileSystem& fs) {
    const std::optional<Handle> protocol_handle =
        fs.try_create_or_empty_exclusive(names::protocol_file);
    std::string protocol;
    int status = exit_done;
    std::optional<Handle> mail_handle;
    std::optional<Handle> table_handle;
    // Not zero-filled: the read fills what it delivers, and only that is read from it.
    const auto mail = std::make_unique_for_overwrite<char[]>(mail_read_limit);

    if (!fs.is_file(names::mail_file)) {
        add_line(protocol, names::mail_missing);
    } else if (mail_handle = fs.try_open_read_shared(names::mail_file); !mail_handle) {
        add_line(protocol, names::mail_unreadable);
        status = exit_failed;
    } else if (const auto got = fs.read_at(*mail_handle, 0, {mail.get(), mail_read_limit}); !got) {
        add_line(protocol, names::mail_unreadable);
        status = exit_failed;
    } else {
        add_line(protocol, names::mail_read);
        const std::string_view text = fields::mail_text_of({mail.get(), *got});
        const table::Update update = table::append_row(fs, fields::data_row(text));
        table_handle = update.table;
        status = report_update(update.outcome, protocol);
    }

    // The protocol is written last because it reports what happened to the table, which is
    // known only once the row is on the device or undone; it never runs ahead of the table.
    // A failed write of it is not reported in it: the exit status tells the outcome without
    // it, and so do the lines handed back, which the Linux entry can pass on to the program
    // that started the run. The files are closed in a fixed
    // order, the protocol last: once it is free again, everything else of this run is too.
    if (protocol_handle) {
        fs.write_at(*protocol_handle, 0, protocol);
    }
    close_if_open(fs, mail_handle);
    close_if_open(fs, table_handle);
    close_if_open(fs, protocol_handle);
    return {status, std::move(protocol)};
}

} // namespace formrow
