// The folder a delivery stores into: its temporary files, mail.txt, the delivery lock, the
// record of stored mails and the folder of mails kept aside. Each name that formrow-deliver
// keeps there must be a regular file of its own (no symbolic or hard link, FIFO or folder):
// anything else is refused at once, naming it, before anything is stored, and never opened in
// a way that could wait.
#pragma once

#include "deliver/failure.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace formrow::deliver {

inline constexpr std::string_view lock_name = ".formrow-deliver.lock";
// The record of taken mails decides what is taken (and, for formrow-fetch, what may be moved or
// deleted on the server): it is the account's alone, made so whatever the folder's default ACL
// gives, and refused when anyone else may change it. Its index likewise, made anew when others
// may change it (it is derived from the record).
inline constexpr std::string_view record_name = ".formrow-deliver-ids";
inline constexpr std::string_view temporary_prefix = ".formrow-deliver-";
// The folder of the mails that are no registration, each kept as it came.
inline constexpr std::string_view kept_folder_name = "nicht-eingetragen";

// An open file as the system names it: a descriptor (POSIX) or a HANDLE (Windows).
using NativeFile = std::intptr_t;
inline constexpr NativeFile no_file = -1;

// The folder a delivery works in: its path as given, and a descriptor of it on POSIX.
struct Folder {
    std::string path;
    NativeFile handle = no_file;
};

// Opens the folder; a path that is no folder is a failure that names it.
Failure open_folder(const std::string& path, Folder& folder);
void close_folder(Folder& folder);

// A file in the folder for this delivery's own use: without a name where the file system
// allows (O_TMPFILE), so that nothing is left behind whatever ends the delivery; otherwise
// under a temporary name, which is removed on every way out (a signal included; on Windows the
// system deletes it when it is closed).
class TemporaryFile {
public:
    explicit TemporaryFile(const Folder& folder) noexcept : folder_(folder) {}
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
    // The same under another name of the folder, over the file that has it.
    Failure store_over(std::string_view name);
    // Stores it durably under a name that no file has yet, in a subfolder (relative to the
    // folder, "sub/name").
    Failure store_as_new(std::string_view subfolder, std::string_view name);
    // Lets no one but the account write it, whatever the folder's default ACL gives a new
    // file (POSIX: mode 0640, which is the ACL's mask too; Windows: an access list of its own,
    // nothing inherited, for the account, SYSTEM and the Administrators alone).
    Failure keep_to_account();

    NativeFile file() const { return file_; }

private:
    const Folder& folder_;
    NativeFile file_ = no_file;
    std::string name_; // empty while the file has none
};

// Writes all of bytes, going on after a short write; false if a write fails.
bool write_all(NativeFile file, std::string_view bytes);

// The size of an open file; nullopt when it cannot be read.
std::optional<std::int64_t> file_size(NativeFile file);

// Reads length bytes of the file from offset on.
Failure read_file_part(NativeFile file, std::int64_t offset, std::size_t length,
                       std::string& bytes);

// Copies standard input into the file (POSIX).
Failure copy_standard_input(NativeFile into);

// Takes the folder's delivery lock, trying again for at most a minute (no signal is needed to
// end the wait); the lock is held for as long as lock is open.
Failure lock_folder(const Folder& folder, NativeFile& lock);
void unlock_folder(NativeFile lock);

// Takes the lock of a file of formrow's own in the folder, without waiting: false when another
// program holds it (or it cannot be had).
bool try_lock(const Folder& folder, std::string_view name, NativeFile& lock);

// Whether the record holds one of the lines of this mail; found, when given, is the line as the
// record has it. Under the folder's lock: it is looked up in the record's index
// (record_index.hpp), which it brings up to the record first.
Failure look_up_record(const Folder& folder, std::span<const std::string> lines, bool& recorded,
                       std::string* found = nullptr);
// For each of the lines, whether the record holds it (held as many as lines); it takes the
// folder's lock for it.
Failure look_up_record_each(const Folder& folder, std::span<const std::string> lines,
                            std::vector<bool>& held);

// Appends the line to the record, on a line of its own, and flushes it.
Failure add_to_record(const Folder& folder, std::string_view line);

