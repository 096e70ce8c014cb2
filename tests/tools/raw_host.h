// A deliberately small ADB host for testing the speaker simulator message by message: framing,
// handshake, streams and sync frames, with every step visible to the test. It shares no code
// with the product's client, so the two check each other.
#pragma once

#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tolvex::testing {

inline constexpr uint32_t kCnxn = 0x4E584E43;
inline constexpr uint32_t kAuth = 0x48545541;
inline constexpr uint32_t kOpen = 0x4E45504F;
inline constexpr uint32_t kOkay = 0x59414B4F;
inline constexpr uint32_t kWrte = 0x45545257;
inline constexpr uint32_t kClse = 0x45534C43;

struct RawMsg {
  uint32_t cmd = 0, arg0 = 0, arg1 = 0, length = 0, check = 0, magic = 0;
  std::string data;
};

// A 2048-bit RSA host key with the operations of the ADB handshake.
class HostKey {
 public:
  HostKey();  // generates a key (a fraction of a second)
  // RSASSA-PKCS1-v1_5 over `token` taken as a SHA-1 digest.
  std::string sign(std::string_view token) const;
  // "<base64 of the 524-byte key record> <label>" followed by one NUL.
  std::string publicKeyText(std::string_view label = "test@host") const;

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

uint32_t le32(const char* p);
void putLe32(std::string& out, uint32_t v);

class RawHost {
 public:
  enum class Read { ok, timeout, closed };

  // Connects to 127.0.0.1:port; false on failure. A receive buffer size other than 0 is set
  // before connecting (a small one makes the speaker's sends block when this host stops reading).
  bool connect(uint16_t port, int receiveBuffer = 0);
  ~RawHost();

  // Sends one message with a correct checksum and magic.
  bool send(uint32_t cmd, uint32_t arg0, uint32_t arg1, std::string_view data = {});
  bool sendRaw(std::string_view bytes);
  Read read(RawMsg& m, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // CNXN with the given version and send limit; returns the first answer.
  std::optional<RawMsg> hello(uint32_t version = 0x01000000, uint32_t maxData = 4096);
  // The whole handshake with `key` (none: expects CNXN at once). Offers the public key when the
  // signature is refused and waits up to `approval` for the CNXN. The CNXN or nullopt.
  std::optional<RawMsg> handshake(const HostKey* key = nullptr,
                                  std::chrono::milliseconds approval = std::chrono::seconds(10));

  // Opens `service`; the speaker's answer (OKAY with its id, or CLSE), or nullopt on no answer.
  std::optional<RawMsg> open(std::string_view service, uint32_t localId);

  // Runs "shell:<command>" on a fresh stream: everything written to it until the speaker closed
  // it, acknowledging each WRTE. nullopt if the stream was refused or the connection failed.
  std::optional<std::string> shell(std::string_view command);

  // Writes `data` on an open stream in pieces of at most `limit`, waiting for each OKAY.
  // Collects WRTE payloads the speaker sends meanwhile into `incoming`. False when the stream
  // or the connection closed.
  bool write(uint32_t local, uint32_t remote, std::string_view data, std::string& incoming);
  // Reads WRTEs of stream `local` (acknowledging them) until `incoming` holds `n` bytes or the
  // stream closed; false on close/timeout before that.
  bool readAtLeast(uint32_t local, uint32_t remote, size_t n, std::string& incoming);

  // Pushes `content` through "sync:" to `path` with `mode`; returns the speaker's answer frame
  // ("OKAY..." or "FAIL<len><message>"), or nullopt when the stream or connection broke.
  std::optional<std::string> push(const std::string& path, uint32_t mode, std::string_view content);

  uint32_t maxData = 4096;  // the speaker's send limit, from its CNXN
  uint32_t nextId = 1;
  int fd = -1;
};

}  // namespace tolvex::testing
