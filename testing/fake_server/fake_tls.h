// Certificates made at test time with OpenSSL: a certificate authority, and
// server certificates for chosen names signed by it (or by themselves), with
// their keys, as the fake remote server serves them and as the client's
// keystore files hold them (PEM).
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace orvel_testing {

struct X509_Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct EVP_PKEY_Free {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// A certificate with its private key.
struct Fake_Certificate {
    std::unique_ptr<X509, X509_Free> cert;
    std::unique_ptr<EVP_PKEY, EVP_PKEY_Free> key;

    std::string cert_pem() const;
    std::string key_pem() const;
};

// A certificate authority named common_name (P-256 key, valid for a day).
Fake_Certificate make_fake_ca(const std::string& common_name);
// A server certificate for names (host names, or IP addresses written as
// such), signed by issuer, or by itself when issuer is null.
Fake_Certificate make_fake_server_cert(const Fake_Certificate* issuer, const std::vector<std::string>& names);

}  // namespace orvel_testing
