// A simulated speaker: the device side of the ADB wire protocol over TCP, behaving like the
// Android 4.4 daemon of our speakers, with a small toolbox shell, a package manager and the sync
// service working on a folder of the host ("the root folder", the speaker's "/").
//
// It is the peer of every test of the ADB client, discovery and install code, and of the demo and
// benchmarks. It is written independently of our client so that both sides check each other; it
// also accepts Debian's adb (protocol 0x01000001, 1 MiB send limit).
//
// Threads: one accept thread per simulator, one reader thread per connection, one worker thread
// per running shell command, one timer thread for delayed key approval. Nothing polls; idle
// simulators cost only blocked threads.
//
// Every public member of SpeakerSim may be called from any thread, also while connections are
// being served; setters take effect for the next message or command handled.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tolvex::sim {

// An Android package as the simulated package manager knows it, and as a package file describes
// it (see writePackageFile).
struct SimPackage {
  std::string name;         // "vn.velorin.karaoke"
  int64_t versionCode = 1;  // shown as "versionCode=" by dumpsys
  std::string versionName;  // shown as "versionName=" by dumpsys
  std::string signer;       // packages with different signers do not replace each other
  int minSdk = 0;           // an install on a speaker with a lower SDK fails (0: any)

  friend bool operator==(const SimPackage&, const SimPackage&) = default;
};

// Who the speaker says it is.
struct SimIdentity {
  std::string model = "VK-S1";                 // getprop ro.product.model
  std::string serial = "SIM0000001";           // getprop ro.serialno
  std::string eth0Mac = "00:00:00:00:00:00";   // /sys/class/net/eth0/address; empty: no eth0
  std::string wlan0Mac = "02:1a:11:f0:00:01";  // /sys/class/net/wlan0/address; empty: no wlan0
  std::string sdk = "19";         // getprop ro.build.version.sdk (text: may be garbage)
  std::string release = "4.4.2";  // getprop ro.build.version.release
  bool root = true;               // the shell runs as uid 0 (else as "shell", uid 2000)
};

// How the speaker treats host keys.
enum class AuthMode {
  none,     // no authentication: the host's CNXN is answered by CNXN at once
  approve,  // tokens; a key offered by the host is allowed at once (as if the user tapped OK)
  delay,    // like approve, but the user taps OK only after `approveDelay`
  never,    // the prompt stays open; only approvePendingKeys() or trustKey() allows the key
  refuse,   // the user declines: an offered key is answered with a fresh token
};

// Something the speaker does wrong on purpose, when an OPEN's service text (e.g.
// "shell:pm install -r /data/local/tmp/tolvex/app.apk 2>&1; rm ...", or "sync:") contains
// `match`. The first matching entry applies; it stays in force for later matches.
enum class FaultAction {
  drop,         // close the TCP connection at once, without CLSE (like a lost link)
  stall,        // never answer this OPEN nor anything after it on the connection
  refuse,       // answer the OPEN with CLSE (service refused)
  oversized,    // accept the OPEN, then send a WRTE header announcing 1 MiB + 1 bytes
  truncated,    // accept the OPEN, send a WRTE header for 100 bytes, 10 of them, then close
  badChecksum,  // run normally, but every WRTE on the stream carries a wrong checksum and magic
  flood,        // accept the OPEN and write `floodBytes` of output lines (-1: without end)
};

struct CommandFault {
  std::string match;
  FaultAction action = FaultAction::drop;
  int64_t floodBytes = -1;  // flood only
};

// Misbehaviour during the connection handshake, before any stream.
enum class HandshakeFault {
  none,
  stall,       // read the host's CNXN and never answer
  drop,        // close the connection on the host's CNXN
  oversized,   // answer CNXN with a header announcing 1 MiB + 1 bytes
  exact1MiB,   // answer with an AUTH message of exactly 1,048,576 bytes, then behave normally
  shortToken,  // send a 16-byte token instead of 20 bytes
  noise,       // send eight AUTH messages with arg0 2 (not tokens), then nothing more
};

struct SimOptions {
  // Where to listen. "127.0.0.1", "0.0.0.0" or any local IPv4 address; port 0 picks a free port
  // (read it with port()).
  std::string listenHost = "127.0.0.1";
  uint16_t port = 0;

