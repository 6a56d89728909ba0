/*
 * Builds the GnuTLS objects a QUIC connection needs and turns GnuTLS failures into readable
 * errors. Credentials come first, from a trust source for a client or a PEM pair for a server; a
 * session is then created from them, hooked up to ngtcp2, given the shared priorities and
 * credentials, and told its protocols. The setup calls return a failure as an error value, and the
 * owning handles release whatever was already built. The remaining functions read a session's
 * state or an alert number and only produce text.
 */
#include "net/quic_tls.hpp"

#include <optional>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "net/tls.hpp"

namespace bookglass::net::quic_detail {

namespace {

// TLS 1.3 only (a peer refuses a handshake that also offers 1.2), with the AEADs and groups
// ngtcp2's GnuTLS backend supports; QUIC forbids the middlebox compatibility mode.
constexpr const char* tls_priority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:"
    "%DISABLE_TLS13_COMPAT_MODE";

Error gnutls_error(int rv, std::string what) {
    return Error{gnutls_strerror(rv)}.context(std::move(what));
}

Result<Credentials> make_credentials() {
    gnutls_certificate_credentials_t raw = nullptr;
    if (const int rv = gnutls_certificate_allocate_credentials(&raw); rv != 0) {
        return gnutls_error(rv, "Failed to allocate TLS credentials");
    }
    return Credentials{raw, CredDeleter{}};
}

// GnuTLS keeps a pointer to the credentials rather than a copy or a share of the ownership, so the
// caller must hold them for as long as the session lives.
Result<void> set_priority_and_creds(gnutls_session_t session, const Credentials& cred) {
    if (const int rv = gnutls_priority_set_direct(session, tls_priority, nullptr); rv != 0) {
        return gnutls_error(rv, "Failed to set the TLS priorities");
    }
    if (const int rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, cred.get());
        rv != 0) {
        return gnutls_error(rv, "Failed to set the TLS credentials");
    }
    return {};
}

// A view of the string's bytes without a copy: the string must stay alive and unchanged while the
// datum is in use. The cast only satisfies GnuTLS's non-const field.
gnutls_datum_t datum(const std::string& s) {
    return {reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())),
            static_cast<unsigned>(s.size())};
}

}  // namespace

Result<Credentials> client_credentials(const std::string& trust_file) {
    auto cred = make_credentials();
    if (!cred) {
        return cred;
    }
    // The first source that exists wins: the caller's file, then trusted_roots_file(), then the
    // system store in the branch below.
    const auto trust =
        trust_file.empty() ? trusted_roots_file() : std::optional<std::string>{trust_file};
    if (trust) {
        const int rv = gnutls_certificate_set_x509_trust_file(cred->get(), trust->c_str(),
                                                              GNUTLS_X509_FMT_PEM);
        // The call returns how many certificates it loaded, so a file with three gives 3 and
        // passes. Zero is refused as well: with no roots loaded, the mistake would otherwise show
        // up only later, as failed handshakes.
        if (rv <= 0) {
            return Error{rv < 0 ? gnutls_strerror(rv) : "no certificates in it"}.context(
                "Failed to load the trusted certificates from " + *trust);
        }
    } else if (const int rv = gnutls_certificate_set_x509_system_trust(cred->get()); rv < 0) {
        return gnutls_error(rv, "Failed to load the system's trusted certificates");
    }
    return cred;
}

Result<Credentials> server_credentials(const std::string& cert_pem, const std::string& key_pem) {
    auto cred = make_credentials();
    if (!cred) {
        return cred;
    }
    const gnutls_datum_t cert = datum(cert_pem);
    const gnutls_datum_t key = datum(key_pem);
    // Success may be a positive number here, so only a negative result is an error.
    if (const int rv =
            gnutls_certificate_set_x509_key_mem(cred->get(), &cert, &key, GNUTLS_X509_FMT_PEM);
        rv < 0) {
        return gnutls_error(rv, "Failed to load the QUIC server certificate");
    }
    return cred;
}

