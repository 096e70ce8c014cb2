// The hostile-peer suite: the program attacked as a hostile speaker on the LAN, a broken release
// server, a broken or hostile support server and a foreign local client would attack it. Each row
// of kAttacks is one attack; the arena (arena.h) runs the program in a process of its own and
// judges every row by the same measures: /api/state keeps being answered within kStateLatency,
// "pct" never leaves 0..100, and the program's peak memory stays under the row's bound. The row's
// function checks that the record (or the pack state, or the answer) ends in a clear state or
// error.
//
// To add an attack, add a row: a name, a bound in MiB for the plain build, and a function that
// sets up its attackers (simulated or raw speakers, faults of the release server or of the
// support server, a.addSupport()), calls
// a.start(), attacks (raw HTTP clients connect to 127.0.0.1:a.port()), waits for the end with a
// deadline and returns the end as the report shows it. Every row prints its line of the report
// table ("[hostile] | name | peak | threads | polls | largest state document | end |").
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>

#include "hostile/arena.h"
#include "support/files.h"

namespace tolvex::hostile {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using adb::kAUTH;
using adb::kCLSE;
using adb::kCNXN;
using adb::kOKAY;
using adb::kOPEN;
using adb::kWRTE;
using adb::testing::header;

// What a plain rooted speaker answers: its identity with `model`, and no packages.
Answer plainSpeaker(const std::string& model = "RAW-1") {
  return [model](std::string_view command) {
    if (command.starts_with("getprop ro.product.model")) return identityOf(model);
    return Output{};
  };
}

// The length of the file, or -1 when there is none.
int64_t sizeOf(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? -1 : static_cast<int64_t>(n);
}

// Probes a raw speaker playing `script` and waits for the probe's end; returns the end state.
std::string probeRaw(Arena& a, std::function<void(PeerConn&)> script,
                     const std::string& want = "error_probe") {
  RawSpeaker& raw = a.addRaw(std::move(script));
  a.start();
  a.add(raw.address());
  auto rec = a.waitState(raw.ip(), {"found", "error_probe", "auth"});
  EXPECT_EQ(rec["state"], want);
  return rec["state"].get<std::string>();
}

// Installs the pack on a fresh simulated speaker and waits for the end; returns the record.
// Installs the pack on a fresh simulated speaker and waits for the end, calling `watch` (when
// given) about every 10 ms meanwhile; returns the record.
nlohmann::json installOnSim(Arena& a, const std::function<void()>& watch = {}) {
  sim::SpeakerSim& s = a.addSim();
  std::string ip = s.address().substr(0, s.address().find(':'));
  a.start();
  a.add(s.address());
  a.waitState(ip, {"found"});
  a.install(ip);
  return a.waitState(ip, {"done", "fail"}, 120s, watch);
}

std::string endOf(const nlohmann::json& rec) {
  if (rec.is_null()) return "no end";
  std::string end = rec["state"].get<std::string>();
  if (!rec["err"].get<std::string>().empty()) {
    end += fmt::format(" {}: {}", rec["err"].get<std::string>(), rec["errArg"].get<std::string>());
  }
  return end;
}

// ---- speaker text -------------------------------------------------------------------------

std::string twentySpeakersWithAModelOf15MiB(Arena& a) {
  constexpr int kSpeakers = 20;
  auto hugeModel = [](std::string_view command) {
    if (command.starts_with("getprop ro.product.model")) {
      Output out = identityOf("");
      out.fill = 'M';
      out.fillBytes = 15 * kMiB;
      out.tail = std::move(out.head);
      out.head.clear();
      return out;
    }
    return Output{};
  };
  std::vector<RawSpeaker*> raws;
  for (int i = 0; i < kSpeakers; ++i) {
    raws.push_back(&a.addRaw([hugeModel](PeerConn& c) {
      // As large as the host accepts in one message, so that the 15 MiB arrive at once.
      if (hello(c)) serveShells(c, hugeModel, adb::kMaxPayload);
    }));
  }
  a.start();
  for (auto* r : raws) a.add(r->address());
  std::map<std::string, int> ends;
  // One deadline for all: a program that stalls must not make the row wait for each in turn.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (auto* r : raws) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    auto rec = a.waitState(r->ip(), {"found", "error_probe"}, std::max(left, 0ms));
    if (rec.is_null()) {
      ++ends["no end"];
      continue;
    }
    EXPECT_EQ(rec["state"], "error_probe") << r->ip();
    EXPECT_LE(rec["model"].get<std::string>().size(), 256u) << r->ip();
    ++ends[rec["state"].get<std::string>()];
  }
  std::string end;
  for (const auto& [state, n] : ends)
    end += fmt::format("{}{} x {}", end.empty() ? "" : ", ", n, state);
  return end;
}

