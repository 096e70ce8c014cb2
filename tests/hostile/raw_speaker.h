// A hostile speaker that speaks raw ADB messages, for attacks the speaker simulator cannot make:
// headers announcing impossible lengths, floods of messages for streams that were never opened,
// answers that never end. It listens on a loopback address of its own (the registry keys records
// by IP) and plays a script on every connection it accepts, each on a thread of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "adb/peer.h"

namespace tolvex::hostile {

using adb::testing::PeerConn;
using adb::testing::RawMsg;

class RawSpeaker {
 public:
  // Listens on `ip` (127.0.0.x) at a free port and runs `script` on each accepted connection. A
  // connection that closes before its first message (the reachability test of an add) simply
  // ends the script's first read.
  RawSpeaker(std::string ip, std::function<void(PeerConn&)> script);
  // Closes the listener and every connection and joins every thread.
  ~RawSpeaker();
  RawSpeaker(const RawSpeaker&) = delete;
  RawSpeaker& operator=(const RawSpeaker&) = delete;

  const std::string& ip() const { return ip_; }
  // "ip:port", as /api/add takes it.
  std::string address() const { return ip_ + ":" + std::to_string(port_); }

 private:
  std::string ip_;
  int port_ = 0;
  int listenFd_ = -1;
  std::thread acceptor_;
  std::mutex mu_;  // guards the two below
  std::vector<int> fds_;
  std::vector<std::thread> conns_;
};

// A shell command's answer as a stream of bytes: `head`, then `fillBytes` copies of `fill`
// (-1: without end), then `tail`. Generated piece by piece, so an answer of any length costs the
// speaker one piece of memory.
struct Output {
  std::string head;
  char fill = 'x';
  int64_t fillBytes = 0;
  std::string tail;
};

// What a speaker answers to a shell command (the text after "shell:").
using Answer = std::function<Output(std::string_view command)>;

// The identity command's answer of a well-behaved rooted speaker with this model line.
Output identityOf(std::string model);

// Answers the connection's CNXN with a speaker's CNXN (no authentication). False when the
// connection ended first.
bool hello(PeerConn& c);

// Answers the OPEN `open` (already read): OKAY for a "shell:" service, then the output that
// `answer` gives for its command in WRTEs of at most `maxData` bytes, each sent after the host
// acknowledged the one before, then CLSE; any other service is refused with CLSE. Stops early
// when the host closes the stream or the connection.
void answerOpen(PeerConn& c, const RawMsg& open, const Answer& answer, size_t maxData = 4096);

// Serves every OPEN of the connection with answerOpen until the host closes it.
void serveShells(PeerConn& c, const Answer& answer, size_t maxData = 4096);

}  // namespace tolvex::hostile