Result<Session> client_session(const Credentials& cred,
                               const std::string& alpn,
                               const std::string& host,
                               void* user) {
    gnutls_session_t raw = nullptr;
    // QUIC does not use TLS's EndOfEarlyData message, hence the second flag.
    if (const int rv = gnutls_init(&raw, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA); rv != 0) {
        return gnutls_error(rv, "Failed to create the TLS session");
    }
    // Takes ownership at once, so each early return below frees the session.
    Session session{raw};
    if (ngtcp2_crypto_gnutls_configure_client_session(raw) != 0) {
        return Error{"Failed to prepare the TLS session for QUIC"};
    }
    if (auto r = set_priority_and_creds(raw, cred); !r) {
        return std::move(r).error();
    }
    const gnutls_datum_t proto = datum(alpn);
    // With the mandatory flag the handshake fails when the two sides share no protocol, instead of
    // going on without one.
    gnutls_alpn_set_protocols(raw, &proto, 1, GNUTLS_ALPN_MANDATORY);
    boost::system::error_code ec;
    // Parsed only to tell a literal from a name; the address itself is dropped. A dotted IPv4
    // literal parses and sends no SNI, which TLS allows for DNS names only, while "example.com"
    // fails to parse and is sent.
    boost::asio::ip::make_address(host, ec);
    if (ec) {
        gnutls_server_name_set(raw, GNUTLS_NAME_DNS, host.data(), host.size());
    }
    // Checks the chain and the name; GnuTLS checks nothing without it. For an address literal
    // it compares the certificate's IP identities.
    gnutls_session_set_verify_cert(raw, host.c_str(), 0);
    // Only the pointer is stored, so what it points to must remain valid while the handshake can
    // call back through it.
    gnutls_session_set_ptr(raw, user);
    return session;
}

Result<Session> server_session(const Credentials& cred,
                               const std::vector<std::string>& alpns,
                               void* user) {
    gnutls_session_t raw = nullptr;
    // Without automatic tickets, GnuTLS sends no session ticket on its own after the handshake.
    if (const int rv = gnutls_init(
            &raw, GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_NO_END_OF_EARLY_DATA);
        rv != 0) {
        return gnutls_error(rv, "Failed to create the TLS session");
    }
    Session session{raw};
    if (ngtcp2_crypto_gnutls_configure_server_session(raw) != 0) {
        return Error{"Failed to prepare the TLS session for QUIC"};
    }
    if (auto r = set_priority_and_creds(raw, cred); !r) {
        return std::move(r).error();
    }
    std::vector<gnutls_datum_t> protos;
    // Iterates by reference because each datum points into the string itself; a copy made per turn
    // would leave the pointers dangling.
    for (const auto& a : alpns) {
        protos.push_back(datum(a));
    }
    // Server precedence makes the order of `alpns` decide: with "a", "b" here and a client
    // offering "b", "a", the result is "a".
    gnutls_alpn_set_protocols(raw, protos.data(), static_cast<unsigned>(protos.size()),
                              GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE);
    gnutls_session_set_ptr(raw, user);
    return session;
}

std::string selected_alpn(gnutls_session_t session) {
    gnutls_datum_t proto{};
    if (gnutls_alpn_get_selected_protocol(session, &proto) != 0) {
        return {};
    }
    // The protocol is not null-terminated, so its length comes from the datum.
    return std::string{reinterpret_cast<const char*>(proto.data), proto.size};
}

std::string alert_text(std::uint8_t alert) {
    // The name is null for a number GnuTLS does not know; the text then still carries the number.
    const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
    return fmt::format("TLS alert {} ({})", unsigned{alert}, name ? name : "unknown");
}

std::string verify_failure_text(gnutls_session_t session) {
    // A null session counts as no failure and gives the empty text.
    const unsigned status = session ? gnutls_session_get_verify_cert_status(session) : 0;
    if (status == 0) {
        return {};
    }
    std::string text;
    gnutls_datum_t out{};
    // On success GnuTLS allocates the text, which is copied and then released with its own free
    // function. If printing fails, the prefix alone is returned, so the result is still not empty.
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
        text = std::string{reinterpret_cast<const char*>(out.data), out.size};
        gnutls_free(out.data);
    }
    return "certificate verification failed: " + text;
}

}  // namespace bookglass::net::quic_detail
