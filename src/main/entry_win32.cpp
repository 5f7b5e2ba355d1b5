// The Windows entry of a graphical-subsystem program that never creates a window or a
// console: the command line is ignored, and the run's status becomes the exit code. Started by
// a program that named a handle of its own in FORMROW_OUTCOME_HANDLE (formrow-fetch), the run's
// protocol lines go to that handle as well, once the run is over: prot.txt cannot tell that
// program what this run did, since any run in the folder rewrites it.
#include "main/names.hpp"
#include "main/run.hpp"

#include <windows.h>

#include <charconv>
#include <string>

namespace {

// The handle that the starting program named, if it is an open pipe of this process.
HANDLE outcome_channel() {
    char value[32] = {};
    const std::string name(formrow::names::outcome_handle_variable);
    const DWORD length = ::GetEnvironmentVariableA(name.c_str(), value, sizeof value);
    if (length == 0 || length >= sizeof value) {
        return nullptr;
    }
    std::uintptr_t number = 0;
    const auto [end, error] = std::from_chars(value, value + length, number);
    const auto handle = reinterpret_cast<HANDLE>(number);
    if (error != std::errc() || end != value + length || number == 0 ||
        ::GetFileType(handle) != FILE_TYPE_PIPE) {
        return nullptr;
    }
    return handle;
}

void tell_outcome(HANDLE channel, const std::string& protocol) {
    DWORD put = 0;
    ::WriteFile(channel, protocol.data(), static_cast<DWORD>(protocol.size()), &put, nullptr);
    ::CloseHandle(channel);
}

} // namespace

int WINAPI WinMain(HINSTANCE /*instance*/, HINSTANCE /*previous*/, LPSTR /*command_line*/,
                   int /*show*/) {
    const HANDLE channel = outcome_channel();
    const auto fs = formrow::platform::make_native_file_system();
    const formrow::RunOutcome outcome = formrow::run_once(*fs);
    if (channel != nullptr) {
        tell_outcome(channel, outcome.protocol);
    }
    return outcome.status;
}
