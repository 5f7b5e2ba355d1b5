// The delivery's folder on Windows: files opened by their path in the folder, never through a
// link (a reparse point is refused, as a link is on Linux), locks by LockFileEx, temporary
// files marked for deletion from their start (the system removes them however the program
// ends) and given their name by renaming the open file.
#include "deliver/folder.hpp"

#include "deliver/folder_common.hpp"
#include "deliver/record/record.hpp"
#include "deliver/record/record_index.hpp"
#include "main/names.hpp"
#include "platform/wide_text_win32.hpp"

#include <windows.h>

#include <aclapi.h>
#include <bcrypt.h>
#include <sddl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>
#include <vector>

namespace formrow::deliver {
namespace {

using platform::to_utf8;
using platform::to_wide;

// lock_folder tries again every 20 milliseconds for up to 60 seconds, so at most about 3000 times.
// Its message prints this count followed by the word "seconds", so the unit must stay seconds.
constexpr auto lock_timeout = std::chrono::seconds(60);
constexpr auto lock_retry = std::chrono::milliseconds(20);

HANDLE handle_of(NativeFile file) {
    return reinterpret_cast<HANDLE>(file);
}

// CreateFileW reports failure as INVALID_HANDLE_VALUE, not as null. Turning that into no_file here
// leaves one value to test for in the rest of the code.
NativeFile native(HANDLE handle) {
    return handle == INVALID_HANDLE_VALUE ? no_file : reinterpret_cast<NativeFile>(handle);
}

// The system's words for an error.
std::string words_of(DWORD error) {
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address
    // here, which is why the address of the pointer is passed under a cast. The buffer is released
    // with LocalFree once it has been converted.
    wchar_t* text = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string said = length > 0 ? to_utf8(std::wstring_view(text, length)) : std::string();
    if (text != nullptr) {
        ::LocalFree(text);
    }
    // The system's messages end in a full stop and a line break, which would break the sentence
    // they are put into: "Access is denied.\r\n" becomes "Access is denied".
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r' || said.back() == '.')) {
        said.pop_back();
    }
    return said.empty() ? "error " + std::to_string(error) : said;
}

// The default argument is evaluated at each call and takes the thread's last error at that moment.
// A caller that makes another system call first, such as CloseHandle, must save the code before it
// and pass it in, or the message may name the wrong error.
Failure because_of(const std::string& what, DWORD error = ::GetLastError()) {
    return because(what + ": " + words_of(error));
}

// A name in the folder ("sub/name" too) as a path of the system.
std::wstring path_in(const Folder& folder, std::string_view name) {
    // A path of its own ("C:\\...", "\\\\server\\...") stands as it is.
    const bool own =
        (name.size() >= 2 && name[1] == ':') || name.starts_with("\\\\") || name.starts_with("//");
    // With the folder "C:\mail", the name "sub/name" gives "C:\mail\sub\name", and a folder path
    // that already ends in a separator gets no second one. A name such as "D:\other" drops the
    // folder altogether. With an empty folder path the name is relative to the current directory.
    std::string path = own ? std::string() : folder.path;
    if (!path.empty() && path.back() != '\\' && path.back() != '/') {
        path += '\\';
    }
    path += name;
    std::replace(path.begin(), path.end(), '/', '\\');
    return to_wide(path);
}

// Reads once at the given offset, whatever the file pointer is. A read that starts at or past the
// end fails with ERROR_HANDLE_EOF, which counts here as success with got at 0, so callers see the
// end of the file as zero bytes and false as a real error. Fewer bytes than asked for may come
// back, and callers have to check got.
bool read_at(HANDLE file, std::int64_t offset, char* into, DWORD size, DWORD& got) {
    OVERLAPPED at{};
    // The offset is split into two 32-bit halves: 5000000000 is 0x12A05F200, so Offset is
    // 0x2A05F200 and OffsetHigh is 1.
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    got = 0;
    if (::ReadFile(file, into, size, &got, &at)) {
        return true;
    }
    return ::GetLastError() == ERROR_HANDLE_EOF;
}

std::optional<std::int64_t> size_of(HANDLE file) {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file, &size)) {
        return std::nullopt;
    }
    return size.QuadPart;
}

// Declared ahead because open_own_file calls it. An empty result means no one else was found;
// otherwise the text names the reason, and owner_wrong says whether the owner has to change too.
std::string who_else_may_change(HANDLE file, bool& owner_wrong);

// The accounts that may reach formrow's own files: this process's account (user, null where its
// token cannot be read), SYSTEM and the Administrators.
struct TrustedAccounts {
    // Receives a TOKEN_USER followed by the SID it refers to, so user is valid only as long as
    // this object is.
    std::array<BYTE, 512> user_buffer{};
    std::array<BYTE, SECURITY_MAX_SID_SIZE> system_sid{};
    std::array<BYTE, SECURITY_MAX_SID_SIZE> administrators_sid{};
    PSID user = nullptr;

