// Progress forwarding: the records that ciLog makes and the one task that posts them.
#include "assist/assist.h"

namespace tolvex {

ProgressForwarder::ProgressForwarder(std::function<CiServer()> server)
    : server_(std::move(server)) {
  task_.spawn([this] {
    auto post = [this](const ProgressRecord& record) {
      (void)ciPost(server_(), "/ci/log", record.body(), {}, task_.stopToken());
    };
    while (queue_.consume(post)) {
    }
  });
}

ProgressForwarder::~ProgressForwarder() { stop(); }

void ProgressForwarder::stop() {
  task_.requestStop();
  queue_.cancel();
}

void ProgressLines::ciLog(Speaker& sp, std::string_view text) {
  ProgressRecord r;
  auto now = now_();
  bool queue = false;
  int64_t dropped = 0;
  sp.update([&](SpeakerFields& s) {
    std::string key = fmt::format("{}|{}|{}", s.Step, s.StepArg, s.Sub);
    bool fresh = key != s.ciLastKey || now - s.ciLastAt > throttle_;
    if (s.CiCode.empty() || (!fresh && text.empty())) return;
    s.ciLastKey = std::move(key);
    s.ciLastAt = now;
    r.c = s.CiCode;
    r.t = s.ciT;
    r.pct = s.Pct;
    dropped = s.ciDropped;
    queue = true;
  });
  if (!queue) return;
  Coded<InstallStep> step;
  std::string stepArg;
  Coded<SubStep> sub;
  sp.update([&](SpeakerFields& s) {
    step = s.Step;
    stepArg = s.StepArg;
    sub = s.Sub;
  });
  if (text.empty() && step.empty()) return;
  r.text = text.empty() ? progressLine(step, stepArg, sub, r.pct) : std::string(text);
  if (dropped > 0) r.text.insert(0, droppedNote(dropped));
  r.step = std::string(step.text());
  // The install goes on at the speaker's pace, whatever the support server's: a line that finds
  // the queue full is dropped, and told of in the next one that fits.
  bool queued = queue_.tryPush(std::move(r));
  sp.update([&](SpeakerFields& s) { s.ciDropped += queued ? -dropped : 1; });
}

}  // namespace tolvex
