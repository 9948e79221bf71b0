// The test CA and leaf certificate, made with OpenSSL at run time.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "tests/support/http_server/http_server.h"

namespace qen::test_support {

namespace fs = std::filesystem;

namespace {

// Throws instead of aborting, so keys, certificates and a half-built TestPki are released as the
// stack unwinds.
[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("test pki: ") + what); }

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

Key new_key() {
  Key k(EVP_EC_gen("P-256"));
  if (!k) fail("key generation failed");
  return k;
}

// Builds an extension from OpenSSL's config syntax, such as "critical,CA:TRUE". Call it before
// X509_sign, because the signature covers the extensions.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // "hash" and "keyid:always" are computed from the certificates held in this context, so both the
  // issuer and the subject must be set.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) fail("bad extension");
  // Appends a copy, which is why ext is still freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Returns an unsigned certificate, so the caller can add its own extensions before signing. A null
// issuer makes it self-issued.
Cert make_cert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key, long serial) {
  Cert cert(X509_new());
  if (!cert) fail("X509_new");
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starting an hour back tolerates small clock differences. The end is 30 * 24 * 3600 = 2,592,000
  // seconds from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("qen tests"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()),
                             -1, -1, 0);
  // A self-issued certificate copies its own subject, so the name entries must already be in
  // place.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer ? issuer : cert.get();
  // The order matters for the CA, where iss is the certificate itself: the authority identifier is
  // read from the subject identifier added just before it.
  add_ext(cert.get(), iss, NID_subject_key_identifier, "hash");
  add_ext(cert.get(), iss, NID_authority_key_identifier, "keyid:always");
  (void)issuer_key;
  return cert;
}

void write_pem(const fs::path& path, auto&& writer) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) fail("cannot write a PEM file");
  // The result is kept until the stream is closed, so a failed write doesn't leak the handle.
  const int ok = writer(f);
  std::fclose(f);
  if (!ok) fail("PEM write failed");
}

}  // namespace

TestPki TestPki::create(const std::vector<std::string>& extra_dns_names) {
  TestPki pki;
  std::string tmpl = (fs::temp_directory_path() / "qen-test-pki-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, so it needs a writable buffer. Once dir_ is set, a later
  // throw removes the directory through the destructor.
  if (!::mkdtemp(tmpl.data())) fail("mkdtemp");
  pki.dir_ = tmpl;
  pki.ca_file_ = pki.dir_ / "ca.pem";
  pki.cert_file_ = pki.dir_ / "leaf.pem";
  pki.key_file_ = pki.dir_ / "leaf-key.pem";

  Key ca_key = new_key();
  Cert ca = make_cert(ca_key.get(), "qen test ca", nullptr, ca_key.get(), 1);
  add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // X509_sign returns the signature's length, and zero on failure.
  if (!X509_sign(ca.get(), ca_key.get(), EVP_sha256())) fail("CA signature");

  Key leaf_key = new_key();
  Cert leaf = make_cert(leaf_key.get(), "example.test", ca.get(), ca_key.get(), 2);
  // The wildcard covers one label: files.example.test matches, a.files.example.test does not. An
  // extra name "a.test" appends ",DNS:a.test".
  std::string san = "DNS:example.test,DNS:*.example.test,IP:127.0.0.1";
  for (const auto& n : extra_dns_names) san += ",DNS:" + n;
  add_ext(leaf.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_ext(leaf.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  add_ext(leaf.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  add_ext(leaf.get(), ca.get(), NID_subject_alt_name, san);
  if (!X509_sign(leaf.get(), ca_key.get(), EVP_sha256())) fail("leaf signature");

  write_pem(pki.ca_file_, [&](FILE* f) { return PEM_write_X509(f, ca.get()); });
  write_pem(pki.cert_file_, [&](FILE* f) { return PEM_write_X509(f, leaf.get()); });
  // Without a cipher the key is written unencrypted, so loading it takes no passphrase. The CA's
  // key is never written and is gone after the return.
  write_pem(pki.key_file_, [&](FILE* f) {
    return PEM_write_PrivateKey(f, leaf_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return pki;
}

TestPki::TestPki(TestPki&& o) noexcept
    : dir_(std::move(o.dir_)),
      ca_file_(std::move(o.ca_file_)),
      cert_file_(std::move(o.cert_file_)),
      key_file_(std::move(o.key_file_)) {
  // A moved-from path has no guaranteed value; an empty dir_ marks an object that owns no
  // directory, so the source won't delete this one.
  o.dir_.clear();
}

TestPki& TestPki::operator=(TestPki&& o) noexcept {
  // Without this check, self-assignment would delete the directory still in use.
  if (this != &o) {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
    dir_ = std::move(o.dir_);
    ca_file_ = std::move(o.ca_file_);
    cert_file_ = std::move(o.cert_file_);
    key_file_ = std::move(o.key_file_);
    o.dir_.clear();
  }
  return *this;
}

TestPki::~TestPki() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

}  // namespace qen::test_support
