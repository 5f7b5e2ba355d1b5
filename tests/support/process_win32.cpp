#include "process.hpp"

#include <windows.h>

#include <stdexcept>
#include <string>

namespace formrow::testing {

struct Child::Native {
    HANDLE process = nullptr;
};

Child::Child(std::unique_ptr<Native> native) : native_(std::move(native)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() {
    if (native_ && native_->process) {
        wait();
    }
}

int Child::wait() {
    DWORD code = static_cast<DWORD>(-1);
    ::WaitForSingleObject(native_->process, INFINITE);
    if (!::GetExitCodeProcess(native_->process, &code)) {
        code = static_cast<DWORD>(-1);
    }
    ::CloseHandle(native_->process);
    native_->process = nullptr;
    return static_cast<int>(code);
}

void Child::terminate() {
    if (native_->process) {
        ::TerminateProcess(native_->process, 1);
    }
}

Child start(const Launch& launch) {
    if (launch.file_size_limit || launch.unprivileged || !launch.arguments.empty() ||
        !launch.input.empty() || launch.prepare) {
        throw std::invalid_argument("limits, users, arguments and input are POSIX only");
    }
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const std::wstring output = launch.output.empty() ? L"NUL" : launch.output.wstring();
    const HANDLE out = ::CreateFileW(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = out;
    startup.hStdError = out;
    std::wstring command_line = L"\"" + launch.program.wstring() + L"\"";
    PROCESS_INFORMATION info{};
    // Under Wine, starting a process now and then fails for a moment when many start at once
    // (seen about once in a few thousand starts); the start is tried again, the run is not.
    constexpr int attempts = 5;
    BOOL started = FALSE;
    DWORD error = 0;
    for (int attempt = 0; attempt < attempts && !started; ++attempt) {
        started = ::CreateProcessW(launch.program.wstring().c_str(), command_line.data(), nullptr,
                                   nullptr, TRUE, 0, nullptr, launch.directory.wstring().c_str(),
                                   &startup, &info);
        if (!started) {
            error = ::GetLastError();
            ::Sleep(50);
        }
    }
    if (out != INVALID_HANDLE_VALUE) {
        ::CloseHandle(out);
    }
    if (!started) {
        throw std::runtime_error("CreateProcessW failed, error " + std::to_string(error));
    }
    ::CloseHandle(info.hThread);
    auto native = std::make_unique<Child::Native>();
    native->process = info.hProcess;
    return Child(std::move(native));
}

std::filesystem::path program_beside_tests(std::string_view stem) {
    std::wstring self(MAX_PATH, L'\0');
    const DWORD length = ::GetModuleFileNameW(nullptr, self.data(), MAX_PATH);
    self.resize(length);
    return std::filesystem::path(self).parent_path() / (std::string(stem) + ".exe");
}

} // namespace formrow::testing
