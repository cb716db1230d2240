#include "common/platform/tls_trust.h"

namespace bm::platform {

// OpenSSL's default paths are the system's bundle, or SSL_CERT_FILE and SSL_CERT_DIR when set.
void trustSystemRoots(boost::asio::ssl::context& context) {
  context.set_default_verify_paths();
}

}  // namespace bm::platform
