// The file layer: every byte formrow reads or writes goes through this interface.
//
// It is narrow on purpose: four ways to open a file, each saying what it shares with other
// programs, and positioned byte I/O on what was opened (size, read, write, flush, cut back,
// discard). It knows nothing of mails, tables or texts; the run and the table update give the
// bytes their meaning.
//
// Every open is a try: when another program's handle or lock conflicts, it fails at once and
// never waits. Names are relative to the working directory and passed on unchanged. On POSIX
// no open follows a symbolic link and every open refuses what is not a regular file, so
// nothing is ever read, written, created or cut through a link that someone planted.
//
// A file opened exclusively is held twice over: the way the system holds files (a share mode of
// 0 on Windows, an exclusive flock on POSIX) and by an exclusive byte-range lock on the agreed
// range below. Share modes and flock never see each other, not under Wine and not through a
// file server; byte-range locks do: Wine and file servers for Windows clients map LockFileEx
// onto POSIX record locks. So the Windows and the Linux program exclude each other too when
// they share a folder.
//
// One failure rule for all of it: an open yields nullopt, a read or size yields nullopt, and
// every other operation yields false. Nothing here reports anything else. One implementation
// per operating system lives beside this header; tests wrap one to inject faults.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace formrow::platform {

// An open file as the operating system identifies it (a descriptor or a HANDLE).
using Handle = std::intptr_t;

// The byte range that both programs lock in a file they hold exclusively: one byte at 2^62,
// beyond any real file, so that no reader's own range locks meet it, and within the signed
// 64-bit offsets that POSIX record locks, Wine and file servers carry over unchanged.
inline constexpr std::int64_t held_range_offset = std::int64_t{1} << 62;
inline constexpr std::int64_t held_range_length = 1;

class FileSystem {
public:
    virtual ~FileSystem() = default;

    // True if the working directory holds an entry of that name that is not a directory.
    // The entry itself is not opened, and a link counts as an entry of its own.
    virtual bool is_file(std::string_view name) = 0;

    // True if the working directory holds a regular file of that name, not a link or anything
    // else.
    virtual bool is_regular_file(std::string_view name) = 0;

    // Opens an existing regular file to read it. Others may read it meanwhile, but not write,
    // delete or rename it, and the open fails while another program has it open for writing
    // (a file still being saved). (POSIX: a shared advisory lock; it fails while someone holds
    // the exclusive one.)
    virtual std::optional<Handle> try_open_read_shared(std::string_view name) = 0;

    // Creates the file, or opens the existing one and empties it once it is held, for reading
    // and writing, shared with nobody (held exclusively, see above). An existing file that has
    // other names too is refused and left as it is: emptying it would empty them. (POSIX: an
    // exclusive advisory lock.)
    virtual std::optional<Handle> try_create_or_empty_exclusive(std::string_view name) = 0;

    // Creates a new file for reading, writing and deleting, held exclusively; fails when an
    // entry of that name exists already, so that of two runs only one can create it.
    virtual std::optional<Handle> try_create_new_exclusive(std::string_view name) = 0;

    // Opens an existing regular file for reading and writing, held exclusively. Fails also
    // when, once held, the name no longer leads to the file that was opened.
    virtual std::optional<Handle> try_open_existing_exclusive(std::string_view name) = 0;

    // Closes the handle; what it held is released.
    virtual bool close(Handle h) = 0;

    // The file's current length in bytes.
    virtual std::optional<std::int64_t> size(Handle h) = 0;

    // One read request at offset into the buffer, of at most its size: the number of bytes
    // read, fewer where the file ends first, 0 at or past its end. Raw bytes, zeros included.
    virtual std::optional<std::size_t> read_at(Handle h, std::int64_t offset,
                                               std::span<char> into) = 0;

    // One write request at offset; true only when the system accepted every byte. Bytes of
    // a short write stay in the file.
    virtual bool write_at(Handle h, std::int64_t offset, std::string_view bytes) = 0;

    // Makes everything written through the handle durable on the device.
    virtual bool flush(Handle h) = 0;

    // Makes the entries of the working directory durable (a newly created name).
    virtual bool flush_directory() = 0;

    // Cuts the file back to length bytes.
    virtual bool truncate(Handle h, std::int64_t length) = 0;

    // Removes a file made by try_create_new_exclusive under its name while it is still held,
    // so that no other program can open it in between.
    virtual bool discard(Handle h, std::string_view name) = 0;

    // True while the name still leads to the held file: another program may have renamed it
    // away, or saved a new file over its name, since it was opened.
    virtual bool name_leads_to(Handle h, std::string_view name) = 0;
};

// The implementation for the operating system this program is built for.
std::unique_ptr<FileSystem> make_native_file_system();

} // namespace formrow::platform
