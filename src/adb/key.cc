#include "adb/key.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include "platform/system.h"

namespace tolvex::adb {

namespace {

constexpr int kKeyBits = 2048;
constexpr std::size_t kModulusBytes = kKeyBits / 8;
constexpr std::size_t kTokenSize = 20;  // a SHA-1 digest's length
constexpr const char* kPemLabel = "RSA PRIVATE KEY";
constexpr const char* kUserLabel = " sorvane@pc";

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
void bioFree(BIO* b) { BIO_free(b); }
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, bioFree>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, Deleter<BN_CTX, BN_CTX_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using DecoderCtxPtr =
    std::unique_ptr<OSSL_DECODER_CTX, Deleter<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free>>;
using EncoderCtxPtr =
    std::unique_ptr<OSSL_ENCODER_CTX, Deleter<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free>>;

std::shared_ptr<EVP_PKEY> ownKey(EVP_PKEY* p) { return {p, EVP_PKEY_free}; }

// The oldest queued OpenSSL error as text (and the queue emptied), for error messages.
std::string sslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// The key file's content; nullopt when there is no such file; an error when the file is there
// but could not be read (on Windows a sharing violation is enough: an antivirus or backup
// program holding it open).
Result<std::optional<std::string>> readKeyFile(const std::filesystem::path& path) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  if (st.type() == std::filesystem::file_type::not_found) return std::nullopt;
  if (ec) return fail(ec.message());
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(std::error_code(errno, std::generic_category()).message());
  std::string text(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) return fail("read error");
  return text;
}

// Parses PKCS#1 RSAPrivateKey DER bytes; empty on any failure.
RsaKey parsePkcs1(const unsigned char* der, long len) {
  EVP_PKEY* pkey = nullptr;
  DecoderCtxPtr dctx(OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", "type-specific", "RSA",
                                                   EVP_PKEY_KEYPAIR, nullptr, nullptr));
  if (!dctx) return {};
  const unsigned char* p = der;
  size_t left = static_cast<size_t>(len);
  if (OSSL_DECODER_from_data(dctx.get(), &p, &left) != 1 || pkey == nullptr) {
    ERR_clear_error();
    return {};
  }
  return RsaKey(ownKey(pkey));
}

// The key in the first PEM block of `text`, of any label; empty when there is none.
RsaKey decodeKeyFile(const std::string& text) {
  if (text.empty()) return {};
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return {};
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return {};
  }
  RsaKey key = parsePkcs1(data, len);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return key;
}

// The key as one PEM block "RSA PRIVATE KEY" of PKCS#1 DER, without headers.
std::string encodeKeyFile(const RsaKey& key) {
  unsigned char* der = nullptr;
  size_t len = 0;
  EncoderCtxPtr ectx(
      OSSL_ENCODER_CTX_new_for_pkey(key.get(), EVP_PKEY_KEYPAIR, "DER", "type-specific", nullptr));
  if (!ectx || OSSL_ENCODER_to_data(ectx.get(), &der, &len) != 1) {
    ERR_clear_error();
    return {};
  }
  BioPtr bio(BIO_new(BIO_s_mem()));
  std::string out;
  if (bio && PEM_write_bio(bio.get(), kPemLabel, "", der, static_cast<long>(len)) > 0) {
    char* p = nullptr;
    long n = BIO_get_mem_data(bio.get(), &p);
    out.assign(p, static_cast<size_t>(n));
  }
  OPENSSL_clear_free(der, len);
  return out;
}

// Creates `dir` and its missing parents, each new one with mode 0700. Failures are ignored.
void makePrivateDir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::vector<std::filesystem::path> missing;
  for (auto p = dir; !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  std::filesystem::create_directories(dir, ec);
  for (const auto& p : missing) platform::setMode(p, 0700);
}

// Replaces `path` by a file of mode 0600 holding `text`. The text is written to a file beside it
// that is made private before anything goes in, then renamed over the old file.
void writePrivateFile(const std::filesystem::path& path, const std::string& text) {
  auto tmp = path;
  tmp += ".tmp";
  std::error_code ec;
  std::filesystem::remove(tmp, ec);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return;
    platform::setMode(tmp, 0600);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) {
      std::filesystem::remove(tmp, ec);
      return;
    }
  }
  std::filesystem::rename(tmp, path, ec);
  if (ec) std::filesystem::remove(tmp, ec);
}

BnPtr bnParam(const RsaKey& key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), name, &bn) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return BnPtr(bn);
}

void putLe32(std::vector<unsigned char>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

}  // namespace

int RsaKey::bits() const { return pkey_ ? EVP_PKEY_get_bits(pkey_.get()) : 0; }

