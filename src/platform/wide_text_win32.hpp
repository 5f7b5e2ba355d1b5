// Text between the UTF-8 that the programs keep (paths, settings, protocol lines) and the UTF-16
// of Windows' wide calls.
#pragma once

#include <windows.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace formrow::platform {

inline std::wstring to_wide(std::string_view utf8) {
    if (utf8.empty()) {
        return {};
    }
    const int size = static_cast<int>(utf8.size());
    const int length = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    std::wstring converted(static_cast<std::size_t>(std::max(length, 0)), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, converted.data(), length);
    return converted;
}

inline std::string to_utf8(std::wstring_view wide) {
    if (wide.empty()) {
        return {};
    }
    const int size = static_cast<int>(wide.size());
    const int length =
        ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    std::string converted(static_cast<std::size_t>(std::max(length, 0)), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, converted.data(), length, nullptr,
                          nullptr);
    return converted;
}

// A command line of the words (UTF-8), quoted as the C runtime splits it.
inline std::wstring command_line_of(const std::vector<std::string>& words) {
    std::wstring line;
    for (const std::string& word : words) {
        line += line.empty() ? L"\"" : L" \"";
        for (const wchar_t c : to_wide(word)) {
            line += c == L'"' ? std::wstring(L"\\\"") : std::wstring(1, c);
        }
        line += L"\"";
    }
    return line;
}

} // namespace formrow::platform
