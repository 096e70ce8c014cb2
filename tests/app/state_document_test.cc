// The state document is written as text directly; the page reads it as JSON. Its bytes must stay
// those of the document built with the JSON library's object model, which this test keeps as the
// reference: the same members and records, dumped the way the service always answered.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "app/app_impl.h"
#include "base/version.h"
#include "discovery/nets.h"
#include "pack/pack.h"
#include "speakers/registry.h"

namespace tolvex {
namespace {

using Json = nlohmann::ordered_json;

Json referenceSpeaker(const SpeakerFields& s) {
  Json j;
  j["ip"] = s.IP;
  j["port"] = s.Port;
  j["model"] = s.Model;
  j["serial"] = s.Serial;
  j["mac"] = s.Mac;
  j["sdk"] = s.SDK;
  j["root"] = s.Root;
  j["supported"] = s.Supp;
  j["appVer"] = s.AppVer;
  j["state"] = s.State;
  j["step"] = s.Step;
  j["stepArg"] = s.StepArg;
  j["sub"] = s.Sub;
  j["pct"] = s.Pct;
  j["speed"] = s.Speed;
  j["err"] = s.Err;
  j["errArg"] = s.ErrArg;
  j["seen"] = s.Seen;
  j["start"] = s.Start;
  j["end"] = s.End;
  j["upgrades"] = s.Upgrades;
  j["ciCode"] = s.CiCode;
  j["ciSt"] = s.CiSt;
  j["ciMsg"] = s.CiMsg;
  j["ciErr"] = s.CiErr;
  return j;
}

std::string referenceText(const std::string& dataDir, std::vector<SpeakerFields> speakers,
                          Json pack, Json nets, bool scanning, int64_t round) {
  std::stable_sort(
      speakers.begin(), speakers.end(),
      [](const SpeakerFields& a, const SpeakerFields& b) { return ipLess(a.IP, b.IP); });
  auto list = Json::array();
  for (const auto& s : speakers) list.push_back(referenceSpeaker(s));
  Json doc;
  doc["dataDir"] = dataDir;
  doc["nets"] = std::move(nets);
#ifdef _WIN32
  doc["os"] = "windows";
#else
  doc["os"] = "linux";
#endif
  doc["pack"] = std::move(pack);
  doc["round"] = round;
  doc["scanning"] = scanning;
  doc["speakers"] = std::move(list);
  doc["ver"] = std::string(kVersion);
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Texts a speaker, a user or a server may put into a record.
const std::vector<std::string>& texts() {
  static const std::vector<std::string> kTexts = {
      "",
      "K7",
      "Velorin KS-900 \"Pro\" C:\\speakers\\",
      "Nhân viên hỗ trợ đang kết nối với loa của bạn",
      "日本語 한국어 中文 \xF0\x9F\x8E\xA4",
      std::string("nul\0and\ttab\nline\r\x01\x1f\x7f", 20),
      "bad utf-8 \xC0\x80 \xFF \xE2\x82 \xED\xA0\x80 cut \xF0\x9F",
      std::string(5000, 'x'),
  };
  return kTexts;
}

SpeakerFields record(const std::string& ip, const std::string& state, size_t variant) {
  const auto& t = texts();
  auto text = [&](size_t k) { return t[(variant + k) % t.size()]; };
  const int64_t numbers[] = {0, -1, 1, 100, kMax, kMin, 1'765'800'000};
  auto number = [&](size_t k) { return numbers[(variant + k) % std::size(numbers)]; };
  SpeakerFields s;
  s.IP = ip;
  s.Port = number(0);
  s.Model = text(0);
  s.Serial = text(1);
  s.Mac = text(2);
  s.SDK = number(1);
  s.Root = variant % 2 == 0;
  s.Supp = variant % 3 == 0;
  s.AppVer = text(3);
  s.State = state;
  s.Step = text(4);
  s.StepArg = text(5);
  s.Sub = text(6);
  s.Pct = number(2);
  s.Speed = text(7);
  s.Err = text(1);
  s.ErrArg = text(2);
  s.Seen = number(3);
  s.Start = number(4);
  s.End = number(5);
  s.Upgrades = number(6);
  s.CiCode = text(3);
  s.CiSt = text(4);
  s.CiMsg = text(5);
  s.CiErr = text(6);
  s.ciT = "never shown";
  return s;
}

// The address of the i-th record of the varied registry: out of order, IPv4-mapped forms of
// other records' addresses (equal under ipLess, so their order must stay the registry's), and
// texts that are no address at all.
std::string variedIp(size_t i) {
  switch (i % 5) {
    case 0:
      return fmt::format("192.168.1.{}", 200 - i);
    case 1:
      return fmt::format("10.0.0.{}", i);
    case 2:
      return fmt::format("::ffff:10.0.0.{}", i - 1);
    case 3:
      return fmt::format("speaker-{}", i);
    default:
      return i == 4 ? "" : fmt::format("10.0.{}.1", i);
  }
}

// Records in every state with every kind of address, taken out of a registry as the service
// takes them.
std::vector<SpeakerFields> variedRegistry() {
  const char* const kStates[] = {"",        "found", "auth", "error_probe", "closed",
                                 "offline", "busy",  "done", "fail"};
  Registry reg;
  for (size_t i = 0; i < 81; ++i) {
    SpeakerFields f = record(variedIp(i), kStates[i % 9], i);
    auto sp = reg.make(f.IP, f.Port);
    sp->update([&](SpeakerFields& s) { s = f; });
    sp->logf("a log line that never reaches the document");
    reg.replace(sp);
  }
  return reg.snapshot();
}

Json packWith(bool known, const std::string& err) {
  PackState state;
  if (!err.empty()) state.publish(fail(err));
  if (known) {
    Pack p;
    p.Ver = "2026.12.1 \"beta\"";
    for (const auto& name : {texts()[3], texts()[5], texts()[6]}) {
      PackApk a;
      a.Name = name;
      a.Pkg = "vn.velorin.karaoke";
      a.VN = "2.14.8";
      a.Size = kMax;
      p.Apks.push_back(a);
    }
    p.PC = {"1.1.4", texts()[4], texts()[6]};
    state.publish(std::move(p));
  }
  return packJson(state);
}

TEST(StateDocument, TextMatchesTheLibraryDocument) {
  auto speakers = variedRegistry();
  ASSERT_EQ(speakers.size(), 81u);
  const std::vector<lnet> twoNets = {{"192.168.1.5", "eth0"}, {"10.0.0.7", "Wi-Fi \"Nhà\""}};
  struct Case {
    std::string name;
    std::vector<SpeakerFields> speakers;
    Json pack, nets;
    bool scanning;
    int64_t round;
  };
  const Case kCases[] = {
      {"empty registry, no pack yet, no network", {}, packWith(false, ""), netsJson({}), false, 0},
      {"varied records, failed first fetch", speakers, packWith(false, texts()[5]),
       netsJson(twoNets), true, kMax},
      {"varied records, pack known", speakers, packWith(true, ""), netsJson({}), false, -1},
      {"one record", {speakers[3]}, packWith(true, ""), netsJson(twoNets), true, 3},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string dataDir = "C:\\Users\\Lê Văn\\AppData\\Roaming\\Sorvane-Tolvex";
    EXPECT_EQ(stateDocument(dataDir, c.speakers, c.pack, c.nets, c.scanning, c.round),
              referenceText(dataDir, c.speakers, c.pack, c.nets, c.scanning, c.round));
  }
}

// Many records with random fields and addresses, so the sort meets every kind of order.
TEST(StateDocument, RandomRegistryMatchesTheLibraryDocument) {
  std::mt19937 rng(15);
  const char* const kStates[] = {"found", "busy", "done", "fail", "offline"};
  std::vector<SpeakerFields> speakers;
  for (size_t i = 0; i < 600; ++i) {
    auto r = rng();
    std::string ip =
        fmt::format("{}.{}.{}.{}", 10 + r % 3, (r >> 2) % 3, (r >> 4) % 256, (r >> 12) % 256);
    if (r % 17 == 0) ip = "::ffff:" + ip;
    speakers.push_back(record(ip, kStates[(r >> 20) % 5], rng()));
  }
  auto pack = packWith(true, "");
  auto nets = netsJson({{"192.168.1.5", "eth0"}});
  EXPECT_EQ(stateDocument("/home/u/.config/Sorvane-Tolvex", speakers, pack, nets, true, 42),
            referenceText("/home/u/.config/Sorvane-Tolvex", speakers, pack, nets, true, 42));
}

}  // namespace
}  // namespace tolvex
