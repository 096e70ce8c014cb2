// Sweeps of a private LAN made of network namespaces: the test runs in a namespace of its own
// (see tests/support/in-netns.sh) and the simulated speakers live in a second one behind veth
// links. No packet of these tests can leave the machine.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <set>
#include <sstream>
#include <thread>

#include "app/app.h"
#include "discovery/scan.h"
#include "speaker-sim/sim.h"
#include "support/netns.h"
#include "support/process.h"

namespace tolvex {
namespace {

using namespace std::chrono_literals;
using tolvex::testing::PrivateLan;

// The LAN: the PC has 192.168.77.10 and .11 on pc0, 10.9.8.1 on pc1 and 172.16.5.1 on pc2,
// which is down. Speakers: .20 on 30010, .21 on 5555, .22 on both, .23 refuses everything,
// 10.9.8.30 on 30010, 172.16.5.40 behind the down link. Another one listens on the PC's own
// 192.168.77.10 (skipped) and .11 (tried).
class SweepTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(tolvex::testing::inPrivateNetns())
        << "sweep tests must run in a network namespace of their own "
           "(tests/support/in-netns.sh); refusing to sweep this machine's network";
    lan_ = new PrivateLan();
    lan_->link("pc0", {"192.168.77.10/24", "192.168.77.11/24"}, "lan0",
               {"192.168.77.20/24", "192.168.77.21/24", "192.168.77.22/24", "192.168.77.23/24"});
    lan_->link("pc1", {"10.9.8.1/24"}, "lan1", {"10.9.8.30/24"});
    lan_->link("pc2", {"172.16.5.1/24"}, "lan2", {"172.16.5.40/24"}, /*up=*/false);
    root_ = tolvex::testing::tempDir("sweep");
    auto add = [](const std::string& host, uint16_t port, const std::string& serial, bool inLan) {
      sim::SimOptions o;
      o.listenHost = host;
      o.port = port;
      o.identity.serial = serial;
      o.root = root_ + "/" + host + "-" + std::to_string(port);
      auto s = new sim::SpeakerSim(o);
      auto start = [&] { ASSERT_TRUE(s->start().has_value()) << host << ":" << port; };
      if (inLan) {
        lan_->inLan(start);
      } else {
        start();
      }
      sims_.emplace_back(host + ":" + std::to_string(port), s);
    };
    add("192.168.77.20", 30010, "S20", true);
    add("192.168.77.21", 5555, "S21", true);
    add("192.168.77.22", 30010, "S22", true);
    add("192.168.77.22", 5555, "S22", true);
    add("10.9.8.30", 30010, "S30", true);
    add("172.16.5.40", 30010, "S40", true);
    add("192.168.77.10", 30010, "OWN10", false);
    add("192.168.77.11", 30010, "OWN11", false);
  }
  static void TearDownTestSuite() {
    for (auto& [name, s] : sims_) delete s;
    sims_.clear();
    delete lan_;
  }

  SweepTest() : dir_(tolvex::testing::tempDir("sweep-key")), ctx_(tasks_, options(dir_, frozen_)) {}

  void SetUp() override {
    useNets(localNets);
    for (auto& [name, s] : sims_) s->resetStats();
  }

  // The context's clock reads the system's, or `frozen` once set; the key lives in `dir`.
  static ContextOptions options(const std::string& dir, std::atomic<int64_t>& frozen) {
    ContextOptions o;
    o.keyFile = dir + "/adbkey.pem";
    o.now = [&frozen] { return frozen.load() != 0 ? frozen.load() : unixNow(); };
    return o;
  }
  // A Discovery that sweeps the networks `nets` gives.
  void useNets(NetsFn nets) { d_ = std::make_unique<Discovery>(ctx_, DiscoveryTimings{}, nets); }

  static sim::SpeakerSim* simAt(const std::string& name) {
    for (auto& [n, s] : sims_) {
      if (n == name) return s;
    }
    return nullptr;
  }

  std::map<std::string, SpeakerFields> records() {
    std::map<std::string, SpeakerFields> out;
    for (auto& r : registry_.snapshot()) out[r.IP] = r;
    return out;
  }

  void putRecord(const std::string& ip, const std::string& state, int64_t seen) {
    auto sp = registry_.make(ip, 30010);
    sp->update([&](SpeakerFields& s) {
      s.State = state;
      s.Seen = seen;
    });
    registry_.replace(sp);
  }