Result<RsaKey> generateKey() {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(kKeyBits));
  if (pkey == nullptr) return fail("generate host key: " + sslError());
  return RsaKey(ownKey(pkey));
}

Result<RsaKey> HostKeys::load(std::optional<std::string>& unreadable) {
  MutexLock lock(keyMu);
  if (!hostKey.empty()) return hostKey;
  auto text = readKeyFile(file_);
  if (text && *text) {
    RsaKey key = decodeKeyFile(**text);
    // Only 2048-bit keys fit the public-key record a speaker is sent, so another size is
    // replaced like a file that holds no key.
    if (!key.empty() && key.bits() == kKeyBits && !adbPublicKey(key).empty()) {
      hostKey = key;
      return key;
    }
  }
  auto fresh = generateKey();
  if (!fresh) return fresh;
  hostKey = *fresh;
  if (text) {
    makePrivateDir(file_.parent_path());
    if (auto pem = encodeKeyFile(*fresh); !pem.empty()) writePrivateFile(file_, pem);
    return fresh;
  }
  // The file is there but could not be read: it may well hold the key every speaker trusts, so
  // it stays as it is, and this run makes do with a key of its own.
  unreadable = text.error().message;
  return fresh;
}

Result<RsaKey> loadKey(HostKeys& keys) {
  std::optional<std::string> unreadable;
  auto key = keys.load(unreadable);
  if (unreadable && keys.note_) {
    keys.note_(fmt::format("host key {}: {}; using a key for this run only",
                           platform::pathText(keys.file_), *unreadable));
  }
  return key;
}

std::vector<std::byte> adbPublicKey(const RsaKey& key) {
  if (key.empty() || key.bits() != kKeyBits) return {};
  BnPtr n = bnParam(key, OSSL_PKEY_PARAM_RSA_N);
  BnPtr e = bnParam(key, OSSL_PKEY_PARAM_RSA_E);
  BnCtxPtr ctx(BN_CTX_new());
  BnPtr word(BN_new()), nLow(BN_new()), inv(BN_new()), rr(BN_new());
  if (!n || !e || !ctx || !word || !nLow || !inv || !rr) return {};
  if (BN_num_bits(e.get()) > 32 || !BN_is_odd(n.get())) return {};
  // n0inv = -(N^-1) mod 2^32.
  if (BN_set_bit(word.get(), 32) != 1 || BN_mod(nLow.get(), n.get(), word.get(), ctx.get()) != 1 ||
      BN_mod_inverse(inv.get(), nLow.get(), word.get(), ctx.get()) == nullptr) {
    ERR_clear_error();
    return {};
  }
  auto n0inv = static_cast<std::uint32_t>(0u - static_cast<std::uint32_t>(BN_get_word(inv.get())));
  // R^2 mod N with R = 2^2048.
  if (BN_set_bit(rr.get(), 2 * kKeyBits) != 1 ||
      BN_mod(rr.get(), rr.get(), n.get(), ctx.get()) != 1) {
    ERR_clear_error();
    return {};
  }
  std::vector<unsigned char> rec;
  rec.reserve(524);
  putLe32(rec, kModulusBytes / 4);
  putLe32(rec, n0inv);
  rec.resize(8 + 2 * kModulusBytes);
  if (BN_bn2lebinpad(n.get(), rec.data() + 8, kModulusBytes) < 0 ||
      BN_bn2lebinpad(rr.get(), rec.data() + 8 + kModulusBytes, kModulusBytes) < 0) {
    return {};
  }
  putLe32(rec, static_cast<std::uint32_t>(BN_get_word(e.get())));

  std::string b64(4 * ((rec.size() + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), rec.data(),
                            static_cast<int>(rec.size()));
  b64.resize(static_cast<size_t>(len));
  b64 += kUserLabel;
  std::vector<std::byte> out(b64.size() + 1);  // the trailing NUL is part of the text
  std::memcpy(out.data(), b64.data(), b64.size());
  return out;
}

Result<std::vector<std::byte>> signToken(const RsaKey& key, std::span<const std::byte> token) {
  if (token.size() != kTokenSize) {
    return fail(fmt::format("sign token: {} bytes, want {}", token.size(), kTokenSize));
  }
  if (key.empty()) return fail("sign token: no key");
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  size_t len = 0;
  auto tbs = reinterpret_cast<const unsigned char*>(token.data());
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha1()) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &len, tbs, token.size()) != 1) {
    return fail("sign token: " + sslError());
  }
  std::vector<std::byte> sig(len);
  if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, tbs,
                    token.size()) != 1) {
    return fail("sign token: " + sslError());
  }
  sig.resize(len);
  return sig;
}

}  // namespace tolvex::adb