// Appends the bytes to a file of formrow's own in the folder (created when missing, refused
// when it is no file of its own) and flushes it (unless it is only for people to read).
enum class Flush { yes, no };
bool append_to_file(const Folder& folder, std::string_view name, std::string_view bytes,
                    Flush flush = Flush::yes);

// The record's last bytes, at most length of them (all of it when it is shorter; empty when
// there is no record).
Failure read_record_tail(const Folder& folder, std::size_t length, std::string& tail);

// How a file that others may change is made the account's alone, as the office types it (the
// file's whole path; name is relative to the folder or absolute): on POSIX "chmod MODE PATH",
// after "as root: chown ACCOUNT PATH" (this account's name) where another account owns it; on
// Windows the file's Security tab, or icacls with its whole path.
std::string rights_remedy(const Folder& folder, std::string_view name, bool owner_wrong,
                          std::string_view mode);
// The same as the commands alone ("chmod 600 /srv/formulare/password").
std::string rights_commands(const Folder& folder, std::string_view name, bool owner_wrong,
                            std::string_view mode);

// Who besides the account running this may change a file, as read from the file opened.
struct OthersMayChange {
    std::string who;          // in words; empty when no one
    bool owner_wrong = false; // it belongs to another account (else: its rights let others write)
    bool others_read = false; // (POSIX) its group or others may read it
};
// Whose a file may be besides the account running this: no one's, or root's too (a file that
// the system's administrator put in place).
enum class Owners { account, account_or_root };

// The whole of a file in the folder (at most limit bytes); nullopt in bytes when it is not there.
// The name may be a path of its own (absolute); a link is never followed as its last part.
// others, when given: who besides the account running this may change the file read (no one:
// it belongs to the account, or to root where owners allows it, and no one else may write it,
// not by its mode nor by an ACL; on Windows no one but the account, SYSTEM and the
// Administrators).
Failure read_folder_file(const Folder& folder, std::string_view name, std::size_t limit,
                         std::optional<std::string>& bytes, OthersMayChange* others = nullptr,
                         Owners owners = Owners::account);

// Reads the table's bytes from start to end for table::find_table_end; nullopt when the read
// fails. The table is opened once, for reading, without following a link.
class TableReader {
public:
    explicit TableReader(const Folder& folder);
    TableReader(const TableReader&) = delete;
    TableReader& operator=(const TableReader&) = delete;
    ~TableReader();

    // False when the table cannot be opened; absent() tells a table that is not there.
    bool open() const { return file_ != no_file; }
    bool absent() const { return absent_; }
    std::int64_t size() const { return size_; }
    std::optional<std::string> read(std::int64_t start, std::int64_t end) const;

private:
    NativeFile file_ = no_file;
    bool absent_ = false;
    std::int64_t size_ = 0;
};

// A name in the folder of kept mails that no file has yet: NAME.eml, else NAME-2.eml and so on.
Failure free_kept_name(const Folder& folder, std::string_view stem, std::string& name);

// Keeps the mail in the file spool (read from its start) as kept_folder_name/NAME, made when
// first needed: written and flushed whole before it has its name, so that no half mail is ever
// there; the folder flushed with it.
Failure keep_aside(const Folder& folder, NativeFile spool, std::string_view name);

// Whether kept_folder_name/NAME is a regular file.
bool is_kept(const Folder& folder, std::string_view name);

// Opens kept_folder_name/NAME for reading, a regular file of its own (no link followed); a
// failure that says so when there is none.
Failure open_kept_mail(const Folder& folder, std::string_view name, NativeFile& file);
// Gives kept_folder_name/NAME the name of a kept mail whose row is stored: NAME with
// taken_suffix before its ".eml" (-2, -3, ... after it when that name is taken), durably;
// new_name is that name.
inline constexpr std::string_view taken_suffix = "-eingetragen";
Failure mark_kept_mail_taken(const Folder& folder, std::string_view name, std::string& new_name);
void close_file(NativeFile file);

// Who holds the table, as far as it can be known: a spreadsheet's lock file beside it (the
// owner written in it, and how long it has been there), or another program's lock on the
// table. Empty when nothing holds it now.
std::string table_holder(const Folder& folder);

} // namespace formrow::deliver
