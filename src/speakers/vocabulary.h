// The codes a speaker record carries: its state, the install step, the setup script's sub-step
// and the state of its support request, each an enum class with its texts beside it. The texts
// are written here and nowhere else; they leave the program in the state document, the logs and
// the support server's progress lines (see base/coded.h for how a record holds a value). The
// failure codes of `Err` are base/error.h's FailCode.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/coded.h"

namespace tolvex {

// A speaker's lifecycle state (`State`).
enum class SpeakerState : uint8_t {
  none,        // "": a probe created the record and has not ended yet
  found,       // a probe opened a connection and read the speaker's identity
  auth,        // the speaker asks its user to allow this PC's key and no answer came in time
  errorProbe,  // the ADB port answered, but the connection or reading the identity failed
  closed,      // added by IP, but none of the ADB ports answered
  offline,     // a finished sweep did not see it and it was last seen long ago
  busy,        // an install has been accepted or is running
  done,        // the last install succeeded
  fail,        // the last install failed
  other,       // a text from outside naming none of these
};
inline constexpr std::array<std::string_view, 9> kSpeakerStateTexts = {
    "", "found", "auth", "error_probe", "closed", "offline", "busy", "done", "fail"};
static_assert(kSpeakerStateTexts.size() == static_cast<size_t>(SpeakerState::other));
constexpr std::span<const std::string_view> textsOf(SpeakerState) { return kSpeakerStateTexts; }

// The current or last install step (`Step`), in the order an install normally passes them.
enum class InstallStep : uint8_t {
  none,      // "": before the first install
  pack,      // the install has started and the pack is being prepared
  download,  // a package file, or the configuration files and the script, are downloaded
  connect,   // an ADB connection is being opened
  retry,     // a pass failed and the next one will start after a pause
  info,      // the speaker's identity is being read
  apk,       // one package is checked and, if older on the speaker, installed
  push,      // the package file is being copied to the speaker
  pm,        // the speaker's package manager is installing the package
  files,     // the configuration files are being copied
  setup,     // the setup script is running
  reboot,    // the speaker is being rebooted
  done,      // the install has succeeded
  other,     // a text from outside naming none of these
};
inline constexpr std::array<std::string_view, 13> kInstallStepTexts = {
    "",     "pack", "download", "connect", "retry",  "info", "apk",
    "push", "pm",   "files",    "setup",   "reboot", "done"};
static_assert(kInstallStepTexts.size() == static_cast<size_t>(InstallStep::other));
constexpr std::span<const std::string_view> textsOf(InstallStep) { return kInstallStepTexts; }

// The setup script's sub-step (`Sub`, made by subCode from an "@STEP " line). A step text that
// names none of the listed ones is kept as `other` with the text "other:" and the step text.
enum class SubStep : uint8_t {
  none,      // "": outside the setup step
  disable,   // turning off unneeded stock apps
  settings,  // optimising system settings
  mic,       // enabling the voice microphone button
  data,      // copying app settings
  system,    // cooling and fonts
  post,      // model-specific step
  other,     // "other:" and the script's own step text
};
inline constexpr std::array<std::string_view, 7> kSubStepTexts = {
    "", "disable", "settings", "mic", "data", "system", "post"};
static_assert(kSubStepTexts.size() == static_cast<size_t>(SubStep::other));
constexpr std::span<const std::string_view> textsOf(SubStep) { return kSubStepTexts; }

// The state of a speaker's support request (`CiSt`): the program's own values, and the state
// texts of the support server it acts on or that decide whether a request is in progress; any
// other text the server sends is kept as `other`, as it came.
enum class SupportState : uint8_t {
  none,    // "": no request since the program started, or cleared by an install from the page
  filing,  // "new": accepted; filing with the server is under way
  wait,    // the server's: waiting for the staff
  go,      // the server's: the staff asked for the install
  run,     // the server's: the install runs
  done,    // the request's install ended "done"
  fail,    // the request's install ended otherwise
  cancel,  // a cancel arrived, or the request's install ended with the failure code "cancel"
  error,   // filing failed
  gone,    // the request expired on the server
  other,   // any other state text of the server
};
inline constexpr std::array<std::string_view, 10> kSupportStateTexts = {
    "", "new", "wait", "go", "run", "done", "fail", "cancel", "error", "gone"};
static_assert(kSupportStateTexts.size() == static_cast<size_t>(SupportState::other));
constexpr std::span<const std::string_view> textsOf(SupportState) { return kSupportStateTexts; }

// Whether a support request in state `st` has ended: "done", "fail", "cancel", "error", "gone".
// A request in any other state is open.
inline bool requestClosed(const Coded<SupportState>& st) {
  switch (st.code()) {
    case SupportState::done:
    case SupportState::fail:
    case SupportState::cancel:
    case SupportState::error:
    case SupportState::gone:
      return true;
    default:
      return false;
  }
}

// Whether a support request in state `st` is in progress: "new", "wait", "go" or "run". An
// install from the page keeps such a request (it is reported under the request's code) and
// clears any other.
inline bool requestInProgress(const Coded<SupportState>& st) {
  switch (st.code()) {
    case SupportState::filing:
    case SupportState::wait:
    case SupportState::go:
    case SupportState::run:
      return true;
    default:
      return false;
  }
}

}  // namespace tolvex