    TrustedAccounts() {
        HANDLE token = nullptr;
        DWORD got = 0;
        if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
            if (::GetTokenInformation(token, TokenUser, user_buffer.data(),
                                      static_cast<DWORD>(user_buffer.size()), &got)) {
                user = reinterpret_cast<TOKEN_USER*>(user_buffer.data())->User.Sid;
            }
            ::CloseHandle(token);
        }
        // The size goes in as the room available and comes back as the length used, so it has to
        // be set again before the second call.
        DWORD size = static_cast<DWORD>(system_sid.size());
        ::CreateWellKnownSid(WinLocalSystemSid, nullptr, system_sid.data(), &size);
        size = static_cast<DWORD>(administrators_sid.size());
        ::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators_sid.data(),
                             &size);
    }
    TrustedAccounts(const TrustedAccounts&) = delete; // user points into user_buffer
    TrustedAccounts& operator=(const TrustedAccounts&) = delete;

    PSID system() const { return const_cast<BYTE*>(system_sid.data()); }
    PSID administrators() const { return const_cast<BYTE*>(administrators_sid.data()); }
    // Where the token could not be read, user is null and must not reach EqualSid; then only
    // SYSTEM and the Administrators match.
    bool holds(PSID sid) const {
        return (user != nullptr && ::EqualSid(sid, user)) || ::EqualSid(sid, system()) ||
               ::EqualSid(sid, administrators());
    }
};

// Lets no one but the account, SYSTEM and the Administrators reach the file: an access list
// of its own, nothing inherited.
Failure keep_handle_to_account(HANDLE handle) {
    // The handle must have been opened with WRITE_DAC, or SetSecurityInfo refuses. open_own_file
    // and TemporaryFile::create ask for that right for this reason.
    const TrustedAccounts trusted;
    // Without the account's own SID the new list would shut this very process out of its file, so
    // nothing is changed.
    if (trusted.user == nullptr) {
        return because_of("cannot set the rights of a file in the folder");
    }
    std::array<EXPLICIT_ACCESS_W, 3> entries{};
    const PSID sids[] = {trusted.user, trusted.system(), trusted.administrators()};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        entries[i].grfAccessPermissions = GENERIC_ALL;
        entries[i].grfAccessMode = SET_ACCESS;
        entries[i].grfInheritance = NO_INHERITANCE;
        // With TRUSTEE_IS_SID the field ptstrName carries a pointer to a SID, not a name, hence
        // the cast. The SIDs belong to trusted, which outlives the call that reads them.
        entries[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
        entries[i].Trustee.ptstrName = static_cast<LPWSTR>(sids[i]);
    }
    PACL acl = nullptr;
    // No old list is passed in, so the new one holds just these three entries and nothing the file
    // had before.
    if (::SetEntriesInAclW(static_cast<ULONG>(entries.size()), entries.data(), nullptr, &acl) !=
        ERROR_SUCCESS) {
        return because_of("cannot set the rights of a file in the folder");
    }
    // The PROTECTED flag keeps the folder's inheritable entries from being merged into the list.
    // The call returns its error code directly, so that code is handed to because_of rather than
    // the last error.
    const DWORD set = ::SetSecurityInfo(
        handle, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
        nullptr, nullptr, acl, nullptr);
    ::LocalFree(acl);
    return set == ERROR_SUCCESS ? Failure{}
                                : because_of("cannot set the rights of a file in the folder", set);
}

// One of formrow's own files in the folder, never through a link: anything but a regular file
// of its own is refused with its name. file is no_file when the file is not there and the
// disposition does not create it.
Failure open_own_file(const Folder& folder, std::string_view name, DWORD access, DWORD disposition,
                      NativeFile& file) {
    const std::string shown(name);
    const std::wstring path = path_in(folder, name);
    const auto refused = [&](const char* what) {
        return because(shown + " in the folder is " + what);
    };
    // The record and its index are the account's alone: made so, and the record refused (its
    // index made anew) when anyone else may change it.
    const bool alone = name == record_name || name == index_name;
    // READ_CONTROL lets who_else_may_change read the owner and the access list. WRITE_DAC lets
    // keep_handle_to_account replace the list, and is asked for only where the call may create the
    // file, so a plain reader does not need it.
    const DWORD wanted =
        access | (alone ? READ_CONTROL | (disposition != OPEN_EXISTING ? WRITE_DAC : 0) : 0);
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself instead of its target, so that the
    // attribute check below can see it and refuse it. The wide sharing lets other processes read,
    // write, rename or delete the file while it is open here.
    const HANDLE handle = ::CreateFileW(
        path.c_str(), wanted, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    // When OPEN_ALWAYS finds the file already there it succeeds but sets ERROR_ALREADY_EXISTS.
    // That is the only sign of whether the file is new, so it has to be read before any other
    // system call.
    const bool made = handle != INVALID_HANDLE_VALUE && disposition != OPEN_EXISTING &&
                      ::GetLastError() != ERROR_ALREADY_EXISTS;
    // Set before the first return, so that a failure leaves the caller with no_file and never with
    // an old or closed handle.
    file = no_file;
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if ((error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) &&
            disposition == OPEN_EXISTING) {
            return {};
        }
        // CreateFileW does not open a directory without FILE_FLAG_BACKUP_SEMANTICS, so a folder of
        // this name ends up here with an error that says little. Its attributes give the clearer
        // message; error was saved before this call could replace it.
        const DWORD attributes = ::GetFileAttributesW(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            return refused("a folder, not a file");
        }
        return because_of("cannot open " + shown + " in the folder", error);
    }
    // The checks ask the open handle and not the path, so they hold for the very file that is
    // used, even if the path comes to name another one meanwhile.
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = ::GetFileInformationByHandle(handle, &info) != 0;
    Failure failure;
    if (!known) {
        failure = because_of("cannot open " + shown + " in the folder");
    } else if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        failure = refused("a symbolic link, not a file of its own");
    } else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        failure = refused("a folder, not a file");
    } else if (info.nNumberOfLinks > 1) {
        // A second name could lie outside the folder, and a write through this one would change
        // that file as well.
        failure = refused("a hard link, a file with another name as well");
    } else if (alone && made) {
        // A new file starts with the rights it inherits from the folder. They are replaced here,
        // before the caller gets the handle and can write anything.
        failure = keep_handle_to_account(handle);
    } else if (alone) {
        bool owner_wrong = false;
        if (const std::string who = who_else_may_change(handle, owner_wrong); !who.empty()) {
            ::CloseHandle(handle);
            // Only the index is deleted and made again; the record is never removed here. The
            // second call is given the plain access, since it adds the rights it needs itself, and
            // OPEN_ALWAYS, so a caller that asked for an existing index gets a new, empty one. If
            // another file takes the name in between, it goes through the same checks.
            if (name == index_name && ::DeleteFileW(path.c_str())) {
                return open_own_file(folder, name, access, OPEN_ALWAYS, file); // made anew
            }
            Failure others = because(shown +
                                     " (the record of the mails taken) is not this account's "
                                     "alone: " +
                                     who + "; nothing is taken until it is (" +
                                     rights_remedy(folder, name, owner_wrong, "640") + ")");
            // Lets a caller tell this refusal from an ordinary failure to open the record.
            others.others_may_change = true;
            return others;
        }
    }
    // The failure already carries its text, so closing the handle can no longer change the error
    // it reports. file is still no_file at this point.
    if (failure) {
        ::CloseHandle(handle);
        return failure;
    }
    file = native(handle);
    return {};
}

