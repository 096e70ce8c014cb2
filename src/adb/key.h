// The RSA host key: one 2048-bit key pair per user, kept in "adbkey.pem" in the data directory
// and used for every speaker connection, and the public-key text sent to a speaker that does not
// know the key yet.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

struct evp_pkey_st;

namespace tolvex::adb {

// An RSA private key. Copies share the same immutable key; safe to use from any thread.
class RsaKey {
 public:
  RsaKey() = default;
  explicit RsaKey(std::shared_ptr<evp_pkey_st> pkey) : pkey_(std::move(pkey)) {}

  bool empty() const { return pkey_ == nullptr; }
  // Modulus size in bits; 0 for an empty key.
  int bits() const;
  evp_pkey_st* get() const { return pkey_.get(); }

 private:
  std::shared_ptr<evp_pkey_st> pkey_;
};

// The name of the key file inside the data directory.
inline constexpr const char* kKeyFileName = "adbkey.pem";

// Told, without the key's lock held, when the key file is there but cannot be read, so that the
// process log can say why the speakers ask for approval again.
using KeyNote = std::function<void(const std::string& line)>;

// The process's host key: where it is kept and the key once loaded. One per process (the app
// keeps it in its context); tests build their own. Built once; thread-safe.
class HostKeys {
 public:
  // The key kept in `keyFile`, normally <data directory>/"adbkey.pem"; `note` (may be empty) is
  // told when the file is there but cannot be read.
  explicit HostKeys(std::filesystem::path keyFile, KeyNote note = {})
      : file_(std::move(keyFile)), note_(std::move(note)) {}
  HostKeys(const HostKeys&) = delete;
  HostKeys& operator=(const HostKeys&) = delete;

  const std::filesystem::path& file() const { return file_; }

  // Tests only: the key held, empty until the first successful loadKey. Takes keyMu.
  RsaKey heldKeyForTest() EXCLUDES(keyMu) {
    MutexLock lock(keyMu);
    return hostKey;
  }

 private:
  friend Result<RsaKey> loadKey(HostKeys& keys);

  // The work of loadKey under keyMu; `unreadable` is given why the key file could not be read,
  // when it is there and could not be, so that the note is told without the lock.
  Result<RsaKey> load(std::optional<std::string>& unreadable) EXCLUDES(keyMu);

  const std::filesystem::path file_;
  const KeyNote note_;
  // Guards `hostKey`; held for the whole of a load or generation so that concurrent first
  // connections end up with one key. Always taken alone.
  Mutex keyMu;
  // Empty until the first successful load or generation, never replaced afterwards.
  RsaKey hostKey GUARDED_BY(keyMu);
};

// Returns the host key: the cached one when there is one; otherwise the key in `keys.file()` (the
// first PEM block, whatever its label, parsed as a PKCS#1 RSA private key of 2048 bits);
// otherwise a new 2048-bit key with exponent 65537. The new key is written to that file (mode
// 0600, its directory created with mode 0700) only when the file is missing or holds no usable
// key; when the file is there but cannot be read, it is left alone, the new key serves this
// process only, and the keys' note is told. Failing to write the file is not an error either: the
// key is used for this process all the same. Fails only when a key cannot be generated; the
// next call then tries again. Takes the keys' lock; any thread.
Result<RsaKey> loadKey(HostKeys& keys);

// Makes a new 2048-bit RSA key with exponent 65537 from the system's random source.
Result<RsaKey> generateKey();

// The public-key text of `key` sent to a speaker in AUTH with type 3: the Base64 form of ADB's
// 524-byte public-key record (word count 64, n0inv, modulus and R^2 mod N little-endian,
// exponent), then " sorvane@pc" and one NUL byte: 712 bytes for a 2048-bit key. Empty when the
// key is not a 2048-bit RSA key with an exponent that fits 32 bits. Pure; any thread.
std::vector<std::byte> adbPublicKey(const RsaKey& key);

// The RSASSA-PKCS1-v1_5 signature of `token` with the SHA-1 DigestInfo prefix, the token standing
// in for the digest (it is not hashed again). Fails unless the token is 20 bytes long.
Result<std::vector<std::byte>> signToken(const RsaKey& key, std::span<const std::byte> token);

}  // namespace tolvex::adb