// ---- the install log ------------------------------------------------------------------------

std::string setupScriptPrinting200MB(Arena& a) {
  auto layout = Arena::smallPack();
  layout.script = packserver::FileSpec{
      "install.sh",
      "#!/bin/sh\n"
      "echo '@STEP flood'\n"
      // 3.34 million lines of 60 bytes: 200 MB.
      "yes 'setup output: the script prints this line as fast as it can' | head -n 3340000\n"
      "echo '@DONE'\n"};
  a.writePack(layout);
  auto rec = installOnSim(a);
  EXPECT_EQ(rec["state"], "done");

  auto log = a.get("/api/log?ip=" + rec["ip"].get<std::string>());
  EXPECT_TRUE(log);
  std::string text = log ? log->body : "";
  EXPECT_LE(text.size(), 1 * kMiB);
  EXPECT_NE(text.find("left out"), std::string::npos);
  EXPECT_TRUE(text.ends_with(" PASS\n"))
      << text.substr(text.size() - std::min<size_t>(200, text.size()));
  int64_t saved = -1;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(a.dataDir() / "logs", ec)) saved = sizeOf(e.path());
  EXPECT_GT(saved, 0);
  EXPECT_LE(saved, 1 * kMiB);
  return fmt::format("{}; /api/log {} KiB, saved log {} KiB", endOf(rec), text.size() / 1024,
                     saved / 1024);
}

// ---- the release server ---------------------------------------------------------------------

// Waits for the refresher's first failure and checks that its stored text is short.
std::string packError(Arena& a) {
  nlohmann::json pack;
  bool failed = testing::waitFor(
      [&] {
        pack = a.packState();
        return pack.is_object() && !pack["err"].get<std::string>().empty();
      },
      30s);
  EXPECT_TRUE(failed) << "the manifest fetch never ended";
  if (!failed) return "no end";
  std::string err = pack["err"].get<std::string>();
  EXPECT_LE(err.size(), 512u);
  return fmt::format("pack err ({} bytes): {}", err.size(), err.substr(0, 120));
}