std::optional<std::string> temporary_name() {
    std::array<unsigned char, 6> random{};
    // The call returns a status that is negative on failure. Without random bytes no name is made
    // at all, rather than one that could be foreseen.
    if (::BCryptGenRandom(nullptr, random.data(), static_cast<ULONG>(random.size()),
                          BCRYPT_USE_SYSTEM_PREFERRED_RNG) < 0) {
        return std::nullopt;
    }
    return temporary_name_of(random);
}

// The handle needs DELETE access. The mark is set when the file is created, taken off just before
// the rename that gives the file its name, and set again if that rename fails.
bool set_delete_pending(NativeFile file, bool pending) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = pending ? TRUE : FALSE;
    return ::SetFileInformationByHandle(handle_of(file), FileDispositionInfo, &disposition,
                                        sizeof disposition) != 0;
}

// Gives the open file the path, over a file that has it or only where none has it.
bool rename_open_file(NativeFile file, const std::wstring& target, bool replace) {
    // FILE_RENAME_INFO ends in an array of one character, and the name runs on past it. A target
    // of 20 characters adds 40 bytes to the structure's own size. The vector starts as zeros, so a
    // zero character is left after the name.
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename->ReplaceIfExists = replace ? TRUE : FALSE;
    rename->RootDirectory = nullptr;
    // Counted in bytes and without the final zero: 40 for a target of 20 characters.
    rename->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    std::copy(target.begin(), target.end(), rename->FileName);
    return ::SetFileInformationByHandle(handle_of(file), FileRenameInfo, rename,
                                        static_cast<DWORD>(buffer.size())) != 0;
}

// Stores the temporary file durably under the name (relative to the folder): flushed, kept
// from being deleted on close, then renamed, over a file of that name or only where none is.
// On failure it stays a temporary file, deleted when it is closed.
Failure store_file(NativeFile& file, std::string& temporary_name, const Folder& folder,
                   const std::string& name, bool replace) {
    // The order matters. The flush puts the content on disk before the final name can show it, and
    // the mark must be off before the rename, or the file would vanish when its handle is closed.
    // If the flush fails, the mark is never taken off and the file remains temporary.
    if (!::FlushFileBuffers(handle_of(file)) || !set_delete_pending(file, false)) {
        return because_of("cannot write " + name);
    }
    if (!rename_open_file(file, path_in(folder, name), replace)) {
        // The message is built first, because setting the mark again may overwrite the last error.
        const Failure failure = because_of("cannot write " + name);
        set_delete_pending(file, true);
        return failure;
    }
    ::CloseHandle(handle_of(file));
    // file and temporary_name are the TemporaryFile's own members. Clearing them here keeps its
    // destructor from closing the handle a second time.
    file = no_file;
    temporary_name.clear();
    return {};
}

// An account's name as the system shows it ("DOMAIN\name"), else its SID as text.
std::string account_name(PSID sid) {
    std::array<wchar_t, 256> name{};
    std::array<wchar_t, 256> domain{};
    DWORD name_size = static_cast<DWORD>(name.size());
    DWORD domain_size = static_cast<DWORD>(domain.size());
    SID_NAME_USE use{};
    if (::LookupAccountSidW(nullptr, sid, name.data(), &name_size, domain.data(), &domain_size,
                            &use)) {
        // After a successful call the size is the length without the final zero. Some accounts,
        // such as Everyone, have no domain and are shown by their name alone.
        const std::wstring shown = domain_size > 0
                                       ? std::wstring(domain.data()) + L"\\" + name.data()
                                       : std::wstring(name.data());
        return platform::to_utf8(shown);
    }
    LPWSTR text = nullptr;
    // Reached when the system finds no name for the SID, for example because the account has been
    // deleted. The text then looks like "S-1-5-21-...".
    if (::ConvertSidToStringSidW(sid, &text)) {
        std::string shown = platform::to_utf8(text);
        ::LocalFree(text);
        return shown;
    }
    return "an unknown account";
}

