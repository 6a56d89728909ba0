/*
 * Builds the client's TLS context, then ties each connection to the host it must reach. The
 * context makes OpenSSL verify the chain; prepare_tls_client() adds the name or address check, and
 * has to run before the handshake to affect it.
 */
#include "net/tls.hpp"

#include <cstdlib>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace bookglass::net {

namespace {

Error openssl_error(std::string what) {
    // Takes the oldest error in this thread's OpenSSL queue; zero means the queue is empty, so
    // only `what` is reported.
    const auto code = ERR_get_error();
    if (code == 0) {
        return Error{std::move(what)};
    }
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    // Drops whatever else is queued, or a later failure on this thread could report a stale cause.
    ERR_clear_error();
    return Error{text}.context(std::move(what));
}

}  // namespace

std::optional<std::string> trusted_roots_file() {
    const char* file = std::getenv("SSL_CERT_FILE");
    if (file == nullptr || *file == '\0') {
        return std::nullopt;
    }
    return std::string{file};
}

Result<boost::asio::ssl::context> make_client_tls_context() {
    boost::asio::ssl::context ctx{boost::asio::ssl::context::tls_client};
    boost::system::error_code ec;
    if (const auto file = trusted_roots_file()) {
        ctx.load_verify_file(*file, ec);
    } else {
        ctx.set_default_verify_paths(ec);
    }
    if (ec) {
        return Error::from(ec).context("Failed to load the trusted certificates");
    }
    ctx.set_verify_mode(boost::asio::ssl::verify_peer, ec);
    if (ec) {
        return Error::from(ec).context("Failed to enable certificate verification");
    }
    return ctx;
}

Result<void> prepare_tls_client(SSL* ssl, std::string_view host) {
    // A string_view need not end in a null, which the OpenSSL calls below rely on.
    const std::string name{host};
    boost::system::error_code ec;
    // Parsing serves as the test: success means an address literal, which returns before SNI is
    // set.
    boost::asio::ip::make_address(name, ec);
    if (!ec) {
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) != 1) {
            return openssl_error("Failed to set the expected server address");
        }
        return {};
    }
    if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
        return openssl_error("Failed to set the server name indication");
    }
    // SNI only tells the server which name is wanted; this call makes verification compare the
    // certificate with it.
    if (SSL_set1_host(ssl, name.c_str()) != 1) {
        return openssl_error("Failed to set the expected server name");
    }
    return {};
}

}  // namespace bookglass::net
