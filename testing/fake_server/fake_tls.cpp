// Test certificates.
#include "testing/fake_server/fake_tls.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <stdexcept>

namespace orvel_testing {

namespace {

// Makes P-256 keys and X.509 certificates in memory with OpenSSL: a self-signed authority, and
// server certificates signed by it or by themselves. Both makers take the same path: a new key, a
// certificate from new_cert(), the issuer name, the extensions, and last the signature, which
// covers everything set before it. The serial counter is shared by the whole process, so
// certificates of one issuer differ in serial even when threads make them at once.
std::atomic<long> g_serial{1};

std::unique_ptr<EVP_PKEY, EVP_PKEY_Free> new_key() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (key == nullptr) throw std::runtime_error("EC key generation failed");
    return std::unique_ptr<EVP_PKEY, EVP_PKEY_Free>(key);
}

// Builds the extension from OpenSSL's configuration text form, such as "critical,CA:TRUE". Both
// certificates go into the context because key identifiers are worked out from their keys; a text
// that OpenSSL rejects throws.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    // ctx starts uninitialised and X509V3_set_ctx() leaves its database field alone, so this call
    // has to clear it.
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) throw std::runtime_error("bad certificate extension " + value);
    // The certificate takes a copy, appended at the end (-1), so ext is still freed here.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A version-3 certificate for the key, valid from an hour ago for a day.
std::unique_ptr<X509, X509_Free> new_cert(EVP_PKEY* key, const std::string& common_name) {
    std::unique_ptr<X509, X509_Free> cert(X509_new());
    // The version field counts from zero: 2 means version 3, which extensions require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), g_serial.fetch_add(1));
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    // This points into the certificate, which keeps ownership: entries added to it change the
    // subject in place.
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Orvel tests"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                               -1, -1, 0);
    return cert;
}

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    // The data belongs to the BIO and has no terminating zero, so it is copied by length before
    // the caller frees the BIO.
    long length = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(length));
}

bool is_ip_address(const std::string& name) {
    // 16 bytes hold an IPv6 address, the larger of the two forms.
    unsigned char buf[16];
    return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

}  // namespace

std::string Fake_Certificate::cert_pem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(bio.get(), cert.get());
    return bio_text(bio.get());
}

std::string Fake_Certificate::key_pem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    // With no cipher given, the key is written unencrypted and needs no passphrase.
    PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    return bio_text(bio.get());
}

Fake_Certificate make_fake_ca(const std::string& common_name) {
    Fake_Certificate ca;
    ca.key = new_key();
    ca.cert = new_cert(ca.key.get(), common_name);
    X509_set_issuer_name(ca.cert.get(), X509_get_subject_name(ca.cert.get()));
    add_extension(ca.cert.get(), ca.cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(ca.cert.get(), ca.cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // The hash is taken over the public key, which new_cert() has already set. Server certificates
    // signed by this authority refer to this identifier.
    add_extension(ca.cert.get(), ca.cert.get(), NID_subject_key_identifier, "hash");
    if (X509_sign(ca.cert.get(), ca.key.get(), EVP_sha256()) == 0) throw std::runtime_error("CA signature failed");
    return ca;
}

Fake_Certificate make_fake_server_cert(const Fake_Certificate* issuer, const std::vector<std::string>& names) {
    Fake_Certificate server;
    server.key = new_key();
    server.cert = new_cert(server.key.get(), names.empty() ? std::string("server") : names.front());
    // Without an issuer the certificate signs itself: its own subject becomes the issuer name and
    // its own key makes the signature.
    X509* signer = issuer != nullptr ? issuer->cert.get() : server.cert.get();
    EVP_PKEY* signer_key = issuer != nullptr ? issuer->key.get() : server.key.get();
    X509_set_issuer_name(server.cert.get(), X509_get_subject_name(signer));
    std::string alt;
    for (const std::string& name : names) {
        if (!alt.empty()) alt += ",";
        alt += (is_ip_address(name) ? "IP:" : "DNS:") + name;
    }
    if (!alt.empty()) add_extension(server.cert.get(), signer, NID_subject_alt_name, alt);
    add_extension(server.cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(server.cert.get(), signer, NID_ext_key_usage, "serverAuth");
    // "keyid:always" demands the issuer's subject key identifier, which make_fake_ca() adds; a
    // self-signed server certificate gets none, so this is left out for it.
    if (issuer != nullptr) add_extension(server.cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    if (X509_sign(server.cert.get(), signer_key, EVP_sha256()) == 0)
        throw std::runtime_error("server certificate signature failed");
    return server;
}

}  // namespace orvel_testing
