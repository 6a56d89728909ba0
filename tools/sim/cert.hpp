// A throw-away certificate authority and a server certificate it signs, made at start so wss
// can be tested and demonstrated without any key material in the repository. The CA is what a
// client trusts through SSL_CERT_FILE. Pure computation; any thread.
#pragma once

#include <string>

#include "core/error.hpp"

namespace bookglass::sim {

struct Certificates {
    std::string ca_pem;           // the CA certificate, for the client's trust file
    std::string server_cert_pem;  // valid for the names asked for
    std::string server_key_pem;
};

// P-256 keys, SHA-256 signatures, valid from an hour ago for thirty days. `names` is the
// server certificate's subjectAltName in OpenSSL's form ("DNS:localhost,IP:127.0.0.1").
Result<Certificates> generate_certificates(const std::string& names);

}  // namespace bookglass::sim
