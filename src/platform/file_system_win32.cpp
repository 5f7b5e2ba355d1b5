// Win32 file layer: each operation is one call of the Win32 file API with exactly the access
// rights, share modes and dispositions that the run relies on. A share mode conflict makes
// CreateFileW fail at once with ERROR_SHARING_VIOLATION; it never waits. A file held
// exclusively also holds an exclusive LockFileEx on the agreed range, which the Linux program
// sees as a record lock through Wine or a file server, and which ends when the handle closes.
#include "platform/file_system.hpp"

#include <windows.h>

#include <string>

namespace formrow::platform {
namespace {

HANDLE native(Handle h) {
    return reinterpret_cast<HANDLE>(h);
}

// File names are passed on unchanged, read in the system's ANSI code page.
std::wstring wide(std::string_view name) {
    if (name.empty()) {
        return {};
    }
    const int size = static_cast<int>(name.size());
    const int length = ::MultiByteToWideChar(CP_ACP, 0, name.data(), size, nullptr, 0);
    std::wstring result(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_ACP, 0, name.data(), size, result.data(), length);
    return result;
}

std::optional<Handle> open_file(std::string_view name, DWORD access, DWORD share,
                                DWORD disposition) {
    const HANDLE h = ::CreateFileW(wide(name).c_str(), access, share, nullptr, disposition,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    return reinterpret_cast<Handle>(h);
}

// True if the file has no other name than the one it was opened by (NTFS has hard links
// too, and cutting a file cuts it under every name it has).
bool has_one_name(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION info{};
    return ::GetFileInformationByHandle(h, &info) && info.nNumberOfLinks == 1;
}

bool cut_to(HANDLE h, std::int64_t length) {
    LARGE_INTEGER position{};
    position.QuadPart = length;
    return ::SetFilePointerEx(h, position, nullptr, FILE_BEGIN) && ::SetEndOfFile(h);
}

OVERLAPPED at_offset(std::int64_t offset) {
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFFu);
    position.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    return position;
}

// The exclusive lock on the agreed range, without waiting.
bool lock_range(HANDLE h) {
    OVERLAPPED at = at_offset(held_range_offset);
    const auto length = static_cast<std::uint64_t>(held_range_length);
    return ::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                        static_cast<DWORD>(length & 0xFFFFFFFFu), static_cast<DWORD>(length >> 32),
                        &at);
}

// Opens a file shared with nobody and takes its range lock; closed again if that is refused.
std::optional<Handle> open_exclusive(std::string_view name, DWORD access, DWORD disposition) {
    const std::optional<Handle> h = open_file(name, access, 0, disposition);
    if (h && !lock_range(reinterpret_cast<HANDLE>(*h))) {
        ::CloseHandle(reinterpret_cast<HANDLE>(*h));
        return std::nullopt;
    }
    return h;
}

class Win32FileSystem final : public FileSystem {
public:
    bool is_file(std::string_view name) override {
        WIN32_FIND_DATAW entry{};
        const HANDLE search = ::FindFirstFileW(wide(name).c_str(), &entry);
        if (search == INVALID_HANDLE_VALUE) {
            return false;
        }
        bool found = false;
        do {
            found = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
        } while (!found && ::FindNextFileW(search, &entry));
        ::FindClose(search);
        return found;
    }

    bool is_regular_file(std::string_view name) override {
        // A file, not a folder, and not a link or any other reparse point.
        const DWORD attributes = ::GetFileAttributesW(wide(name).c_str());
        return attributes != INVALID_FILE_ATTRIBUTES &&
               (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
    }

    std::optional<Handle> try_open_read_shared(std::string_view name) override {
        // Without FILE_SHARE_WRITE: a mail that its program is still saving is refused, not
        // read half-way.
        return open_file(name, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    }

    std::optional<Handle> try_create_or_empty_exclusive(std::string_view name) override {
        // OPEN_ALWAYS and a cut once held, not CREATE_ALWAYS: CREATE_ALWAYS with
        // FILE_ATTRIBUTE_NORMAL fails on an existing file marked hidden or system, which
        // would leave an old protocol in place. A read-only file still refuses the open.
        const std::optional<Handle> h =
            open_exclusive(name, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
        if (h && (!has_one_name(native(*h)) || !cut_to(native(*h), 0))) {
            ::CloseHandle(native(*h));
            return std::nullopt;
        }
        return h;
    }

    std::optional<Handle> try_create_new_exclusive(std::string_view name) override {
        // DELETE access lets a failed first write remove the file through this very handle.
        return open_exclusive(name, GENERIC_READ | GENERIC_WRITE | DELETE, CREATE_NEW);
    }

    std::optional<Handle> try_open_existing_exclusive(std::string_view name) override {
        return open_exclusive(name, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
    }

    bool close(Handle h) override { return ::CloseHandle(native(h)); }

    std::optional<std::int64_t> size(Handle h) override {
        LARGE_INTEGER length{};
        if (!::GetFileSizeEx(native(h), &length)) {
            return std::nullopt;
        }
        return length.QuadPart;
    }

    std::optional<std::size_t> read_at(Handle h, std::int64_t offset,
                                       std::span<char> into) override {
        OVERLAPPED position = at_offset(offset);
        DWORD got = 0;
        if (!::ReadFile(native(h), into.data(), static_cast<DWORD>(into.size()), &got, &position) &&
            ::GetLastError() != ERROR_HANDLE_EOF) {
            return std::nullopt;
        }
        return got;
    }

    bool write_at(Handle h, std::int64_t offset, std::string_view bytes) override {
        OVERLAPPED position = at_offset(offset);
        DWORD put = 0;
        return ::WriteFile(native(h), bytes.data(), static_cast<DWORD>(bytes.size()), &put,
                           &position) &&
               put == bytes.size();
    }

    bool flush(Handle h) override { return ::FlushFileBuffers(native(h)); }

    // Win32 has no flush of a directory by name. What is documented: flushing a file
    // (FlushFileBuffers, which is NtFlushBuffersFileEx without flags) writes the file's data
    // and its metadata and has the storage flush its cache, on NTFS, ReFS, FAT and exFAT
    // (Microsoft's reference of NtFlushBuffersFileEx). Whether the new entry in the parent
    // directory counts as that metadata is not documented; NTFS logs the creation in its
    // journal, and we rely on the table's own flush to commit it.
    bool flush_directory() override { return true; }

    bool truncate(Handle h, std::int64_t length) override { return cut_to(native(h), length); }

    bool discard(Handle h, std::string_view /*name*/) override {
        // Marked for deletion through the held handle: the file goes when it is closed, and
        // nobody can open it in between.
        FILE_DISPOSITION_INFO disposition{};
        disposition.DeleteFile = TRUE;
        return ::SetFileInformationByHandle(native(h), FileDispositionInfo, &disposition,
                                            sizeof disposition);
    }

    // The table is held with share mode 0, which refuses every other open, also the one with
    // DELETE access that a rename or a deletion needs: while it is held, its name cannot move.
    bool name_leads_to(Handle /*h*/, std::string_view /*name*/) override { return true; }
};

} // namespace

std::unique_ptr<FileSystem> make_native_file_system() {
    return std::make_unique<Win32FileSystem>();
}

} // namespace formrow::platform
