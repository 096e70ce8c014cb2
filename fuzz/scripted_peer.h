// A scripted ADB peer over a socket pair for the fuzz targets, and the wire form of one ADB
// message.
#pragma once

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "adb/connection.h"
#include "check.h"
#include "platform/tcp.h"

namespace tolvex::fuzzing {

// The time limits given to the code under test. The peer never keeps it waiting (its script is
// sent and its side ended before the code under test starts), so they are only a guard, set far
// above what any input needs: fuzzing runs niced on shared cores, where a unit that takes 100 ms
// of CPU time can take seconds. A unit that waits for nothing shows in the fuzzer's statistics
// ("slowest_unit_time_sec").
inline constexpr std::chrono::seconds kGuard{20};

// One ADB message as a speaker sends it: header with length, checksum and magic, then `data`.
inline std::string adbMessage(std::uint32_t cmd, std::uint32_t arg0, std::uint32_t arg1,
                              std::string_view data = {}) {
  std::uint32_t sum = 0;
  for (unsigned char c : data) sum += c;
  std::string out;
  for (std::uint32_t v :
       {cmd, arg0, arg1, static_cast<std::uint32_t>(data.size()), sum, cmd ^ 0xFFFFFFFFu}) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  }
  out.append(data);
  return out;
}

// Reads and drops what the code under test writes to its peers, on one thread for the whole
// process, so that a peer's socket never fills up. The code under test never waits for this
// thread: a peer joins with `add` and leaves with `release`, which hands its socket over to be
// closed here, so no lock is shared and a socket is never closed while it is being read.
class Drain {
 public:
  static Drain& instance() {
    static Drain* drain = new Drain;  // never destroyed: its thread runs until the process ends
    return *drain;
  }

  void add(int fd) { watch(fd); }

  // The drain closes `fd` once it has read what is there; the caller must not use it again.
  void release(int fd) {
    // The pipe is full when the drain lags far behind (its process starved on shared cores):
    // the write then waits, and a signal (libFuzzer's own timer) may cut that wait.
    ssize_t n;
    do {
      n = ::write(released_[1], &fd, sizeof fd);
    } while (n < 0 && errno == EINTR);
    if (n != sizeof fd) std::abort();
  }

 private:
  Drain() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    if (epoll_ < 0 || ::pipe2(released_, O_CLOEXEC) != 0) std::abort();
    watch(released_[0]);
    std::thread([this] { run(); }).detach();
  }

  void watch(int fd) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = fd;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e) != 0) std::abort();
  }

  void run() {
    epoll_event events[64];
    static char sink[65536];
    for (;;) {
      int n = ::epoll_wait(epoll_, events, 64, -1);
      bool releases = false;
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == released_[0]) {
          releases = true;
          continue;
        }
        while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
      }
      // Closed only after this round's reads, so that no descriptor read above was reused.
      if (releases) closeReleased();
    }
  }

  void closeReleased() {
    int fds[64];
    ssize_t n = ::read(released_[0], fds, sizeof fds);
    for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof(int)); ++i) {
      ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fds[i], nullptr);
      ::close(fds[i]);
    }
  }

  int epoll_;
  int released_[2];  // the pipe that carries released descriptors to the drain's thread
};

// The speaker's side of one connection, played from a script: the script's bytes are sent as
// they stand and the sending side is then ended, so that the code under test reads the script
// and then the end of the connection; what it writes is dropped (Drain). `conn` is the other
// end, for an Adb to own. Scripts are sent whole up front and so must fit the socket buffer:
// longer ones are cut at kMaxScript. Destroy the peer after the code under test is done.
class ScriptedPeer {
 public:
  static constexpr std::size_t kMaxScript = 65536;

  explicit ScriptedPeer(std::string_view script) {
    int fds[2];
    while (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) {
      // Released peers are closed on the drain's thread; when it lags behind, wait for it to
      // give descriptors back rather than stop the run.
      if (errno != EMFILE && errno != ENFILE) std::abort();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    peer_ = fds[1];
    int size = 4 * kMaxScript;
    ::setsockopt(peer_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    script = script.substr(0, kMaxScript);
    while (!script.empty()) {
      ssize_t n = ::send(peer_, script.data(), script.size(), MSG_NOSIGNAL);
      if (n <= 0) std::abort();
      script.remove_prefix(static_cast<std::size_t>(n));
    }
    ::shutdown(peer_, SHUT_WR);
    Drain::instance().add(peer_);
    conn = platform::TcpConn::adopt(static_cast<std::uintptr_t>(fds[0]), "speaker:5555");
  }
  ~ScriptedPeer() { Drain::instance().release(peer_); }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  std::unique_ptr<platform::TcpConn> conn;

 private:
  int peer_ = -1;
};

}  // namespace tolvex::fuzzing