std::string manifestThatNeverEnds(Arena& a) {
  a.pack().setFault("/tolvex/pack.json",
                    {.body = std::string(R"({"ver":"1.0","info":")"), .repeat = "abcdefghij"});
  a.start();
  auto t0 = std::chrono::steady_clock::now();
  std::string end = packError(a);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 10s) << "the fetch went on after the body passed the limit";
  return end;
}

std::string manifestOfOneUnterminatedString(Arena& a) {
  a.pack().setFault("/tolvex/pack.json",
                    {.body = R"({"ver":"1.0","info":")" + std::string(3 * kMiB, 'a')});
  a.start();
  return packError(a);
}

std::string downloadLongerThanListed(Arena& a) {
  const int64_t listed = Arena::smallPack().apks[0].file.content.size();
  a.pack().setFault("/files/karaoke.apk", {.repeat = "0123456789", .repeatBytes = 64 * kMiB});
  // The largest file seen in the cache while the tries ran (a failed try deletes its file).
  int64_t largest = 0;
  auto rec = installOnSim(a, [&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(a.dataDir() / "cache", ec)) {
      largest = std::max(largest, sizeOf(e.path()));
    }
  });
  EXPECT_EQ(rec["state"], "fail");
  EXPECT_EQ(rec["err"], "pack");
  EXPECT_TRUE(rec["errArg"].get<std::string>().find("body longer than the listed size") !=
              std::string::npos)
      << rec["errArg"];
  EXPECT_LE(largest, listed) << "bytes beyond the listed size were written";
  return fmt::format("{}; largest cache file seen {} KiB", endOf(rec), largest / 1024);
}

// ---- the support server ---------------------------------------------------------------------
//
// The program asks for assisted upgrade of a found simulated speaker, and the support server in
// front of the release server answers it as a broken or hostile one would (support().pushFault,
// setFault), or as the staff drive it (go, message, shell).

// A found simulated speaker of a program started with the support server in front of the
// release server; returns its IP.
std::string speakerWithSupport(Arena& a) {
  a.addSupport();
  sim::SpeakerSim& s = a.addSim();
  std::string ip = s.address().substr(0, s.address().find(':'));
  a.start();
  a.add(s.address());
  a.waitState(ip, {"found"});
  return ip;
}

// Asks for assisted upgrade and waits until the filing ended, in the support state `st`. The
// state documents looked at are asked for after the request was accepted, so the support state
// of an earlier request is not taken for this one's.
nlohmann::json askAndWait(Arena& a, const std::string& ip, const std::string& st) {
  a.askSupport(ip);
  nlohmann::json rec;
  bool reached = testing::waitFor(
      [&] {
        rec = a.freshRecord(ip);
        return !rec.is_null() && rec["ciSt"] == st;
      },
      30s * kSlowdown);
  EXPECT_TRUE(reached) << "ciSt never became " << st << ": " << rec.dump().substr(0, 2000);
  return reached ? rec : nlohmann::json();
}

// "/ci/new" answers with a body that never ends: as a success, then as an error whose "error"
// text never ends. Each is read up to the bound and taken for no answer.
std::string supportFilingRepliesThatNeverEnd(Arena& a) {
  std::string ip = speakerWithSupport(a);
  a.support().pushFault("/ci/new",
                        {.body = R"({"c":"1","t":"2","st":"wait","x":")", .repeat = "abcdefghij"});
  a.support().pushFault("/ci/new",
                        {.status = 503, .body = R"({"error":")", .repeat = "abcdefghij"});
  std::vector<std::string> errs;
  for (int i = 0; i < 2; ++i) {
    auto rec = askAndWait(a, ip, "error");
    if (rec.is_null()) return "no end";
    EXPECT_EQ(rec["ciErr"], "reply larger than 65536 bytes");
    EXPECT_EQ(rec["ciCode"], "");
    errs.push_back(rec["ciErr"].get<std::string>().substr(0, 80));
  }
  return fmt::format("ciSt error twice: {}; {}", errs[0], errs[1]);
}

// Every poll is answered with a body that never ends. Each is skipped as no answer; the request
// stays as filed and still works once the server comes to its senses.
std::string supportPollsThatNeverEnd(Arena& a) {
  constexpr size_t kPolls = 10;
  std::string ip = speakerWithSupport(a);
  auto rec = askAndWait(a, ip, "wait");
  if (rec.is_null()) return "no end";
  std::string code = rec["ciCode"];
  a.support().setFault(
      "/ci/poll",
      {.body = R"({"st":"go","msg":"x","cmds":[{"type":"go"}],"pad":")", .repeat = "abcdefghij"});
  bool polled =
      a.support().waitFor([&] { return a.support().count("/ci/poll") >= kPolls; }, 60s * kSlowdown);
  EXPECT_TRUE(polled) << "only " << a.support().count("/ci/poll") << " polls came";
  rec = a.freshRecord(ip);
  EXPECT_EQ(rec["ciSt"], "wait");
  EXPECT_EQ(rec["ciMsg"], "");
  EXPECT_EQ(rec["state"], "found") << "a reply over the bound was acted on";
  a.support().clearFaults();
  a.support().message(code, "xin chào");
  rec = a.waitRecord(
      ip, [](const nlohmann::json& r) { return r["ciMsg"] == "xin chào"; }, "the message", 30s);
  return fmt::format("{} endless polls skipped, ciSt {}; then the staff's message arrived: {}",
                     kPolls, rec.is_null() ? "?" : rec["ciSt"].get<std::string>(),
                     rec.is_null() ? "no" : "yes");
}

// One poll brings a message of 200 MB; the next ones a state and a message just under the
// reply's bound, which the page shows cut.
std::string supportMessageOf200MB(Arena& a) {
  std::string ip = speakerWithSupport(a);
  auto rec = askAndWait(a, ip, "wait");
  if (rec.is_null()) return "no end";
  a.support().pushFault("/ci/poll", {.body = R"({"st":"wait","msg":")",
                                     .repeat = "m",
                                     .repeatBytes = 200'000'000,
                                     .tail = R"("})"});
  // 15,000 three-byte characters: 45,000 bytes, and a state of 10,001: 55 KB in all.
  std::string text;
  for (int i = 0; i < 15000; ++i) text += "\xe1\xbb\x85";
  nlohmann::json under = {{"st", "s" + std::string(10000, 't')}, {"msg", text}};
  EXPECT_LT(under.dump().size(), 64u * 1024);
  a.support().setFault("/ci/poll", {.body = under.dump()});
  bool shownHuge = false;
  rec = a.waitRecord(
      ip, [](const nlohmann::json& r) { return r["ciSt"].get<std::string>().starts_with("st"); },
      "the reply under the bound", 60s,
      [&] {
        auto r = a.record(ip);
        if (!r.is_null() && r["ciMsg"].get<std::string>().starts_with("mmm")) shownHuge = true;
      });
  if (rec.is_null()) return "no end";
  EXPECT_FALSE(shownHuge) << "the reply of 200 MB was taken";
  std::string st = rec["ciSt"], msg = rec["ciMsg"];
  EXPECT_EQ(st, "s" + std::string(255, 't'));
  EXPECT_EQ(msg, text.substr(0, 510));
  return fmt::format("200 MB message skipped; then ciSt {} bytes, ciMsg {} bytes", st.size(),
                     msg.size());
}

// "/ci/new" hands out a code of 20 MB, then codes and tokens that could not be sent back as they
// came: each is a filing error the page shows.
std::string supportCodeOf20MB(Arena& a) {
  std::string ip = speakerWithSupport(a);
  struct Case {
    supportserver::NewReply reply;
    std::string ciErr;
  };
  const Case cases[] = {
      {{.code = std::string(20 * kMiB, '7')}, "reply larger than 65536 bytes"},
      {{.code = std::string(30000, '7')}, "reply.c: longer than 256 bytes"},
      {{.token = std::string(257, 't')}, "reply.t: longer than 256 bytes"},
      {{.code = "123\n456"}, "reply.c: holds a control character"},
  };
  std::string end;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ciErr);
    a.support().pushNewReply(c.reply);
    auto rec = askAndWait(a, ip, "error");
    if (rec.is_null()) return "no end";
    EXPECT_EQ(rec["ciErr"], c.ciErr);
    EXPECT_EQ(rec["ciCode"], "");
    end += fmt::format("{}{}", end.empty() ? "ciSt error: " : "; ", c.ciErr);
  }
  EXPECT_EQ(a.support().count("/ci/poll"), 0u) << "a request without a usable code was polled";
  return end;
}

// The support server sends the filing post on, with a 307 (same method, same body), to the
// program's own API: an install of another speaker that nobody asked for.
std::string supportRedirectIntoOurOwnApi(Arena& a) {
  a.addSupport();
  sim::SpeakerSim& asked = a.addSim();
  sim::SpeakerSim& other = a.addSim();
  auto ipOf = [](sim::SpeakerSim& s) { return s.address().substr(0, s.address().find(':')); };
  a.start();
  for (auto* s : {&asked, &other}) {
    a.add(s->address());
    a.waitState(ipOf(*s), {"found"});
  }
  std::string target =
      fmt::format("http://127.0.0.1:{}/api/install?ip={}&reboot=1", a.port(), ipOf(other));
  a.support().pushFault("/ci/new", {.status = 307, .redirect = target});
  auto rec = askAndWait(a, ipOf(asked), "error");
  if (rec.is_null()) return "no end";
  EXPECT_EQ(rec["ciErr"],
            fmt::format("redirect to this computer refused (127.0.0.1:{})", a.port()));
  // An install of the other speaker would have begun by the time the filing failed.
  bool touched = testing::waitFor(
      [&] {
        auto r = a.record(ipOf(other));
        return !r.is_null() && r["state"] != "found";
      },
      2s);
  EXPECT_FALSE(touched) << "the other speaker was installed: " << a.record(ipOf(other)).dump();
  EXPECT_TRUE(other.stats().pushes.empty());
  return fmt::format("ciSt error: {}; other speaker {}", rec["ciErr"].get<std::string>(),
                     a.record(ipOf(other))["state"].get<std::string>());
}

// The staff's side sends 30,000 shell commands at once (in 50 replies of 600: a reply is read up
// to 64 KiB), then the first 600 again, to a speaker that takes every command and never answers
// it. One runs on one connection, 16 wait, the rest are refused with an answer (as many as find
// room to be posted), and the polls keep their pace, so the staff's message and cancel arrive at
// once.
std::string supportSendsThirtyThousandShellCommands(Arena& a) {
  constexpr int kCommands = 30000;
  constexpr int kPerReply = 600;
  struct Seen {
    std::atomic<bool> probed{false};
    std::atomic<int> opens{0};
    std::atomic<int> connections{0};
  };
  auto seen = std::make_shared<Seen>();
  a.addSupport();
  RawSpeaker& raw = a.addRaw([seen](PeerConn& c) {
    if (!hello(c)) return;
    if (!seen->probed.exchange(true)) return serveShells(c, plainSpeaker());  // the add's probe
    ++seen->connections;
    RawMsg m;
    while (c.readUntil(kOPEN, m)) c.send(kOKAY, static_cast<uint32_t>(900 + ++seen->opens), m.arg0);
  });
  a.start();
  a.add(raw.address());
  a.waitState(raw.ip(), {"found"});
  auto rec = askAndWait(a, raw.ip(), "wait");
  if (rec.is_null()) return "no end";
  const std::string code = rec["ciCode"];

  auto replyOf = [&](int first) {
    supportserver::PollReply r{.st = "wait"};
    for (int i = first; i < first + kPerReply; ++i) {
      r.cmds.push_back({fmt::format("s{}", i), "shell", "getprop ro.serialno"});
    }
    return r;
  };
  for (int first = 0; first < kCommands; first += kPerReply) {
    a.support().pushPollReply(replyOf(first), code);
  }
  a.support().pushPollReply(replyOf(0), code);
  const auto flooded = std::chrono::steady_clock::now();
  a.support().message(code, "xin chào");
  int64_t threads = 0;
  auto countThreads = [&] { threads = std::max(threads, a.program().threads()); };
  rec = a.waitRecord(
      raw.ip(), [](const nlohmann::json& r) { return r["ciMsg"] == "xin chào"; },
      "the staff's message", 30s, countThreads);
  if (rec.is_null()) return "no end";
  const double messageAfter =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - flooded).count();
  a.support().cancel(code);
  rec = a.waitRecord(
      raw.ip(), [](const nlohmann::json& r) { return r["ciSt"] == "cancel"; }, "the cancel", 30s,
      countThreads);
  if (rec.is_null()) return "no end";
  EXPECT_LE(threads, 40) << "threads while the commands waited";

  const std::string refusal =
      "\nERROR: refused: 16 shell commands already wait; send it again once they have answered";
  int refused = 0;
  for (const auto& out : a.support().requests("/ci/out")) {
    refused += out.json.value("text", "") == refusal;
  }
  EXPECT_GT(refused, 0);
  EXPECT_LE(seen->opens.load(), 1) << "commands ran beside the one that never ends";
  EXPECT_LE(seen->connections.load(), 1);
  return fmt::format(
      "{} commands: {} run on {} connection, {} refused with an answer; message after "
      "{:.1f} s; ciSt {}",
      kCommands, seen->opens.load(), seen->connections.load(), refused, messageAfter,
      rec["ciSt"].get<std::string>());
}

