// The test support server as a client of it sees it: filing, polls answered from the staff's
// actions or from a script, the records of every request, HTTPS with the test CA, the console's
// guard and actions, the pass-through to a release server, and the program form.
#include "support_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>

#include "pack_folder.h"
#include "pack_server.h"
#include "support/process.h"
#include "test_ca.h"

namespace supportserver {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A plain-HTTP client of `server` with short limits.
httplib::Client clientOf(const SupportServer& server) {
  httplib::Client c("127.0.0.1", server.port());
  c.set_connection_timeout(2s);
  c.set_read_timeout(5s);
  return c;
}

json postJson(httplib::Client& c, const std::string& path, const json& body,
              int* status = nullptr) {
  auto r = c.Post(path.c_str(), body.dump(), "application/json");
  if (!r) return nullptr;
  if (status != nullptr) *status = r->status;
  return json::parse(r->body, nullptr, false);
}

json poll(httplib::Client& c, const std::string& code, const std::string& token,
          int* status = nullptr) {
  httplib::Params q{{"c", code}, {"t", token}};
  auto r = c.Get("/ci/poll", q, httplib::Headers{});
  if (!r) return nullptr;
  if (status != nullptr) *status = r->status;
  return json::parse(r->body, nullptr, false);
}

const json kFields = {{"client", "pc"},    {"cver", "1.1.3"}, {"model", "VK-S1"},
                      {"ip", "127.0.0.2"}, {"serial", "S1"},  {"mac", "02:00:00:00:00:01"},
                      {"android", "19"},   {"pack", "3.2.0"}};

TEST(SupportServer, FilesARequestAndAnswersPollsFromTheStaffsActions) {
  SupportServer server;
  ASSERT_TRUE(server.ok());
  auto c = clientOf(server);
  json filed = postJson(c, "/ci/new", kFields);
  std::string code = filed.value("c", ""), token = filed.value("t", "");
  ASSERT_EQ(code.size(), 7u) << filed;
  EXPECT_EQ(code[3], ' ');
  EXPECT_FALSE(token.empty());
  EXPECT_EQ(filed.value("st", ""), "wait");
  EXPECT_EQ(server.ticket(code)->fields, kFields);

  EXPECT_EQ(poll(c, code, token),
            (json{{"st", "wait"}, {"cmds", json::array()}, {"msg", ""}, {"gone", false}}));

  // The staff press go, send a message and a shell command: one poll brings all three, once.
  ASSERT_TRUE(server.go(code));
  ASSERT_TRUE(server.message(code, "Xin chào"));
  auto id = server.shell(code, "getprop ro.product.model");
  ASSERT_TRUE(id);
  json r = poll(c, code, token);
  EXPECT_EQ(r["st"], "go");
  ASSERT_EQ(r["cmds"].size(), 3u) << r;
  EXPECT_EQ(r["cmds"][0]["type"], "go");
  EXPECT_EQ(r["cmds"][1]["type"], "msg");
  EXPECT_EQ(r["cmds"][1]["text"], "Xin chào");
  EXPECT_EQ(
      r["cmds"][2],
      (json{{"id", *id}, {"type", "shell"}, {"cmd", "getprop ro.product.model"}, {"text", ""}}));
  EXPECT_TRUE(poll(c, code, token)["cmds"].empty());

  // A progress record shows the install running; the end report closes it.
  postJson(c, "/ci/log", {{"c", code}, {"t", token}, {"text", "Kết nối loa"}, {"step", "connect"}});
  postJson(
      c, "/ci/log",
      {{"c", code}, {"t", token}, {"text", "Chép vào loa 40%"}, {"step", "push"}, {"pct", 40}});
  EXPECT_EQ(poll(c, code, token)["st"], "run");
  postJson(c, "/ci/out", {{"c", code}, {"t", token}, {"id", *id}, {"text", "VK-S1\n"}});
  postJson(c, "/ci/end", {{"c", code}, {"t", token}, {"ok", true}});
  EXPECT_EQ(poll(c, code, token)["st"], "done");

  Ticket t = *server.ticket(code);
  ASSERT_EQ(t.lines.size(), 2u);
  EXPECT_EQ(t.lines[0].text, "Kết nối loa");
  EXPECT_FALSE(t.lines[0].pct);
  EXPECT_EQ(t.lines[1].pct, 40);
  ASSERT_EQ(t.shells.size(), 1u);
  EXPECT_EQ(t.shells[0].output, "VK-S1\n");
  EXPECT_EQ(t.ends, std::vector<json>{json({{"c", code}, {"t", token}, {"ok", true}})});
  EXPECT_EQ(t.polls, 5);

  // Cancel and expiry.
  server.cancel(code);
  r = poll(c, code, token);
  EXPECT_EQ(r["st"], "cancel");
  EXPECT_EQ(r["cmds"][0]["type"], "cancel");
  server.expire(code);
  EXPECT_EQ(poll(c, code, token)["gone"], true);
}

TEST(SupportServer, RecordsEveryRequestAsReceived) {
  SupportServer server;
  server.pushNewReply({.code = "a&b c", .token = "t=1&2 3"});
  auto c = clientOf(server);
  auto r = c.Post("/ci/new", kFields.dump(), "application/json");
  ASSERT_TRUE(r);
  poll(c, "a&b c", "t=1&2 3");
  int status = 0;
  poll(c, "a&b c", "wrong", &status);
  EXPECT_EQ(status, 404);
  postJson(c, "/ci/end", {{"c", "a&b c"}, {"t", "t=1&2 3"}, {"ok", false}, {"err", "cancel"}});
  c.Get("/ci/other");

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/ci/new");
  EXPECT_EQ(seen[0].contentType, "application/json");
  EXPECT_EQ(seen[0].json, kFields);
  EXPECT_TRUE(seen[0].headers.contains("content-type"));
  EXPECT_EQ(seen[1].path, "/ci/poll");
  EXPECT_EQ(seen[1].params.at("c"), "a&b c");
  EXPECT_EQ(seen[1].params.at("t"), "t=1&2 3");
  EXPECT_NE(seen[1].query.find("%26"), std::string::npos) << seen[1].query;
  EXPECT_EQ(seen[2].params.at("t"), "wrong");
  EXPECT_EQ(seen[3].json["err"], "cancel");
  EXPECT_EQ(seen[4].path, "/ci/other");
  EXPECT_EQ(server.count("/ci/poll"), 2u);
  EXPECT_EQ(server.ticket("a&b c")->st, "cancel");
}

TEST(SupportServer, ScriptedRepliesComeFirstAndInOrder) {
  SupportServer server;
  server.pushNewReply({.status = 500, .body = R"({"error":"x"})"});
  server.pushNewReply({.body = R"({"st":"wait"})"});
  auto c = clientOf(server);
  int status = 0;
  EXPECT_EQ(postJson(c, "/ci/new", kFields, &status), (json{{"error", "x"}}));
  EXPECT_EQ(status, 500);
  EXPECT_EQ(postJson(c, "/ci/new", kFields, &status), (json{{"st", "wait"}}));
  EXPECT_EQ(status, 200);
  server.refuseNew(true);
  EXPECT_EQ(postJson(c, "/ci/new", kFields, &status), (json{{"error", "support is closed"}}));
  EXPECT_EQ(status, 503);
  server.refuseNew(false);
  EXPECT_TRUE(server.tickets().empty());

  json filed = postJson(c, "/ci/new", kFields);
  std::string code = filed["c"], token = filed["t"];
  server.pushPollReply({.st = "go", .cmds = {{"1", "cancel", "", ""}}}, code);
  server.pushPollReply({.st = "any"});
  server.pushPollReply({.status = 502, .body = "not json"}, code);
  server.go(code);
  EXPECT_EQ(poll(c, code, token),
            (json{{"st", "go"},
                  {"cmds", {{{"id", "1"}, {"type", "cancel"}, {"cmd", ""}, {"text", ""}}}},
                  {"msg", ""},
                  {"gone", false}}));
  auto raw =
      c.Get(("/ci/poll?c=" + httplib::detail::encode_query_param(code) + "&t=" + token).c_str());
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->status, 502);
  EXPECT_EQ(raw->body, "not json");
  EXPECT_EQ(poll(c, code, token)["st"], "any");
  // The script is used up: the staff's go, held back meanwhile, comes now.
  json r = poll(c, code, token);
  EXPECT_EQ(r["st"], "go");
  EXPECT_EQ(r["cmds"][0]["type"], "go");
}

