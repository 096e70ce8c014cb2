// Start-up against an instance that is already running, with real processes of build/tolvex.
// A stand-in for "another program or another version" is an HTTP server in this test.
#include <gtest/gtest.h>
#include <httplib.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "support/process.h"

namespace tolvex {
namespace {

using namespace std::chrono_literals;
using tolvex::testing::Child;
using tolvex::testing::readFile;
using tolvex::testing::waitFor;

class HandOverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tolvex::testing::tempDir("handover");
    dataDir_ = home_ + "/Sorvane-Tolvex";
    std::filesystem::create_directories(dataDir_);
    // Without a display the window goes to the system's default handler; this stand-in records
    // the addresses it is given instead of opening anything.
    bin_ = tolvex::testing::tempDir("handover-bin");
    std::ofstream(bin_ + "/xdg-open") << "#!/bin/sh\necho \"$1\" >> " << bin_ << "/opened\n";
    std::filesystem::permissions(bin_ + "/xdg-open", std::filesystem::perms::owner_all);
  }

  std::unique_ptr<Child> launch(std::vector<std::string> args) {
    // The release server's address is a dead loopback port: nothing leaves the machine.
    args.insert(args.begin(),
                {tolvex::testing::buildDir() + "/tolvex", "-base", "http://127.0.0.1:1"});
    return std::make_unique<Child>(
        args, std::map<std::string, std::string>{{"XDG_CONFIG_HOME", home_},
                                                 {"PATH", bin_ + ":" + std::getenv("PATH")},
                                                 {"DISPLAY", ""},
                                                 {"WAYLAND_DISPLAY", ""}});
  }
  // The addresses handed to the system's opener so far, one per line.
  std::string opened() { return readFile(bin_ + "/opened").value_or(""); }
  std::string portFile() { return readFile(dataDir_ + "/port.txt").value_or(""); }
  std::string appLog() { return readFile(dataDir_ + "/app.log").value_or(""); }
  void writePortFile(const std::string& text) { std::ofstream(dataDir_ + "/port.txt") << text; }
  // Whether this program answers on `port`; false also while the port file is being rewritten.
  bool answers(const std::string& port) {
    int n = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    if (ec != std::errc() || p != port.data() + port.size() || n <= 0) return false;
    httplib::Client c("127.0.0.1", n);
    c.set_connection_timeout(1s);
    auto r = c.Get("/api/hello");
    return r && r->body == "ok 1.1.3";
  }
  // Starts a first instance and waits until it serves; returns its port text.
  std::string startFirst(std::unique_ptr<Child>& first) {
    first = launch({"-nobrowser"});
    EXPECT_TRUE(waitFor([&] { return !portFile().empty() && answers(portFile()); }, 10s));
    return portFile();
  }

  std::string home_, dataDir_, bin_;
};

// Another program, or another version of this one, listening where port.txt points.
class Impostor {
 public:
  Impostor(std::string hello, std::string quitAnswer) {
    server_.Get("/api/hello", [hello](const httplib::Request&, httplib::Response& res) {
      res.set_content(hello, "text/plain");
    });
    server_.Post("/api/quit",
                 [this, quitAnswer](const httplib::Request& req, httplib::Response& res) {
                   std::lock_guard lock(mu_);
                   quits_.push_back(req.get_header_value("Content-Type") + "|" + req.body);
                   res.set_content(quitAnswer, "text/plain");
                 });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Impostor() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::vector<std::string> quits() {
    std::lock_guard lock(mu_);
    return quits_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> quits_;
};

TEST_F(HandOverTest, SecondStartOfSameVersionOpensTheFirstAndExits) {
  std::unique_ptr<Child> first;
  std::string port = startFirst(first);
  ASSERT_FALSE(port.empty());
  for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"-nobrowser"}}) {
    SCOPED_TRACE(args.empty() ? "plain" : "-nobrowser");
    auto before = std::filesystem::last_write_time(dataDir_ + "/port.txt");
    auto second = launch(args);
    EXPECT_EQ(second->wait(10s), 0);
    EXPECT_EQ(second->out(), "") << "the second start must not bind or announce an address";
    EXPECT_EQ(portFile(), port);
    EXPECT_EQ(std::filesystem::last_write_time(dataDir_ + "/port.txt"), before);
    EXPECT_TRUE(waitFor(
        [&] { return opened().find("http://127.0.0.1:" + port + "/\n") != std::string::npos; }, 5s))
        << opened();
  }
  EXPECT_EQ(first->wait(0ms), std::nullopt) << "the first instance keeps running";
}