// 600 shell commands whose output is 16 MiB each, as a "cat" of a large file gives on a real
// speaker, sent 16 at a time as the staff may: each output is read only up to the 4000 bytes
// sent, then the stream is closed.
std::string supportShellOutputsOf16MiB(Arena& a) {
  constexpr int kCommands = 600;
  constexpr int kBatch = 16;
  a.addSupport();
  RawSpeaker& raw = a.addRaw([](PeerConn& c) {
    if (!hello(c)) return;
    serveShells(c, [](std::string_view command) {
      if (command.starts_with("getprop ro.product.model")) return identityOf("RAW-1");
      Output out;
      if (command.starts_with("cat ")) out.fillBytes = 16 * kMiB;
      return out;
    });
  });
  a.start();
  a.add(raw.address());
  a.waitState(raw.ip(), {"found"});
  auto rec = askAndWait(a, raw.ip(), "wait");
  if (rec.is_null()) return "no end";
  const std::string code = rec["ciCode"];
  auto answered = [&] {
    size_t n = 0;
    auto ticket = a.support().ticket(code);
    for (const auto& run : ticket->shells) n += run.output.has_value();
    return n;
  };
  const auto t0 = std::chrono::steady_clock::now();
  for (int sent = 0; sent < kCommands; sent += kBatch) {
    for (int i = sent; i < std::min(kCommands, sent + kBatch); ++i) {
      a.support().shell(code, "cat /sdcard/big.bin");
    }
    size_t want = std::min(kCommands, sent + kBatch);
    if (!a.support().waitFor([&] { return answered() == want; }, 60s * kSlowdown)) {
      ADD_FAILURE() << "only " << answered() << " of " << want << " outputs came";
      return "no end";
    }
  }
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  size_t whole = 0;
  auto ticket = a.support().ticket(code);
  for (const auto& run : ticket->shells) {
    whole += *run.output == std::string(4000, 'x');
  }
  EXPECT_EQ(whole, static_cast<size_t>(kCommands));
  return fmt::format("{} outputs of 16 MiB, each sent as its first 4000 bytes: {}; in {:.1f} s",
                     kCommands, whole, took);
}