// Who besides this account, SYSTEM and the Administrators may change the file: its owner and
// every entry of its DACL that allows writing it or its rights.
std::string who_else_may_change(HANDLE file, bool& owner_wrong) {
    owner_wrong = false;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // Rights that cannot be read count as a reason to refuse, not as a pass. On success owner and
    // dacl point into descriptor, so it may be freed only after the last use of both.
    if (::GetSecurityInfo(file, SE_FILE_OBJECT,
                          OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                          &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
        return "its rights cannot be read";
    }
    const TrustedAccounts trusted;
    std::string who;
    // The owner comes first because an owner can rewrite the access list at will, so a strict list
    // proves nothing under a foreign owner. This is the one case that sets owner_wrong.
    if (owner == nullptr || !trusted.holds(owner)) {
        owner_wrong = true;
        // A missing list grants everyone everything. An empty list is the opposite: it grants
        // nothing, and passes the loop below without naming anyone.
        who = "it belongs to " + (owner == nullptr ? std::string("no one") : account_name(owner));
    } else if (dacl == nullptr) {
        who = "everyone may change it (it has no access list)";
    } else {
        // Besides writing the content, the right to change the list or the owner counts, since
        // whoever has it can grant the rest. An entry for read and execute (0x1200A9) has none of
        // these bits and is ignored; one for modify (0x1301BF) includes FILE_WRITE_DATA and is
        // reported.
        constexpr ACCESS_MASK changes = FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC |
                                        WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
        // Stops at the first account found, so the text names one even where several could change
        // the file.
        for (DWORD index = 0; index < dacl->AceCount && who.empty(); ++index) {
            void* entry = nullptr;
            if (!::GetAce(dacl, index, &entry)) {
                continue;
            }
            const auto* header = static_cast<const ACE_HEADER*>(entry);
            // A deny entry gives no one a right, and an inherit-only entry applies to children and
            // not to this file. Deny entries are not set off against allow entries, so an account
            // that has both is still reported.
            if (header->AceType != ACCESS_ALLOWED_ACE_TYPE ||
                (header->AceFlags & INHERIT_ONLY_ACE)) {
                continue;
            }
            auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
            // The SID has no fixed length; it lies inside the entry and begins at the SidStart
            // field.
            PSID sid = reinterpret_cast<PSID>(&allowed->SidStart);
            if ((allowed->Mask & changes) != 0 && !trusted.holds(sid)) {
                who = account_name(sid) + " may change it";
            }
        }
    }
    ::LocalFree(descriptor);
    return who;
}

} // namespace

Failure open_folder(const std::string& path, Folder& folder) {
    const DWORD attributes = ::GetFileAttributesW(to_wide(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return because_of(path + " is no folder");
    }
    // No handle is kept for the folder: each function builds its paths from folder.path, so
    // close_folder has nothing to close. folder is left as it was when the path is refused.
    folder = Folder{path, no_file};
    return {};
}

void close_folder(Folder& folder) {
    folder.handle = no_file;
}

// Writes at the file pointer, so a caller that wants to append has to move it to the end first.
// Empty input succeeds without a write. On failure, part of the bytes may already be in the file.
bool write_all(NativeFile file, std::string_view bytes) {
    while (!bytes.empty()) {
        // WriteFile takes a 32-bit count, so larger input goes out in pieces of at most 1 GiB: 2.5
        // GiB takes at least three calls. A write that puts nothing counts as a failure, or the
        // loop could run forever.
        const auto piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD put = 0;
        if (!::WriteFile(handle_of(file), bytes.data(), piece, &put, nullptr) || put == 0) {
            return false;
        }
        bytes.remove_prefix(put);
    }
    return true;
}

// store_file leaves file_ at no_file once the file has its name, so a handle that is still here
// belongs to a file that was never stored.
TemporaryFile::~TemporaryFile() {
    if (file_ != no_file) {
        ::CloseHandle(handle_of(file_)); // marked for deletion: it goes with its handle
    }
}

Failure TemporaryFile::create(bool /*named_later*/) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::optional<std::string> name = temporary_name();
        if (!name) {
            return because_of("cannot create a file in the folder");
        }
        // CREATE_NEW never opens a file that is already there. DELETE is needed for the deletion
        // mark and for the rename, WRITE_DAC for keep_to_account. FILE_SHARE_WRITE is left out, so
        // no one else can open the file for writing while it is being filled.
        const HANDLE handle = ::CreateFileW(path_in(folder_, *name).c_str(),
                                            GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC,
                                            FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                            CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            // Only a name already taken is worth another try with new random bytes; any other
            // error would most likely come again, so it ends the attempt.
            if (::GetLastError() == ERROR_FILE_EXISTS) {
                continue;
            }
            return because_of("cannot create a file in the folder");
        }
        file_ = native(handle);
        name_ = *name;
        // Without the mark the file would stay behind when its handle is closed, so in that case
        // it is deleted by its name. The message is built before the clean-up calls can replace
        // the last error.
        if (!set_delete_pending(file_, true)) {
            const Failure failure = because_of("cannot create a file in the folder");
            ::CloseHandle(handle);
            ::DeleteFileW(path_in(folder_, *name).c_str());
            file_ = no_file;
            return failure;
        }
        return {};
    }
    return because("cannot create a file in the folder: every name tried is taken");
}

Failure TemporaryFile::drop_name() {
    return {}; // marked for deletion from its start: its name goes with it
}

Failure TemporaryFile::keep_to_account() {
    return keep_handle_to_account(handle_of(file_));
}

Failure TemporaryFile::store_as_mail() {
    return store_over(names::mail_file);
}

// Replaces a file of that name. On failure the object still holds its temporary file, which goes
// when the object does.
Failure TemporaryFile::store_over(std::string_view name) {
    return store_file(file_, name_, folder_, std::string(name), true);
}

// Unlike store_over, this fails if the name exists. The subfolder must be there already;
// keep_aside makes it first.
Failure TemporaryFile::store_as_new(std::string_view subfolder, std::string_view name) {
    return store_file(file_, name_, folder_, std::string(subfolder) + "/" + std::string(name),
                      false);
}

