// The TLS side of a QUIC connection: GnuTLS credentials and sessions prepared for ngtcp2's
// GnuTLS backend, and the texts a TLS failure is reported with.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gnutls/gnutls.h>

#include "core/error.hpp"

namespace bookglass::net::quic_detail {

struct CredDeleter {
    void operator()(gnutls_certificate_credentials_st* c) const {
        gnutls_certificate_free_credentials(c);
    }
};

struct SessionDeleter {
    void operator()(gnutls_session_int* s) const { gnutls_deinit(s); }
};

// Shared: every connection of a server uses its one certificate.
using Credentials = std::shared_ptr<gnutls_certificate_credentials_st>;
using Session = std::unique_ptr<gnutls_session_int, SessionDeleter>;

// Trust roots from `trust_file`, or trusted_roots_file() (tls.hpp) when it is empty.
Result<Credentials> client_credentials(const std::string& trust_file);

// The server's chain (leaf first) and key, PEM.
Result<Credentials> server_credentials(const std::string& cert_pem, const std::string& key_pem);

// A client session offering `alpn` and checking the chain and `host` (a DNS name, sent in SNI, or
// an address literal, matched against the certificate's IP identities). GnuTLS keeps a pointer
// to `host`: it must outlive the session. `user` is what ngtcp2's backend finds the connection
// by (an ngtcp2_crypto_conn_ref).
Result<Session> client_session(const Credentials& cred,
                               const std::string& alpn,
                               const std::string& host,
                               void* user);

// A server session accepting `alpns`, its own preference first.
Result<Session> server_session(const Credentials& cred,
                               const std::vector<std::string>& alpns,
                               void* user);

// The protocol agreed on, "" before it is.
std::string selected_alpn(gnutls_session_t session);

// "TLS alert 42 (Bad certificate)".
std::string alert_text(std::uint8_t alert);

// Why the peer's certificate was refused, or "" when it was not.
std::string verify_failure_text(gnutls_session_t session);

}  // namespace bookglass::net::quic_detail
