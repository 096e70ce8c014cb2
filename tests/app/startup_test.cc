// Start-up's hand-over against what a port file may hold and against a running program that
// answers slowly, with the App in this process and its time limits shortened.
#include <gtest/gtest.h>
#include <httplib.h>
#ifndef _WIN32
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/app.h"
#include "support/process.h"

namespace tolvex {
namespace {

using namespace std::chrono_literals;

TEST(PortFromFile, TakesOnlyAPortNumber) {
  struct Case {
    std::string_view text;
    std::optional<int> port;
  };
  const Case kCases[] = {
      {"17310", 17310},
      {" 17310\n", 17310},
      {"1", 1},
      {"65535", 65535},
      {"00080", 80},
      {"", std::nullopt},
      {"0", std::nullopt},
      {"65536", std::nullopt},
      {"99999", std::nullopt},
      {"000080", std::nullopt},
      {"99999999999", std::nullopt},
      {"-1", std::nullopt},
      {"+80", std::nullopt},
      {"80x", std::nullopt},
      {"8 0", std::nullopt},
      {"0x50", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(portFromFile(c.text), c.port);
  }
}

// An App in this process whose data directory holds a port file written by the test.
class StartUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = tolvex::testing::tempDir("startup");
    dataDir_ = std::filesystem::path(base_) / "Sorvane-Tolvex";
    std::filesystem::create_directories(dataDir_);
  }
  void TearDown() override {
    if (app_) app_->stop();
  }

  // Starts an App with the hand-over limit `limit`; returns start()'s result.
  std::optional<int> start(std::chrono::milliseconds limit) {
    AppEnv env;
    env.base = base_;
    env.out = &out_;
    env.exit = [](int) {};
    env.openUI = [this](const std::string& url) {
      std::lock_guard lock(mu_);
      opened_.push_back(url);
    };
    env.timings.handoverTimeout = limit;
    env.timings.handoverWait = 10ms;
    app_ = std::make_unique<App>(env);
    // The release server's address is a dead loopback port: nothing leaves the machine.
    return app_->start({"-nobrowser", "-base", "http://127.0.0.1:1"});
  }
  void writePortFile(const std::string& text) {
    std::ofstream(dataDir_ / "port.txt", std::ios::binary) << text;
  }
  std::string portFile() {
    return tolvex::testing::readFile((dataDir_ / "port.txt").string()).value_or("");
  }
  std::vector<std::string> opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }

  std::string base_;
  std::filesystem::path dataDir_;
  std::ostringstream out_;
  std::unique_ptr<App> app_;
  std::mutex mu_;
  std::vector<std::string> opened_;
};

// A program listening on a fixed port that counts the requests it gets.
class Listener {
 public:
  // Binds the highest free port at or below `highest`.
  explicit Listener(int highest) {
    server_.Get(".*", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      res.set_content("ok 0.0.1", "text/plain");
    });
    server_.Post(".*", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      res.set_content("ok", "text/plain");
    });
    for (port_ = highest; port_ > 1024; --port_) {
      if (server_.bind_to_port("127.0.0.1", port_)) break;
    }
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Listener() {
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  int requests() const { return requests_; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> requests_{0};
};

TEST_F(StartUpTest, AnythingButAPortNumberIsAStaleFile) {
  // 99999 read as a 16-bit port would be 34463: someone else's service there must hear nothing.
  Listener wrapped(99999 - 65536);
  ASSERT_GT(wrapped.port(), 1024);
  const std::string kTexts[] = {
      "99999999999", std::to_string(wrapped.port() + 65536), "0", "-1", "+80", "80x", "",
  };
  for (const auto& text : kTexts) {
    SCOPED_TRACE(text);
    if (app_) app_->stop();
    writePortFile(text);
    ASSERT_EQ(start(2s), std::nullopt) << "a normal start serves";
    EXPECT_EQ(portFile(), std::to_string(app_->port())) << "and rewrites the port file";
    EXPECT_TRUE(opened().empty());
  }
  EXPECT_EQ(wrapped.requests(), 0);
}

// The dripping peer is POSIX only.
#ifndef _WIN32
// Accepts one connection, reads the request, then sends `prefix` at once and `drip` one byte
// every `every`, until the client goes away.
class Dripper {
 public:
  Dripper(std::string prefix, std::string drip, std::chrono::milliseconds every) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 4);
    thread_ = std::thread([=, this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      ::recv(c, buf, sizeof buf, 0);
      bool alive = ::send(c, prefix.data(), prefix.size(), MSG_NOSIGNAL) >= 0;
      for (size_t i = 0; alive && i < drip.size() && !stop_; ++i) {
        std::this_thread::sleep_for(every);
        alive = ::send(c, &drip[i], 1, MSG_NOSIGNAL) == 1;
      }
      ::close(c);
    });
  }
  ~Dripper() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(StartUpTest, HandOverLimitCoversTheWholeRequest) {
  // The answer of this same version, so a hand-over that waited for all of it would end the
  // start: every byte comes well within the limit, the whole answer long after it.
  const std::string kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nok 1.1.3";
  struct Case {
    const char* name;
    size_t sentAtOnce;
  };
  const Case kCases[] = {{"head dripped", 9}, {"body dripped", kAnswer.size() - 8}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (app_) app_->stop();
    Dripper slow(kAnswer.substr(0, c.sentAtOnce), kAnswer.substr(c.sentAtOnce), 100ms);
    writePortFile(std::to_string(slow.port()));
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(start(300ms), std::nullopt) << "the slow answer counts as no answer";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 700ms);
    EXPECT_TRUE(opened().empty());
    EXPECT_EQ(portFile(), std::to_string(app_->port()));
  }
}
#endif  // _WIN32

}  // namespace
}  // namespace tolvex
