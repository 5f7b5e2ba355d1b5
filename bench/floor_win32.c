/* The floor of a formrow run on Windows: the same Win32 file calls as a complete run that
 * appends to an existing table, with no extraction at all (the row is a fixed text). Not
 * part of formrow. */
#include <windows.h>

static const char row[] = "floor;-;-;\r\n";
static const char protocol[] =
    "mail.txt gelesen\r\ntabelle.csv eingelesen\r\ntabelle.csv um eine Zeile ergaenzt\r\n";

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR command_line, int show) {
    static char mail[50000];
    WIN32_FIND_DATAW entry;
    BY_HANDLE_FILE_INFORMATION info;
    DWORD done = 0;
    LARGE_INTEGER size;
    OVERLAPPED at;
    char last = 0;
    (void)instance, (void)previous, (void)command_line, (void)show;
    HANDLE prot = CreateFileW(L"prot.txt", GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    GetFileInformationByHandle(prot, &info);
    ZeroMemory(&size, sizeof size);
    SetFilePointerEx(prot, size, NULL, FILE_BEGIN);
    SetEndOfFile(prot);
    HANDLE search = FindFirstFileW(L"mail.txt", &entry);
    FindClose(search);
    HANDLE in = CreateFileW(L"mail.txt", GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, NULL);
    ZeroMemory(&at, sizeof at);
    ReadFile(in, mail, sizeof mail, &done, &at);
    HANDLE table = CreateFileW(L"tabelle.csv", GENERIC_READ | GENERIC_WRITE | DELETE, 0, NULL,
                               CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL);
    if (table == INVALID_HANDLE_VALUE) {
        table = CreateFileW(L"tabelle.csv", GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, NULL);
    }
    GetFileSizeEx(table, &size);
    ZeroMemory(&at, sizeof at);
    at.Offset = (DWORD)(size.QuadPart - 1);
    at.OffsetHigh = (DWORD)((size.QuadPart - 1) >> 32);
    ReadFile(table, &last, 1, &done, &at);
    ZeroMemory(&at, sizeof at);
    at.Offset = (DWORD)size.QuadPart;
    at.OffsetHigh = (DWORD)(size.QuadPart >> 32);
    WriteFile(table, row, sizeof row - 1, &done, &at);
    FlushFileBuffers(table);
    ZeroMemory(&at, sizeof at);
    WriteFile(prot, protocol, sizeof protocol - 1, &done, &at);
    CloseHandle(in);
    CloseHandle(table);
    CloseHandle(prot);
    return 0;
}
