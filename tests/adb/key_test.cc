#include "adb/key.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

namespace tolvex::adb {
namespace {

namespace fs = std::filesystem;

std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeText(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

unsigned modeOf(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

std::string publicText(const RsaKey& key) {
  auto b = adbPublicKey(key);
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

std::vector<unsigned char> base64Decode(std::string_view b64) {
  std::vector<unsigned char> out(b64.size());
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(b64.data()),
                          static_cast<int>(b64.size()));
  if (n < 0) return {};
  // EVP_DecodeBlock keeps the bytes that padding stands for; drop them.
  std::size_t pad = 0;
  for (auto it = b64.rbegin(); it != b64.rend() && *it == '='; ++it) ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

BIGNUM* bnParam(const RsaKey& key, const char* name) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key.get(), name, &bn);
  return bn;
}

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("tolvex-key-test-" + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A key shared by the tests that only need some valid key (generation takes a while).
const RsaKey& sharedKey() {
  static RsaKey key = *generateKey();
  return key;
}

// The PEM text of `key` as PKCS#1 ("RSA PRIVATE KEY"), the form adb and we write.
std::string pkcs1Pem(const RsaKey& key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey_traditional(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(bio, &p);
  std::string out(p, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

TEST(LoadKey, FirstRunCreatesPrivateKeyFileThatTheNextProcessLoads) {
  TempDir tmp;
  auto dir = tmp.path() / "data" / "sub";
  HostKeys keys{dir / "adbkey.pem"};
  auto key = loadKey(keys);
  ASSERT_TRUE(key) << key.error().message;
  EXPECT_EQ(key->bits(), 2048);
  auto file = dir / "adbkey.pem";
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(tmp.path() / "data"), 0700u);
  std::string text = readText(file);
  EXPECT_TRUE(text.starts_with("-----BEGIN RSA PRIVATE KEY-----\n")) << text.substr(0, 40);
  EXPECT_NE(text.find("-----END RSA PRIVATE KEY-----"), std::string::npos);
  EXPECT_EQ(text.find("Proc-Type"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "adbkey.pem.tmp"));

  // The cache answers later calls without touching the file.
  writeText(file, "garbage");
  auto again = loadKey(keys);
  ASSERT_TRUE(again);
  EXPECT_EQ(publicText(*again), publicText(*key));
  writeText(file, text);

  // A new process (a fresh cache in a child) reads the same key back.
  auto out = tmp.path() / "child.pub";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    HostKeys fresh{dir / "adbkey.pem"};
    auto k = loadKey(fresh);
    if (k) writeText(out, publicText(*k));
    std::_Exit(k ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(readText(out), publicText(*key));
  EXPECT_EQ(readText(file), text);  // only read, not rewritten
}

TEST(LoadKey, ReplacesUnusableFilesWithANew2048BitKey) {
  auto small = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024));
  ASSERT_NE(small, nullptr);
  RsaKey smallKey(std::shared_ptr<EVP_PKEY>(small, EVP_PKEY_free));
  struct Case {
    std::string name;
    std::string content;
  };
  const Case cases[] = {
      {"garbage", "not a key at all\n"},
      {"pem of garbage", "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n"},
      {"1024-bit key", pkcs1Pem(smallKey)},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto file = tmp.path() / "adbkey.pem";
    writeText(file, c.content);
    ::chmod(file.c_str(), 0644);
    HostKeys keys{file};
    auto key = loadKey(keys);
    ASSERT_TRUE(key) << key.error().message;
    EXPECT_EQ(key->bits(), 2048);
    std::string text = readText(file);
    EXPECT_NE(text, c.content);
    EXPECT_EQ(modeOf(file), 0600u);
    HostKeys reread{file};
    auto back = loadKey(reread);
    ASSERT_TRUE(back);
    EXPECT_EQ(publicText(*back), publicText(*key));
  }
}

// A key file that is there but cannot be read (on Windows a backup or antivirus program holding
// it open is enough) may hold the key every speaker trusts: it stays as it is, the run makes do
// with a key of its own, and the process log is told why.
TEST(LoadKey, AnUnreadableFileIsLeftAloneAndTheRunUsesAKeyOfItsOwn) {
  TempDir tmp;
  const auto file = tmp.path() / "adbkey.pem";
  const std::string pem = pkcs1Pem(sharedKey());
  writeText(file, pem);
  ASSERT_EQ(::chmod(file.c_str(), 0), 0);
  // Root reads any file, so the key is loaded by a child that gives up root first (keeping the
  // folder, as the key file's owner would).
  const auto out = tmp.path() / "child.out";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    constexpr uid_t kNobody = 65534;
    if (::geteuid() == 0 &&
        (::chown(tmp.path().c_str(), kNobody, kNobody) != 0 ||
         ::chown(file.c_str(), kNobody, kNobody) != 0 || ::setgroups(0, nullptr) != 0 ||
         ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
      std::_Exit(2);
    }
    std::vector<std::string> notes;
    HostKeys keys{file, [&](const std::string& line) { notes.push_back(line); }};
    auto k = loadKey(keys);
    auto again = loadKey(keys);
    if (!k || !again || publicText(*again) != publicText(*k)) std::_Exit(1);
    std::string report = publicText(*k) + "\n";
    for (const auto& n : notes) report += n + "\n";
    writeText(out, report);
    std::_Exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), 0);
  std::string report = readText(out);
  size_t nl = report.find('\n');
  ASSERT_NE(nl, std::string::npos);
  std::string runKey = report.substr(0, nl);
  EXPECT_EQ(runKey.size(), 712u);
  EXPECT_NE(runKey, publicText(sharedKey())) << "the file could not be read";
  EXPECT_EQ(report.substr(nl + 1),
            "host key " + file.string() + ": Permission denied; using a key for this run only\n");
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  EXPECT_EQ(readText(file), pem) << "the trusted key is still there for the next run";
  EXPECT_FALSE(fs::exists(tmp.path() / "adbkey.pem.tmp"));
}

TEST(LoadKey, AcceptsPkcs1BytesUnderAnotherLabel) {
  TempDir tmp;
  std::string pem = pkcs1Pem(sharedKey());
  auto replace = [&](std::string_view from, std::string_view to) {
    for (auto p = pem.find(from); p != std::string::npos; p = pem.find(from)) {
      pem.replace(p, from.size(), to);
    }
  };
  replace("RSA PRIVATE KEY", "SOMETHING ELSE");
  writeText(tmp.path() / "adbkey.pem", pem);
  HostKeys keys{tmp.path() / "adbkey.pem"};
  auto key = loadKey(keys);
  ASSERT_TRUE(key);
  EXPECT_EQ(publicText(*key), publicText(sharedKey()));
  EXPECT_EQ(readText(tmp.path() / "adbkey.pem"), pem);
}

TEST(LoadKey, ConcurrentFirstCallsShareOneKey) {
  TempDir tmp;
  HostKeys keys{tmp.path() / "adbkey.pem"};
  std::vector<std::string> seen(4);
  std::vector<std::thread> threads;
  for (auto& s : seen) {
    threads.emplace_back([&] {
      auto k = loadKey(keys);
      if (k) s = publicText(*k);
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_FALSE(seen[0].empty());
}

TEST(AdbPublicKey, HasTheAdbRecordLayout) {
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    RsaKey key = i == 0 ? sharedKey() : *generateKey();
    std::string text = publicText(key);
    ASSERT_EQ(text.size(), 712u);
    EXPECT_EQ(text[699], '=');
    EXPECT_NE(text[698], '=');
    EXPECT_EQ(text.substr(700), std::string(" sorvane@pc\0", 12));
    auto rec = base64Decode(std::string_view(text).substr(0, 700));
    ASSERT_EQ(rec.size(), 524u);
    EXPECT_EQ((std::vector<unsigned char>(rec.begin(), rec.begin() + 4)),
              (std::vector<unsigned char>{0x40, 0, 0, 0}));
    EXPECT_EQ((std::vector<unsigned char>(rec.end() - 4, rec.end())),
              (std::vector<unsigned char>{0x01, 0x00, 0x01, 0x00}));

    BIGNUM* n = bnParam(key, OSSL_PKEY_PARAM_RSA_N);
    std::vector<unsigned char> nBig(256);
    BN_bn2binpad(n, nBig.data(), 256);
    EXPECT_TRUE(std::equal(nBig.begin(), nBig.end(), rec.rbegin() + 260));

    // N * n0inv + 1 is divisible by 2^32.
    std::uint32_t n0inv = rec[4] | rec[5] << 8 | rec[6] << 16 | std::uint32_t(rec[7]) << 24;
    std::uint32_t nLow =
        nBig[255] | nBig[254] << 8 | nBig[253] << 16 | std::uint32_t(nBig[252]) << 24;
    EXPECT_EQ(static_cast<std::uint32_t>(nLow * n0inv + 1), 0u);

    // R^2 mod N, independently: (2^2048 mod N)^2 mod N.
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* r = BN_new();
    BN_set_bit(r, 2048);
    BN_mod(r, r, n, ctx);
    BN_mod_mul(r, r, r, n, ctx);
    std::vector<unsigned char> rrLe(256);
    BN_bn2lebinpad(r, rrLe.data(), 256);
    EXPECT_TRUE(std::equal(rrLe.begin(), rrLe.end(), rec.begin() + 264));
    BN_free(r);
    BN_free(n);
    BN_CTX_free(ctx);
  }
}

// Debian's adb writes "adbkey" (PKCS#8 or PKCS#1 PEM) and "adbkey.pub" (the public-key text and a
// user label). Our text for the same key carries the same Base64 part.
TEST(AdbPublicKey, MatchesWhatAdbWritesForItsOwnKey) {
  if (::access("/usr/bin/adb", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/adb";
  TempDir tmp;
  auto keyFile = tmp.path() / "adbkey";
  std::string cmd = "HOME='" + tmp.path().string() + "' ANDROID_ADB_SERVER_PORT=5399 " +
                    "/usr/bin/adb keygen '" + keyFile.string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string pem = readText(keyFile);
  std::string pub = readText(tmp.path() / "adbkey.pub");
  ASSERT_FALSE(pem.empty());
  ASSERT_FALSE(pub.empty());

  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(pkey, nullptr);
  RsaKey key(std::shared_ptr<EVP_PKEY>(pkey, EVP_PKEY_free));
  std::string ours = publicText(key);
  ASSERT_EQ(ours.size(), 712u);
  EXPECT_EQ(ours.substr(0, 700), pub.substr(0, pub.find(' ')));
}

TEST(SignToken, IsPkcs1Sha1SignatureOfTheTokenItself) {
  const RsaKey& key = sharedKey();
  std::vector<std::byte> token(20);
  for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<std::byte>(i * 13 + 1);
  auto sig = signToken(key, token);
  ASSERT_TRUE(sig) << sig.error().message;
  ASSERT_EQ(sig->size(), 256u);

  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr);
  ASSERT_EQ(EVP_PKEY_verify_init(ctx), 1);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha1());
  EXPECT_EQ(EVP_PKEY_verify(ctx, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                            reinterpret_cast<const unsigned char*>(token.data()), token.size()),
            1);
  EVP_PKEY_CTX_free(ctx);

  for (std::size_t len : {0u, 16u, 19u, 21u, 32u}) {
    SCOPED_TRACE(len);
    std::vector<std::byte> bad(len, std::byte{7});
    EXPECT_FALSE(signToken(key, bad));
  }
}

}  // namespace
}  // namespace tolvex::adb
