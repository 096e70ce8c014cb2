// The support request: acceptance, filing, the poll cycles, the closing watch, the request's
// install and its shell commands.
#include <fmt/format.h>

#include "assist/assist.h"
#include "base/stop.h"
#include "base/text.h"
#include "base/version.h"
#include "discovery/probe.h"

namespace tolvex {
namespace {

using json = nlohmann::json;

// After an install, a line for the staff of the install's progress lines that were dropped on a
// full queue and not yet told of, if any. It waits for room: the install is over, and the end
// report waits for the queue anyway. (A program's stop ends the wait.)
void tellDropped(Assist& a, Speaker& sp, const std::string& code, const std::string& token) {
  ProgressRecord r;
  r.c = code;
  r.t = token;
  int64_t dropped = sp.update([&](SpeakerFields& s) {
    r.step = std::string(s.Step.text());
    r.pct = s.Pct;
    return s.ciDropped;
  });
  if (dropped <= 0) return;
  r.text = std::string(trimSpace(droppedNote(dropped)));
  if (a.queue.push(std::move(r))) sp.update([&](SpeakerFields& s) { s.ciDropped -= dropped; });
}

// One accepted request, from filing to its end. It acts on the registered record of its IP while
// that record holds the request (a record put in its place takes an open request along), and its
// writes to the support fields are made only then.
class Request {
 public:
  Request(Assist& a, std::string ip, uint64_t req)
      : a_(a), ip_(std::move(ip)), req_(req), stop_(a.ctx.tasks.stopToken()) {}

  void run() {
    if (!file()) return;
    for (;;) {
      if (!cycles()) return;
      if (!closingWatch()) return;
    }
  }

 private:
  enum class After { next, end, closing };

  bool mine(const SpeakerFields& s) const { return s.ciReq == req_; }

  // The record the request acts on; null once the request is retired or has lost its record.
  std::shared_ptr<Speaker> record() { return a_.ctx.registry.requestRecord(ip_, req_); }

  // A change through set, made only while the record holds the request. (The record may be
  // replaced between the look-up and the change: the one replaced no longer holds it.)
  template <class F>
  void publish(F&& change) {
    std::shared_ptr<Speaker> sp = record();
    if (!sp) return;
    sp->set([&](SpeakerFields& s) {
      if (mine(s)) change(s);
    });
  }

  // Runs `read` on the record under the registry lock; `none` when the request has no record.
  template <class F, class T>
  T inspect(F&& read, T none) {
    std::shared_ptr<Speaker> sp = record();
    if (!sp) return none;
    return sp->update([&](SpeakerFields& s) { return mine(s) ? read(s) : none; });
  }

  // Filing: "/ci/new" with the speaker's fields; false when the request ends here.
  bool file() {
    PackView pack = readPack(a_.ctx.pack);
    std::string ver = pack.pack ? pack.pack->Ver : std::string();
    json body;
    bool current = inspect(
        [&](SpeakerFields& s) {
          body = {{"client", "pc"},
                  {"cver", std::string(kVersion)},
                  {"model", s.Model},
                  {"ip", s.IP},
                  {"serial", s.Serial},
                  {"mac", s.Mac},
                  {"android", std::to_string(s.SDK)},
                  {"pack", ver}};
          s.CiSt = SupportState::filing;
          s.CiMsg.clear();
          s.CiErr.clear();
          return true;
        },
        false);
    if (!current) return false;

    NewReply reply;
    Status st = ciPost(
        a_.server(), "/ci/new", body,
        [&](std::string_view text) -> Status {
          auto r = decodeNewReply(text);
          if (!r) return fail(r.error());
          reply = std::move(*r);
          return {};
        },
        stop_);
    if (!st || reply.c.empty()) {
      std::string why = st ? std::string() : st.error().message;
      publish([&](SpeakerFields& s) {
        s.CiSt = SupportState::error;
        s.CiErr = why;
      });
      return false;
    }
    code_ = reply.c;
    token_ = reply.t;
    publish([&](SpeakerFields& s) {
      s.CiCode = reply.c;
      s.ciT = reply.t;
      s.CiSt = reply.st;
    });
    started_ = false;
    return true;
  }

  // The waiting and running phases; true when the install has ended (closing watch next).
  bool cycles() {
    for (;;) {
      if (!sleepUnlessStopped(stop_, a_.timings.pollInterval) || !current()) return false;
      auto reply = ciPoll(a_.server(), code_, token_, stop_);
      if (!current()) return false;  // retired while the poll was on its way
      if (!reply) continue;          // no response, or nothing that decodes: skipped alike
      switch (handle(*reply)) {
        case After::next:
          continue;
        case After::end:
          return false;
        case After::closing:
          return true;
      }
    }
  }