TEST_F(HandOverTest, IdleOtherVersionIsAskedToQuitAndReplaced) {
  Impostor older("ok 1.0.9", "ok");
  writePortFile(" " + std::to_string(older.port()) + "\n");
  auto t0 = std::chrono::steady_clock::now();
  auto next = launch({"-nobrowser"});
  ASSERT_TRUE(
      waitFor([&] { return portFile() != " " + std::to_string(older.port()) + "\n"; }, 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1s) << "waits for the old one to go";
  EXPECT_EQ(older.quits(), (std::vector<std::string>{"text/plain|"}));
  EXPECT_TRUE(waitFor([&] { return answers(portFile()); }, 5s));
  EXPECT_NE(portFile(), std::to_string(older.port()));
}

TEST_F(HandOverTest, BusyOtherVersionKeepsRunning) {
  Impostor older("ok 1.0.9", "busy");
  writePortFile(std::to_string(older.port()));
  auto next = launch({"-nobrowser"});
  EXPECT_EQ(next->wait(10s), 0);
  EXPECT_EQ(next->out(), "");
  EXPECT_EQ(portFile(), std::to_string(older.port()));
  EXPECT_EQ(older.quits().size(), 1u);
  EXPECT_TRUE(waitFor(
      [&] { return opened() == "http://127.0.0.1:" + std::to_string(older.port()) + "/\n"; }, 5s))
      << opened();
}

TEST_F(HandOverTest, ForeignProgramOrDeadPortMeansNormalStart) {
  struct Case {
    const char* name;
    std::string hello;  // empty: nobody listens on the port
    size_t quits;
  };
  const Case kCases[] = {
      {"foreign program", "hello from a printer", 1},
      {"dead port", "", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::optional<Impostor> other;
    int port = 0;
    if (!c.hello.empty()) {
      other.emplace(c.hello, "whatever");
      port = other->port();
    } else {
      httplib::Server probe;  // bind and release a port, so nobody listens there
      port = probe.bind_to_any_port("127.0.0.1");
    }
    writePortFile(std::to_string(port));
    auto next = launch({"-nobrowser"});
    ASSERT_TRUE(waitFor([&] { return portFile() != std::to_string(port); }, 10s));
    EXPECT_TRUE(waitFor([&] { return answers(portFile()); }, 5s));
    if (other) {
      EXPECT_EQ(other->quits().size(), c.quits);
    }
    next->kill();
    next->wait(5s);
  }
}

TEST_F(HandOverTest, ExplicitPortSkipsHandOverAndFailsWhenTaken) {
  std::unique_ptr<Child> first;
  std::string port = startFirst(first);
  auto second = launch({"-nobrowser", "-port", port});
  EXPECT_EQ(second->wait(10s), 1);
  EXPECT_NE(appLog().find("listen tcp 127.0.0.1:" + port + ": bind:"), std::string::npos)
      << appLog();
  EXPECT_EQ(opened(), "") << "no hand-over was tried";
  EXPECT_EQ(first->wait(0ms), std::nullopt);
}

TEST_F(HandOverTest, MalformedCommandLineExitsTwoWithUsage) {
  auto bad = launch({"-nosuch"});
  EXPECT_EQ(bad->wait(10s), 2);
  EXPECT_NE(bad->err().find("flag provided but not defined: -nosuch"), std::string::npos);
  EXPECT_NE(bad->err().find("Usage of tolvex:"), std::string::npos);
  auto help = launch({"-h"});
  EXPECT_EQ(help->wait(10s), 0);
  EXPECT_NE(help->err().find("-nobrowser"), std::string::npos);
}

}  // namespace
}  // namespace tolvex