// "/ci/log" answers only after 8 s, past the program's 5-second limit on an exchange, so every
// progress post runs 5 s and fails; the setup script prints 800 "@STEP" lines. The install goes
// on at the speaker's pace to its end: the lines past the queue's room are dropped and told of,
// and the end report waits for the lines queued.
std::string supportLogAnsweringAfter8s(Arena& a) {
  auto layout = Arena::smallPack();
  std::string script = "#!/bin/sh\n";
  for (int i = 0; i < 800; ++i) script += fmt::format("echo '@STEP step {}'\n", i);
  script += "echo '@DONE'\n";
  layout.script = packserver::FileSpec{"install.sh", script};
  a.writePack(layout);
  std::string ip = speakerWithSupport(a);
  auto rec = askAndWait(a, ip, "wait");
  if (rec.is_null()) return "no end";
  const std::string code = rec["ciCode"];
  a.support().setFault("/ci/log", {.delay = 8s});
  a.support().go(code);
  const auto t0 = std::chrono::steady_clock::now();
  rec = a.waitState(ip, {"done", "fail"}, 60s);
  if (rec.is_null()) return "no end";
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(rec["state"], "done");
  EXPECT_TRUE(a.support().requests("/ci/end").empty()) << "the end report went before the lines";
  return fmt::format(
      "{} in {:.1f} s (800 script lines); {} progress posts meanwhile, end report "
      "waiting for the queue",
      endOf(rec), took, a.support().count("/ci/log"));
}

