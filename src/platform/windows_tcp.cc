// Winsock has no reliable way to wake a thread blocked on a socket by shutting the socket down,
// so every wait here is on two events: the socket's network event and a cancel event that
// `close` signals.
// winsock2.h must come before windows.h.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>
// clang-format on

#include <climits>
#include <mutex>

#include "platform/tcp.h"
#include "platform/tcp_internal.h"

namespace tolvex::platform {

namespace {

using std::chrono::milliseconds;

void startWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

std::string winsockError(int code) {
  char* text = nullptr;
  DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string out = n > 0 && text != nullptr ? std::string(text, n) : fmt::format("error {}", code);
  if (text != nullptr) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.')) {
    out.pop_back();
  }
  return out;
}

bool parseAddress(std::string_view address, sockaddr_in& out) {
  auto hp = splitAddress(address);
  if (!hp) return false;
  ZeroMemory(&out, sizeof out);
  out.sin_family = AF_INET;
  out.sin_port = htons(hp->port);
  return inet_pton(AF_INET, hp->host.c_str(), &out.sin_addr) == 1;
}

// Milliseconds left until `deadline` for a wait, rounded up; INFINITE for none.
DWORD waitTimeout(std::optional<TcpConn::Clock::time_point> deadline) {
  if (!deadline) return INFINITE;
  auto left = *deadline - TcpConn::Clock::now();
  if (left <= TcpConn::Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<milliseconds>(left).count();
  return ms >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
}

}  // namespace

TcpConn::TcpConn(std::uintptr_t sock, std::string address)
    : sock_(sock), address_(std::move(address)) {
  cancelEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  netEvent_ = WSACreateEvent();
  // Also makes the socket non-blocking.
  WSAEventSelect(static_cast<SOCKET>(sock_), static_cast<WSAEVENT>(netEvent_),
                 FD_READ | FD_WRITE | FD_CLOSE);
}

TcpConn::~TcpConn() {
  closesocket(static_cast<SOCKET>(sock_));
  if (netEvent_ != nullptr) WSACloseEvent(static_cast<WSAEVENT>(netEvent_));
  if (cancelEvent_ != nullptr) CloseHandle(static_cast<HANDLE>(cancelEvent_));
}

Result<std::unique_ptr<TcpConn>> TcpConn::dial(std::string_view address, milliseconds timeout) {
  startWinsock();
  sockaddr_in sa;
  if (!parseAddress(address, sa)) return fail(fmt::format("dial {}: bad address", address));
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    return fail(fmt::format("dial {}: {}", address, winsockError(WSAGetLastError())));
  }
  auto bail = [&](std::string_view why) {
    closesocket(s);
    return fail(fmt::format("dial {}: {}", address, why));
  };
  u_long nonBlocking = 1;
  if (ioctlsocket(s, FIONBIO, &nonBlocking) != 0) return bail(winsockError(WSAGetLastError()));
  if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int err = WSAGetLastError();
    if (err != WSAEWOULDBLOCK) return bail(winsockError(err));
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    auto ms = timeout.count() < 0 ? 0 : timeout.count();
    timeval tv{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
    int n = ::select(0, nullptr, &writable, &failed, &tv);
    if (n == SOCKET_ERROR) return bail(winsockError(WSAGetLastError()));
    if (n == 0) return bail(kTimeoutText);
    if (FD_ISSET(s, &failed)) {
      int soErr = 0;
      int len = sizeof soErr;
      getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soErr), &len);
      return bail(winsockError(soErr != 0 ? soErr : WSAECONNREFUSED));
    }
  }
  return std::unique_ptr<TcpConn>(
      new TcpConn(static_cast<std::uintptr_t>(s), std::string(address)));
}

Status TcpConn::setNoDelay(bool on) {
  BOOL v = on ? TRUE : FALSE;
  if (setsockopt(static_cast<SOCKET>(sock_), IPPROTO_TCP, TCP_NODELAY,
                 reinterpret_cast<const char*>(&v), sizeof v) != 0) {
    return fail(opError("setsockopt", winsockError(WSAGetLastError())));
  }
  return {};
}

Status TcpConn::wait(bool, std::string_view op) {
  if (closed_.load()) return fail(opError(op, kClosedText));
  DWORD timeout = waitTimeout(deadline());
  if (timeout == 0) return fail(opError(op, kTimeoutText));
  HANDLE events[2] = {static_cast<HANDLE>(cancelEvent_), static_cast<HANDLE>(netEvent_)};
  DWORD r = WaitForMultipleObjects(2, events, FALSE, timeout);
  if (closed_.load() || r == WAIT_OBJECT_0) return fail(opError(op, kClosedText));
  if (r == WAIT_TIMEOUT) return fail(opError(op, kTimeoutText));
  if (r == WAIT_FAILED) return fail(opError(op, winsockError(static_cast<int>(GetLastError()))));
  // Resets the network event; the next send or recv reports what happened.
  WSANETWORKEVENTS seen;
  WSAEnumNetworkEvents(static_cast<SOCKET>(sock_), static_cast<WSAEVENT>(netEvent_), &seen);
  return {};
}

Result<std::size_t> TcpConn::read(std::span<std::byte> buf) {
  for (;;) {
    if (closed_.load()) return fail(opError("read", kClosedText));
    if (waitTimeout(deadline()) == 0) return fail(opError("read", kTimeoutText));
    int len =
        buf.size() > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(buf.size());
    int n = ::recv(static_cast<SOCKET>(sock_), reinterpret_cast<char*>(buf.data()), len, 0);
    if (n >= 0) {
      if (n == 0 && closed_.load()) return fail(opError("read", kClosedText));
      return static_cast<std::size_t>(n);
    }
    int err = WSAGetLastError();
    if (err != WSAEWOULDBLOCK) {
      if (closed_.load()) return fail(opError("read", kClosedText));
      return fail(opError("read", winsockError(err)));
    }
    if (auto w = wait(true, "read"); !w) return std::unexpected(w.error());
  }
}

Status TcpConn::write(std::span<const std::byte> data) {
  while (!data.empty()) {
    if (closed_.load()) return fail(opError("write", kClosedText));
    if (waitTimeout(deadline()) == 0) return fail(opError("write", kTimeoutText));
    int len =
        data.size() > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(data.size());
    int n = ::send(static_cast<SOCKET>(sock_), reinterpret_cast<const char*>(data.data()), len, 0);
    if (n >= 0) {
      data = data.subspan(static_cast<std::size_t>(n));
      continue;
    }
    int err = WSAGetLastError();
    if (err != WSAEWOULDBLOCK) {
      if (closed_.load()) return fail(opError("write", kClosedText));
      return fail(opError("write", winsockError(err)));
    }
    if (auto w = wait(false, "write"); !w) return w;
  }
  return {};
}

void TcpConn::close() {
  if (closed_.exchange(true)) return;
  SetEvent(static_cast<HANDLE>(cancelEvent_));
  shutdown(static_cast<SOCKET>(sock_), SD_BOTH);
}

}  // namespace tolvex::platform