  // The CNXN the speaker sends: its protocol version (arg0), its send limit (arg1) and its
  // banner. An empty banner is built from the identity the way Android 4.4 does it:
  // "device::ro.product.name=<model>;ro.product.model=<model>;ro.product.device=<model>;"
  // followed by one NUL byte (which is part of the payload).
  uint32_t version = 0x01000000;
  uint32_t maxData = 4096;
  std::string banner;

  AuthMode auth = AuthMode::none;
  std::chrono::milliseconds approveDelay{2000};  // AuthMode::delay
  // The file of allowed keys, one "<base64 key> <label>" line each (the adb_keys form). Read at
  // start; keys allowed later are appended. Empty: keys are kept in memory only.
  std::filesystem::path trustedKeysFile;

  // Every message received is handled only after this delay (a slow Wi-Fi link): each exchange
  // of the host with the speaker costs at least one round trip.
  std::chrono::milliseconds rtt{0};

  // The speaker's "/": "/data/local/tmp/x" is <root>/data/local/tmp/x. Required. Created if
  // missing, with data/local/tmp inside.
  std::filesystem::path root;

  SimIdentity identity;
  std::vector<SimPackage> packages;  // installed at start

  // Faults.
  HandshakeFault handshakeFault = HandshakeFault::none;
  std::vector<CommandFault> faults;
  int64_t dropAfterPushBytes = -1;  // close the connection once a push has sent this many bytes
  std::map<std::string, std::string> failInstall;  // package name -> result word, e.g.
                                                   // "INSTALL_FAILED_INTERNAL_ERROR"
  bool lowStorage = false;  // pm install answers INSTALL_FAILED_INSUFFICIENT_STORAGE
  // Socket send and receive buffer size of each connection (SO_SNDBUF/SO_RCVBUF); 0 keeps the
  // system's. A small value makes the speaker's sends block as soon as a host stops reading.
  int socketBuffer = 0;
  // After "reboot" the speaker closes every connection and, for this long, closes new ones at
  // once (it is booting).
  std::chrono::milliseconds rebootDowntime{0};
  // The most connections served at once: one accepted while this many are open is closed at
  // once, before any message (a daemon that serves one host connection). 0: no limit.
  int maxConnections = 0;
  // Whether the user ticks "Always allow from this computer" when allowing a key: the key is
  // then trusted on every later connection. false: it is allowed for the connection that offered
  // it only, and the next connection signing with it is refused and must offer it again.
  bool alwaysAllow = true;
  // pm install notes the SHA-256 of the package file it installs in its event (SimEvent).
  bool recordPackageDigests = false;
};

// One file received through the sync service.
struct PushRecord {
  std::string path;     // speaker path as sent
  uint32_t mode = 0;    // mode as sent (decimal in the request), permission bits applied
  int64_t bytes = 0;    // data bytes received
  bool ok = false;      // the speaker answered OKAY
  std::string failure;  // the FAIL message sent, or why the push ended (connection lost)
};

// One thing the speaker did, in the order it did them (SimStats::events).
struct SimEvent {
  enum class Kind {
    command,    // a shell command began: `text` is the command
    pushed,     // a push ended: `path`, the data `bytes` received, `ok` when answered OKAY
    installed,  // pm install installed the package `text` from the file at the speaker path
                // `path`, which then had `bytes` bytes (and the SHA-256 `digest`, with
                // recordPackageDigests)
    rebooted,   // the speaker rebooted
  };
  Kind kind = Kind::command;
  std::string text;
  std::string path;
  int64_t bytes = 0;
  bool ok = false;
  std::string digest;  // lower-case hex
};

