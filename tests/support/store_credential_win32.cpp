// store_credential.exe TARGET USER PASSWORD: puts a generic entry into the Credential Manager of
// the account, as "cmdkey /generic:TARGET /user:USER /pass" does (cmdkey is not in Wine).
#include <windows.h>

#include <wincred.h>

#include <string>

int wmain(int argc, wchar_t** argv) {
    if (argc != 4) {
        return 64;
    }
    std::wstring password = argv[3];
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = argv[1];
    credential.UserName = argv[2];
    credential.CredentialBlobSize = static_cast<DWORD>(password.size() * sizeof(wchar_t));
    credential.CredentialBlob = reinterpret_cast<LPBYTE>(password.data());
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    return ::CredWriteW(&credential, 0) ? 0 : 1;
}
