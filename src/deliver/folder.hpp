// The folder a delivery stores into: its temporary files, mail.txt, the delivery lock and the
// record of stored mails. Each name that formrow-deliver keeps there must be a regular file of
// its own (no link, FIFO or folder): anything else is refused at once, naming it, before
// anything is stored, and never opened in a way that could wait.
#pragma once

#include "deliver/failure.hpp"

#include <string>
#include <string_view>

namespace formrow::deliver {

inline constexpr std::string_view lock_name = ".formrow-deliver.lock";
inline constexpr std::string_view record_name = ".formrow-deliver-ids";
inline constexpr std::string_view temporary_prefix = ".formrow-deliver-";

// A file in the folder for this delivery's own use: without a name where the file system
// allows (O_TMPFILE), so that nothing is left behind whatever ends the delivery; otherwise
// under a temporary name, which is removed on every way out (a signal included).
class TemporaryFile {
public:
    explicit TemporaryFile(int folder) noexcept : folder_(folder) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile();

    // Creates the file. named_later: it is to be stored under a name (then it goes without
    // one only where /proc lets linkat give it one; a chroot may have no /proc).
    Failure create(bool named_later);
    // Takes away the name it may have: it is read through its descriptor only.
    Failure drop_name();
    // Stores it durably as mail.txt: the file first, then its name.
    Failure store_as_mail();

    int fd() const { return fd_; }

private:
    int folder_;
    int fd_ = -1;
    std::string name_; // empty while the file has none
};

// Writes all of bytes, going on after a short write; false if a write fails.
bool write_all(int fd, std::string_view bytes);

// Copies standard input into the file.
Failure copy_standard_input(int into);

// Takes the folder's delivery lock, trying again for at most a minute (no signal is needed to
// end the wait); the lock is held for as long as lock_fd is open.
Failure lock_folder(int folder, int& lock_fd);

// Whether the record holds the line of this mail.
Failure look_up_record(int folder, std::string_view line, bool& recorded);

// Appends the line to the record, on a line of its own, and flushes it.
Failure add_to_record(int folder, std::string_view line);

// Who holds the table, as far as it can be known: a spreadsheet's lock file beside it (the
// owner written in it, and how long it has been there), or another program's lock on the
// table. Empty when nothing holds it now.
std::string table_holder(int folder);

} // namespace formrow::deliver