TEST(SupportServer, ADelayedReplyOutlastsAShortClientLimit) {
  SupportServer server;
  auto c = clientOf(server);
  json filed = postJson(c, "/ci/new", kFields);
  server.pushPollReply({.st = "late", .delay = 2s});
  c.set_read_timeout(200ms);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(poll(c, filed["c"], filed["t"]), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  server.stop();  // ends the delay at once
}

// Faults come before scripts and the staff's state, queued ones first; the endpoint still keeps
// what a delayed request brought.
TEST(SupportServer, FaultsAnswerInPlaceOfTheEndpoint) {
  SupportServer server;
  auto c = clientOf(server);
  json filed = postJson(c, "/ci/new", kFields);
  std::string code = filed["c"], token = filed["t"];
  server.pushFault("/ci/poll", {.status = 307, .redirect = "http://127.0.0.1:1/elsewhere"});
  server.pushFault(
      "/ci/poll", {.body = R"({"msg":")", .repeat = "abc", .repeatBytes = 100000, .tail = R"("})"});
  server.setFault("/ci/poll", {.status = 503, .body = "down"});
  server.pushPollReply({.st = "scripted"});

  auto r = c.Get(("/ci/poll?c=1&t=" + token).c_str());  // no such request: the fault answers
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 307);
  EXPECT_EQ(r->get_header_value("Location"), "http://127.0.0.1:1/elsewhere");
  int status = 0;
  json big = poll(c, code, token, &status);
  EXPECT_EQ(status, 200);
  std::string want;
  while (want.size() < 100000) want += "abc";
  want.resize(100000);
  EXPECT_EQ(big, (json{{"msg", want}}));
  for (int i = 0; i < 2; ++i) {
    r = c.Get(("/ci/poll?c=1&t=" + token).c_str());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->body, "down");
  }
  server.clearFaults();
  EXPECT_EQ(poll(c, code, token)["st"], "scripted");
  EXPECT_EQ(server.count("/ci/poll"), 5u);

  // An endless body: the client reads what it wants and goes away.
  server.pushFault("/ci/poll", {.body = "[", .repeat = "1,"});
  httplib::Client streaming("127.0.0.1", server.port());
  size_t got = 0;
  auto e = streaming.Get(("/ci/poll?c=" + code).c_str(), [&](const char*, size_t n) {
    got += n;
    return got < 10'000'000;
  });
  EXPECT_FALSE(e);
  EXPECT_GE(got, 10'000'000u);

  // A delay alone makes a slow endpoint that answers as it would have.
  server.pushFault("/ci/log", {.delay = 300ms});
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(
      postJson(c, "/ci/log", {{"c", code}, {"t", token}, {"text", "x"}, {"step", "pack"}}, &status),
      json::object());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  EXPECT_EQ(status, 200);
  ASSERT_EQ(server.ticket(code)->lines.size(), 1u);
  EXPECT_EQ(server.ticket(code)->lines[0].text, "x");
}

