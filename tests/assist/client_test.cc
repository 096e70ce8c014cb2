// The support server's client against the test support server on loopback: ciPost's failover
// and error texts, the poll on the first base URL with its escaped query, HTTPS with a test CA
// and no redirect to plain http, and the progress lines and queue that feed "/ci/log".
#include "assist/client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "assist/progress.h"
#include "support/process.h"
#include "support_server.h"
#include "test_ca.h"

namespace tolvex {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using supportserver::SupportServer;

// A base URL on which nothing listens.
std::string deadBase() {
  SupportServer gone;
  std::string base = gone.base();
  gone.stop();
  return base;
}

const json kFields = {{"client", "pc"}, {"cver", "1.1.3"}, {"model", "VK-S1"}, {"ip", "10.0.0.9"},
                      {"serial", "S9"}, {"mac", ""},       {"android", "19"},  {"pack", ""}};

Status fileRequest(const CiServer& to, NewReply& got) {
  return ciPost(to, "/ci/new", kFields, [&](std::string_view body) -> Status {
    auto r = decodeNewReply(body);
    if (!r) return fail(r.error());
    got = *r;
    return {};
  });
}

TEST(CiPost, PostsJsonWithNoHeaderOfItsOwnAndDecodesTheReply) {
  SupportServer server;
  server.pushNewReply({.code = "123 456", .token = "tok", .st = "wait"});
  NewReply got;
  ASSERT_TRUE(fileRequest({{server.base()}}, got));
  EXPECT_EQ(got.c, "123 456");
  EXPECT_EQ(got.t, "tok");
  EXPECT_EQ(got.st, "wait");
  auto seen = server.requests("/ci/new");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].contentType, "application/json");
  EXPECT_EQ(seen[0].json, kFields);
  EXPECT_EQ(seen[0].body, kFields.dump());  // compact
  for (const auto& h : seen[0].headers) {
    SCOPED_TRACE(h);
    EXPECT_TRUE(h == "host" || h == "accept" || h == "content-type" || h == "content-length");
  }
}

TEST(CiPost, TriesTheNextBaseOnlyWhenABaseGivesNoResponse) {
  SupportServer first, second;
  // Unreachable, then a time-out: both count as no response.
  first.pushNewReply({.st = "late", .delay = 3s});
  NewReply got;
  CiServer to{{deadBase(), first.base(), second.base()}, 300ms};
  ASSERT_TRUE(fileRequest(to, got));
  EXPECT_EQ(got.st, "wait");
  EXPECT_EQ(first.count("/ci/new"), 1u);
  EXPECT_EQ(second.count("/ci/new"), 1u);

  // An answer is final whatever its status: the second base is not tried.
  first.pushNewReply({.status = 404, .body = ""});
  Status st = fileRequest({{first.base(), second.base()}}, got);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "404 Not Found");
  EXPECT_EQ(second.count("/ci/new"), 1u);

  // Nobody answers: the last try's error.
  std::string dead = deadBase();
  st = fileRequest({{deadBase(), dead}}, got);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("port " + dead.substr(dead.rfind(':') + 1)), std::string::npos)
      << st.error().message;
}

TEST(CiPost, ErrorTexts) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {500, R"({"error":"x"})", "x 500 Internal Server Error"},
      {400, R"({"error":"x"})", "x 400 Bad Request"},
      {404, "", "404 Not Found"},
      {503, "[1,2]", "503 Service Unavailable"},
      {502, R"({"error":5})", "502 Bad Gateway"},
      {409, R"({"error":"  spaced  "})", "spaced   409 Conflict"},
      {200, "not json", "json: parse error"},
      {200, R"({"c":5})", "json: cannot read number into reply.c (want string)"},
      {200, "[]", "json: cannot read array into reply (want object)"},
  };
  SupportServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    server.pushNewReply({.status = c.status, .body = c.body});
    NewReply got;
    Status st = fileRequest({{server.base()}}, got);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message.starts_with(c.want)) << st.error().message;
  }
  // A success without a reply target is not read at all.
  server.pushNewReply({.body = "not json"});
  EXPECT_TRUE(ciPost({{server.base()}}, "/ci/new", kFields));
}

