// The local HTTP service of an App running in this process: guard, routes, state document,
// quit and the idle watchdog.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "app/app.h"
#include "app/app_impl.h"
#include "support/process.h"
#include "support/running_app.h"
#ifndef _WIN32
#include "support/raw_http.h"
#endif

namespace tolvex {
namespace {

using namespace std::chrono_literals;
using tolvex::testing::waitFor;

// The release server's address: a dead loopback port, so that nothing leaves the machine.
constexpr const char* kDeadBase = "http://127.0.0.1:1";

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = tolvex::testing::tempDir("service");
    AppEnv env = tolvex::testing::appEnv(base_, out_);
    env.now = [this] { return now_.load(); };
    env.exit = [this](int code) { exitCode_ = code; };
    env.timings.quitDelay = 20ms;
    env.timings.watchdogTick = 20ms;
    env.timings.requestTimeout = 1s;
    ASSERT_EQ(app_.start(env, {"-nobrowser", "-base", kDeadBase}), std::nullopt);
  }
  void TearDown() override { app_.stop(); }

  httplib::Result request(const std::string& method, const std::string& path,
                          httplib::Headers headers = {}) {
    auto cli = app_.client();
    cli.set_read_timeout(5s);
    if (method == "GET") return cli.Get(path.c_str(), headers);
    if (method == "POST") return cli.Post(path.c_str(), headers, "", "text/plain");
    if (method == "PUT") return cli.Put(path.c_str(), headers, "", "text/plain");
    return cli.Delete(path.c_str(), headers);
  }

  void addSpeaker(const std::string& ip, const std::string& state) {
    auto sp = app_->registry().make(ip, 30010);
    sp->update([&](SpeakerFields& s) { s.State = state; });
    app_->registry().replace(sp);
  }

  std::string base_;
  std::atomic<int64_t> now_{1'700'000'000};
  std::atomic<int> exitCode_{-1};
  std::ostringstream out_;
  tolvex::testing::RunningApp app_;
};

TEST_F(ServiceTest, HelloAndStartUpFiles) {
  auto r = request("GET", "/api/hello");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "ok 1.1.3");
  auto dataDir = std::filesystem::path(base_) / "Sorvane-Tolvex";
  EXPECT_EQ(app_->dataDir(), dataDir);
  EXPECT_EQ(tolvex::testing::readFile((dataDir / "port.txt").string()),
            std::to_string(app_->port()));
  EXPECT_TRUE(std::filesystem::is_directory(dataDir / "logs"));
  std::string url = "http://127.0.0.1:" + std::to_string(app_->port()) + "/";
  EXPECT_EQ(out_.str(), "Sorvane – " + url +
                            "\nĐang mở cửa sổ Nâng cấp loa. Đừng đóng cửa sổ này khi đang cài. / "
                            "Opening Speaker Upgrade – keep this window open while installing.\n");
  auto log = tolvex::testing::readFile((dataDir / "app.log").string()).value_or("");
  EXPECT_TRUE(log.ends_with(" start 1.1.3 " + url + "\n")) << log;
  // "YYYY/MM/DD HH:MM:SS " prefix.
  EXPECT_EQ(log[4], '/');
  EXPECT_EQ(log[10], ' ');
  EXPECT_EQ(log[13], ':');
}

