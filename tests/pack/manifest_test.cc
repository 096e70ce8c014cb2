// The manifest: decoding, fetchPack's failover and error texts, the https-only redirect rule,
// certificate checks, abs, the refresher and the "pack" object of the state document.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "pack/pack.h"
#include "pack_fixture.h"

namespace tolvex::testing {
namespace {

const char* const kGoodManifest = R"({
  "ver": "2.4", "info": "spring", "models": ["KS-1", "KS-2"],
  "apks": [{"pkg": "vn.velorin.karaoke", "name": "Karaoke", "vc": 120, "vn": "1.2.0",
            "minApi": 21, "size": 5000000000, "sha256": "ab", "url": "/files/k.apk",
            "signer": "ignored"}],
  "files": [{"path": "conf/a.cfg", "size": 3, "sha256": "cd", "url": "https://cdn/a.cfg"}],
  "script": {"path": "unused", "size": 9, "sha256": "ef", "url": "/files/setup.sh"},
  "pc": {"ver": "1.2.0", "win": "https://dl/w.exe", "mac": "https://dl/m.dmg"},
  "future": {"anything": [1, 2, 3]}
})";

TEST(DecodePack, ReadsEveryField) {
  auto p = decodePack(kGoodManifest);
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->Ver, "2.4");
  EXPECT_EQ(p->Info, "spring");
  EXPECT_EQ(p->Models, (std::vector<std::string>{"KS-1", "KS-2"}));
  ASSERT_EQ(p->Apks.size(), 1u);
  const PackApk& a = p->Apks[0];
  EXPECT_EQ(a.Pkg, "vn.velorin.karaoke");
  EXPECT_EQ(a.Name, "Karaoke");
  EXPECT_EQ(a.VC, 120);
  EXPECT_EQ(a.VN, "1.2.0");
  EXPECT_EQ(a.MinApi, 21);
  EXPECT_EQ(a.Size, 5000000000);
  EXPECT_EQ(a.Sha256, "ab");
  EXPECT_EQ(a.URL, "/files/k.apk");
  ASSERT_EQ(p->Files.size(), 1u);
  EXPECT_EQ(p->Files[0].Path, "conf/a.cfg");
  EXPECT_EQ(p->Files[0].Size, 3);
  EXPECT_EQ(p->Files[0].URL, "https://cdn/a.cfg");
  EXPECT_EQ(p->Script.Sha256, "ef");
  EXPECT_EQ(p->Script.Size, 9);
  EXPECT_EQ(p->PC.ver, "1.2.0");
  EXPECT_EQ(p->PC.win, "https://dl/w.exe");
  EXPECT_EQ(p->PC.mac, "https://dl/m.dmg");
  EXPECT_TRUE(p->base.empty());
}