TEST(CiPoll, AsksTheFirstBaseOnlyWithCodeAndTokenEscaped) {
  SupportServer first, second;
  first.pushNewReply({.code = "a&b c", .token = "t=1&2 3+%"});
  NewReply got;
  ASSERT_TRUE(fileRequest({{first.base()}}, got));
  first.go(got.c);
  auto r = ciPoll({{first.base(), second.base()}}, got.c, got.t);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->st, "go");
  ASSERT_EQ(r->cmds.size(), 1u);
  EXPECT_EQ(r->cmds[0].Type, "go");
  auto seen = first.requests("/ci/poll");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].params.at("c"), "a&b c");
  EXPECT_EQ(seen[0].params.at("t"), "t=1&2 3+%");
  EXPECT_EQ(seen[0].query, "c=a%26b%20c&t=t%3D1%262%203%2B%25");
  EXPECT_TRUE(seen[0].headers.count("user-agent") == 0);

  // Never the second base, even when the first does not answer.
  first.stop();
  EXPECT_FALSE(ciPoll({{first.base(), second.base()}}, got.c, got.t));
  EXPECT_EQ(second.count("/ci/poll"), 0u);
}

TEST(CiPoll, ReadsEveryFieldAndRejectsWhatDoesNotDecode) {
  SupportServer server;
  NewReply got;
  ASSERT_TRUE(fileRequest({{server.base()}}, got));
  CiServer to{{server.base()}};
  server.pushPollReply({.st = "run",
                        .cmds = {{"1", "shell", "ls", ""}, {"2", "msg", "", "hi"}, {"3", "x"}},
                        .msg = "m",
                        .gone = true});
  auto r = ciPoll(to, got.c, got.t);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->st, "run");
  EXPECT_EQ(r->msg, "m");
  EXPECT_TRUE(r->gone);
  ASSERT_EQ(r->cmds.size(), 3u);
  EXPECT_EQ(r->cmds[0].ID, "1");
  EXPECT_EQ(r->cmds[0].Cmd, "ls");
  EXPECT_EQ(r->cmds[1].Text, "hi");
  EXPECT_EQ(r->cmds[2].Type, "x");

  struct Case {
    int status;
    std::string body;
    bool decodes;
  };
  const Case cases[] = {
      {200, R"({"st":"wait","extra":[1],"msg":null})", true},
      {404, R"({"error":"unknown request"})", true},  // the status is not looked at
      {200, "", false},
      {200, R"({"gone":"yes"})", false},
      {200, R"({"cmds":{}})", false},
      {200, R"({"cmds":[{"id":1}]})", false},
      {502, "<html>bad gateway</html>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    server.pushPollReply({.status = c.status, .body = c.body});
    EXPECT_EQ(ciPoll(to, got.c, got.t).has_value(), c.decodes);
  }
  // A slow answer is no answer.
  server.pushPollReply({.st = "late", .delay = 3s});
  EXPECT_FALSE(ciPoll({{server.base()}, 200ms}, got.c, got.t));
}