TEST_F(ServiceTest, GuardRefusesForeignHostsMethodsAndOrigins) {
  std::string port = std::to_string(app_->port());
  struct Case {
    std::string method, path;
    httplib::Headers headers;
    int status;
  };
  const Case kCases[] = {
      {"GET", "/api/hello", {{"Host", "127.0.0.1:" + port}}, 200},
      {"GET", "/api/hello", {{"Host", "localhost:" + port}}, 200},
      {"GET", "/api/hello", {{"Host", "localhost"}}, 200},
      {"GET", "/api/hello", {{"Host", "LOCALHOST:" + port}}, 403},
      {"GET", "/api/hello", {{"Host", "[::1]:" + port}}, 403},
      {"GET", "/api/hello", {{"Host", ""}}, 403},
      {"GET", "/api/hello", {{"Host", "evil.example:" + port}}, 403},
      {"GET", "/", {{"Host", "speaker.local"}}, 403},
      // Action routes answer only POST.
      {"GET", "/api/scan", {}, 403},
      {"PUT", "/api/quit", {}, 403},
      {"DELETE", "/api/install", {}, 403},
      {"GET", "/api/add", {}, 403},
      {"GET", "/api/ci", {}, 403},
      {"GET", "/api/open", {}, 403},
      // POSTs to the API from a foreign page are refused; no Origin passes.
      {"POST", "/api/state", {{"Origin", "http://evil.example"}}, 403},
      {"POST", "/api/state", {{"Origin", "null"}}, 403},
      {"POST", "/api/state", {{"Origin", "http://127.0.0.1"}}, 403},
      {"POST", "/api/state", {{"Origin", "http://127.0.0.1:" + port}}, 200},
      {"POST", "/api/state", {{"Origin", "http://localhost:1"}}, 200},
      {"POST", "/api/state", {{"Origin", ""}}, 200},
      {"POST", "/api/state", {}, 200},
      {"GET", "/api/state", {{"Origin", "http://evil.example"}}, 200},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + ::testing::PrintToString(c.headers));
    auto r = request(c.method, c.path, c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(r->body, "forbidden\n");
      EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
    }
  }
  EXPECT_EQ(exitCode_.load(), -1) << "no refused request may reach /api/quit";
}

#ifndef _WIN32
// The raw client is POSIX only.
using tolvex::testing::RawConn;

