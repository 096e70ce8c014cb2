#include "speaker-sim/sim.h"

namespace tolvex::sim {

struct SpeakerSim::Impl {
  SimOptions opts;
};

SpeakerSim::SpeakerSim(SimOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(options);
}
SpeakerSim::~SpeakerSim() { stop(); }
Status SpeakerSim::start() { return fail("speaker simulator: not implemented yet"); }
uint16_t SpeakerSim::port() const { return 0; }
std::string SpeakerSim::address() const { return {}; }
void SpeakerSim::stop() {}
void SpeakerSim::setRtt(std::chrono::milliseconds) {}
void SpeakerSim::setAuth(AuthMode, std::chrono::milliseconds) {}
void SpeakerSim::setIdentity(const SimIdentity&) {}
void SpeakerSim::setPackages(const std::vector<SimPackage>&) {}
void SpeakerSim::setFaults(std::vector<CommandFault>) {}
void SpeakerSim::setHandshakeFault(HandshakeFault) {}
void SpeakerSim::setDropAfterPushBytes(int64_t) {}
void SpeakerSim::setFailInstall(const std::string&, const std::string&) {}
void SpeakerSim::setLowStorage(bool) {}
void SpeakerSim::setMaxData(uint32_t) {}
void SpeakerSim::dropConnections() {}
int SpeakerSim::approvePendingKeys() { return 0; }
Status SpeakerSim::trustKey(const std::string&) { return fail("not implemented yet"); }
std::vector<std::string> SpeakerSim::trustedKeys() const { return {}; }
std::vector<SimPackage> SpeakerSim::packages() const { return {}; }
SimStats SpeakerSim::stats() const { return {}; }
void SpeakerSim::resetStats() {}
bool SpeakerSim::waitFor(const std::function<bool(const SimStats&)>&,
                         std::chrono::milliseconds) const {
  return false;
}
std::optional<std::filesystem::path> SpeakerSim::hostPath(const std::string&) const {
  return std::nullopt;
}
Status writePackageFile(const std::filesystem::path&, const SimPackage&, int64_t) {
  return fail("not implemented yet");
}
std::optional<SimPackage> readPackageFile(const std::filesystem::path&) { return std::nullopt; }

}  // namespace tolvex::sim
