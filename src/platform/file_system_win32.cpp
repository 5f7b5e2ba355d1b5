// Win32 file layer: each operation is one call of the Win32 file API with exactly the access
// rights, share modes and dispositions that the run relies on.
#include "file_system.hpp"

#include <windows.h>

#include <cstring>
#include <string>

namespace formrow::fileio {
namespace {

HANDLE native(handle h) {
    return reinterpret_cast<HANDLE>(h);
}
handle wrap(HANDLE h) {
    return h == INVALID_HANDLE_VALUE ? no_handle : reinterpret_cast<handle>(h);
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

handle open_file(std::string_view name, DWORD access, DWORD share, DWORD disposition) {
    return wrap(::CreateFileW(wide(name).c_str(), access, share, nullptr, disposition,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
}

OVERLAPPED at_offset(std::int64_t offset) {
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFFu);
    position.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    return position;
}

class Win32FileSystem final : public FileSystem {
public:
    bool file(std::string_view name) override {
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

    handle fopen(std::string_view name) override {
        return open_file(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
    }

    std::optional<std::string> freadstr(handle h, int count) override {
        if (h == no_handle || count <= 0) {
            return h == no_handle ? std::nullopt : std::optional<std::string>("");
        }
        std::string bytes(static_cast<std::size_t>(count), '\0');
        DWORD got = 0;
        if (!::ReadFile(native(h), bytes.data(), static_cast<DWORD>(count), &got, nullptr)) {
            return std::nullopt;
        }
        bytes.resize(got);
        bytes.resize(std::strlen(bytes.c_str())); // a text ends before its first zero byte
        return bytes;
    }

    handle fcreate(std::string_view name) override {
        return open_file(name, GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS);
    }

    std::int64_t fwrite(handle h, std::string_view text) override {
        if (h == no_handle || text.empty()) {
            return 0;
        }
        DWORD put = 0; // stays 0 when the write fails
        ::WriteFile(native(h), text.data(), static_cast<DWORD>(text.size()), &put, nullptr);
        return put;
    }

    bool fclose(handle h) override { return h != no_handle && ::CloseHandle(native(h)); }

    int ferase(std::string_view name) override {
        return ::DeleteFileW(wide(name).c_str()) ? 0 : -1;
    }

    handle create_new(std::string_view name) override {
        // DELETE access lets a failed first write remove the file through this very handle.
        return open_file(name, GENERIC_READ | GENERIC_WRITE | DELETE, 0, CREATE_NEW);
    }

    handle open_update(std::string_view name) override {
        return open_file(name, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING);
    }

    std::optional<std::int64_t> size(handle h) override {
        LARGE_INTEGER length{};
        if (h == no_handle || !::GetFileSizeEx(native(h), &length)) {
            return std::nullopt;
        }
        return length.QuadPart;
    }

    std::optional<std::string> read_at(handle h, std::int64_t offset, int count) override {
        if (h == no_handle || count < 0) {
            return std::nullopt;
        }
        std::string bytes(static_cast<std::size_t>(count), '\0');
        OVERLAPPED position = at_offset(offset);
        DWORD got = 0;
        if (!::ReadFile(native(h), bytes.data(), static_cast<DWORD>(count), &got, &position) &&
            ::GetLastError() != ERROR_HANDLE_EOF) {
            return std::nullopt;
        }
        bytes.resize(got);
        return bytes;
    }

    std::int64_t write_at(handle h, std::int64_t offset, std::string_view bytes) override {
        if (h == no_handle || bytes.empty()) {
            return 0;
        }
        OVERLAPPED position = at_offset(offset);
        DWORD put = 0;
        ::WriteFile(native(h), bytes.data(), static_cast<DWORD>(bytes.size()), &put, &position);
        return put;
    }

    bool flush(handle h) override { return h != no_handle && ::FlushFileBuffers(native(h)); }

    // NTFS journals its directory entries itself; there is nothing to flush by name.
    bool flush_directory() override { return true; }

    bool truncate(handle h, std::int64_t length) override {
        LARGE_INTEGER position{};
        position.QuadPart = length;
        return h != no_handle && ::SetFilePointerEx(native(h), position, nullptr, FILE_BEGIN) &&
               ::SetEndOfFile(native(h));
    }

    bool discard(handle h, std::string_view /*name*/) override {
        // Marked for deletion through the held handle: the file goes when it is closed, and
        // nobody can open it in between.
        FILE_DISPOSITION_INFO disposition{};
        disposition.DeleteFile = TRUE;
        return h != no_handle && ::SetFileInformationByHandle(native(h), FileDispositionInfo,
                                                              &disposition, sizeof disposition);
    }
};

} // namespace

std::unique_ptr<FileSystem> make_native_file_system() {
    return std::make_unique<Win32FileSystem>();
}

} // namespace formrow::fileio