TEST(DecodePack, AcceptsMissingNullAndTrailingContent) {
  struct Case {
    const char* name;
    const char* body;
    std::string ver;
    size_t apks;
  };
  const Case kCases[] = {
      {"only ver", R"({"ver":"1"})", "1", 0},
      {"nulls leave fields empty", R"({"ver":"1","models":null,"apks":[null],"pc":null})", "1", 1},
      {"empty object", "{}", "", 0},
      {"top-level null", "null", "", 0},
      {"second value ignored", R"({"ver":"1"} {"ver":"2"})", "1", 0},
      {"trailing garbage ignored", R"({"ver":"3"}<html>)", "3", 0},
      {"largest 64-bit size", R"({"ver":"1","apks":[{"size":9223372036854775807}]})", "1", 1},
      {"negative integer", R"({"ver":"1","apks":[{"vc":-5}]})", "1", 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto p = decodePack(c.body);
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(p->Ver, c.ver);
    EXPECT_EQ(p->Apks.size(), c.apks);
    EXPECT_TRUE(p->Models.empty());
  }
}

TEST(DecodePack, RejectsTheWholeManifestOnAWrongType) {
  struct Case {
    const char* name;
    const char* body;
    const char* mentions;  // the place named in the error
  };
  const Case kCases[] = {
      {"vc as string", R"({"ver":"1","apks":[{"pkg":"a","vc":"12"}]})", "apks[0].vc"},
      {"size as float", R"({"ver":"1","files":[{"size":1.5}]})", "files[0].size"},
      {"size past int64", R"({"ver":"1","script":{"size":9223372036854775808}})", "script.size"},
      {"ver as number", R"({"ver":2})", "ver"},
      {"models as string", R"({"ver":"1","models":"KS-1"})", "models"},
      {"model as number", R"({"ver":"1","models":["a",7]})", "models[1]"},
      {"apks as object", R"({"ver":"1","apks":{}})", "apks"},
      {"pc as string", R"({"ver":"1","pc":"1.2"})", "pc"},
      {"pc.win as bool", R"({"ver":"1","pc":{"win":true}})", "pc.win"},
      {"top-level array", R"([{"ver":"1"}])", "manifest"},
      {"top-level string", R"("ver")", "manifest"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto p = decodePack(c.body);
    ASSERT_FALSE(p);
    EXPECT_NE(p.error().message.find(c.mentions), std::string::npos) << p.error().message;
  }
}

TEST(DecodePack, RejectsTextThatIsNotJson) {
  for (const char* body : {"", "   ", "<html>", "{\"ver\":\"1\""}) {
    SCOPED_TRACE(body);
    auto p = decodePack(body);
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().message.starts_with("json: ")) << p.error().message;
  }
}

TEST(SafeFilePath, TakesOnlyNamesOfFilesInsideTheFilesDirectory) {
  const std::string name255(255, 'n');
  // Paths of many short names: "a/a/.../ab" of 512 bytes, and "a/a/.../a" of 513.
  std::string deep512, deep513;
  for (int i = 0; i < 255; ++i) deep512 += "a/";
  deep512 += "ab";
  for (int i = 0; i < 256; ++i) deep513 += "a/";
  deep513 += "a";
  struct Case {
    std::string path;
    bool safe;
  };
  const Case cases[] = {
      {"a.conf", true},
      {"sub/dir/b.conf", true},
      {"..a/b", true},
      {"a/..b", true},
      {".hidden/.x", true},
      {name255, true},
      {"d/" + name255, true},
      {deep512, true},
      {deep513, false},
      {name255 + "n", false},
      {"d/" + name255 + "n/x", false},
      {"", false},
      {"/etc/passwd", false},
      {"../x", false},
      {"a/../../x", false},
      {"a/..", false},
      {"..", false},
      {".", false},
      {"./x", false},
      {"a/./b", false},
      {"a/.", false},
      {"dir/", false},
      {"a//b", false},
      {"/", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.size() <= 40
                     ? c.path
                     : fmt::format("{}... ({} bytes)", c.path.substr(0, 40), c.path.size()));
    EXPECT_EQ(safeFilePath(c.path), c.safe);
  }
}

// A configuration file that would land outside the speaker's files directory, or that no push
// could ever write, makes the whole manifest unusable when it is read, long before any speaker
// is touched.
TEST(DecodePack, RejectsAFilePathThatCannotBePushedIntoTheFilesDirectory) {
  struct Case {
    const char* name;
    std::string files;
    std::string want;
  };
  const Case kCases[] = {
      {"climbs out", R"([{"path":"a.conf"},{"path":"sub/../../x"}])",
       R"(files[1].path: bad path "sub/../../x")"},
      {"absolute", R"([{"path":"/system/etc/hosts"}])",
       R"(files[0].path: bad path "/system/etc/hosts")"},
      {"empty", R"([{"path":""}])", R"(files[0].path: bad path "")"},
      {"missing", R"([{"size":3}])", R"(files[0].path: bad path "")"},
      // Paths that stay inside but can never be pushed: a folder, no name, a name too long.
      {"a folder", R"([{"path":"a.conf"},{"path":"dir/"}])", R"(files[1].path: bad path "dir/")"},
      {"dot", R"([{"path":"."}])", R"(files[0].path: bad path ".")"},
      {"empty name", R"([{"path":"a//b"}])", R"(files[0].path: bad path "a//b")"},
      {"300-byte name", R"([{"path":")" + std::string(300, 'n') + R"("}])",
       R"(files[0].path: bad path ")" + std::string(300, 'n') + R"(")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto p = decodePack(R"({"ver":"1","files":)" + c.files + "}");
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message, c.want);
  }
  // The script's path is not used, so it is not checked.
  auto p = decodePack(R"({"ver":"1","script":{"path":"../unused"}})");
  EXPECT_TRUE(p) << p.error().message;
}

TEST(Abs, PrefixesAnythingThatDoesNotStartWithLowerCaseHttp) {
  Pack p;
  p.base = "https://a.example";
  struct Case {
    const char* url;
    std::string want;
  };
  const Case kCases[] = {
      {"/files/x.apk", "https://a.example/files/x.apk"},
      {"https://cdn.example/x", "https://cdn.example/x"},
      {"http://cdn.example/x", "http://cdn.example/x"},
      {"httpfoo", "httpfoo"},
      {"HTTPS://cdn.example/x", "https://a.exampleHTTPS://cdn.example/x"},
      {"ftp://x", "https://a.exampleftp://x"},
      {"htt", "https://a.examplehtt"},
      {"x.apk", "https://a.examplex.apk"},
      {"", "https://a.example"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(p.abs(c.url), c.want);
  }
}

class FetchPackTest : public PackTest {
 protected:
  // A pack folder named `folder` whose manifest has version `ver`.
  void makePack(const std::string& folder, const std::string& ver) {
    packserver::PackSpec layout;
    layout.ver = ver;
    layout.apks.push_back({"vn.velorin.karaoke", "Karaoke", 7, "0.7", 0, {"k.apk", "apk", ""}});
    packserver::writePackFolder(tmp_ / folder, layout);
  }
};

TEST_F(FetchPackTest, FailsOverToTheSecondBase) {
  makePack("b", "9.1");
  auto& second = serve("b");
  rebuild({deadBase(), second.base()});
  int64_t before = unixNow();
  auto p = fetchPack(*state_);
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->Ver, "9.1");
  EXPECT_EQ(p->base, second.base());
  EXPECT_EQ(p->abs(p->Apks.at(0).URL), second.base() + "/files/k.apk");
  auto seen = second.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/tolvex/pack.json");
  ASSERT_TRUE(seen[0].query.starts_with("t="));
  int64_t t = std::stoll(seen[0].query.substr(2));
  EXPECT_GE(t, before);
  EXPECT_LE(t, unixNow());
  EXPECT_EQ(seen[0].userAgent, "") << "the manifest request carries no header of ours";
}

TEST_F(FetchPackTest, StopsAtTheFirstGoodBase) {
  makePack("a", "1");
  makePack("b", "2");
  auto& first = serve("a");
  auto& second = serve("b");
  rebuild({first.base(), second.base()});
  auto p = fetchPack(*state_);
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->Ver, "1");
  EXPECT_EQ(p->base, first.base());
  EXPECT_EQ(second.requests().size(), 0u);
}

TEST_F(FetchPackTest, ReturnsTheLastBasesError) {
  makePack("a", "1");
  auto& a = serve("a");
  auto& b = serve("a");
  packserver::Fault unavailable;
  unavailable.status = 503;  // with the valid manifest as its body
  packserver::Fault noVer;
  noVer.body = R"({"ver":"","apks":[]})";
  packserver::Fault vcText;
  vcText.body = R"({"ver":"1","apks":[{"pkg":"p","vc":"12"}]})";
  packserver::Fault notFound;
  notFound.status = 404;
  notFound.body = R"({"error":"gone"})";
  packserver::Fault html;
  html.body = "<html>busy</html>";
  packserver::Fault endless;  // a body that never ends, sent as fast as it is read
  endless.body = R"({"ver":"1","info":")";
  endless.repeat = "abcdefghij";
  packserver::Fault unterminated;  // the decoder's message quotes the whole string it read
  unterminated.body = R"({"ver":"1","info":")" + std::string(3 << 20, 'a');

  struct Case {
    const char* name;
    packserver::Fault first, second;
    std::string want;  // exact error, or a prefix when it ends in "*"
  };
  const Case kCases[] = {
      {"503 then empty ver", unavailable, noVer, "pack.json: http 200 <nil>"},
      {"empty ver then 503", noVer, unavailable, "pack.json: http 503 <nil>"},
      {"vc as text", unavailable, vcText,
       "pack.json: http 200 json: cannot read string into apks[0].vc (want 64-bit integer)"},
      {"404 with a JSON body", noVer, notFound, "pack.json: http 404 <nil>"},
      {"not JSON", noVer, html, "pack.json: http 200 json: *"},
      {"endless body", noVer, endless, "pack.json: http 200 body larger than 4194304 bytes"},
      {"3 MiB unterminated string", noVer, unterminated, "pack.json: http 200 json: *"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    a.setFault("/tolvex/pack.json", c.first);
    b.setFault("/tolvex/pack.json", c.second);
    rebuild({a.base(), b.base()});
    size_t before = b.requests().size();
    auto p = fetchPack(*state_);
    ASSERT_FALSE(p);
    if (c.want.ends_with("*")) {
      EXPECT_TRUE(p.error().message.starts_with(c.want.substr(0, c.want.size() - 1)))
          << p.error().message;
    } else {
      EXPECT_EQ(p.error().message, c.want);
    }
    EXPECT_LE(p.error().message.size(), 240u) << "the page shows this text";
    EXPECT_EQ(b.requests().size(), before + 1);
  }
}