  // One poll cycle's reply (steps 4 to 11).
  After handle(const PollReply& r) {
    if (r.gone) {
      publish([](SpeakerFields& s) { s.CiSt = SupportState::gone; });
      return After::end;
    }
    bool startWanted = r.st == SupportState::go && !started_;
    bool cancelWanted = r.st == SupportState::cancel;
    for (const ciCmd& c : r.cmds) {
      if (c.Type == CommandType::go) startWanted = true;
      if (c.Type == CommandType::msg) publish([&](SpeakerFields& s) { s.CiMsg = c.Text; });
      if (c.Type == CommandType::shell) startShell(c);
      if (c.Type == CommandType::cancel) cancelWanted = true;
    }
    if (!r.msg.empty()) publish([&](SpeakerFields& s) { s.CiMsg = r.msg; });
    std::optional<bool> busyNow = inspect(
        [&](SpeakerFields& s) -> std::optional<bool> {
          if (!started_ || s.State == SpeakerState::busy) s.CiSt = r.st;
          return s.State == SpeakerState::busy;
        },
        std::optional<bool>());
    if (!busyNow) return After::end;  // retired, or the request's record was replaced
    if (cancelWanted) {
      publish([](SpeakerFields& s) {
        s.cancel = true;
        s.CiSt = SupportState::cancel;
      });
      if (!*busyNow) return After::end;
    }
    if (startWanted && !*busyNow && !cancelWanted) {
      // The registry's one way into an install: refused when something else made the speaker
      // busy meanwhile or the request no longer holds the registered record.
      std::shared_ptr<Speaker> sp =
          a_.ctx.registry.claimForInstall(InstallAsk::fromSupport(ip_, req_));
      if (sp) {
        startInstall(sp);
        started_ = true;
      }
    }
    bool busy = inspect([](SpeakerFields& s) { return s.State == SpeakerState::busy; }, false);
    if (!started_ || busy) return After::next;
    return After::closing;
  }

  // Up to closingPolls polls for commands; true when a "go" command came (waiting again).
  bool closingWatch() {
    for (int i = 0; i < a_.timings.closingPolls; ++i) {
      if (!sleepUnlessStopped(stop_, a_.timings.pollInterval) || !current()) return false;
      auto reply = ciPoll(a_.server(), code_, token_, stop_);
      if (!current()) return false;
      if (!reply) continue;
      bool go = false;
      for (const ciCmd& c : reply->cmds) {
        if (c.Type == CommandType::go) go = true;
        if (c.Type == CommandType::msg) publish([&](SpeakerFields& s) { s.CiMsg = c.Text; });
        if (c.Type == CommandType::shell) startShell(c);
      }
      if (go) {
        started_ = false;
        return true;
      }
    }
    return false;
  }

  // Whether the request still has its record: no newer request retired it.
  bool current() { return record() != nullptr; }

  void startShell(const ciCmd& c) {
    if (!shells_) shells_ = std::make_unique<ShellCommands>(a_, ip_, code_, token_);
    shells_->offer(c);
  }

  // The install of `sp`, claimed, with its end report. The request's state is set at the end on
  // the record that holds the request then, and only while one does: a newer request's state is
  // not this install's to end.
  void startInstall(std::shared_ptr<Speaker> sp) {
    a_.ctx.tasks.spawn(
        [&a = a_, sp = std::move(sp), ip = ip_, req = req_, code = code_, token = token_] {
          install(a.installer, sp, true);
          std::string err;
          bool cancelled = false;
          bool ok = sp->update([&](SpeakerFields& s) {
            err = fmt::format("{} {}", s.Err, s.ErrArg);
            cancelled = s.Err == FailCode::cancel;
            return s.State == SpeakerState::done;
          });
          err = std::string(trimSpace(err));
          json body = {{"c", code}, {"t", token}, {"ok", ok}};
          if (!ok) body["err"] = err;
          // The end report follows the progress records already queued, once they are posted.
          auto stop = a.ctx.tasks.stopToken();
          tellDropped(a, *sp, code, token);
          a.queue.waitDrained(stop);
          (void)ciPost(a.server(), "/ci/end", body, {}, stop);
          SupportState st = ok          ? SupportState::done
                            : cancelled ? SupportState::cancel
                                        : SupportState::fail;
          std::shared_ptr<Speaker> holder = a.ctx.registry.requestRecord(ip, req);
          if (!holder) return;
          holder->set([&](SpeakerFields& s) {
            if (s.ciReq == req) s.CiSt = st;
          });
        });
  }

  Assist& a_;
  const std::string ip_;
  const uint64_t req_;
  std::stop_token stop_;
  std::string code_, token_;
  bool started_ = false;  // an install was started and no "go" of the closing watch came since
  std::unique_ptr<ShellCommands> shells_;  // from the first shell command on
};

}  // namespace

bool apiCi(Assist& a, const std::string& ip) {
  SupportClaim claim = a.ctx.registry.claimForSupport(ip);
  if (!claim.speaker) return false;
  a.ctx.tasks.spawn([&a, ip, req = claim.req] { ciStart(a, ip, req); });
  return true;
}

void ciStart(Assist& a, const std::string& ip, uint64_t req) { Request(a, ip, req).run(); }

namespace {

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The length of the UTF-8 sequence that `lead` begins; 1 for a byte that begins none.
size_t sequenceLength(char lead) {
  auto b = static_cast<unsigned char>(lead);
  if (b >= 0xF0 && b <= 0xF7) return 4;
  if (b >= 0xE0) return b <= 0xEF ? 3 : 1;
  if (b >= 0xC0) return 2;
  return 1;
}

}  // namespace

std::string cutUtf8(std::string text, size_t limit) {
  if (text.size() <= limit) return text;
  // A sequence holds at most three continuation bytes: look that far back from the cut for the
  // lead byte of the sequence the cut may split, and drop that sequence when it does not fit.
  size_t lead = limit;
  while (lead > 0 && limit - lead < 3 && isContinuation(text[lead])) --lead;
  bool splits =
      lead < limit && !isContinuation(text[lead]) && lead + sequenceLength(text[lead]) > limit;
  text.resize(splits ? lead : limit);
  return text;
}

}  // namespace tolvex
