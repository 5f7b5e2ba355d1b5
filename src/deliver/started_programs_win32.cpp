// The decoding and formrow on Windows: the decoding in the delivery's own process (Windows has
// no fork; a mail it cannot decode within its memory is a failure all the same), formrow.exe as
// a process that inherits the write end of a pipe, named by FORMROW_OUTCOME_HANDLE, and the
// folder's lock, in a job that ends with the delivery's process.
#include "deliver/started_programs.hpp"

#include "deliver/folder.hpp"
#include "mail/mail_decoding.hpp"
#include "main/names.hpp"
#include "platform/started_process_win32.hpp"
#include "platform/wide_text_win32.hpp"

#include <windows.h>

#include <algorithm>
#include <array>
#include <cwchar>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace formrow::deliver {
namespace {

using platform::to_utf8;
using platform::to_wide;

HANDLE handle_of(NativeFile file) {
    return reinterpret_cast<HANDLE>(file);
}

Failure because_of(const std::string& what, DWORD error = ::GetLastError()) {
    return because(what + " (error " + std::to_string(error) + ")");
}

// This process's environment with the outcome channel set to handle (any value it had is
// replaced), as CreateProcessW takes it: NUL-separated, ended by two NULs.
std::wstring environment_with_channel(HANDLE handle) {
    const std::wstring variable = to_wide(names::outcome_handle_variable) + L"=";
    std::wstring block;
    wchar_t* const all = ::GetEnvironmentStringsW();
    for (const wchar_t* entry = all; entry != nullptr && *entry != L'\0';
         entry += std::wcslen(entry) + 1) {
        if (!std::wstring_view(entry).starts_with(variable)) {
            block.append(entry).push_back(L'\0');
        }
    }
    if (all != nullptr) {
        ::FreeEnvironmentStringsW(all);
    }
    block += variable + std::to_wstring(reinterpret_cast<std::uintptr_t>(handle));
    block.push_back(L'\0');
    block.push_back(L'\0');
    return block;
}

// The job that formrow.exe runs in: the system ends every process in it when the last handle to
// it is closed, and the one handle is this process's (not inherited), so formrow.exe ends with
// the delivery however the delivery ends (a task stopped, the process killed). A lock of the
// folder does not outlive its process on Windows: a formrow.exe left running would store its
// row after the next delivery had found it missing and stored it again. Null when there is
// none to be had.
HANDLE job_ending_with_this_process() {
    static const HANDLE job = [] {
        HANDLE created = ::CreateJobObjectW(nullptr, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (created != nullptr &&
            !::SetInformationJobObject(created, JobObjectExtendedLimitInformation, &limits,
                                       sizeof limits)) {
            ::CloseHandle(created);
            created = nullptr;
        }
        return created;
    }();
    return job;
}

} // namespace

void start_decoding_forker() {} // the decoding runs in this process here
void stop_decoding_forker() {}

Failure decode_in_own_process(NativeFile spool, NativeFile out, MailFacts& facts,
                              Decoding decoding) {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(handle_of(spool), &size)) {
        return because_of("cannot read the mail");
    }
    HANDLE mapping = nullptr;
    const void* view = nullptr;
    if (size.QuadPart > 0) {
        mapping = ::CreateFileMappingW(handle_of(spool), nullptr, PAGE_READONLY, 0, 0, nullptr);
        view = mapping != nullptr ? ::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0) : nullptr;
        if (view == nullptr) {
            const Failure failure = because_of("cannot map the mail into memory");
            if (mapping != nullptr) {
                ::CloseHandle(mapping);
            }
            return failure;
        }
    }
    Failure failure;
    try {
        const mail::DecodedMail mail = mail::decode_mail(std::string_view(
            static_cast<const char*>(view), static_cast<std::size_t>(size.QuadPart)));
        failure = write_decoded(mail, out, facts, decoding);
    } catch (const std::bad_alloc&) {
        failure = because("the mail could not be decoded within the memory the delivery may use");
    } catch (const std::exception& error) {
        failure = because(std::string("the mail could not be decoded: ") + error.what());
    }
    if (view != nullptr) {
        ::UnmapViewOfFile(view);
        ::CloseHandle(mapping);
    }
    return failure;
}

std::optional<std::int64_t> file_size_limit() {
    return std::nullopt; // Windows sets no limit on the size of the files a program writes
}

std::string formrow_beside(std::string_view /*started_as*/) {
    std::wstring self(32768, L'\0');
    const DWORD length =
        ::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    self.resize(length);
    const std::size_t slash = self.find_last_of(L"\\/");
    return to_utf8(slash == std::wstring::npos ? L"formrow.exe"
                                               : self.substr(0, slash + 1) + L"formrow.exe");
}

FormrowRun run_formrow(const Folder& folder, const std::string& program, NativeFile lock) {
    const auto not_stored = [](Failure why) { return FormrowRun{RowOutcome::not_stored, why}; };
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!::CreatePipe(&read_end, &write_end, &inherited, 0)) {
        return not_stored(because_of("cannot start formrow"));
    }
    // Only the write end and the folder's lock go over to formrow.
    ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(handle_of(lock), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    std::wstring environment = environment_with_channel(write_end);
    std::wstring command_line = L"\"" + to_wide(program) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // Started suspended, so that it runs nothing before it is in the job.
    bool started = platform::create_process_inheriting_only(
        to_wide(program).c_str(), command_line.data(),
        CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW | CREATE_SUSPENDED, environment.data(),
        to_wide(folder.path).c_str(), startup, {write_end, handle_of(lock)}, process);
    DWORD start_error = ::GetLastError();
    ::CloseHandle(write_end);
    ::SetHandleInformation(handle_of(lock), HANDLE_FLAG_INHERIT, 0);
    if (started) {
        const HANDLE job = job_ending_with_this_process();
        if (job == nullptr || !::AssignProcessToJobObject(job, process.hProcess) ||
            ::ResumeThread(process.hThread) == static_cast<DWORD>(-1)) {
            start_error = job == nullptr ? ERROR_NOT_SUPPORTED : ::GetLastError();
            ::TerminateProcess(process.hProcess, 1);
            ::WaitForSingleObject(process.hProcess, INFINITE);
            ::CloseHandle(process.hThread);
            ::CloseHandle(process.hProcess);
            started = false;
        }
    }
    if (!started) {
        ::CloseHandle(read_end);
        return not_stored(because_of("cannot run " + program, start_error));
    }
    ::CloseHandle(process.hThread);
    std::string said;
    std::array<char, 4096> buffer{};
    for (DWORD got = 0;
         ::ReadFile(read_end, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) &&
         got > 0;) {
        said.append(buffer.data(), got);
    }
    ::CloseHandle(read_end);
    ::WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 0;
    ::GetExitCodeProcess(process.hProcess, &status);
    ::CloseHandle(process.hProcess);
    if (const std::optional<FormrowRun> told = outcome_told(folder, said)) {
        return *told;
    }
    return {RowOutcome::unknown, because("formrow ended with " + std::to_string(status) +
                                         " and did not tell whether the row is stored")};
}

} // namespace formrow::deliver