TEST_F(FetchPackTest, UnreachableLastBaseGivesTheClientsError) {
  makePack("a", "1");
  auto& a = serve("a");
  packserver::Fault unavailable;
  unavailable.status = 503;
  a.setFault("/tolvex/pack.json", unavailable);
  std::string dead = deadBase();
  rebuild({a.base(), dead});
  auto p = fetchPack(*state_);
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().message.starts_with("Failed to connect to 127.0.0.1 port"))
      << p.error().message;
}

TEST_F(FetchPackTest, WithOneBaseOnlyThatOneIsTried) {
  makePack("a", "1");
  auto& a = serve("a");
  auto& b = serve("a");
  a.setFault("/tolvex/pack.json", packserver::Fault{.status = 500});
  rebuild({a.base()});
  auto p = fetchPack(*state_);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message, "pack.json: http 500 <nil>");
  EXPECT_EQ(a.requests().size(), 1u);
  EXPECT_EQ(b.requests().size(), 0u);
}

TEST_F(FetchPackTest, ASlowBaseRunsIntoTheLimitAndTheNextIsTried) {
  makePack("a", "1");
  makePack("b", "2");
  auto& slow = serve("a");
  auto& good = serve("b");
  slow.setFault("/tolvex/pack.json", packserver::Fault{.delay = 10s});
  retime([&](PackTimings& t) { t.manifestLimit = 1s; });
  rebuild({slow.base()});
  auto start = std::chrono::steady_clock::now();
  auto p = fetchPack(*state_);
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().message.find("timed out"), std::string::npos) << p.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  rebuild({slow.base(), good.base()});
  p = fetchPack(*state_);
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->Ver, "2");
}