// What a reply may hold: the texts the page shows are cut on a character boundary, and a code
// or token that could not be sent back as it came refuses the filing answer.
TEST(Replies, CutWhatThePageShowsAndRefuseCodesThatCannotGoBack) {
  const std::string e3 = "\xe1\xbb\x85";  // "ễ", three bytes
  std::string long3;
  for (int i = 0; i < 200; ++i) long3 += e3;  // 600 bytes; 512 falls inside a character
  const std::string cut3 = long3.substr(0, 510);
  const std::string cmd(1000, 'c');
  auto poll =
      decodePollReply(json{{"st", std::string(300, 's')},
                           {"msg", long3},
                           {"cmds",
                            {{{"id", "7"}, {"type", "msg"}, {"text", long3}},
                             {{"id", std::string(300, 'i')}, {"type", "shell"}, {"cmd", cmd}}}}}
                          .dump());
  ASSERT_TRUE(poll) << poll.error().message;
  EXPECT_EQ(poll->st, std::string(256, 's'));
  EXPECT_EQ(poll->msg, cut3);
  ASSERT_EQ(poll->cmds.size(), 2u);
  EXPECT_EQ(poll->cmds[0].Text, cut3);
  EXPECT_EQ(poll->cmds[1].Cmd, cmd) << "a command line is run as sent, never cut";
  EXPECT_EQ(poll->cmds[1].ID, std::string(300, 'i')) << "an id goes back as it came";

  struct Case {
    json reply;
    std::string error;  // empty: decodes
  };
  const Case cases[] = {
      {{{"c", "123 456"}, {"t", "a&b=c d+%"}, {"st", std::string(300, 's')}}, ""},
      {{{"c", "m\xc3\xa3 s\xe1\xbb\x91 7"}, {"t", "t"}}, ""},
      {{{"c", std::string(256, '1')}, {"t", std::string(256, 't')}}, ""},
      {{{"c", std::string(257, '1')}, {"t", "t"}}, "reply.c: longer than 256 bytes"},
      {{{"c", "1"}, {"t", std::string(257, 't')}}, "reply.t: longer than 256 bytes"},
      {{{"c", std::string(20 * 1024, '1')}}, "reply.c: longer than 256 bytes"},
      {{{"c", "12\n34"}}, "reply.c: holds a control character"},
      {{{"c", std::string("12\0"
                          "34",
                          5)}},
       "reply.c: holds a control character"},
      {{{"c", "1"}, {"t", "t\x7f"}}, "reply.t: holds a control character"},
      {{{"c", "1"}, {"t", "t\r\nHost: elsewhere"}}, "reply.t: holds a control character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.dump().substr(0, 80));
    auto r = decodeNewReply(c.reply.dump());
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->c, c.reply["c"]);
      EXPECT_EQ(r->st.text().size(), std::min<size_t>(c.reply.value("st", "").size(), 256));
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
}

// A JSON object of exactly `size` bytes: `start` (an object's members without the closing brace)
// and a padding member.
std::string replyOfSize(const std::string& start, size_t size) {
  std::string head = start + R"(,"pad":")";
  std::string body = head + std::string(size - head.size() - 2, 'p') + "\"}";
  EXPECT_EQ(body.size(), size);
  return body;
}