Failure copy_standard_input(NativeFile into) {
    const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    std::array<char, 65536> buffer{};
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(input, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
            const DWORD error = ::GetLastError();
            // When standard input is a pipe and its writer has closed it, the read fails with
            // ERROR_BROKEN_PIPE. That is the normal end of the mail. For a redirected file the end
            // shows as a successful read of zero bytes.
            if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) {
                return {};
            }
            return because_of("cannot read the mail from standard input", error);
        }
        if (got == 0) {
            return {};
        }
        if (!write_all(into, std::string_view(buffer.data(), got))) {
            return because_of("cannot keep the mail in the folder while it is read");
        }
    }
}

Failure lock_folder(const Folder& folder, NativeFile& lock) {
    // On success the caller owns the handle and holds the lock until it calls unlock_folder. If
    // the process ends first, the system closes the handle and so frees the lock. The lock file
    // itself stays in the folder.
    if (Failure failure =
            open_own_file(folder, lock_name, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, lock)) {
        return failure;
    }
    const auto give_up = std::chrono::steady_clock::now() + lock_timeout;
    for (;;) {
        // The lock covers one byte at offset 0, which works on an empty file too. try_lock uses
        // the same range; two lockers with different ranges would not exclude each other.
        OVERLAPPED range{};
        // Without LOCKFILE_FAIL_IMMEDIATELY the call would wait for as long as another process
        // holds the lock, and the time limit could never take effect.
        if (::LockFileEx(handle_of(lock), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1,
                         0, &range)) {
            return {};
        }
        const DWORD error = ::GetLastError();
        // These two codes mean that someone else has the lock. Any other error would not pass by
        // waiting, so it ends the loop at once.
        if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) {
            ::CloseHandle(handle_of(lock));
            lock = no_file;
            return because_of("cannot lock the folder", error);
        }
        // The clock is checked after a try, so at least one try is made however late it is.
        if (std::chrono::steady_clock::now() >= give_up) {
            ::CloseHandle(handle_of(lock));
            lock = no_file;
            return because("another delivery held the folder for " +
                           std::to_string(lock_timeout.count()) + " seconds");
        }
        std::this_thread::sleep_for(lock_retry);
    }
}

// Tries once and does not wait. False covers both a file that could not be opened and a lock held
// elsewhere, without telling them apart; lock is no_file in both cases. On true the caller has to
// release it with unlock_folder.
bool try_lock(const Folder& folder, std::string_view name, NativeFile& lock) {
    if (open_own_file(folder, name, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, lock)) {
        return false;
    }
    OVERLAPPED range{};
    if (!::LockFileEx(handle_of(lock), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                      &range)) {
        ::CloseHandle(handle_of(lock));
        lock = no_file;
        return false;
    }
    return true;
}

// Closing the handle is what frees the lock, so no separate unlock call is made.
void unlock_folder(NativeFile lock) {
    if (lock != no_file) {
        ::CloseHandle(handle_of(lock));
    }
}

OwnFile::~OwnFile() {
    if (file_ != no_file) {
        ::CloseHandle(handle_of(file_));
    }
}

// For reading, a file that is not there is no failure: the result is empty and file_ is no_file,
// which has to be checked before the other methods are used. For any other use the file is
// created. Open an object once only, since an earlier handle would be overwritten without being
// closed.
Failure OwnFile::open(const Folder& folder, std::string_view name, Use use) {
    return use == Use::read
               ? open_own_file(folder, name, GENERIC_READ, OPEN_EXISTING, file_)
               : open_own_file(folder, name, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, file_);
}

std::optional<std::int64_t> OwnFile::size() {
    return size_of(handle_of(file_));
}

// Reads until the span is full or the file ends; a short count means the end, and nullopt an
// error. With a file of 100 bytes, an offset of 90 and room for 4096, the first read gives 10, the
// next starts at 100 and gives 0, and the result is 10.
std::optional<std::size_t> OwnFile::read_at(std::int64_t offset, std::span<char> into) {
    std::size_t done = 0;
    while (done < into.size()) {
        DWORD got = 0;
        const auto piece = static_cast<DWORD>(std::min<std::size_t>(into.size() - done, 1u << 30));
        // The qualification is needed because this method has the same name and would hide the
        // free function.
        if (!deliver::read_at(handle_of(file_), offset + static_cast<std::int64_t>(done),
                              into.data() + done, piece, got)) {
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        done += got;
    }
    return done;
}

// Writes at the offset whatever the file pointer is, and makes the file longer where the bytes
// reach past its end. On false, part of them may already be written.
bool OwnFile::write_at(std::int64_t offset, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const std::int64_t at = offset + static_cast<std::int64_t>(done);
        OVERLAPPED where{};
        where.Offset = static_cast<DWORD>(at & 0xFFFFFFFF);
        where.OffsetHigh = static_cast<DWORD>(at >> 32);
        DWORD put = 0;
        const auto piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        if (!::WriteFile(handle_of(file_), bytes.data() + done, piece, &put, &where) || put == 0) {
            return false;
        }
        done += put;
    }
    return true;
}

// Cuts the file off or extends it to the length, without moving the file pointer.
bool OwnFile::resize(std::int64_t length) {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = length;
    return ::SetFileInformationByHandle(handle_of(file_), FileEndOfFileInfo, &end, sizeof end) != 0;
}

bool OwnFile::flush() {
    return ::FlushFileBuffers(handle_of(file_)) != 0;
}