// Requests as a raw client may send them, one after another on one connection: a POST without
// Content-Length has no body and is answered at once, and every method token is answered.
TEST_F(ServiceTest, EveryMethodTokenAndBodilessPostAnsweredAtOnce) {
  struct Case {
    std::string method, path, host;
    int status;
    std::string body;
  };
  const Case kCases[] = {
      {"POST", "/api/hello", "127.0.0.1", 200, "ok 1.1.3"},
      {"POST", "/api/quit", "127.0.0.1", 200, "busy"},
      {"FOO", "/api/hello", "127.0.0.1", 200, "ok 1.1.3"},
      {"PROPFIND", "/api/hello", "localhost", 200, "ok 1.1.3"},
      {"M-SEARCH", "/api/hello", "127.0.0.1", 200, "ok 1.1.3"},
      {"get", "/api/hello", "127.0.0.1", 200, "ok 1.1.3"},
      {"TRACE", "/api/hello", "127.0.0.1", 200, "ok 1.1.3"},
      {"CONNECT", "/api/hello", "127.0.0.1", 200, "ok 1.1.3"},
      {"FOO", "/missing.js", "127.0.0.1", 404, "404 page not found\n"},
      {"BREW", "/api/quit", "127.0.0.1", 403, "forbidden\n"},
      {"FOO", "/api/hello", "evil.example", 403, "forbidden\n"},
  };
  addSpeaker("10.0.0.2", "busy");  // so that /api/quit answers without ending anything
  RawConn conn(app_->port());
  ASSERT_TRUE(conn.ok());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.host);
    ASSERT_TRUE(conn.send(c.method + " " + c.path + " HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n"));
    auto answer = conn.answer(500ms);
    ASSERT_TRUE(answer) << "no answer in time";
    EXPECT_EQ(tolvex::testing::statusOf(*answer), c.status);
    EXPECT_EQ(tolvex::testing::bodyOf(*answer), c.body);
  }
  auto state = RawConn(app_->port());
  ASSERT_TRUE(state.send("POST /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  auto answer = state.answer(500ms);
  ASSERT_TRUE(answer);
  EXPECT_EQ(tolvex::testing::statusOf(*answer), 200);
  EXPECT_TRUE(tolvex::testing::bodyOf(*answer).starts_with("{\"dataDir\""));
}

// A request that the server refuses before the guard sees it (a malformed Range, a malformed
// head) ends its connection: the body it announced is never taken for a request of its own.
TEST_F(ServiceTest, RequestRefusedUnreadEndsItsConnection) {
  const std::string quit = "POST /api/quit HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  struct Case {
    const char* name;
    std::string head;
  };
  const Case kCases[] = {
      {"bad Range", "POST /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=z\r\n"},
      {"header line too long",
       "POST /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: " + std::string(9000, 'a') + "\r\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RawConn conn(app_->port());
    ASSERT_TRUE(
        conn.send(c.head + "Content-Length: " + std::to_string(quit.size()) + "\r\n\r\n" + quit));
    auto answer = conn.answer(500ms);
    ASSERT_TRUE(answer);
    EXPECT_GE(tolvex::testing::statusOf(*answer), 400);
    EXPECT_TRUE(conn.closedWithin(500ms)) << "the body was read as a request";
  }
  EXPECT_EQ(exitCode_.load(), -1) << "the body reached /api/quit";
}

// A client that sends its request a little at a time is cut off at the request time limit
// (1 s here), wherever in the request it is.
TEST_F(ServiceTest, SlowRequestIsCutOff) {
  struct Case {
    const char* name;
    std::string start, drip;
  };
  const Case kCases[] = {
      {"head", "GET /api/state HTTP/1.1\r\n", "X-Slow: 1\r\n"},
      {"body", "POST /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n", "x"},
      {"nothing", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RawConn slow(app_->port());
    ASSERT_TRUE(slow.send(c.start));
    auto t0 = std::chrono::steady_clock::now();
    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() - t0 < 4s) {
      slow.send(c.drip);
      closed = slow.closedWithin(200ms);
    }
    EXPECT_TRUE(closed);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  }
}
#endif  // _WIN32

TEST_F(ServiceTest, PageFilesAreServedUncached) {
  struct Case {
    std::string path;
    int status;
    std::string type;
  };
  const Case kCases[] = {
      {"/", 200, "text/html; charset=utf-8"},
      {"/index.html", 200, "text/html; charset=utf-8"},
      {"/i18n.js", 200, "text/javascript; charset=utf-8"},
      {"/guide.js", 200, "text/javascript; charset=utf-8"},
      {"/icon.svg", 200, "image/svg+xml"},
      {"/missing.js", 404, "text/plain; charset=utf-8"},
      {"/ui/index.html", 404, "text/plain; charset=utf-8"},
      {"/../index.html", 404, "text/plain; charset=utf-8"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    auto r = request("GET", c.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
    EXPECT_EQ(r->get_header_value("Content-Type"), c.type);
  }
  auto index = request("GET", "/");
  ASSERT_TRUE(index);
  auto onDisk = tolvex::testing::readFile(std::string(TOLVEX_SOURCE_DIR) + "/ui/index.html");
  EXPECT_EQ(index->body, onDisk);
}

TEST_F(ServiceTest, StateDocumentShapeAndOrder) {
  addSpeaker("192.168.1.10", "found");
  addSpeaker("192.168.1.9", "busy");
  addSpeaker("10.0.0.2", "done");
  now_ = 1'700'000'123;
  auto r = request("GET", "/api/state");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
  ASSERT_TRUE(r->body.ends_with("}\n"));
  EXPECT_EQ(app_->lastSeen().load(), 1'700'000'123);
  auto doc = nlohmann::ordered_json::parse(r->body);
  std::vector<std::string> keys;
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"dataDir", "nets", "os", "pack", "round", "scanning",
                                            "speakers", "ver"}));
  EXPECT_EQ(doc["dataDir"], app_->dataDir().string());
#ifdef _WIN32
  EXPECT_EQ(doc["os"], "windows");
#else
  EXPECT_EQ(doc["os"], "linux");
#endif
  EXPECT_EQ(doc["ver"], "1.1.3");
  EXPECT_TRUE(doc["scanning"].is_boolean());
  EXPECT_TRUE(doc["round"].is_number_integer());
  EXPECT_TRUE(doc["pack"].is_object());
  EXPECT_TRUE(doc["nets"].is_null() || doc["nets"].is_array());
  std::vector<std::string> ips;
  for (auto& s : doc["speakers"]) ips.push_back(s["ip"]);
  EXPECT_EQ(ips, (std::vector<std::string>{"10.0.0.2", "192.168.1.9", "192.168.1.10"}));
  EXPECT_EQ(doc["speakers"][1]["state"], "busy");
  EXPECT_EQ(doc["speakers"][1]["pct"], -1);
  EXPECT_EQ(doc["speakers"][1].size(), 25u);
}

TEST_F(ServiceTest, RefusedStateRequestDoesNotCountAsSeen) {
  now_ = 1'700'000'500;
  auto r = request("POST", "/api/state", {{"Origin", "http://evil.example"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(app_->lastSeen().load(), 1'700'000'000);
  r = request("PUT", "/api/state");
  ASSERT_TRUE(r);
  EXPECT_EQ(app_->lastSeen().load(), 1'700'000'500);
}

TEST_F(ServiceTest, QuitRefusesWhileBusy) {
  addSpeaker("10.0.0.2", "busy");
  auto r = request("POST", "/api/quit");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "busy");
  std::this_thread::sleep_for(100ms);  // longer than the quit delay: nothing may happen
  EXPECT_EQ(exitCode_.load(), -1);

  app_->registry().find("10.0.0.2")->set([](SpeakerFields& s) { s.State = "done"; });
  r = request("POST", "/api/quit");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  EXPECT_TRUE(waitFor([&] { return exitCode_.load() == 0; }, 5s));
}

TEST_F(ServiceTest, WatchdogExitsOnlyWhenIdleAndNotBusy) {
  addSpeaker("10.0.0.2", "busy");
  now_ = 1'700'000'000 + 601;
  std::this_thread::sleep_for(100ms);  // several ticks pass while a speaker is busy
  EXPECT_EQ(exitCode_.load(), -1);
  app_->registry().find("10.0.0.2")->set([](SpeakerFields& s) { s.State = "fail"; });
  now_ = 1'700'000'000 + 600;  // exactly the limit is not more than it
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(exitCode_.load(), -1);
  now_ = 1'700'000'000 + 601;
  EXPECT_TRUE(waitFor([&] { return exitCode_.load() == 0; }, 5s));
  auto log = tolvex::testing::readFile((app_->dataDir() / "app.log").string()).value_or("");
  EXPECT_TRUE(log.ends_with(" idle exit\n")) << log;
}

TEST_F(ServiceTest, PollingKeepsTheProcessAlive) {
  for (int i = 0; i < 5; ++i) {
    now_ += 300;
    ASSERT_TRUE(request("GET", "/api/state"));
    std::this_thread::sleep_for(40ms);
  }
  EXPECT_EQ(exitCode_.load(), -1);
}

// On Windows the opener is the system folder's rundll32, which a test cannot stand in for.
#ifndef _WIN32
TEST_F(ServiceTest, OpenHandsOnlyAllowedTargetsToTheSystem) {
  // A stand-in for the system's default handler records what it was given.
  auto bin = tolvex::testing::tempDir("opener");
  auto record = bin + "/opened";
  {
    std::ofstream f(bin + "/xdg-open");
    f << "#!/bin/sh\necho \"$1\" >> " << record << "\n";
  }
  std::filesystem::permissions(bin + "/xdg-open", std::filesystem::perms::owner_all);
  std::string path = std::getenv("PATH");
  tolvex::testing::setEnv("PATH", bin + ":" + path);
  struct Case {
    std::string u;
    int status;
  };
  const Case kCases[] = {
      {"logs", 200},
      {"https%3A%2F%2Ftolvex.sorvane.com%2Fhelp", 200},
      {"http%3A%2F%2Ftolvex.sorvane.com%2Fhelp", 400},
      {"LOGS", 400},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.u);
    auto r = request("POST", "/api/open?u=" + c.u);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.status == 200 ? "ok" : "no\n");
  }
  auto r = request("GET", "/api/open?u=logs");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  // The openers run detached, so their lines may come in either order.
  auto lines = [&] {
    std::multiset<std::string> got;
    std::istringstream in(tolvex::testing::readFile(record).value_or(""));
    for (std::string l; std::getline(in, l);) got.insert(l);
    return got;
  };
  const std::multiset<std::string> want = {app_->logDir().string(),
                                           "https://tolvex.sorvane.com/help"};
  EXPECT_TRUE(waitFor([&] { return lines() == want; }, 5s))
      << tolvex::testing::readFile(record).value_or("(nothing)");
  tolvex::testing::setEnv("PATH", path);
}
#endif

TEST(IpLess, SortsByAddressBytes) {
  struct Case {
    std::string a, b;
    bool less;
  };
  const Case kCases[] = {
      {"192.168.1.9", "192.168.1.10", true},
      {"192.168.1.10", "192.168.1.9", false},
      {"10.0.0.5", "192.168.0.1", true},
      {"10.0.0.5", "10.0.0.5", false},
      {"::ffff:10.0.0.1", "10.0.0.2", true},
      {"abc", "10.0.0.1", false},
      {"10.0.0.1", "abc", true},
      {"", "1.2.3.4", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.a + " < " + c.b);
    EXPECT_EQ(ipLess(c.a, c.b), c.less);
  }
}

TEST(ServiceDataFolder, NamedInAnyScript) {
  // The user's folder named in Vietnamese, Japanese and Korean (as a Windows account may be):
  // the start-up files land in it and the state document names it in UTF-8.
  const std::string baseText =
      tolvex::testing::tempDir("unicode") + "/Nguyễn Văn Ánh 日本語 한국어";
  const std::filesystem::path base(std::u8string(baseText.begin(), baseText.end()));
  std::ostringstream out;
  tolvex::testing::RunningApp app;
  ASSERT_EQ(app.start(tolvex::testing::appEnv(base, out), {"-nobrowser", "-base", kDeadBase}),
            std::nullopt);
  auto r = app.get("/api/state");
  ASSERT_TRUE(r);
  const char sep = static_cast<char>(std::filesystem::path::preferred_separator);
  EXPECT_EQ(nlohmann::json::parse(r->body).at("dataDir"), baseText + sep + "Sorvane-Tolvex");
  const auto data = base / "Sorvane-Tolvex";
  EXPECT_TRUE(std::filesystem::is_directory(data / "logs"));
  std::ifstream portFile(data / "port.txt");
  std::string port;
  portFile >> port;
  EXPECT_EQ(port, std::to_string(app.port()));
  std::ifstream logFile(data / "app.log");
  std::string log((std::istreambuf_iterator<char>(logFile)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find(" start 1.1.3 http://127.0.0.1:"), std::string::npos) << log;
  app.stop();
}

TEST(ServiceStop, StopEndsServingWheneverItComes) {
  // stop() may come before serve() is called, or while serve() is still on its way into the
  // accept loop; either way serve() returns. A serve() that missed the stop would run on, so
  // the App is leaked rather than destroyed under it.
  auto base = tolvex::testing::tempDir("stop");
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    std::ostringstream out;
    auto app = std::make_unique<App>(tolvex::testing::appEnv(base, out));
    ASSERT_EQ(app->start({"-nobrowser", "-base", kDeadBase}), std::nullopt);
    const bool stopFirst = i % 2 == 0;
    if (stopFirst) app->stop();
    auto served = std::make_shared<std::atomic<bool>>(false);
    std::thread server([a = app.get(), served] {
      a->serve();
      *served = true;
    });
    if (!stopFirst) app->stop();
    if (!waitFor([&] { return served->load(); }, 5s)) {
      ADD_FAILURE() << "serve() did not return after stop()";
      server.detach();
      (void)app.release();
      return;
    }
    server.join();
  }
}

TEST(ServiceConcurrency, ActionIsNotHeldUpByKeepAliveConnections) {
  auto base = tolvex::testing::tempDir("conc");
  std::ostringstream out;
  tolvex::testing::RunningApp app;
  ASSERT_EQ(app.start(tolvex::testing::appEnv(base, out), {"-nobrowser", "-base", kDeadBase}),
            std::nullopt);
  // Twelve idle keep-alive connections, more than any small thread pool would serve.
  std::vector<std::unique_ptr<httplib::Client>> idle;
  for (int i = 0; i < 12; ++i) {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", app.port());
    c->set_keep_alive(true);
    ASSERT_TRUE(c->Get("/api/state"));
    idle.push_back(std::move(c));
  }
  auto cli = app.client();
  auto t0 = std::chrono::steady_clock::now();
  auto r = cli.Get("/api/hello");
  ASSERT_TRUE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  app.stop();
}

}  // namespace
}  // namespace tolvex
