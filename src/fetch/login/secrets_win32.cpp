// The secret on Windows: the Credential Manager's generic entry "formrow-fetch:SERVER" of the
// account that runs formrow-fetch (cmdkey /generic:formrow-fetch:SERVER /user:ACCOUNT /pass),
// or what a command prints.
#include "fetch/login/secrets.hpp"

#include "platform/started_process_win32.hpp"
#include "platform/wide_text_win32.hpp"

#include <windows.h>

#include <wincred.h>

#include <algorithm>
#include <array>
#include <chrono>

namespace formrow::fetch {

// A generic entry of the Credential Manager (its secret as cmdkey keeps it, UTF-16), or why
// there is none (user: who the cmdkey line that stores it names).
Secret credential_of(const std::string& target, const std::string& user);

namespace {

using platform::command_line_of;
using platform::to_utf8;
using platform::to_wide;

Secret from_credential_manager(const Settings& settings,
                               const std::string& target = std::string()) {
    const std::string& wanted = target.empty() ? "formrow-fetch:" + settings.server : target;
    return credential_of(wanted, target.empty() ? settings.account : settings.client_id);
}

} // namespace

Secret credential_of(const std::string& target, const std::string& user) {
    PCREDENTIALW credential = nullptr;
    if (!::CredReadW(to_wide(target).c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
        return {{},
                "the Credential Manager holds nothing for " + target +
                    " (cmdkey /generic:" + target + " /user:" + user + " /pass)"};
    }
    // cmdkey keeps the password as UTF-16.
    const std::wstring_view password(reinterpret_cast<const wchar_t*>(credential->CredentialBlob),
                                     credential->CredentialBlobSize / sizeof(wchar_t));
    Secret secret{to_utf8(password), {}};
    ::SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
    ::CredFree(credential);
    if (secret.value.empty()) {
        secret.fault = "the Credential Manager's entry " + target + " holds nothing";
    }
    return secret;
}

Secret stored_client_secret(const Settings& settings, const deliver::Folder& folder) {
    if (!settings.client_secret_file.empty()) {
        return secret_file(folder, "client_secret_file", settings.client_secret_file,
                           "the application's client secret", true);
    }
    return from_credential_manager(settings, "formrow-fetch-secret:" + settings.client_id);
}

const std::string_view text_line_end = "\r\n";
const std::string_view text_file_start = "\xEF\xBB\xBF";

PasswordStore system_password_store() {
    return PasswordStore::credential_manager;
}

Secret stored_password(const Settings& settings, const deliver::Folder& /*folder*/) {
    if (!settings.password_file.empty()) {
        return {{},
                "password_file is for Linux: on Windows the password is in the Credential "
                "Manager"};
    }
    return from_credential_manager(settings);
}

CommandOutput run_command(const std::vector<std::string>& words, std::chrono::seconds patience) {
    CommandOutput output;
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE out_read = nullptr;
    HANDLE out_write = nullptr;
    HANDLE err_read = nullptr;
    HANDLE err_write = nullptr;
    if (!::CreatePipe(&out_read, &out_write, &inherited, 0)) {
        output.status = "error " + std::to_string(::GetLastError());
        return output;
    }
    if (!::CreatePipe(&err_read, &err_write, &inherited, 0)) {
        output.status = "error " + std::to_string(::GetLastError());
        ::CloseHandle(out_read);
        ::CloseHandle(out_write);
        return output;
    }
    ::SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = out_write;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdError = err_write;
    // In a job that ends with its handle, so that ending the command ends what it started too.
    const HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (job != nullptr) {
        ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }
    PROCESS_INFORMATION process{};
    std::wstring line = command_line_of(words);
    output.started = platform::create_process_inheriting_only(
        nullptr, line.data(), CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr, nullptr, startup,
        {out_write, err_write, startup.hStdInput}, process);
    const DWORD start_error = ::GetLastError();
    ::CloseHandle(out_write);
    ::CloseHandle(err_write);
    if (!output.started) {
        ::CloseHandle(out_read);
        ::CloseHandle(err_read);
        if (job != nullptr) {
            ::CloseHandle(job);
        }
        output.status = "error " + std::to_string(start_error);
        return output;
    }
    if (job != nullptr) {
        ::AssignProcessToJobObject(job, process.hProcess);
    }
    ::ResumeThread(process.hThread);
    ::CloseHandle(process.hThread);
    const auto deadline = std::chrono::steady_clock::now() + patience;
    std::array<char, 4096> buffer{};
    HANDLE ends[2] = {out_read, err_read};
    bool exited = false;
    for (;;) {
        bool open_end = false;
        for (HANDLE& end : ends) {
            DWORD available = 0;
            if (end == nullptr) {
                continue;
            }
            if (!::PeekNamedPipe(end, nullptr, 0, nullptr, &available, nullptr)) {
                ::CloseHandle(end); // the command closed its end
                end = nullptr;
                continue;
            }
            open_end = true;
            DWORD got = 0;
            if (available > 0 &&
                ::ReadFile(end, buffer.data(),
                           std::min<DWORD>(available, static_cast<DWORD>(buffer.size())), &got,
                           nullptr)) {
                std::string& into = end == out_read ? output.printed : output.complained;
                into.append(buffer.data(), got);
                if (end == err_read && into.size() > 4096) {
                    into.erase(0, into.size() - 4096);
                }
            }
        }
        exited = exited || ::WaitForSingleObject(process.hProcess, 0) == WAIT_OBJECT_0;
        if (!open_end && exited) {
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            output.timed_out = output.printed.find('\n') == std::string::npos;
            break;
        }
        ::Sleep(10);
    }
    std::fill(buffer.begin(), buffer.end(), '\0');
    for (HANDLE end : ends) {
        if (end != nullptr) {
            ::CloseHandle(end);
        }
    }
    DWORD status = 0;
    if (!exited) {
        ::TerminateProcess(process.hProcess, 1);
        ::WaitForSingleObject(process.hProcess, 5000);
    } else {
        ::GetExitCodeProcess(process.hProcess, &status);
    }
    ::CloseHandle(process.hProcess);
    if (job != nullptr) {
        ::CloseHandle(job);
    }
    if (output.timed_out) {
        output.status = "no end in time";
        return output;
    }
    output.succeeded = !exited || status == 0; // ended by us after it printed its line
    output.exit_status = exited ? static_cast<int>(status) : 0;
    output.status = "status " + std::to_string(exited ? status : 0);
    return output;
}

} // namespace formrow::fetch