Failure read_record(const Folder& folder, const std::function<bool(std::string_view)>& take) {
    NativeFile file = no_file;
    // A record that does not exist yet counts as an empty one: the returned Failure is empty and
    // take is never called.
    if (Failure failure = open_own_file(folder, record_name, GENERIC_READ, OPEN_EXISTING, file);
        failure || file == no_file) {
        return failure;
    }
    std::int64_t at = 0;
    // Hands over the record piece by piece, with at as the place reached so far. The function
    // gives -1 for an error and 0 at the end.
    const int read = read_record_in_pieces(
        [&](char* into, std::size_t room) -> long {
            DWORD got = 0;
            if (!read_at(handle_of(file), at, into,
                         static_cast<DWORD>(std::min<std::size_t>(room, 1u << 30)), got)) {
                return -1;
            }
            at += got;
            // long has 32 bits on Windows; the limit of 1 GiB per read keeps the count within it.
            return static_cast<long>(got);
        },
        take);
    // Saved before CloseHandle, which may replace the last error.
    const DWORD error = ::GetLastError();
    ::CloseHandle(handle_of(file));
    return read < 0 ? because_of("cannot read " + std::string(record_name), error) : Failure{};
}

Failure add_to_record(const Folder& folder, std::string_view line) {
    NativeFile file = no_file;
    // No lock is taken here. The caller has to keep other writers out, since a line added between
    // finding the end and writing would be overwritten.
    if (Failure failure =
            open_own_file(folder, record_name, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, file)) {
        return failure;
    }
    const HANDLE handle = handle_of(file);
    const std::optional<std::int64_t> size = size_of(handle);
    // An empty record counts as ending in a newline. Otherwise its last byte is read below and
    // passed to record_append, which can tell from it whether the last line was finished.
    char last = '\n';
    DWORD got = 0;
    // If the size or the last byte cannot be read, nothing is written.
    const bool known =
        size && (*size == 0 || (read_at(handle, *size - 1, &last, 1, got) && got == 1));
    const std::string bytes = record_append(std::string_view(&last, 1), line);
    LARGE_INTEGER end{};
    // write_all writes at the file pointer, so it is moved to the end first. The chain stops at
    // the first step that fails, so the error saved next belongs to that step, and success is
    // reported only once the line has been flushed to disk.
    const bool written = known && ::SetFilePointerEx(handle, end, nullptr, FILE_END) &&
                         write_all(file, bytes) && ::FlushFileBuffers(handle);
    const DWORD error = ::GetLastError();
    ::CloseHandle(handle);
    return written ? Failure{} : because_of("cannot write " + std::string(record_name), error);
}

// Creates the file if it is not there. The result gives no reason for a failure, and part of the
// bytes may have been written by then. With Flush::no the bytes may still be in the system's cache
// on return.
bool append_to_file(const Folder& folder, std::string_view name, std::string_view bytes,
                    Flush flush) {
    NativeFile file = no_file;
    if (open_own_file(folder, name, GENERIC_WRITE, OPEN_ALWAYS, file)) {
        return false;
    }
    LARGE_INTEGER end{};
    const bool written = ::SetFilePointerEx(handle_of(file), end, nullptr, FILE_END) &&
                         write_all(file, bytes) &&
                         (flush == Flush::no || ::FlushFileBuffers(handle_of(file)));
    ::CloseHandle(handle_of(file));
    return written;
}

Failure read_record_tail(const Folder& folder, std::size_t length, std::string& tail) {
    tail.clear();
    NativeFile file = no_file;
    // No record yet gives an empty tail and no failure.
    if (Failure failure = open_own_file(folder, record_name, GENERIC_READ, OPEN_EXISTING, file);
        failure || file == no_file) {
        return failure;
    }
    const std::optional<std::int64_t> size = size_of(handle_of(file));
    // For a record of 1000 bytes and a length of 300 the tail starts at 700; for one of 200 bytes
    // it starts at 0 and is the whole record. The cut goes by bytes, so the first line of the tail
    // may be incomplete.
    const std::int64_t start =
        size ? std::max<std::int64_t>(0, *size - static_cast<std::int64_t>(length)) : 0;
    tail.resize(size ? static_cast<std::size_t>(*size - start) : 0);
    DWORD got = 0;
    // The whole tail has to come in a single read; a shorter one is a failure. The content of tail
    // is meaningful only when the returned Failure is empty.
    const bool read =
        size &&
        read_at(handle_of(file), start, tail.data(), static_cast<DWORD>(tail.size()), got) &&
        got == tail.size();
    const DWORD error = ::GetLastError();
    ::CloseHandle(handle_of(file));
    return read ? Failure{} : because_of("cannot read " + std::string(record_name), error);
}

std::optional<std::int64_t> file_size(NativeFile file) {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(handle_of(file), &size)) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(size.QuadPart);
}

// Gives exactly length bytes or a failure: unlike in OwnFile::read_at, reaching the end of the
// file too early is an error here.
Failure read_file_part(NativeFile file, std::int64_t offset, std::size_t length,
                       std::string& bytes) {
    bytes.assign(length, '\0');
    std::size_t done = 0;
    while (done < length) {
        DWORD got = 0;
        const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(length - done, 1 << 30));
        if (!read_at(handle_of(file), offset + static_cast<std::int64_t>(done), bytes.data() + done,
                     piece, got) ||
            got == 0) {
            return because_of("cannot read the decoded mail");
        }
        done += got;
    }
    return {};
}