  static PrivateLan* lan_;
  static std::string root_;
  static std::vector<std::pair<std::string, sim::SpeakerSim*>> sims_;
  std::string dir_;
  std::atomic<int64_t> frozen_{0};  // the time the context's clock shows; 0: the system's
  TaskGroup tasks_;
  Context ctx_;
  Registry& registry_ = ctx_.registry;
  PackState& pack_ = ctx_.pack;
  adb::HostKeys& keys_ = ctx_.keys;
  std::unique_ptr<Discovery> d_;
};

PrivateLan* SweepTest::lan_ = nullptr;
std::string SweepTest::root_;
std::vector<std::pair<std::string, sim::SpeakerSim*>> SweepTest::sims_;

TEST_F(SweepTest, LocalNetsListsUpPrivateAddresses) {
  auto nets = localNets();
  std::vector<std::string> got;
  for (auto& n : nets) got.push_back(n.IP + "@" + n.Name);
  EXPECT_EQ(got,
            (std::vector<std::string>{"192.168.77.10@pc0", "192.168.77.11@pc0", "10.9.8.1@pc1"}));
}

TEST_F(SweepTest, FindsEverySpeakerOnceAndMarksStaleRecordsOffline) {
  // The sweep itself takes seconds: freeze the clock it reads.
  int64_t now = unixNow();
  frozen_ = now;
  putRecord("192.168.50.5", "found", now - 30);
  putRecord("192.168.50.6", "found", now - 20);
  putRecord("192.168.50.7", "done", now - 3600);
  putRecord("192.168.50.8", "busy", now - 3600);
  putRecord("192.168.50.9", "closed", now - 26);

  std::thread second;
  std::thread first([&] { scan(*d_); });
  ASSERT_TRUE(tolvex::testing::waitFor([&] { return d_->scanning.load(); }, 5s));
  // A second request while the sweep runs changes nothing.
  scan(*d_);
  EXPECT_TRUE(d_->scanning.load());
  first.join();
  EXPECT_FALSE(d_->scanning.load());
  EXPECT_EQ(d_->round.load(), 1);

  auto r = records();
  struct Want {
    std::string ip;
    int64_t port;
    std::string serial;
  };
  const Want kFound[] = {
      {"192.168.77.20", 30010, "S20"},
      {"192.168.77.21", 5555, "S21"},
      {"10.9.8.30", 30010, "S30"},
      {"192.168.77.11", 30010, "OWN11"},
  };
  for (const auto& w : kFound) {
    SCOPED_TRACE(w.ip);
    ASSERT_TRUE(r.contains(w.ip));
    EXPECT_EQ(r[w.ip].State, "found");
    EXPECT_EQ(r[w.ip].Port, w.port);
    EXPECT_EQ(r[w.ip].Serial, w.serial);
  }
  ASSERT_TRUE(r.contains("192.168.77.22"));
  EXPECT_EQ(r["192.168.77.22"].State, "found");
  EXPECT_EQ(simAt("192.168.77.22:30010")->stats().handshakes +
                simAt("192.168.77.22:5555")->stats().handshakes,
            1)
      << "a speaker open on both ports is probed once";
  for (const char* absent : {"192.168.77.23", "192.168.77.10", "172.16.5.40"}) {
    EXPECT_FALSE(r.contains(absent)) << absent;
  }
  EXPECT_EQ(simAt("192.168.77.10:30010")->stats().connectionsAccepted, 0)
      << "the PC's own host number is skipped";
  EXPECT_EQ(simAt("172.16.5.40:30010")->stats().connectionsAccepted, 0)
      << "a network behind a down interface is not swept";
  EXPECT_EQ(simAt("192.168.77.20:30010")->stats().handshakes, 1) << "each /24 is swept once";

  EXPECT_EQ(r["192.168.50.5"].State, "offline");
  EXPECT_EQ(r["192.168.50.6"].State, "found");
  EXPECT_EQ(r["192.168.50.7"].State, "done");
  EXPECT_EQ(r["192.168.50.8"].State, "busy");
  EXPECT_EQ(r["192.168.50.9"].State, "offline");
}

