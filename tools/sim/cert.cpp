/*
 * Generates a short-lived certificate authority and a server certificate signed by it, using
 * OpenSSL, and returns them as PEM text with the server's private key. Each certificate is first
 * filled in unsigned, then given its issuer and extensions, and signed last because the signature
 * covers the rest. The CA must be complete before the server certificate is made, which takes its
 * issuer name and key identifier from it. Failures travel back as an Error carrying a short
 * description and, when OpenSSL reported one, its own message.
 */
#include "sim/cert.hpp"

#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace bookglass::sim {

namespace {

// These deleters let unique_ptr release OpenSSL objects on each early return.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};

struct BioFree {
    void operator()(BIO* p) const { BIO_free(p); }
};

using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Bio = std::unique_ptr<BIO, BioFree>;

constexpr long validity_seconds = 30L * 24 * 3600;

// Takes the oldest entry of the thread's OpenSSL error queue and drops the others, so they cannot
// turn up in a later, unrelated failure. With an empty queue only the given text is reported.
Error openssl_error(std::string what) {
    const auto code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        return Error{std::move(what)};
    }
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return Error{text}.context(std::move(what));
}

Result<Pkey> make_key() {
    Pkey key{EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")};
    if (!key) {
        return openssl_error("Failed to generate a key");
    }
    return key;
}

// Appends one extension, with its value in OpenSSL's configuration syntax. Returns false when the
// value cannot be parsed or the extension cannot be added.
bool add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Values such as hash and keyid are computed from the certificates in this context, so the
    // subject needs its public key by now and the issuer its key identifier.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) {
        return false;
    }
    // The certificate stores its own copy, so the extension is freed here whether or not the call
    // worked.
    const bool added = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return added;
}

// A certificate for `subject_cn` with the public half of `key`, not yet signed.
Result<Cert> make_certificate(const char* subject_cn, EVP_PKEY* key) {
    Cert cert{X509_new()};
    if (!cert) {
        return openssl_error("Failed to allocate a certificate");
    }
    unsigned char serial_bytes[16];
    if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) {
        return openssl_error("Failed to draw a serial number");
    }
    serial_bytes[0] &= 0x7f;  // serials are positive
    BIGNUM* serial = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
    // Version numbers count from zero, so 2 means X.509 v3, which extensions require. A null
    // serial ends the chain before it is used. Validity starts an hour in the past, so a clock
    // slightly behind accepts the certificate too.
    const bool ok = serial != nullptr && X509_set_version(cert.get(), 2) == 1
                    && BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get())) != nullptr
                    && X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr
                    && X509_gmtime_adj(X509_getm_notAfter(cert.get()), validity_seconds) != nullptr
                    && X509_set_pubkey(cert.get(), key) == 1;
    BN_free(serial);
    if (!ok) {
        return openssl_error("Failed to fill in a certificate");
    }
    X509_NAME* name = X509_get_subject_name(cert.get());
    if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("bookglass-sim"), -1, -1,
                                   0)
            != 1
        || X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                      reinterpret_cast<const unsigned char*>(subject_cn), -1, -1, 0)
               != 1) {
        return openssl_error("Failed to name a certificate");
    }
    return cert;
}

Result<std::string> to_pem(X509* cert) {
    Bio bio{BIO_new(BIO_s_mem())};
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) {
        return openssl_error("Failed to write a certificate");
    }
    char* data = nullptr;
    // The data still belongs to the BIO, so it is copied into a string before the BIO is freed on
    // return.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string{data, static_cast<std::size_t>(size)};
}

Result<std::string> to_pem(EVP_PKEY* key) {
    Bio bio{BIO_new(BIO_s_mem())};
    // No cipher is given, so the key is written unencrypted and loads without a passphrase.
    if (!bio
        || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return openssl_error("Failed to write a key");
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string{data, static_cast<std::size_t>(size)};
}

}  // namespace

// The names become the subject alternative names and must be in OpenSSL's form, such as
// DNS:localhost. A list it cannot parse makes the whole call fail.
Result<Certificates> generate_certificates(const std::string& names) {
    auto ca_key = make_key();
    if (!ca_key) {
        return std::move(ca_key).error();
    }
    auto ca = make_certificate("bookglass-sim test CA", ca_key->get());
    if (!ca) {
        return std::move(ca).error();
    }
    // Issuer and subject are the same, which makes the CA self-signed.
    X509_set_issuer_name(ca->get(), X509_get_subject_name(ca->get()));
    // The path length of 0 lets this CA sign server certificates but no further CAs.
    if (!add_extension(ca->get(), ca->get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0")
        || !add_extension(ca->get(), ca->get(), NID_key_usage, "critical,keyCertSign,cRLSign")
        || !add_extension(ca->get(), ca->get(), NID_subject_key_identifier, "hash")
        || X509_sign(ca->get(), ca_key->get(), EVP_sha256()) == 0) {
        return openssl_error("Failed to make the CA certificate");
    }

    auto server_key = make_key();
    if (!server_key) {
        return std::move(server_key).error();
    }
    auto server = make_certificate("localhost", server_key->get());
    if (!server) {
        return std::move(server).error();
    }
    X509_set_issuer_name(server->get(), X509_get_subject_name(ca->get()));
    // The CA is passed as issuer so that the authority key identifier can be copied from it, and
    // the signature is made with the CA's key, not the server's.
    if (!add_extension(server->get(), ca->get(), NID_basic_constraints, "critical,CA:FALSE")
        || !add_extension(server->get(), ca->get(), NID_key_usage, "critical,digitalSignature")
        || !add_extension(server->get(), ca->get(), NID_ext_key_usage, "serverAuth")
        || !add_extension(server->get(), ca->get(), NID_subject_alt_name, names.c_str())
        || !add_extension(server->get(), ca->get(), NID_authority_key_identifier, "keyid:always")
        || X509_sign(server->get(), ca_key->get(), EVP_sha256()) == 0) {
        return openssl_error("Failed to make the server certificate");
    }

    // The CA's private key is not among the results and is freed on return, so nothing more can be
    // signed by this CA afterwards.
    Certificates out;
    auto ca_pem = to_pem(ca->get());
    auto cert_pem = to_pem(server->get());
    auto key_pem = to_pem(server_key->get());
    if (!ca_pem) {
        return std::move(ca_pem).error();
    }
    if (!cert_pem) {
        return std::move(cert_pem).error();
    }
    if (!key_pem) {
        return std::move(key_pem).error();
    }
    out.ca_pem = std::move(*ca_pem);
    out.server_cert_pem = std::move(*cert_pem);
    out.server_key_pem = std::move(*key_pem);
    return out;
}

}  // namespace bookglass::sim
