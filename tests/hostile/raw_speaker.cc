#include "hostile/raw_speaker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace tolvex::hostile {
namespace {

using adb::kCLSE;
using adb::kCNXN;
using adb::kOKAY;
using adb::kOPEN;
using adb::kWRTE;

// The bytes of an Output, piece by piece.
class OutputReader {
 public:
  explicit OutputReader(Output out) : out_(std::move(out)) {}

  // The next piece of at most `n` bytes; empty at the end.
  std::string next(size_t n) {
    std::string piece;
    take(out_.head, headAt_, piece, n);
    while (piece.size() < n && (out_.fillBytes < 0 || filled_ < out_.fillBytes)) {
      size_t room = n - piece.size();
      if (out_.fillBytes >= 0) room = std::min<size_t>(room, out_.fillBytes - filled_);
      piece.append(room, out_.fill);
      filled_ += static_cast<int64_t>(room);
    }
    take(out_.tail, tailAt_, piece, n);
    return piece;
  }

 private:
  static void take(const std::string& from, size_t& at, std::string& piece, size_t n) {
    size_t k = std::min(from.size() - at, n - piece.size());
    piece.append(from, at, k);
    at += k;
  }

  Output out_;
  size_t headAt_ = 0, tailAt_ = 0;
  int64_t filled_ = 0;
};

// Waits for the host's OKAY of stream `mine`. False when the host closed the stream or the
// connection instead.
bool waitOkay(PeerConn& c, uint32_t mine) {
  RawMsg m;
  while (c.readMsg(m)) {
    if (m.arg1 != mine) continue;
    if (m.cmd == kOKAY) return true;
    if (m.cmd == kCLSE) return false;
  }
  return false;
}

}  // namespace

RawSpeaker::RawSpeaker(std::string ip, std::function<void(PeerConn&)> script) : ip_(std::move(ip)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip_.c_str(), &sa.sin_addr);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(listenFd_, 64) != 0) {
    return;
  }
  socklen_t len = sizeof sa;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  acceptor_ = std::thread([this, script = std::move(script)] {
    for (;;) {
      int fd = ::accept(listenFd_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      fds_.push_back(fd);
      conns_.emplace_back([fd, script] {
        PeerConn conn(fd);
        script(conn);
        ::shutdown(fd, SHUT_RDWR);
      });
    }
  });
}

RawSpeaker::~RawSpeaker() {
  ::shutdown(listenFd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listenFd_);
  std::vector<std::thread> conns;
  {
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    conns.swap(conns_);
  }
  for (auto& t : conns) t.join();
  for (int fd : fds_) ::close(fd);
}

Output identityOf(std::string model) {
  Output out;
  out.head = std::move(model) + "\nRAW0001\n19\nuid=0(root) gid=0(root)\n02:1a:11:f0:00:09\n";
  return out;
}

bool hello(PeerConn& c) {
  return c.acceptCnxn(4096, std::string_view("device::ro.product.model=RAW;\0", 30));
}

void answerOpen(PeerConn& c, const RawMsg& open, const Answer& answer, size_t maxData) {
  static std::atomic<uint32_t> nextId{1000};
  const uint32_t host = open.arg0;
  const uint32_t mine = nextId++;
  std::string_view service = open.data;
  if (!service.empty() && service.back() == '\0') service.remove_suffix(1);
  if (!service.starts_with("shell:")) {
    c.send(kCLSE, 0, host);
    return;
  }
  c.send(kOKAY, mine, host);
  OutputReader out(answer(service.substr(6)));
  for (std::string piece = out.next(maxData); !piece.empty(); piece = out.next(maxData)) {
    c.send(kWRTE, mine, host, piece);
    if (!waitOkay(c, mine)) return;
  }
  c.send(kCLSE, mine, host);
}

void serveShells(PeerConn& c, const Answer& answer, size_t maxData) {
  RawMsg m;
  while (c.readMsg(m)) {
    if (m.cmd == kOPEN) answerOpen(c, m, answer, maxData);
  }
}

}  // namespace tolvex::hostile
