#include "test_ca.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace packserver {
namespace fs = std::filesystem;
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

Key newKey() { return Key(EVP_EC_gen("P-256")); }

bool addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

bool randomSerial(X509* cert) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  bytes[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
  if (bn == nullptr) return false;
  bool ok = BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
  BN_free(bn);
  return ok;
}

// A certificate for `key` named `cn`, issued by `issuer` (itself when null) and signed with
// `signer`.
Cert makeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* signer, bool ca) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  X509_set_version(cert.get(), 2);
  if (!randomSerial(cert.get())) return nullptr;
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* by = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(by));
  bool ok = addExt(cert.get(), by, NID_subject_key_identifier, "hash") &&
            addExt(cert.get(), by, NID_authority_key_identifier, "keyid:always");
  if (ca) {
    ok = ok && addExt(cert.get(), by, NID_basic_constraints, "critical,CA:TRUE") &&
         addExt(cert.get(), by, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && addExt(cert.get(), by, NID_basic_constraints, "critical,CA:FALSE") &&
         addExt(cert.get(), by, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
         addExt(cert.get(), by, NID_ext_key_usage, "serverAuth") &&
         addExt(cert.get(), by, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  if (!ok || X509_sign(cert.get(), signer, EVP_sha256()) == 0) return nullptr;
  return cert;
}

bool writePem(const fs::path& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.string().c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = cert != nullptr
                ? PEM_write_X509(f, cert) == 1
                : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  return std::fclose(f) == 0 && ok;
}

}  // namespace

std::optional<TestCa> makeTestCa(const fs::path& dir, const std::string& name, std::string* why) {
  auto failed = [why](const char* what) -> std::optional<TestCa> {
    if (why != nullptr) *why = what;
    return std::nullopt;
  };
  std::error_code ec;
  fs::create_directories(dir, ec);
  Key caKey = newKey();
  Key serverKey = newKey();
  if (!caKey || !serverKey) return failed("key generation failed");
  Cert ca = makeCert(caKey.get(), name + " test CA", nullptr, caKey.get(), true);
  if (!ca) return failed("CA certificate failed");
  Cert server = makeCert(serverKey.get(), "127.0.0.1", ca.get(), caKey.get(), false);
  if (!server) return failed("server certificate failed");

  TestCa out;
  out.caCert = dir / (name + "-ca.pem");
  out.server.cert = dir / (name + "-server.pem");
  out.server.key = dir / (name + "-server.key");
  if (!writePem(out.caCert, ca.get(), nullptr) ||
      !writePem(out.server.cert, server.get(), nullptr) ||
      !writePem(out.server.key, nullptr, serverKey.get())) {
    return failed("writing the PEM files failed");
  }
  return out;
}

}  // namespace packserver
