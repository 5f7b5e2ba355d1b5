// The file layer: every byte formrow reads or writes goes through this interface.
//
// The first seven operations are the program's basic file access (existence test, open to
// read, read, create to write, write, close, erase). The rest exist for the in-place update of
// the table: an exclusive create-or-open, the size, positioned reads and writes, the flush to
// the device and the undo (cut back, discard a file this run created).
//
// Nothing here reports anything: a failure shows only in a result (the handle -1, an empty
// optional, 0, false or -1). One implementation per operating system lives beside this header;
// tests wrap an implementation to inject faults.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace formrow::fileio {

// An open file as the operating system identifies it; no_handle means "no file".
using handle = std::intptr_t;
inline constexpr handle no_handle = -1;

class FileSystem {
public:
    virtual ~FileSystem() = default;

    // True if the working directory holds an entry of that name that is not a directory.
    virtual bool file(std::string_view name) = 0;

    // Opens an existing file to read. Others may read and write it meanwhile, but not delete
    // or rename it (POSIX: a shared advisory lock, refused if someone holds it exclusively).
    virtual handle fopen(std::string_view name) = 0;

    // One read request of at most count bytes at the current position, cut before the first
    // zero byte. nullopt when the read failed (also for no_handle); an empty file reads as "".
    virtual std::optional<std::string> freadstr(handle h, int count) = 0;

    // Creates the file, or empties an existing one once it is held, for reading and writing
    // without sharing (POSIX: an exclusive advisory lock taken without waiting).
    virtual handle fcreate(std::string_view name) = 0;

    // One write request at the current position; the number of bytes accepted, 0 on failure.
    virtual std::int64_t fwrite(handle h, std::string_view text) = 0;

    // Closes the handle; false for no_handle or a handle that is not open.
    virtual bool fclose(handle h) = 0;

    // Deletes the file in one request: 0 on success, -1 otherwise.
    virtual int ferase(std::string_view name) = 0;

    // Creates a new file for reading, writing and deleting, held without sharing; fails when
    // an entry of that name exists already, so that of two runs only one can create it.
    virtual handle create_new(std::string_view name) = 0;

    // Opens an existing file for reading and writing, held without sharing, without waiting.
    // Fails also when the name no longer leads to the file that was opened.
    virtual handle open_update(std::string_view name) = 0;

    // The file's current length in bytes; nullopt on failure.
    virtual std::optional<std::int64_t> size(handle h) = 0;

    // One read request of at most count bytes at offset; nullopt on failure. Zero bytes are
    // kept: this reads raw bytes, not a text.
    virtual std::optional<std::string> read_at(handle h, std::int64_t offset, int count) = 0;

    // One write request at offset; the number of bytes accepted, 0 on failure.
    virtual std::int64_t write_at(handle h, std::int64_t offset, std::string_view bytes) = 0;

    // Makes everything written through the handle durable on the device.
    virtual bool flush(handle h) = 0;

    // Makes the entries of the working directory durable (a newly created name).
    virtual bool flush_directory() = 0;

    // Cuts the file back to length bytes.
    virtual bool truncate(handle h, std::int64_t length) = 0;

    // Removes the file held by h (created by create_new) under its name, before h is closed,
    // so that no other program can open it in between.
    virtual bool discard(handle h, std::string_view name) = 0;
};

// The implementation for the operating system this program is built for.
std::unique_ptr<FileSystem> make_native_file_system();

} // namespace formrow::fileio
