// Host public keys in the ADB record layout, and the token signature check.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>

#include "speaker-sim/internal.h"

namespace tolvex::sim::detail {
namespace {

constexpr size_t kWords = 64;                               // 2048-bit modulus
constexpr size_t kRecordSize = 4 + 4 + kWords * 4 * 2 + 4;  // 524 bytes

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct BldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};

// The Base64 part of a key text: up to the first blank or NUL.
std::string_view base64Part(std::string_view text) {
  size_t end = text.find_first_of(std::string_view(" \t\r\n\0", 5));
  return end == std::string_view::npos ? text : text.substr(0, end);
}

std::optional<std::string> decodeBase64(std::string_view b64) {
  if (b64.empty() || b64.size() % 4 != 0) return std::nullopt;
  std::string out(b64.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()),
                          static_cast<int>(b64.size()));
  if (n < 0) return std::nullopt;
  size_t pad = 0;
  if (b64.back() == '=') pad++;
  if (b64.size() >= 2 && b64[b64.size() - 2] == '=') pad++;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// The RSA public key of a decoded record, or null when the record is not well formed.
std::unique_ptr<EVP_PKEY, PkeyFree> publicKeyOf(const std::string& record) {
  if (record.size() != kRecordSize || le32(record.data()) != kWords) return nullptr;
  const auto* modulus = reinterpret_cast<const unsigned char*>(record.data() + 8);
  std::unique_ptr<BIGNUM, BnFree> n(BN_lebin2bn(modulus, kWords * 4, nullptr));
  std::unique_ptr<BIGNUM, BnFree> e(BN_new());
  if (!n || !e || !BN_is_odd(n.get())) return nullptr;
  // n0inv must agree with the modulus: N * n0inv == -1 (mod 2^32).
  uint32_t n0 = le32(record.data() + 8);
  if (static_cast<uint32_t>(n0 * le32(record.data() + 4)) != 0xFFFFFFFFu) return nullptr;
  BN_set_word(e.get(), le32(record.data() + kRecordSize - 4));

  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get())) {
    return nullptr;
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return nullptr;
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) return nullptr;
  return std::unique_ptr<EVP_PKEY, PkeyFree>(key);
}

}  // namespace

std::optional<std::string> keyBlob(std::string_view keyText) {
  std::string_view b64 = base64Part(keyText);
  auto record = decodeBase64(b64);
  if (!record || !publicKeyOf(*record)) return std::nullopt;
  return std::string(b64);
}

std::string keyLabel(std::string_view keyText) {
  std::string_view b64 = base64Part(keyText);
  std::string_view rest = keyText.substr(b64.size());
  // The label ends at NUL or a line end: it is stored as the rest of one line of the keys file.
  size_t end = rest.find_first_of(std::string_view("\0\r\n", 3));
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  size_t start = rest.find_first_not_of(" \t");
  if (start == std::string_view::npos) return {};
  rest = rest.substr(start);
  return std::string(rest.substr(0, rest.find_last_not_of(" \t") + 1));
}

bool verifyTokenSignature(const std::string& blob, std::string_view token,
                          std::string_view signature) {
  auto record = decodeBase64(blob);
  if (!record) return false;
  auto key = publicKeyOf(*record);
  if (!key) return false;
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha1()) <= 0) {
    return false;
  }
  // With a SHA-1 digest type, the token must be exactly a digest's length.
  return EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                         signature.size(), reinterpret_cast<const unsigned char*>(token.data()),
                         token.size()) == 1;
}

std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    // The generator failing is not something a test peer can recover from.
    std::abort();
  }
  return out;
}

}  // namespace tolvex::sim::detail
