#pragma once
// The certificate authorities the system trusts, for verifying TLS peers.
#include <boost/asio/ssl/context.hpp>

namespace bm::platform {

// Makes `context` trust what the system trusts for servers: Windows' own root store (with its
// intermediate authorities to complete a chain), elsewhere the system's CA bundle. The files named
// by SSL_CERT_FILE and SSL_CERT_DIR are trusted as well when they are set.
void trustSystemRoots(boost::asio::ssl::context& context);

}  // namespace bm::platform