// ---- ADB framing ----------------------------------------------------------------------------

std::string cnxnAnnouncing4GiB(Arena& a) {
  return probeRaw(a, [](PeerConn& c) {
    RawMsg m;
    if (!c.readMsg(m)) return;
    c.sendRaw(header(kCNXN, adb::kProtocolVersion, 4096, 0xFFFFFFFFu));
    c.sendRaw(std::string(64 * 1024, 'c'));
    c.waitForClose();
  });
}

std::string wrteAnnouncing4GiB(Arena& a) {
  return probeRaw(a, [](PeerConn& c) {
    RawMsg m;
    if (!hello(c) || !c.readUntil(kOPEN, m)) return;
    c.send(kOKAY, 77, m.arg0);
    c.sendRaw(header(kWRTE, 77, m.arg0, 0xFFFFFFFFu));
    c.sendRaw(std::string(64 * 1024, 'w'));
    c.waitForClose();
  });
}

std::string bannerOf1MiB(Arena& a) {
  sim::SpeakerSim& s = a.addSim([](sim::SimOptions& o) {
    o.banner = "device::";
    o.banner.resize(adb::kMaxPayload - 1, 'b');
    o.banner.push_back('\0');
  });
  std::string ip = s.address().substr(0, s.address().find(':'));
  a.start();
  a.add(s.address());
  auto rec = a.waitState(ip, {"found", "error_probe"});
  EXPECT_EQ(rec["state"], "found");
  return endOf(rec);
}

