// Where the program's HTTP client (the manifest, the downloads and the support server all go
// through it) follows a redirect: to other hosts, yes; to this computer itself, only back to
// the address and port the request began at. The test runs in a network namespace of its own
// (tests/support/in-netns.sh) joined to a test LAN: servers "elsewhere on the network" listen
// at 10.77.0.2 and 10.77.0.3 in the LAN, and this computer's own services on its loopback
// addresses, as the program's page does.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "pack/http.h"
#include "support/netns.h"
#include "support/process.h"

namespace tolvex {
namespace {

using tolvex::testing::PrivateLan;

// An HTTP server on `host` (in the LAN when `lan` is given) that counts its requests and answers
// "/" with a 307 to its location when one is set, everything else with 200 "ok".
class Server {
 public:
  Server(const std::string& host, std::string location = "", PrivateLan* lan = nullptr)
      : host_(host), location_(std::move(location)) {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      ++hits_;
      std::string location = locationNow();
      if (req.path == "/" && !location.empty()) {
        res.status = 307;
        res.set_header("Location", location);
        return;
      }
      res.set_content("ok", "text/plain");
    });
    auto bind = [&] { port_ = server_.bind_to_any_port(host); };
    if (lan != nullptr) {
      lan->inLan(bind);
    } else {
      bind();
    }
    if (port_ <= 0) return;
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    tolvex::testing::waitFor([this] { return server_.is_running(); }, std::chrono::seconds(5));
  }
  ~Server() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  int port() const { return port_; }
  int hits() const { return hits_; }
  void redirectTo(std::string location) {
    std::lock_guard lock(mu_);
    location_ = std::move(location);
  }
  std::string url(const std::string& path = "/") const {
    bool v6 = host_.find(':') != std::string::npos;
    return fmt::format("http://{}{}{}:{}{}", v6 ? "[" : "", host_, v6 ? "]" : "", port_, path);
  }

 private:
  std::string locationNow() {
    std::lock_guard lock(mu_);
    return location_;
  }

  std::string host_;
  std::mutex mu_;  // guards location_
  std::string location_;
  httplib::Server server_;
  std::atomic<int> hits_{0};
  int port_ = 0;
  std::thread thread_;
};

// An HTTP forward proxy on this computer's loopback, as a company's proxy agent may run on a
// PC: it takes requests in absolute form ("GET http://host:port/path") and passes them on,
// answers and all (redirects are not followed), counting what it passed on.
class Proxy {
 public:
  Proxy() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      static const std::regex absolute(R"(http://([^/]+)(/.*)?)");
      std::smatch m;
      if (!std::regex_match(req.target, m, absolute)) {
        res.status = 400;
        return;
      }
      {
        std::lock_guard lock(mu_);
        passed_.push_back(req.target);
      }
      httplib::Client upstream("http://" + m[1].str());
      upstream.set_connection_timeout(std::chrono::seconds(5));
      auto r = upstream.Get(m[2].matched ? m[2].str() : "/");
      if (!r) {
        res.status = 502;
        return;
      }
      res.status = r->status;
      if (r->has_header("Location")) res.set_header("Location", r->get_header_value("Location"));
      res.set_content(r->body, "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return;
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    tolvex::testing::waitFor([this] { return server_.is_running(); }, std::chrono::seconds(5));
  }
  ~Proxy() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  int port() const { return port_; }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }
  // The targets it passed on, in order.
  std::vector<std::string> passed() {
    std::lock_guard lock(mu_);
    return passed_;
  }

 private:
  httplib::Server server_;
  std::mutex mu_;  // guards passed_
  std::vector<std::string> passed_;
  int port_ = 0;
  std::thread thread_;
};