TEST_F(FetchPackTest, RedirectsAreFollowedButNeverFromHttpsToHttp) {
  makePack("a", "1");
  makePack("b", "2");
  auto& plain = serve("b");
  auto& tls = serve("a", true);

  // https -> http is refused, and the plain-text server is never asked.
  tls.setFault("/tolvex/pack.json", {.redirect = plain.base() + "/tolvex/pack.json"});
  rebuild({tls.base()});
  auto p = fetchPack(*state_);
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().message.find("Protocol \"http\""), std::string::npos) << p.error().message;
  EXPECT_EQ(plain.requests().size(), 0u);
  EXPECT_EQ(tls.requests().size(), 1u);

  // Within one server, over https and over http, a redirect is followed.
  tls.clearFaults();
  for (auto* server : {&tls, &plain}) {
    SCOPED_TRACE(server->base());
    server->pushFault("/tolvex/pack.json", {.redirect = server->base() + "/tolvex/pack.json?2"});
    rebuild({server->base()});
    p = fetchPack(*state_);
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(p->Ver, server == &tls ? "1" : "2");
    EXPECT_EQ(p->base, server->base());
    EXPECT_EQ(server->requests().back().query, "2");
  }
}

// A release server may not send the program's requests on to another service of this computer
// (the local page's API on its own port, say). tests/pack/redirect_test.cc has the same from a
// server elsewhere on the network, where redirects to other hosts are followed.
TEST_F(FetchPackTest, RedirectsToAnotherPortOfThisComputerAreRefused) {
  makePack("a", "1");
  makePack("b", "2");
  auto& start = serve("a");
  auto& other = serve("b");
  auto& otherTls = serve("b", true);
  for (auto* target : {&other, &otherTls}) {
    SCOPED_TRACE(target->base());
    start.setFault("/tolvex/pack.json", {.redirect = target->base() + "/tolvex/pack.json"});
    rebuild({start.base(), target->base()});
    auto p = fetchPack(*state_);
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(p->base, target->base()) << "the redirect is no answer: the next base is tried";
    EXPECT_EQ(target->requests().size(), 1u) << "only the fetch of the second base reached it";

    rebuild({start.base()});
    p = fetchPack(*state_);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message,
              fmt::format("redirect to this computer refused (127.0.0.1:{})", target->port()));
    EXPECT_EQ(target->requests().size(), 1u);
  }
}

