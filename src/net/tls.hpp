// TLS set-up for the clients: which roots they trust (shared by the OpenSSL code for wss and the
// GnuTLS code for QUIC), an OpenSSL client context that trusts them, and the per-connection
// server-name indication and name check. Set-up only, no I/O; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>

#include "core/error.hpp"

namespace bookglass::net {

// The PEM file every client trusts instead of the system roots: the value of SSL_CERT_FILE when
// it is set and not empty (how a private relay, or the simulator's own CA, becomes trusted);
// nothing means the system roots. GnuTLS does not read the variable itself, so both TLS stacks
// ask here.
std::optional<std::string> trusted_roots_file();

// A context that verifies the peer's chain against trusted_roots_file() or the system roots.
Result<boost::asio::ssl::context> make_client_tls_context();

// Prepares one client connection for `host`: sends the name in SNI (names only; an address
// literal is never sent there) and makes the handshake fail unless the certificate is issued
// to that name or address.
Result<void> prepare_tls_client(SSL* ssl, std::string_view host);

}  // namespace bookglass::net