// The environment's proxy for http URLs while it lives, as libcurl reads it.
class ProxyInEnvironment {
 public:
  explicit ProxyInEnvironment(const std::string& url) {
    ::setenv("http_proxy", url.c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
  }
  ~ProxyInEnvironment() { ::unsetenv("http_proxy"); }
};

pack::HttpOutcome get(const std::string& url, std::string& body) {
  pack::HttpGet req;
  req.url = url;
  req.totalLimit = std::chrono::seconds(10);
  req.onBody = [&body](std::string_view piece) {
    body.append(piece);
    return true;
  };
  return pack::httpGet(req);
}

// The addresses as libcurl may report them, and the other ways of writing them.
TEST(OwnMachineAddress, LoopbackAndUnspecifiedInEveryForm) {
  struct Case {
    const char* ip;
    bool own;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"127.000.000.001", true},
      {"0.0.0.0", true},
      {"0.1.2.3", true},
      {"::1", true},
      {"::", true},
      {"0:0:0:0:0:0:0:1", true},
      {"0000:0000:0000:0000:0000:0000:0000:0001", true},
      {"::1%lo", true},
      {"::ffff:127.0.0.1", true},
      {"::FFFF:127.1.2.3", true},
      {"::ffff:7f00:1", true},
      {"0:0:0:0:0:ffff:127.0.0.1", true},
      {"::ffff:0.0.0.0", true},
      {"128.0.0.1", false},
      {"126.255.255.255", false},
      {"10.77.0.1", false},
      {"192.168.1.20", false},
      {"::2", false},
      {"fe80::1", false},
      {"::ffff:10.0.0.1", false},
      {"::127.0.0.1", false},  // IPv4-compatible, deprecated: not routed to loopback
      {"1::1", false},
      {"2001:db8::1", false},
      {"", false},
      {"localhost", false},
      {"127.0.0", false},
      {"127.0.0.1.5", false},
      {"256.0.0.1", false},
      {"127.0.0.-1", false},
      {":::1", false},
      {"1:2:3:4:5:6:7:8:9", false},
      {"::ffff:127.0.0.1:1", false},
      {"::1::", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(pack::isOwnMachineAddress(c.ip), c.own);
  }
}

// A redirect to `location`, which reaches `target` when followed.
struct RedirectCase {
  std::string location;
  const Server* target;
  bool followed;
};

// What a request sent to `location` must have come to: the target's answer, or a refusal before
// the target heard of it. `before` is the target's count of requests before this one.
void expectFollowedOrRefused(const RedirectCase& c, const pack::HttpOutcome& out,
                             const std::string& body, int before) {
  if (c.followed) {
    EXPECT_TRUE(out.responded) << out.error;
    EXPECT_EQ(body, "ok");
    EXPECT_EQ(c.target->hits(), before + 1);
    return;
  }
  EXPECT_FALSE(out.responded);
  EXPECT_TRUE(out.error.starts_with("redirect to this computer refused (")) << out.error;
  EXPECT_EQ(body, "");
  EXPECT_EQ(c.target->hits(), before) << "a request reached the redirect's target";
}

class RedirectTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(tolvex::testing::inPrivateNetns())
        << "redirect tests must run in a network namespace of their own "
           "(tests/support/in-netns.sh)";
    lan_ = new PrivateLan();
    lan_->link("rd0", {"10.77.0.1/24"}, "rdlan", {"10.77.0.2/24", "10.77.0.3/24"});
  }
  static void TearDownTestSuite() { delete lan_; }

  inline static PrivateLan* lan_ = nullptr;
};