Failure read_folder_file(const Folder& folder, std::string_view name, std::size_t limit,
                         std::optional<std::string>& bytes, OthersMayChange* others,
                         Owners /*owners: SYSTEM and the Administrators may own it always*/) {
    // Three outcomes: a file that is not there gives no failure and leaves bytes unset, an empty
    // file gives an empty string, and a file that cannot be read gives a failure with bytes unset.
    bytes.reset();
    const std::string shown(name);
    const HANDLE handle =
        ::CreateFileW(path_in(folder, name).c_str(), GENERIC_READ,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                   ? Failure{}
                   : because_of("cannot read " + shown, error);
    }
    // GENERIC_READ includes the right to read the owner and the access list. The finding is only
    // reported; the content is read all the same, and what to do about it is left to the caller.
    if (others != nullptr) {
        others->who = who_else_may_change(handle, others->owner_wrong);
    }
    const std::optional<std::int64_t> size = size_of(handle);
    // A longer file is cut at the limit without an error: with a limit of 1000, a file of 5000
    // bytes gives its first 1000.
    std::string content(size ? std::min(static_cast<std::size_t>(*size), limit) : 0, '\0');
    DWORD got = 0;
    const bool read = size &&
                      read_at(handle, 0, content.data(), static_cast<DWORD>(content.size()), got) &&
                      got == content.size();
    const DWORD error = ::GetLastError();
    ::CloseHandle(handle);
    if (!read) {
        return because_of("cannot read " + shown, error);
    }
    bytes = std::move(content);
    return {};
}

std::string rights_remedy(const Folder& folder, std::string_view name, bool owner_wrong,
                          std::string_view mode) {
    return std::string(owner_wrong ? "let this account own it and " : "") +
           "let no one but this account, SYSTEM and the Administrators change it (the Security "
           "tab of its Properties, or in a command prompt of this account: " +
           rights_commands(folder, name, owner_wrong, mode) + ")";
}

// The same text goes into messages, so the path is made whole and quoted: the command then works
// from any directory and with spaces in the path.
std::string rights_commands(const Folder& folder, std::string_view name, bool owner_wrong,
                            std::string_view /*mode*/) {
    const std::wstring relative = path_in(folder, name);
    std::wstring whole(MAX_PATH * 4, L'\0');
    const DWORD length = ::GetFullPathNameW(relative.c_str(), static_cast<DWORD>(whole.size()),
                                            whole.data(), nullptr);
    // When the buffer is too small the call returns the size it would need, which is not below
    // whole.size(). The path is then shown as path_in gave it, as it is when the call fails.
    whole = length > 0 && length < whole.size() ? whole.substr(0, length) : relative;
    const std::string path = "\"" + platform::to_utf8(whole) + "\"";
    // takeown comes first where the owner is wrong, as the account may have no right to change the
    // list until it owns the file. The icacls part gives the result of keep_handle_to_account:
    // inherited entries removed, and full access for the account, SYSTEM and the Administrators.
    return (owner_wrong ? "takeown /F " + path + " && " : std::string()) + "icacls " + path +
           " /inheritance:r /grant:r %USERNAME%:F SYSTEM:F Administrators:F";
}

TableReader::TableReader(const Folder& folder) {
    const HANDLE handle =
        ::CreateFileW(path_in(folder, names::table_file).c_str(), GENERIC_READ,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        // Keeps a missing table apart from one that cannot be opened: absent_ is set for the
        // first, while for the second it is not and file_ stays no_file.
        absent_ = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
        return;
    }
    const std::optional<std::int64_t> size = size_of(handle);
    if (!size) {
        ::CloseHandle(handle);
        return;
    }
    file_ = native(handle);
    // The size is taken once, on opening; rows added to the table later do not change it.
    size_ = *size;
}

TableReader::~TableReader() {
    if (file_ != no_file) {
        ::CloseHandle(handle_of(file_));
    }
}

// Reads from start up to but not including end: read(10, 25) gives 15 bytes. An end at or before
// start gives an empty string, and a file that ends before end gives nullopt, never a shorter
// text.
std::optional<std::string> TableReader::read(std::int64_t start, std::int64_t end) const {
    std::string bytes(static_cast<std::size_t>(std::max<std::int64_t>(0, end - start)), '\0');
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        DWORD got = 0;
        const auto piece =
            static_cast<DWORD>(std::min<std::size_t>(bytes.size() - filled, 1u << 30));
        if (!read_at(handle_of(file_), start + static_cast<std::int64_t>(filled),
                     bytes.data() + filled, piece, got) ||
            got == 0) {
            return std::nullopt;
        }
        filled += got;
    }
    return bytes;
}

Failure free_kept_name(const Folder& folder, std::string_view stem, std::string& name) {
    // For the stem "a" the names tried are "a.eml", "a-2.eml" and so on up to "a-999.eml".
    for (int n = 1; n < 1000; ++n) {
        name = stem;
        if (n > 1) {
            name.append("-").append(std::to_string(n));
        }
        name.append(".eml");
        const std::wstring path =
            path_in(folder, std::string(kept_folder_name) + "/" + std::string(name));
        // This only looks and reserves nothing, so another process may take the name afterwards.
        // keep_aside then fails rather than replace that file, as store_as_new does not overwrite.
        if (::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
            return {};
        }
    }
    return because("every name for the kept mail is taken");
}

