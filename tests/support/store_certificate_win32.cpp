// store_certificate.exe PFX PASSWORD: puts the certificate of a PKCS#12 file, with its private
// key (CNG's, not exportable), into the account's own certificate store (CurrentUser\My), as
// "certutil -user -importPFX" does (certutil is not in Wine).
#include <windows.h>

#include <wincrypt.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        return 64;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<BYTE> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    CRYPT_DATA_BLOB pfx{static_cast<DWORD>(bytes.size()), bytes.data()};
    HCERTSTORE imported = PFXImportCertStore(&pfx, argv[2], CRYPT_USER_KEYSET);
    if (imported == nullptr) {
        return 1;
    }
    HCERTSTORE personal =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
    PCCERT_CONTEXT certificate = CertEnumCertificatesInStore(imported, nullptr);
    const bool added = personal != nullptr && certificate != nullptr &&
                       CertAddCertificateContextToStore(personal, certificate,
                                                        CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    if (certificate != nullptr) {
        CertFreeCertificateContext(certificate);
    }
    if (personal != nullptr) {
        CertCloseStore(personal, 0);
    }
    CertCloseStore(imported, 0);
    return added ? 0 : 2;
}