// Every reply is read up to 64 KiB and no further: one that goes on is no answer, whatever its
// status, found as soon as the bound is passed rather than at the end of the exchange's limit.
TEST(CiPost, ReadsNoReplyPastItsBoundAndTakesALongerOneForNoAnswer) {
  using supportserver::Fault;
  const std::string endless = "endless";
  struct Case {
    std::string name;
    Fault fault;
    std::string error;  // empty: accepted
  };
  const std::string start = R"({"c":"1","t":"2","st":"wait")";
  const Case cases[] = {
      {"64 KiB", {.body = replyOfSize(start, kMaxReplyBytes)}, ""},
      {"a byte more",
       {.body = replyOfSize(start, kMaxReplyBytes + 1)},
       "reply larger than 65536 bytes"},
      {"endless",
       {.body = start + R"(,"x":")", .repeat = "abcdefgh"},
       "reply larger than 65536 bytes"},
      {"endless error",
       {.status = 503, .body = R"({"error":")", .repeat = "e"},
       "reply larger than 65536 bytes"},
      {"long error text",
       {.status = 500, .body = R"({"error":")" + std::string(10000, 'x') + "\"}"},
       std::string(256, 'x') + " 500 Internal Server Error"},
  };
  SupportServer first, second;
  const CiServer to{{first.base()}, 5s};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    first.pushFault("/ci/new", c.fault);
    NewReply got;
    auto t0 = std::chrono::steady_clock::now();
    Status st = fileRequest(to, got);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message;
      EXPECT_EQ(got.c, "1");
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, c.error);
  }

  // Being no answer, a reply too long sends the post on to the next base.
  first.pushFault("/ci/new", {.repeat = "x"});
  NewReply got;
  ASSERT_TRUE(fileRequest({{first.base(), second.base()}, 5s}, got));
  EXPECT_EQ(second.count("/ci/new"), 1u);

  // A post without a reply target reads nothing of a successful answer: an endless one ends with
  // its head.
  first.setFault("/ci/log", {.repeat = "x"});
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(ciPost(to, "/ci/log", json{{"c", "1"}, {"t", "2"}, {"text", "x"}, {"step", ""}}));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST(CiPoll, ReadsNoReplyPastItsBound) {
  using supportserver::Fault;
  SupportServer server;
  const CiServer to{{server.base()}, 5s};
  struct Case {
    std::string name;
    Fault fault;
    bool decodes;
  };
  const std::string start = R"({"st":"wait","msg":"hi")";
  const Case cases[] = {
      {"64 KiB", {.body = replyOfSize(start, kMaxReplyBytes)}, true},
      {"a byte more", {.body = replyOfSize(start, kMaxReplyBytes + 1)}, false},
      {"endless", {.body = start + R"(,"x":")", .repeat = "abcdefgh"}, false},
      {"200 MB message",
       {.body = R"({"st":"wait","msg":")",
        .repeat = "m",
        .repeatBytes = 200'000'000,
        .tail = "\"}"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.pushFault("/ci/poll", c.fault);
    auto t0 = std::chrono::steady_clock::now();
    auto r = ciPoll(to, "1", "2");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    ASSERT_EQ(r.has_value(), c.decodes) << (r ? r->msg : r.error().message);
    if (r) {
      EXPECT_EQ(r->msg, "hi");
      continue;
    }
    EXPECT_EQ(r.error().message, "reply larger than 65536 bytes");
  }
}

TEST(CiPost, SpeaksHttpsWithTheTrustedCaAndIsNeverRedirectedToHttp) {
  auto dir = testing::tempDir("assist-tls");
  std::string why;
  auto trusted = packserver::makeTestCa(dir, "trusted", &why);
  auto stranger = packserver::makeTestCa(dir, "stranger", &why);
  ASSERT_TRUE(trusted && stranger) << why;
  ::setenv("CURL_CA_BUNDLE", trusted->caCert.c_str(), 1);
  SupportServer good(trusted->server), bad(stranger->server);
  NewReply got;
  EXPECT_TRUE(fileRequest({{good.base()}}, got));
  Status st = fileRequest({{bad.base()}}, got);
  EXPECT_FALSE(st);
  EXPECT_EQ(bad.count("/ci/new"), 0u);

  // An https server that sends every request on to a plain-text one: neither the post nor the
  // poll follows it there.
  SupportServer plain;
  httplib::SSLServer redirecting(trusted->server.cert.c_str(), trusted->server.key.c_str());
  auto toPlain = [&](const httplib::Request& req, httplib::Response& res) {
    res.status = 307;  // keeps the method and the body
    res.set_header("Location", plain.base() + req.path);
  };
  redirecting.Post(".*", toPlain);
  redirecting.Get(".*", toPlain);
  int port = redirecting.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { redirecting.listen_after_bind(); });
  CiServer to{{fmt::format("https://127.0.0.1:{}", port)}};
  st = fileRequest(to, got);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("Protocol \"http\""), std::string::npos) << st.error().message;
  EXPECT_FALSE(ciPost(to, "/ci/log", json{{"c", "1"}, {"t", "2"}, {"text", "x"}, {"step", ""}}));
  auto polled = ciPoll(to, "1", "2");
  ASSERT_FALSE(polled);
  EXPECT_NE(polled.error().message.find("Protocol \"http\""), std::string::npos)
      << polled.error().message;
  EXPECT_TRUE(plain.requests().empty());
  redirecting.stop();
  serving.join();
  ::unsetenv("CURL_CA_BUNDLE");
  std::filesystem::remove_all(dir);
}