// A speaker added by address outside the swept networks is tried at its stored port by every
// sweep: while it answers it stays on the page with its buttons, and only one that does not
// answer goes "offline".
TEST_F(SweepTest, TriesRecordsOutsideTheSweptNetworksAtTheirPort) {
  sim::SimOptions o;
  o.root = tolvex::testing::tempDir("sweep-outside");
  o.identity.serial = "OUTSIDE";
  sim::SpeakerSim outside(o);  // on 127.0.0.1, in no swept network
  ASSERT_TRUE(outside.start().has_value());
  sim::SimOptions b = o;
  b.listenHost = "127.0.0.2";
  b.root = tolvex::testing::tempDir("sweep-outside-busy");
  sim::SpeakerSim installing(b);
  ASSERT_TRUE(installing.start().has_value());

  int64_t now = unixNow();
  frozen_ = now;
  useNets([] { return std::vector<lnet>{{"192.168.77.10", "pc0"}}; });
  auto put = [&](const std::string& ip, int port, const std::string& state) {
    auto sp = registry_.make(ip, port);
    sp->update([&](SpeakerFields& s) {
      s.State = state;
      s.Seen = now - 60;
    });
    registry_.replace(sp);
  };
  put("127.0.0.1", outside.port(), "found");
  put("127.0.0.2", installing.port(), "busy");
  put("127.0.0.3", outside.port(), "closed");  // nothing listens there
  put("192.168.77.20", 30010, "found");        // inside: swept with its network
  scan(*d_);

  auto r = records();
  EXPECT_EQ(r["127.0.0.1"].State, "found");
  EXPECT_EQ(r["127.0.0.1"].Serial, "OUTSIDE") << "probed like any speaker the sweep found";
  EXPECT_EQ(r["127.0.0.1"].Seen, now);
  EXPECT_EQ(outside.stats().handshakes, 1);
  EXPECT_EQ(r["127.0.0.2"].State, "busy");
  EXPECT_EQ(installing.stats().connectionsAccepted, 0) << "a busy record is left alone";
  EXPECT_EQ(r["127.0.0.3"].State, "offline");
  EXPECT_EQ(r["192.168.77.20"].State, "found");
  EXPECT_EQ(simAt("192.168.77.20:30010")->stats().handshakes, 1) << "probed once, not twice";
}

TEST_F(SweepTest, NoPrivateNetworkStillEndsARound) {
  useNets([] { return std::vector<lnet>{}; });
  putRecord("192.168.50.5", "found", unixNow() - 60);
  scan(*d_);
  EXPECT_EQ(d_->round.load(), 1);
  EXPECT_EQ(records()["192.168.50.5"].State, "offline");
}

// The program itself, serving in this namespace: the page's requests start sweeps.
TEST_F(SweepTest, ScanRequestsThroughTheLocalService) {
  AppEnv env;
  env.base = tolvex::testing::tempDir("sweep-app");
  std::ostringstream out;
  env.out = &out;
  env.exit = [](int) {};
  App app(env);
  ASSERT_EQ(app.start({"-nobrowser", "-base", "http://127.0.0.1:9"}), std::nullopt);
  std::thread server([&] { app.serve(); });
  auto post = [&] {
    httplib::Client c("127.0.0.1", app.port());
    auto r = c.Post("/api/scan", "", "text/plain");
    return r ? r->body : std::string("no answer");
  };
  std::string a, b;
  std::thread t1([&] { a = post(); }), t2([&] { b = post(); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, "ok");
  EXPECT_EQ(b, "ok");
  httplib::Client c("127.0.0.1", app.port());
  nlohmann::json doc;
  ASSERT_TRUE(tolvex::testing::waitFor(
      [&] {
        auto r = c.Get("/api/state");
        if (!r) return false;
        doc = nlohmann::json::parse(r->body);
        return doc["round"] == 1 && !doc["scanning"].get<bool>();
      },
      30s));
  std::this_thread::sleep_for(200ms);
  doc = nlohmann::json::parse(c.Get("/api/state")->body);
  EXPECT_EQ(doc["round"], 1) << "two requests at once make one sweep";
  ASSERT_TRUE(doc["nets"].is_array());
  EXPECT_EQ(doc["nets"].size(), 3u);
  EXPECT_EQ(doc["nets"][0], (nlohmann::json{{"ip", "192.168.77.10"}, {"name", "pc0"}}));
  std::vector<std::string> ips;
  for (auto& s : doc["speakers"]) ips.push_back(s["ip"]);
  EXPECT_EQ(ips, (std::vector<std::string>{"10.9.8.30", "192.168.77.11", "192.168.77.20",
                                           "192.168.77.21", "192.168.77.22"}));
  auto add = c.Post("/api/add?ip=192.168.77.20:30010", "", "text/plain");
  ASSERT_TRUE(add);
  EXPECT_EQ(add->body, "ok");
  auto bad = c.Post("/api/add?ip=speaker.local", "", "text/plain");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->body, "bad ip\n");
  app.stop();
  server.join();
}

}  // namespace
}  // namespace tolvex