TEST(SupportServer, ServesHttpsWithTheTestCa) {
  auto dir = tolvex::testing::tempDir("support-tls");
  std::string why;
  auto ca = packserver::makeTestCa(dir, "support", &why);
  ASSERT_TRUE(ca) << why;
  SupportServer server(ca->server);
  ASSERT_TRUE(server.ok());
  EXPECT_TRUE(server.base().starts_with("https://127.0.0.1:"));
  httplib::SSLClient c("127.0.0.1", server.port());
  c.set_ca_cert_path(ca->caCert.c_str());
  c.enable_server_certificate_verification(true);
  auto r = c.Post("/ci/new", kFields.dump(), "application/json");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(server.tickets().size(), 1u);
  fs::remove_all(dir);
}

TEST(SupportServer, ConsoleActsOnlyForItsOwnOrigin) {
  SupportServer server;
  auto c = clientOf(server);
  json filed = postJson(c, "/ci/new", kFields);
  std::string code = filed["c"];
  std::string q = "/console/api/go?c=" + httplib::detail::encode_query_param(code);

  auto page = c.Get("/console");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("Support console"), std::string::npos);

  struct Case {
    const char* host;
    const char* origin;
    int want;
  };
  const Case cases[] = {
      {"evil.example", nullptr, 403}, {nullptr, "http://evil.example", 403},
      {nullptr, "null", 403},         {"localhost:1", "http://localhost:1", 200},
      {nullptr, nullptr, 200},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.host ? k.host : "-") + " " + (k.origin ? k.origin : "-"));
    httplib::Headers h;
    if (k.host) h.emplace("Host", k.host);
    if (k.origin) h.emplace("Origin", k.origin);
    auto r = c.Post(q.c_str(), h, "", "text/plain");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.want);
  }
  EXPECT_EQ(c.Get(q.c_str())->status, 404);  // actions only by POST
  EXPECT_EQ(c.Post("/console/api/go?c=nope", "", "text/plain")->status, 404);

  auto shell = c.Post(("/console/api/shell?c=" + httplib::detail::encode_query_param(code) +
                       "&cmd=" + httplib::detail::encode_query_param("ls /data"))
                          .c_str(),
                      "", "text/plain");
  EXPECT_EQ(shell->status, 200);
  json state = json::parse(c.Get("/console/api/state")->body);
  ASSERT_EQ(state["tickets"].size(), 1u);
  EXPECT_EQ(state["tickets"][0]["fields"], kFields);
  EXPECT_EQ(state["tickets"][0]["shells"][0]["cmd"], "ls /data");
  EXPECT_EQ(state["tickets"][0]["st"], "go");
}

