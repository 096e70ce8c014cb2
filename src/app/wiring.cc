// Where the application meets the subsystems: the shared context, its configuration and the
// background tasks.
#include "app/app_impl.h"

namespace tolvex {

void App::configure(const Options& opts) {
  if (!opts.base.empty()) ctx_.pack.serverBases = {opts.base};
}

void App::buildServices() {
  ctx_.keys.file = dataDir_ / adb::kKeyFileName;
  ctx_.keys.note = [this](const std::string& line) { log_.line({line}); };
  ctx_.pack.timings = env_.packTimings;
  ctx_.adbTimings = env_.adbTimings;
  ctx_.spawn = [this](std::function<void()> fn) { tasks_.spawn(std::move(fn)); };

  discovery_ = std::make_unique<Discovery>(ctx_);
  discovery_->timings = env_.discoveryTimings;
  installer_ = std::make_unique<Installer>(ctx_, cacheDir_, logDir_);
  installer_->timings = env_.installTimings;

  assist_ = std::make_unique<Assist>(ctx_, *installer_, forwarder_->queue());
  assist_->timings = env_.assistTimings;
  installer_->ciLine = [this](Speaker& sp, std::string_view line) { lines_.ciLog(sp, line); };
}

void App::startBackground() {
  refresher_ = std::make_unique<PackRefresher>(ctx_.pack);
  // The host key is read, or on a first run made, while the page comes up rather than at the
  // first speaker connection; a connection that comes sooner waits for it on the key's lock. A
  // failure is left to that connection, which tries again and reports it.
  ctx_.spawn([this] { (void)adb::loadKey(ctx_.keys); });
}

void App::stopBackground() {
  refresher_.reset();
  ctx_.stop.request_stop();
  // An install waiting for room in the progress queue must not hold the stop up.
  forwarder_->stop();
}

std::pair<bool, int64_t> App::scanStatus() {
  return {discovery_->scanning.load(), discovery_->round.load()};
}

}  // namespace tolvex