// What the speaker has seen. A copy; see SpeakerSim::stats().
struct SimStats {
  int connectionsAccepted = 0;
  int connectionsOpen = 0;
  int connectionsRefused = 0;  // closed at once because maxConnections were open
  int handshakes = 0;          // connections that reached CNXN from the speaker
  int tokensSent = 0;          // AUTH tokens sent
  int signaturesAccepted = 0;
  int keysOffered = 0;  // AUTH public-key messages received
  int reboots = 0;
  uint32_t hostVersion = 0;  // arg0, arg1 and payload of the last host CNXN
  uint32_t hostMaxData = 0;
  std::string hostBanner;
  std::vector<std::string> services;           // every OPEN service text, in order
  std::vector<std::string> commands;           // the command of every "shell:" OPEN, in order
  std::vector<PushRecord> pushes;              // in order of their SEND requests
  std::map<std::string, int64_t> bytesPushed;  // speaker path -> data bytes of all pushes
  int pushesAtOnce = 0;          // pushes under way now (SEND received, not yet ended)
  int peakPushesAtOnce = 0;      // the most under way at once
  std::vector<SimEvent> events;  // commands, pushes, package installs and reboots, in order
  // Things a correct host never does: a WRTE before the speaker acknowledged the previous one, a
  // payload larger than the speaker's send limit, a message for a stream that is not open, ...
  std::vector<std::string> protocolErrors;
  std::vector<std::string> pendingKeys;  // keys offered and not yet allowed (Base64 part)
};

// Writes a package file: a text header the simulated package manager reads, then filler bytes
// up to `size` (a smaller size gives the header alone). The format is in README.md:
//   "SIMPKG 1\n" "package=<name>\n" "versionCode=<n>\n" "versionName=<text>\n"
//   "signer=<text>\n" "minSdk=<n>\n" "\n" then filler bytes (i * 7 + 3) mod 256 at offset i.
Status writePackageFile(const std::filesystem::path& path, const SimPackage& pkg, int64_t size = 0);

// Reads the header of a package file; nullopt when the file is missing or not a package file.
std::optional<SimPackage> readPackageFile(const std::filesystem::path& path);

// The SHA-256 of a file's bytes in lower-case hex; empty when it cannot be read.
std::string fileSha256(const std::filesystem::path& path);

class SpeakerSim {
 public:
  explicit SpeakerSim(SimOptions options);
  ~SpeakerSim();  // stop()
  SpeakerSim(const SpeakerSim&) = delete;
  SpeakerSim& operator=(const SpeakerSim&) = delete;

  // Binds, listens and starts serving on its own threads. Fails when the root folder cannot be
  // made, the trusted-keys file cannot be read, or the address cannot be bound.
  Status start();

  // The bound port (after start()), and "host:port".
  uint16_t port() const;
  std::string address() const;

  // Closes the listener and every connection, ends every running command (killing setup
  // scripts) and joins all threads. Idempotent.
  void stop();

  // Run-time knobs. Each affects what happens next; open connections keep their handshake state.
  void setRtt(std::chrono::milliseconds rtt);
  void setAuth(AuthMode mode,
               std::chrono::milliseconds approveDelay = std::chrono::milliseconds{0});
  void setIdentity(const SimIdentity& identity);
  void setPackages(const std::vector<SimPackage>& packages);
  void setFaults(std::vector<CommandFault> faults);
  void setHandshakeFault(HandshakeFault fault);
  void setDropAfterPushBytes(int64_t bytes);
  void setFailInstall(const std::string& package, const std::string& word);  // "" clears
  void setLowStorage(bool low);
  void setMaxData(uint32_t maxData);  // for connections made afterwards
  void setRebootDowntime(std::chrono::milliseconds downtime);
  void setMaxConnections(int maxConnections);  // for connections accepted afterwards

  // Closes every open connection abruptly (the speaker left the network); keeps listening.
  void dropConnections();

  // Allows every key whose prompt is on the screen (as if the user tapped OK), stores it in the
  // trusted keys, and completes the handshakes still waiting. A prompt outlives the connection
  // that raised it, so a key allowed after its connection has gone is trusted on the next one.
  // Returns how many keys were allowed.
  int approvePendingKeys();
  // Allows `keyText` ("<base64> [label]", a trailing NUL is fine) as if approved earlier.
  Status trustKey(const std::string& keyText);
  std::vector<std::string> trustedKeys() const;  // Base64 parts

  std::vector<SimPackage> packages() const;
  SimStats stats() const;
  // Clears the records of stats() (counters, commands, pushes, protocol errors); keeps
  // connectionsOpen and pendingKeys.
  void resetStats();

  // Waits until `pred` holds for the current stats, re-checking whenever they change. Returns
  // false when `timeout` passes first.
  bool waitFor(const std::function<bool(const SimStats&)>& pred,
               std::chrono::milliseconds timeout) const;

  // The host path of a speaker path, or nullopt when it would leave the root folder.
  std::optional<std::filesystem::path> hostPath(const std::string& speakerPath) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvex::sim