TEST(SupportServer, PassesOtherRequestsToTheReleaseServer) {
  auto dir = tolvex::testing::tempDir("support-pack");
  packserver::PackSpec layout;
  layout.ver = "9.1";
  layout.script = packserver::FileSpec{"setup.sh", "echo @DONE\n", ""};
  packserver::writePackFolder(dir, layout);
  packserver::PackServer pack(dir);
  SupportServer server(std::nullopt, 0, pack.base());
  auto c = clientOf(server);
  auto manifest = c.Get("/tolvex/pack.json?t=1");
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->status, 200);
  EXPECT_EQ(json::parse(manifest->body)["ver"], "9.1");
  auto part = c.Get("/files/setup.sh", httplib::Headers{{"Range", "bytes=5-"}});
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "@DONE\n");
  EXPECT_EQ(part->get_header_value("Content-Range"), "bytes 5-10/11");
  EXPECT_EQ(c.Get("/files/none")->status, 404);
  EXPECT_EQ(pack.count("/tolvex/pack.json"), 1u);
  EXPECT_TRUE(server.requests().empty());
  fs::remove_all(dir);
}

TEST(SupportServer, WaitForWakesOnARequest) {
  SupportServer server;
  std::thread client([&] {
    std::this_thread::sleep_for(50ms);
    auto c = clientOf(server);
    postJson(c, "/ci/new", kFields);
  });
  EXPECT_TRUE(server.waitFor([&] { return server.tickets().size() == 1; }, 5s));
  client.join();
  EXPECT_FALSE(server.waitFor([&] { return server.tickets().size() == 2; }, 100ms));
}

TEST(SupportServerProgram, PrintsItsBaseAndConsoleAndServes) {
  tolvex::testing::Child child({tolvex::testing::buildDir() + "/support-server"});
  std::string out;
  ASSERT_TRUE(tolvex::testing::waitFor(
      [&] { return (out = child.out()).find("console at") != std::string::npos; }, 10s))
      << child.err();
  const std::string prefix = "support-server: serving at ";
  ASSERT_TRUE(out.starts_with(prefix)) << out;
  std::string base = out.substr(prefix.size(), out.find('\n') - prefix.size());
  EXPECT_NE(out.find("support-server: console at " + base + "/console\n"), std::string::npos);
  httplib::Client c(base);
  auto r = c.Post("/ci/new", kFields.dump(), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(json::parse(r->body)["st"], "wait");
}

}  // namespace
}  // namespace supportserver