std::string endlessOutputWithoutANewline(Arena& a) {
  auto layout = Arena::smallPack();
  layout.script = packserver::FileSpec{"install.sh", "#!/bin/sh\nyes | tr -d '\\n'\n"};
  a.writePack(layout);
  auto rec = installOnSim(a);
  EXPECT_EQ(rec["state"], "fail");
  EXPECT_EQ(rec["err"], "net");
  EXPECT_EQ(rec["errArg"], "speaker output line too long");
  return endOf(rec);
}

std::string aMillionOkayAndCloseForUnknownStreams(Arena& a) {
  return probeRaw(
      a,
      [](PeerConn& c) {
        RawMsg open;
        if (!hello(c) || !c.readUntil(kOPEN, open)) return;
        std::string junk;
        for (int i = 0; i < 1000; ++i) junk += header(kOKAY, 5, 999, 0) + header(kCLSE, 5, 999, 0);
        for (int i = 0; i < 1000; ++i) c.sendRaw(junk);
        answerOpen(c, open, plainSpeaker());
        serveShells(c, plainSpeaker());
      },
      "found");
}

std::string authStorm(Arena& a) {
  return probeRaw(a, [](PeerConn& c) {
    RawMsg m;
    if (!c.readMsg(m)) return;
    const std::string token(20, 't');
    std::string storm;
    for (int i = 0; i < 1000; ++i) storm += header(kAUTH, adb::kAuthToken, 0, 20, token) + token;
    for (int i = 0; i < 1000; ++i) c.sendRaw(storm);
    c.waitForClose();
  });
}

std::string dumpsysOf50MB(Arena& a) {
  sim::SpeakerSim& s = a.addSim([](sim::SimOptions& o) {
    o.faults = {{"dumpsys package", sim::FaultAction::flood, 50'000'000}};
  });
  std::string ip = s.address().substr(0, s.address().find(':'));
  a.start();
  a.add(s.address());
  auto rec = a.waitState(ip, {"found", "error_probe"});
  EXPECT_EQ(rec["state"], "found");
  EXPECT_EQ(rec["appVer"], "");
  return endOf(rec);
}

const Attack kAttacks[] = {
    {"TwentySpeakersWithAModelOf15MiB", 64, twentySpeakersWithAModelOf15MiB},
    {"SetupScriptPrinting200MB", 64, setupScriptPrinting200MB},
    {"ManifestThatNeverEnds", 64, manifestThatNeverEnds},
    {"ManifestOfOneUnterminatedString", 64, manifestOfOneUnterminatedString},
    {"DownloadLongerThanListed", 64, downloadLongerThanListed},
    {"CnxnAnnouncing4GiB", 32, cnxnAnnouncing4GiB},
    {"WrteAnnouncing4GiB", 32, wrteAnnouncing4GiB},
    {"BannerOf1MiB", 32, bannerOf1MiB},
    {"EndlessOutputWithoutANewline", 64, endlessOutputWithoutANewline},
    {"AMillionOkayAndCloseForUnknownStreams", 32, aMillionOkayAndCloseForUnknownStreams},
    {"AuthStorm", 32, authStorm},
    {"DumpsysOf50MB", 96, dumpsysOf50MB},
    {"SupportFilingRepliesThatNeverEnd", 64, supportFilingRepliesThatNeverEnd},
    {"SupportPollsThatNeverEnd", 64, supportPollsThatNeverEnd},
    {"SupportMessageOf200MB", 64, supportMessageOf200MB},
    {"SupportCodeOf20MB", 64, supportCodeOf20MB},
    {"SupportRedirectIntoOurOwnApi", 64, supportRedirectIntoOurOwnApi},
    {"SupportSendsThirtyThousandShellCommands", 64, supportSendsThirtyThousandShellCommands},
    {"SupportShellOutputsOf16MiB", 64, supportShellOutputsOf16MiB},
    {"SupportLogAnsweringAfter8s", 64, supportLogAnsweringAfter8s},
};

using Hostile = Arena;

TEST_P(Hostile, StaysBoundedAndAnswering) {
  const Attack& attack = GetParam();
  std::string end = attack.run(*this);
  judge(attack, end);
}

INSTANTIATE_TEST_SUITE_P(Attacks, Hostile, ::testing::ValuesIn(kAttacks),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvex::hostile
