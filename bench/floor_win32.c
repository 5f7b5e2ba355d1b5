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
    static char tail[4096];
    LONGLONG from;
    (void)instance, (void)previous, (void)command_line, (void)show;
    HANDLE prot = CreateFileW(L"prot.txt", GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    ZeroMemory(&at, sizeof at);
    at.OffsetHigh = 0x40000000; /* the agreed range, at 2^62 */
    LockFileEx(prot, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at);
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
    GetFileAttributesW(L".~lock.tabelle.csv#");
    HANDLE table = CreateFileW(L"tabelle.csv", GENERIC_READ | GENERIC_WRITE | DELETE, 0, NULL,
                               CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL);
    if (table == INVALID_HANDLE_VALUE) {
        table = CreateFileW(L"tabelle.csv", GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, NULL);
    }
    ZeroMemory(&at, sizeof at);
    at.OffsetHigh = 0x40000000;
    LockFileEx(table, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at);
    GetFileSizeEx(table, &size);
    from = size.QuadPart > (LONGLONG)sizeof tail ? size.QuadPart - (LONGLONG)sizeof tail : 0;
    ZeroMemory(&at, sizeof at);
    at.Offset = (DWORD)from;
    at.OffsetHigh = (DWORD)(from >> 32);
    ReadFile(table, tail, (DWORD)(size.QuadPart - from), &done, &at);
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
