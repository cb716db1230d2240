#include <winsock2.h>
#include <windows.h>
// After windows.h, which it needs; before OpenSSL, which undoes its clashing names.
#include <wincrypt.h>

#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstring>
#include <vector>

#include "common/platform/facilities.h"
#include "common/platform/tls_trust.h"

namespace bm::platform {

namespace {

// Whether Windows lets the certificate vouch for servers: its extended key usage, as the
// certificate and the store's own settings narrow it, is unrestricted or names server authentication.
bool trustedForServers(PCCERT_CONTEXT certificate) {
  DWORD size = 0;
  if (!CertGetEnhancedKeyUsage(certificate, 0, nullptr, &size)) return false;
  std::vector<unsigned char> buffer(size);
  auto* usage = reinterpret_cast<CERT_ENHKEY_USAGE*>(buffer.data());
  if (!CertGetEnhancedKeyUsage(certificate, 0, usage, &size)) return false;
  // No usage listed means every use, or none when the owner took them all away.
  if (usage->cUsageIdentifier == 0) return static_cast<HRESULT>(GetLastError()) == CRYPT_E_NOT_FOUND;
  for (DWORD i = 0; i < usage->cUsageIdentifier; ++i)
    if (std::strcmp(usage->rgpszUsageIdentifier[i], szOID_PKIX_KP_SERVER_AUTH) == 0) return true;
  return false;
}

// Adds the certificates of the current user's system store `name`, which includes the machine's.
// Anchors only from ROOT: a self-signed certificate elsewhere is not trusted by Windows either.
void addStore(X509_STORE* store, const wchar_t* name, bool anchors) {
  HCERTSTORE system = CertOpenSystemStoreW(0, name);
  if (!system) return;
  PCCERT_CONTEXT certificate = nullptr;
  while ((certificate = CertEnumCertificatesInStore(system, certificate))) {
    if (!trustedForServers(certificate)) continue;
    const unsigned char* der = certificate->pbCertEncoded;
    X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(certificate->cbCertEncoded));
    if (!x509) continue;  // one OpenSSL cannot read
    if (anchors || X509_self_signed(x509, 0) != 1)
      X509_STORE_add_cert(store, x509);  // a duplicate is ignored
    X509_free(x509);
  }
  CertCloseStore(system, 0);
}

}  // namespace

void trustSystemRoots(boost::asio::ssl::context& context) {
  X509_STORE* store = SSL_CTX_get_cert_store(context.native_handle());
  addStore(store, L"ROOT", true);
  addStore(store, L"CA", false);
  // OpenSSL's default paths would name its build folder: only what the variables name is read.
  if (environmentValue("SSL_CERT_FILE") || environmentValue("SSL_CERT_DIR")) {
    boost::system::error_code ignored;  // a variable naming nothing leaves the system's roots
    context.set_default_verify_paths(ignored);
  }
  ERR_clear_error();
}

}  // namespace bm::platform
