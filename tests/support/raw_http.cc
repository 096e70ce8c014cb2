#include "support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>

namespace tolvex::testing {
namespace {

bool equalsNoCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

int msUntil(std::chrono::steady_clock::time_point end) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<int64_t>(left.count(), 0));
}

}  // namespace

RawConn::RawConn(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawConn::~RawConn() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConn::send(std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool RawConn::readSome(std::chrono::steady_clock::time_point end) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, msUntil(end)) <= 0) return false;
  char buf[16384];
  auto n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  in_.append(buf, static_cast<size_t>(n));
  return true;
}

std::optional<std::string> RawConn::answer(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto headEnd = in_.find("\r\n\r\n");
    if (headEnd != std::string::npos) {
      std::string_view head(in_.data(), headEnd + 4);
      if (statusOf(head) / 100 == 1) {
        in_.erase(0, head.size());
        continue;
      }
      auto length = headerOf(head, "Content-Length");
      size_t whole = head.size() + (length.empty() ? 0 : std::stoul(length));
      if (in_.size() >= whole) {
        std::string out = in_.substr(0, whole);
        in_.erase(0, whole);
        return out;
      }
    }
    if (!readSome(end)) return std::nullopt;
  }
}

bool RawConn::closedWithin(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, msUntil(end)) <= 0) return false;
    char buf[16384];
    if (::recv(fd_, buf, sizeof buf, 0) <= 0) return true;
  }
}

int statusOf(std::string_view answer) {
  if (!answer.starts_with("HTTP/1.") || answer.size() < 12) return 0;
  auto code = answer.substr(9, 3);
  if (!std::all_of(code.begin(), code.end(), ::isdigit)) return 0;
  return std::stoi(std::string(code));
}

std::string_view bodyOf(std::string_view answer) {
  auto headEnd = answer.find("\r\n\r\n");
  return headEnd == std::string_view::npos ? std::string_view() : answer.substr(headEnd + 4);
}

std::string headerOf(std::string_view answer, std::string_view name) {
  auto head = answer.substr(0, answer.find("\r\n\r\n"));
  size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos) {
    pos += 2;
    auto lineEnd = head.find("\r\n", pos);
    auto line = head.substr(
        pos, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - pos);
    auto colon = line.find(':');
    if (colon != std::string_view::npos && equalsNoCase(line.substr(0, colon), name)) {
      auto value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
    pos = lineEnd;
  }
  return "";
}

std::optional<int64_t> procStatus(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':') {
      return std::stoll(line.substr(key.size() + 1));
    }
  }
  return std::nullopt;
}

}  // namespace tolvex::testing