Failure keep_aside(const Folder& folder, NativeFile spool, std::string_view name) {
    const std::string sub(kept_folder_name);
    const std::wstring path = path_in(folder, sub);
    if (!::CreateDirectoryW(path.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
        return because_of("cannot make the folder " + sub);
    }
    // ERROR_ALREADY_EXISTS also comes when a file or a link has this name, so what is there has to
    // be looked at before any mail goes into it.
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        return because(sub + " in the folder is no folder of its own");
    }
    // The copy is written as a temporary file in the folder itself and moved to the subfolder when
    // complete, so a half-written mail never shows under its final name. On any failure it is
    // deleted when copy goes out of scope.
    TemporaryFile copy(folder);
    Failure failure = copy.create(true);
    std::array<char, 65536> buffer{};
    // Starts at offset 0 and counts its own place, so it does not matter where earlier reads or
    // writes left the spool's file pointer. If create failed, the loop does not run at all.
    for (std::int64_t at = 0; !failure;) {
        DWORD got = 0;
        if (!read_at(handle_of(spool), at, buffer.data(), static_cast<DWORD>(buffer.size()), got)) {
            failure = because_of("cannot read the mail again");
        } else if (got == 0) {
            break;
        } else if (!write_all(copy.file(), std::string_view(buffer.data(), got))) {
            failure = because_of("cannot write " + sub + "/" + std::string(name));
        }
        at += got;
    }
    return failure ? failure : copy.store_as_new(kept_folder_name, name);
}

bool is_kept(const Folder& folder, std::string_view name) {
    const DWORD attributes = ::GetFileAttributesW(
        path_in(folder, std::string(kept_folder_name) + "/" + std::string(name)).c_str());
    // Something that exists under the name but is a folder or a link does not count as a kept
    // mail.
    return attributes != INVALID_FILE_ATTRIBUTES &&
           !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
}

Failure open_kept_mail(const Folder& folder, std::string_view name, NativeFile& file) {
    file = no_file;
    const std::string shown = std::string(kept_folder_name) + "/" + std::string(name);
    // Shared for reading only: while the handle is open no one can write, rename or delete the
    // mail, and the opening fails if someone already has it open for writing. The caller closes it
    // with close_file, and has to do so before mark_kept_mail_taken can rename the mail.
    const HANDLE handle =
        ::CreateFileW(path_in(folder, shown).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                   ? because("there is no " + shown)
                   : because_of("cannot read " + shown, error);
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
        ::CloseHandle(handle);
        return because(shown + " is no regular file");
    }
    file = reinterpret_cast<NativeFile>(handle);
    return {};
}

Failure mark_kept_mail_taken(const Folder& folder, std::string_view name, std::string& new_name) {
    // Copied before new_name is first assigned, so the old name stays intact even if name refers
    // to the text in new_name.
    const std::string old_name(name);
    // The ending is taken off so that the suffix goes before it: "a.eml" becomes "a", then
    // taken_suffix, then ".eml", with "-2" and so on put before the ending when that name is
    // taken.
    const std::string stem =
        name.ends_with(".eml") ? old_name.substr(0, old_name.size() - 4) : old_name;
    const std::string sub(kept_folder_name);
    for (int n = 1; n < 1000; ++n) {
        new_name = stem;
        new_name.append(taken_suffix);
        if (n > 1) {
            new_name.append("-").append(std::to_string(n));
        }
        new_name.append(".eml");
        // Never over another file; written through before it returns.
        if (::MoveFileExW(path_in(folder, sub + "/" + old_name).c_str(),
                          path_in(folder, sub + "/" + new_name).c_str(), MOVEFILE_WRITE_THROUGH)) {
            return {};
        }
        // The rename itself finds out whether the name is free, with no gap between looking and
        // taking. Only a taken name leads on to the next number; other errors, such as the mail
        // being gone, end the search.
        if (::GetLastError() != ERROR_ALREADY_EXISTS && ::GetLastError() != ERROR_FILE_EXISTS) {
            return because_of("cannot rename " + sub + "/" + old_name);
        }
    }
    return because("every name for the taken mail is taken");
}

void close_file(NativeFile file) {
    if (file != no_file) {
        ::CloseHandle(handle_of(file));
    }
}

// Gives words for who holds the table, or an empty string when no holder is found. The spreadsheet
// program's lock file is looked at first, as its content can say more; if it can be opened, the
// table itself is not tried.
std::string table_holder(const Folder& folder) {
    const HANDLE lock =
        ::CreateFileW(path_in(folder, names::spreadsheet_lock_file).c_str(), GENERIC_READ,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (lock != INVALID_HANDLE_VALUE) {
        std::array<char, 512> content{};
        DWORD got = 0;
        // The result is not checked: if the read fails, got is 0 and spreadsheet_holder is given
        // an empty text along with the lock file's age.
        read_at(lock, 0, content.data(), static_cast<DWORD>(content.size()), got);
        FILETIME written{};
        FILETIME now{};
        ::GetFileTime(lock, nullptr, nullptr, &written);
        ::GetSystemTimeAsFileTime(&now);
        ::CloseHandle(lock);
        // A FILETIME counts steps of 100 nanoseconds in two 32-bit halves. Joined, they can be
        // subtracted, and 10000000 steps make a second: a difference of 900000000 is an age of 90
        // seconds.
        const auto ticks = [](const FILETIME& time) {
            return static_cast<std::int64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
        };
        return spreadsheet_holder(std::string_view(content.data(), got),
                                  (ticks(now) - ticks(written)) / 10000000);
    }
    // A program that holds the table shares it with nobody.
    const HANDLE table = ::CreateFileW(path_in(folder, names::table_file).c_str(), GENERIC_READ,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (table == INVALID_HANDLE_VALUE) {
        // Only a sharing violation shows that another program holds the table. A table that is
        // missing or cannot be opened for another reason gives an empty string here.
        return ::GetLastError() == ERROR_SHARING_VIOLATION ? "the table is held by another program"
                                                           : std::string();
    }
    ::CloseHandle(table);
    return {};
}

} // namespace formrow::deliver
