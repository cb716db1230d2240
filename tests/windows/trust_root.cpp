// Makes a certificate authority trusted the Windows way, as an administrator's import would:
// adds a DER certificate to the local machine's ROOT store, which every user's ROOT store takes in.
// Usage: trust_root.exe <certificate.der>
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fputs("usage: trust_root <certificate.der>\n", stderr);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<unsigned char> der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (der.empty()) {
    std::fputs("trust_root: empty or unreadable certificate\n", stderr);
    return 1;
  }
  HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
  if (!root) {
    std::fprintf(stderr, "trust_root: cannot open ROOT (%lu)\n", GetLastError());
    return 1;
  }
  BOOL added =
      CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                       CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  DWORD error = GetLastError();
  CertCloseStore(root, 0);
  if (!added) {
    std::fprintf(stderr, "trust_root: not added (%lu)\n", error);
    return 1;
  }
  return 0;
}