TEST(StepLabels, EveryStepHasItsVietnameseLabel) {
  const std::pair<const char*, const char*> rows[] = {
      {"pack", "Chuẩn bị gói"},        {"download", "Tải từ máy chủ"},
      {"connect", "Kết nối loa"},      {"retry", "Rớt kết nối, thử lại lần"},
      {"info", "Đọc thông tin loa"},   {"apk", "Cài"},
      {"push", "Chép vào loa"},        {"pm", "Loa đang cài app"},
      {"files", "Chép tệp cấu hình"},  {"setup", "Thiết lập loa"},
      {"reboot", "Khởi động lại loa"}, {"done", "Xong"},
  };
  for (const auto& [code, label] : rows) {
    SCOPED_TRACE(code);
    EXPECT_EQ(stepLabel(code), label);
  }
  EXPECT_FALSE(stepLabel("fail"));
  EXPECT_FALSE(stepLabel(""));
}

TEST(ProgressLine, BuildsLabelArgumentSubStepAndPercentage) {
  struct Case {
    const char *step, *arg, *sub;
    int64_t pct;
    const char* want;
  };
  const Case cases[] = {
      {"retry", "2", "", -1, "Rớt kết nối, thử lại lần 2"},
      {"connect", "3", "", -1, "Kết nối loa"},
      {"info", "1", "", 40, "Đọc thông tin loa 40%"},
      {"apk", "Karaoke 1.3.0", "", -1, "Cài Karaoke 1.3.0"},
      {"push", "", "", 0, "Chép vào loa 0%"},
      {"download", "karaoke", "", 100, "Tải từ máy chủ karaoke 100%"},
      {"setup", "", "other:Đổi tên", -1, "Thiết lập loa · other:Đổi tên"},
      {"setup", "1", "mic", 5, "Thiết lập loa 1 · mic 5%"},
      {"warp", "x", "", -1, "warp x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(progressLine(c.step, c.arg, c.sub, c.pct), c.want);
  }
  EXPECT_EQ((ProgressRecord{"c", "t", "x", "push", 0}.body()),
            (json{{"c", "c"}, {"t", "t"}, {"text", "x"}, {"step", "push"}, {"pct", 0}}));
  EXPECT_FALSE((ProgressRecord{"c", "t", "x", "pack", -1}.body().contains("pct")));
}

TEST(CiQueue, HoldsFiveHundredInOrderAndMakesTheNextProducerWait) {
  CiQueue q;
  for (int i = 0; i < 500; ++i) q.push({"c", "t", std::to_string(i), "push", i});
  EXPECT_EQ(q.size(), 500u);
  std::atomic<bool> pushed{false};
  std::thread producer([&] {
    q.push({"c", "t", "500", "push", -1});
    pushed = true;
  });
  EXPECT_FALSE(testing::waitFor([&] { return pushed.load(); }, 100ms));
  EXPECT_EQ(q.size(), 500u);
  EXPECT_EQ(q.pop()->text, "0");
  producer.join();
  EXPECT_TRUE(pushed);
  EXPECT_EQ(q.size(), 500u);
  for (int i = 1; i <= 500; ++i) ASSERT_EQ(q.pop()->text, std::to_string(i));
  EXPECT_EQ(q.size(), 0u);

  std::thread consumer([&] { EXPECT_FALSE(q.pop()); });
  q.close();
  consumer.join();
}

}  // namespace
}  // namespace tolvex
