// TLS set-up for the clients that speak TLS through OpenSSL (wss for the relay and the LULD
// feed): a client context that trusts the system roots, or the file named by SSL_CERT_FILE, and
// the per-connection server-name indication and name check. Set-up only, no I/O; any thread.
#pragma once

#include <string_view>

#include <boost/asio/ssl/context.hpp>

#include "core/error.hpp"

namespace bookglass::net {

// A context that verifies the peer's chain. OpenSSL's default verify paths already honour
// SSL_CERT_FILE, which is how a private relay (or the simulator's own CA) becomes trusted.
Result<boost::asio::ssl::context> make_client_tls_context();

// Prepares one client connection for `host`: sends the name in SNI (names only; an address
// literal is never sent there) and makes the handshake fail unless the certificate is issued
// to that name or address.
Result<void> prepare_tls_client(SSL* ssl, std::string_view host);

}  // namespace bookglass::net