TEST_F(FetchPackTest, RedirectLoopEndsAfterTenHops) {
  makePack("a", "1");
  auto& a = serve("a");
  a.setFault("/tolvex/pack.json", {.redirect = "/tolvex/pack.json"});
  rebuild({a.base()});
  auto p = fetchPack(*state_);
  ASSERT_FALSE(p);
  EXPECT_EQ(a.requests().size(), 11u) << p.error().message;
  EXPECT_NE(p.error().message.find("redirects"), std::string::npos) << p.error().message;
}

TEST_F(FetchPackTest, RefusesACertificateFromAnUntrustedCa) {
  makePack("a", "1");
  auto& stranger = serveUntrusted("a");
  auto& trusted = serve("a", true);
  rebuild({stranger.base()});
  auto p = fetchPack(*state_);
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().message.find("certificate"), std::string::npos) << p.error().message;

  rebuild({trusted.base()});
  p = fetchPack(*state_);
  ASSERT_TRUE(p) << p.error().message;
}

TEST_F(FetchPackTest, RefresherMovesFromFailingToKnownAndStaysKnown) {
  makePack("a", "3.0");
  auto& a = serve("a");
  a.setFault("/tolvex/pack.json", {.status = 503});
  rebuild({a.base()});

  EXPECT_EQ(packJson(*state_).dump(), R"({"err":""})") << "nothing known before the first fetch";
  PackRefresher refresher(*state_);
  ASSERT_TRUE(waitFor([&] { return !readPack(*state_).err.empty(); }));
  EXPECT_EQ(packJson(*state_).dump(), R"({"err":"pack.json: http 503 <nil>"})");

  // The error follows the latest failure while nothing is known.
  a.setFault("/tolvex/pack.json", {.status = 502});
  ASSERT_TRUE(waitFor([&] { return readPack(*state_).err == "pack.json: http 502 <nil>"; }));

  a.clearFaults();
  ASSERT_TRUE(waitFor([&] { return readPack(*state_).pack != nullptr; }));
  const char* known =
      R"({"apps":[{"name":"Karaoke","pkg":"vn.velorin.karaoke","size":3,"vn":"0.7"}],)"
      R"("err":"","pc":{"ver":"","win":"","mac":""},"ver":"3.0"})";
  EXPECT_EQ(packJson(*state_).dump(), known);
  auto firstPack = readPack(*state_).pack;

  // Failures after a success change nothing visible: wait until two failing fetches were
  // answered, so the first one's outcome has certainly been stored.
  a.setFault("/tolvex/pack.json", {.status = 500});
  size_t seen = a.requests().size();
  ASSERT_TRUE(waitFor([&] { return a.requests().size() >= seen + 3; }));
  EXPECT_EQ(packJson(*state_).dump(), known);
  EXPECT_EQ(readPack(*state_).pack, firstPack);

  // A newer manifest replaces the current one.
  makePack("a", "3.1");
  a.clearFaults();
  ASSERT_TRUE(waitFor([&] {
    auto v = readPack(*state_);
    return v.pack && v.pack->Ver == "3.1";
  }));
  EXPECT_EQ(readPack(*state_).err, "");
  refresher.stop();
}

