// The local service's request path as a local program or a web page could drive it: the input
// is sent as it stands over one connection to the program's own HTTP server (cpp-httplib's
// parser inside our bounds), with the program's guard in front of a handler. Whatever the bytes
// hold (pipelined requests, bodies with and without lengths, chunks, odd methods, Expect), a
// request reaches the handler only after the guard has passed it, with its head alone, and every
// answer is an HTTP answer. The server ends the exchange once the client has ended its side.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "app/app_impl.h"
#include "app/http_util.h"
#include "app/local_server.h"
#include "check.h"

namespace tolvex::fuzzing {
namespace {

// Far above what any input needs (see scripted_peer.h): a guard against hangs only.
constexpr std::chrono::seconds kGuard{20};

std::atomic<int> passed{0};   // heads the guard passed during the current input
std::atomic<int> handled{0};  // requests that reached the handler

struct Service {
  LocalServer server;
  int port = -1;
  std::thread serving;

  Service()
      : server(
            limits(),
            [](const httplib::Request& req, httplib::Response& res) {
              if (guardPasses(req)) {
                ++passed;
                return false;
              }
              answerError(res, 403, "forbidden");
              return true;
            },
            [](const httplib::Request& req, httplib::Response& res) {
              ++handled;
              FUZZ_CHECK(guardPasses(req));
              FUZZ_CHECK(req.body.empty());
              answerOK(res);
            }) {
    port = server.bind("127.0.0.1", 0);
    FUZZ_CHECK(port > 0);
    serving = std::thread([this] { server.serve(); });
  }

  static ServerLimits limits() {
    ServerLimits l;
    l.exchangeTimeout = kGuard;
    l.keepAliveTimeout = kGuard;
    return l;
  }
};

Service& service() {
  static Service* s = [] {
    std::signal(SIGPIPE, SIG_IGN);
    // Serves until the process exits, and then stops, so that the threads of its connections
    // are joined rather than left running or unjoined.
    std::atexit([] {
      s->server.stop();
      s->serving.join();
    });
    return new Service;
  }();
  return *s;
}

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  FUZZ_CHECK(fd >= 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return fd;
  // A signal (libFuzzer's own alarm) may cut a connect that waits in a full listen backlog; the
  // connection is still being made, and the socket tells when it is.
  FUZZ_CHECK(errno == EINTR);
  pollfd p{fd, POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0) FUZZ_CHECK(errno == EINTR);
  int error = -1;
  socklen_t length = sizeof error;
  FUZZ_CHECK(::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0);
  return fd;
}

// Sends `input` and ends the sending side, reading answers all the while so that neither side
// waits on a full buffer. Returns everything the server sent until it closed.
std::string exchange(int fd, std::string_view input) {
  std::string answer;
  auto deadline = std::chrono::steady_clock::now() + kGuard;
  bool sending = true;
  if (input.empty()) {
    ::shutdown(fd, SHUT_WR);
    sending = false;
  }
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    FUZZ_CHECK(left.count() > 0);  // the server neither answered to the end nor closed
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    if (sending && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::send(fd, input.data(), input.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) input.remove_prefix(static_cast<size_t>(n));
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) input = {};  // closed on us
      if (input.empty()) {
        ::shutdown(fd, SHUT_WR);
        sending = false;
      }
    }
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
      char buf[16384];
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return answer;
      if (n > 0) answer.append(buf, static_cast<size_t>(n));
    }
  }
}

bool isStatusLine(std::string_view text) {
  if (!text.starts_with("HTTP/1.1 ") || text.size() < 12) return false;
  for (char c : text.substr(9, 3)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void run(std::string_view input) {
  Service& s = service();
  passed = 0;
  handled = 0;
  int fd = connectTo(s.port);
  std::string answer = exchange(fd, input);
  ::close(fd);
  FUZZ_CHECK(answer.empty() || isStatusLine(answer));
  // The connection's thread has counted before it closed the connection.
  FUZZ_CHECK(handled.load() <= passed.load());
}

}  // namespace
}  // namespace tolvex::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tolvex::fuzzing::run(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