TEST_F(RedirectTest, AServerElsewhereCannotSendTheClientToThisComputer) {
  Server local("127.0.0.1"), otherLoopback("127.0.0.2"), local6("::1");
  Server onLan("10.77.0.3", "", lan_);
  Server ownLanAddress("10.77.0.1");  // this computer's address on the LAN, not its loopback
  ASSERT_GT(local.port(), 0);
  ASSERT_GT(otherLoopback.port(), 0);
  ASSERT_GT(local6.port(), 0);
  ASSERT_GT(onLan.port(), 0);
  ASSERT_GT(ownLanAddress.port(), 0);
  const std::string p = std::to_string(local.port());
  const RedirectCase cases[] = {
      {onLan.url("/x"), &onLan, true},
      {ownLanAddress.url("/x"), &ownLanAddress, true},
      {local.url("/api/install?ip=10.77.0.9"), &local, false},
      {"http://localhost:" + p + "/x", &local, false},
      {"http://127.1:" + p + "/x", &local, false},
      {"http://2130706433:" + p + "/x", &local, false},
      {"http://0.0.0.0:" + p + "/x", &local, false},
      {"http://[::ffff:127.0.0.1]:" + p + "/x", &local, false},
      {otherLoopback.url("/x"), &otherLoopback, false},
      {local6.url("/x"), &local6, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    Server start("10.77.0.2", c.location, lan_);
    ASSERT_GT(start.port(), 0);
    int before = c.target->hits();
    std::string body;
    pack::HttpOutcome out = get(start.url(), body);
    EXPECT_EQ(start.hits(), 1);
    if (c.followed) {
      EXPECT_EQ(out.status, 200);
    }
    expectFollowedOrRefused(c, out, body, before);
  }
}

// Through a proxy every connection goes to the proxy, so where a redirect connects says nothing
// of where it leads: its URL does. One that names this computer is refused before the proxy is
// asked for it.
TEST_F(RedirectTest, ThroughAProxyARedirectWhoseUrlNamesThisComputerIsRefused) {
  Server local("127.0.0.1"), local6("::1"), onLan("10.77.0.3", "", lan_);
  Proxy proxy;
  ASSERT_GT(local.port(), 0);
  ASSERT_GT(local6.port(), 0);
  ASSERT_GT(onLan.port(), 0);
  ASSERT_GT(proxy.port(), 0);
  ProxyInEnvironment env(proxy.url());
  const std::string p = std::to_string(local.port());
  const RedirectCase cases[] = {
      {onLan.url("/x"), &onLan, true},
      {local.url("/api/install?ip=10.77.0.9"), &local, false},
      {"http://localhost:" + p + "/x", &local, false},
      {"http://LocalHost.:" + p + "/x", &local, false},
      {"http://127.1:" + p + "/x", &local, false},
      {"http://2130706433:" + p + "/x", &local, false},
      {"http://0x7f.0.0.1:" + p + "/x", &local, false},
      {"http://0.0.0.0:" + p + "/x", &local, false},
      {"http://[::ffff:127.0.0.1]:" + p + "/x", &local, false},
      {local6.url("/x"), &local6, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    Server start("10.77.0.2", c.location, lan_);
    ASSERT_GT(start.port(), 0);
    const size_t passedBefore = proxy.passed().size();
    const int before = c.target->hits();
    std::string body;
    pack::HttpOutcome out = get(start.url(), body);
    EXPECT_EQ(start.hits(), 1);
    std::vector<std::string> passed = proxy.passed();
    ASSERT_GT(passed.size(), passedBefore) << "the request did not go through the proxy";
    EXPECT_EQ(passed[passedBefore], start.url());
    expectFollowedOrRefused(c, out, body, before);
    if (!c.followed) {
      EXPECT_EQ(passed.size(), passedBefore + 1) << "the proxy was asked for " << passed.back();
    }
  }
}

TEST_F(RedirectTest, ARequestThatBeganOnThisComputerMayComeBackOnlyToTheSamePort) {
  Server start("127.0.0.1"), other("127.0.0.1"), onLan("10.77.0.3", "", lan_);
  ASSERT_GT(start.port(), 0);
  ASSERT_GT(other.port(), 0);
  ASSERT_GT(onLan.port(), 0);
  struct Case {
    std::string location;
    bool followed;
  };
  const Case cases[] = {
      {start.url("/next"), true},
      {"/next", true},
      {onLan.url("/next"), true},
      {other.url("/next"), false},
      {fmt::format("http://[::ffff:127.0.0.1]:{}/next", start.port()), false},
  };
  Proxy proxy;
  ASSERT_GT(proxy.port(), 0);
  for (bool proxied : {false, true}) {
    SCOPED_TRACE(proxied ? "through a proxy" : "direct");
    std::optional<ProxyInEnvironment> env;
    if (proxied) env.emplace(proxy.url());
    for (const auto& c : cases) {
      SCOPED_TRACE(c.location);
      start.redirectTo(c.location);
      std::string body;
      pack::HttpOutcome out = get(start.url(), body);
      EXPECT_EQ(out.responded, c.followed) << out.error;
      EXPECT_EQ(body, c.followed ? "ok" : "");
    }
  }
  EXPECT_EQ(other.hits(), 0);
  EXPECT_FALSE(proxy.passed().empty());
}

}  // namespace
}  // namespace tolvex
