// Starting a program on Windows that inherits the handles it is handed and no other: every
// socket that Winsock makes is inheritable, and a library's handles may be, so bInheritHandles
// alone would hand the IMAP connection, the sign-in's listener and the folder's files to
// formrow.exe or a password command.
#pragma once

#include <windows.h>

#include <vector>

namespace formrow::platform {

// CreateProcessW with its handles inherited restricted to these (those that are not inheritable,
// null or invalid left out), by PROC_THREAD_ATTRIBUTE_HANDLE_LIST.
inline bool create_process_inheriting_only(const wchar_t* application, wchar_t* command_line,
                                           DWORD flags, void* environment, const wchar_t* directory,
                                           const STARTUPINFOW& startup, std::vector<HANDLE> handles,
                                           PROCESS_INFORMATION& process) {
    std::erase_if(handles, [](HANDLE h) {
        DWORD handle_flags = 0;
        return h == nullptr || h == INVALID_HANDLE_VALUE ||
               !::GetHandleInformation(h, &handle_flags) ||
               (handle_flags & HANDLE_FLAG_INHERIT) == 0;
    });
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> buffer(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
        return false;
    }
    STARTUPINFOEXW extended{};
    extended.StartupInfo = startup;
    extended.StartupInfo.cb = sizeof extended;
    extended.lpAttributeList = list;
    const bool listed =
        handles.empty() ||
        ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                    handles.size() * sizeof(HANDLE), nullptr, nullptr);
    const bool started =
        listed &&
        ::CreateProcessW(application, command_line, nullptr, nullptr,
                         handles.empty() ? FALSE : TRUE, flags | EXTENDED_STARTUPINFO_PRESENT,
                         environment, directory, &extended.StartupInfo, &process);
    const DWORD error = ::GetLastError();
    ::DeleteProcThreadAttributeList(list);
    ::SetLastError(error);
    return started;
}

} // namespace formrow::platform
