// Where the application meets the subsystems: the shared context, its configuration and the
// background tasks.
#include "app/app_impl.h"

namespace tolvex {

void App::buildServices(const Options& opts) {
  ContextOptions o;
  o.now = env_.now;
  o.listener = listenerForTest_ ? listenerForTest_.get() : &lines_;
  if (!env_.serverBasesForTest.empty()) o.serverBases = env_.serverBasesForTest;
  if (!opts.base.empty()) o.serverBases = {opts.base};
  o.packTimings = env_.packTimings;
  o.keyFile = dataDir_ / adb::kKeyFileName;
  o.keyNote = [this](const std::string& line) { log_.line({line}); };
  o.adbTimings = env_.adbTimings;
  services_ = std::make_unique<Services>(tasks_, std::move(o), env_, cacheDir_, logDir_, lines_,
                                         forwarder_->queue(),
                                         [this](const std::string& line) { log_.line({line}); });
}

void App::startBackground() {
  services_->refresher.emplace(services_->ctx.pack);
  // The host key is read, or on a first run made, while the page comes up rather than at the
  // first speaker connection; a connection that comes sooner waits for it on the key's lock. A
  // failure is left to that connection, which tries again and reports it.
  tasks_.spawn([this] { (void)adb::loadKey(services_->ctx.keys); });
}

void App::stopBackground() {
  if (services_) services_->refresher.reset();
  // An install waiting for room in the progress queue must not hold the stop up.
  forwarder_->stop();
}

std::pair<bool, int64_t> App::scanStatus() {
  return {services_->discovery.scanning.load(), services_->discovery.round.load()};
}

}  // namespace tolvex