TEST_F(FetchPackTest, RefresherWaitsLongerAfterASuccess) {
  makePack("a", "1");
  auto& a = serve("a");
  rebuild({a.base()});
  retime([&](PackTimings& t) { t.refreshAfterSuccess = 1h; });
  retime([&](PackTimings& t) { t.refreshAfterFailure = 10ms; });
  a.pushFault("/tolvex/pack.json", {.status = 500});
  a.pushFault("/tolvex/pack.json", {.status = 500});
  PackRefresher refresher(*state_);
  ASSERT_TRUE(waitFor([&] { return readPack(*state_).pack != nullptr; }));
  EXPECT_EQ(a.requests().size(), 3u) << "two quick retries after failures, then the success";
  refresher.stop();  // returns at once although the next fetch is an hour away
  EXPECT_EQ(a.requests().size(), 3u);
}

TEST_F(FetchPackTest, StoppingAbandonsAFetchInFlight) {
  makePack("a", "1");
  auto& a = serve("a");
  a.setFault("/tolvex/pack.json", {.delay = 20s});
  rebuild({a.base()});
  retime([&](PackTimings& t) { t.manifestLimit = 20s; });
  auto refresher = std::make_unique<PackRefresher>(*state_);
  ASSERT_TRUE(waitFor([&] { return a.requests().size() == 1; }));
  auto start = std::chrono::steady_clock::now();
  refresher.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(packJson(*state_).dump(), R"({"err":""})");
}

TEST(PackJson, ListsAnEmptyAppsArrayForAPackWithoutPackages) {
  PackState st;
  Pack p;
  p.Ver = "5";
  p.PC = {"1.1.4", "w", "m"};
  st.publish(std::move(p));
  EXPECT_EQ(packJson(st).dump(),
            R"({"apps":[],"err":"","pc":{"ver":"1.1.4","win":"w","mac":"m"},"ver":"5"})");
}

TEST(ServerBases, BuiltInListIsTwoHttpsOriginsWithoutTrailingSlash) {
  auto bases = PackState().serverBases;
  ASSERT_EQ(bases.size(), 2u);
  for (const auto& b : bases) {
    SCOPED_TRACE(b);
    EXPECT_TRUE(b.starts_with("https://"));
    EXPECT_FALSE(b.ends_with("/"));
    EXPECT_EQ(b.find('/', 8), std::string::npos);
  }
  EXPECT_NE(bases[0], bases[1]);
}

}  // namespace
}  // namespace tolvex::testing
