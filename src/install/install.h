// Installing the pack on a speaker: the install with its passes and outcome, one install pass on
// the speaker, the setup script's output protocol, and the two local API actions that start an
// install and read a speaker's log.
//
// An install runs on a task of its own and reports only through the speaker's record (set) and
// log (logf). It never holds the registry lock across I/O: the lock is taken inside set, logf,
// checkCancel and the registry's operations, possibly while a connection's `mu` is held (push
// progress, script lines), never the reverse.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/stop.h"
#include "discovery/context.h"
#include "install/transfers.h"
#include "pack/pack.h"
#include "speakers/registry.h"

namespace tolvex {

// The speaker's working directory and the fixed paths inside it.
inline constexpr std::string_view kWorkDir = "/data/local/tmp/tolvex";
inline constexpr std::string_view kRemoteApk = "/data/local/tmp/tolvex/app.apk";
inline constexpr std::string_view kRemoteFiles = "/data/local/tmp/tolvex/files";
inline constexpr std::string_view kRemoteScript = "/data/local/tmp/tolvex/install.sh";

// Configuration files larger than this are compared by size with the speaker's copy first.
inline constexpr int64_t kSizeCheckThreshold = 524288;

// Install passes per install.
inline constexpr int kPasses = 4;

// Waits and limits of an install. The program keeps these values; tests shorten them.
struct InstallTimings {
  std::chrono::milliseconds passPause{5000};     // between two passes
  std::chrono::milliseconds rebootWait{8000};    // for the answer of the reboot command
  std::chrono::milliseconds scriptIdle{180000};  // longest silence of the setup script
  std::chrono::milliseconds authWait{30000};     // for the user to allow this PC's key
  std::chrono::milliseconds dial{8000};          // opening the TCP connection and handshake
  // The least bytes of a part when a file is sent in parts (install/transfers.h).
  int64_t partBytes = kPartBytes;
};

// Called with every setup-script line that begins with "@", verbatim, for the support server.
// The callee decides whether the speaker has an open support request; it may take the registry
// lock and should not wait. Called on the install's task with the connection's `mu` held.
using CiLineHook = std::function<void(Speaker& speaker, std::string_view line)>;

// Called with a line for the process log: a speaker's log that could not be saved, which the
// speaker's own log cannot keep for good. Called on the install's task, with no lock held.
using ProcessNote = std::function<void(const std::string& line)>;

// What installs work with: the shared context and the install's own folders and limits. One per
// process (one per test), built once; the context must outlive every install started with it.
struct Installer {
  // `ciLine` forwards the "@" lines of the setup script to the support server (none: they are
  // only logged); `note` writes to the process log (none: nothing is written there).
  Installer(Context& context, std::filesystem::path cache, std::filesystem::path logs,
            InstallTimings timings = {}, CiLineHook ciLine = {}, ProcessNote note = {})
      : ctx(context),
        cacheDir(std::move(cache)),
        logDir(std::move(logs)),
        timings(timings),
        ciLine(ciLine ? std::move(ciLine) : [](Speaker&, std::string_view) {}),
        note(note ? std::move(note) : [](const std::string&) {}) {}
  Installer(const Installer&) = delete;
  Installer& operator=(const Installer&) = delete;

  Context& ctx;
  const std::filesystem::path cacheDir;  // the download cache
  const std::filesystem::path logDir;    // where finished installs leave their logs
  const InstallTimings timings;
  const CiLineHook ciLine;
  const ProcessNote note;
  // The transfer connections that all installs share (install/transfers.h).
  TransferBudget transferBudget{kTransferConnectionsInAll};
};

// The sub-step code of a setup-script step text: disable, settings, mic, data, system, post, or
// SubStep::other with the text "other:" followed by the step text unchanged. The text is
// lower-cased (Unicode) before the keywords are looked for; the keywords are precomposed UTF-8.
Coded<SubStep> subCode(std::string_view text);

// The setup script's verdict for one pass, written only by scriptLine.
struct ScriptOutcome {
  std::string failure;  // the reason of the last "@FAIL" line, trimmed; empty: no failure
  bool done = false;    // an "@DONE" line was seen
};

// Handles one line of the setup script's output (without its line end): logs it, hands lines
// starting with "@" to `ciLine`, publishes "@STEP " lines as Sub, and records "@FAIL" and
// "@DONE" in `outcome`. Never fails. Takes the registry lock through logf and set; the caller
// must not hold it.
void scriptLine(Speaker& speaker, ScriptOutcome& outcome, const CiLineHook& ciLine,
                std::string_view line);

// The size in bytes in the output of "ls -l" for one regular file, or -1 when the output does
// not have that form: the first field from the fourth on that is a decimal integer directly
// followed by a field of the form YYYY-MM-DD.
int64_t lsSize(std::string_view text);

// One install pass: connects, reads and checks the speaker's identity, installs every package
// older on the speaker, copies the configuration files and the setup script, runs the script
// and, when `reboot`, reboots the speaker. `pack` is prepared (every `local` set). Publishes each
// step on `speaker` and logs what it finds. Success means the script reported "@DONE" and no
// failure. Fatal errors (codes auth, model, root, sig, space, script, cancel) end
// the install; any other error lets it try another pass.
//
// Once the speaker's identity is checked, the files go over up to kSpeakerConnections - 1
// connections of their own beside the pass's (install/transfers.h), all at once: the next package
// while the one before is installed, the configuration files and the script meanwhile. What
// the speaker sees happens in the same order as one file at a time: a package is installed only
// when its whole file is there, the files and the script are complete before the script runs,
// the reboot comes last. Any transfer's failure fails the pass. Shell commands run on the
// pass's own connection only; the version codes are asked for and the configuration files'
// folders made (and large files' sizes compared) before the first package's step.
//
// The cancel is checked after reading the identity, before each package and before the script;
// the waits for a transfer and the reboot wait end with it too (installStop). Every connection is
// closed on every path, and the transfer and reboot tasks have ended when this returns. Runs on
// the install's task; the caller holds no lock.
Status installOnce(Installer& in, Speaker& speaker, const Pack& pack, bool reboot, int pass);

// What ends the waits of an install of `speaker` (its downloads and their pauses, the pauses
// between passes, the reboot wait) within kStopCheck: the support staff's cancel (the record's
// `cancel`, read through checkCancel) or the program's stop (the context's). Either ends the
// install "fail" with the code "cancel".
StopSignal installStop(Installer& in, Speaker& speaker);

// The whole install of `speaker`, which the caller has claimed (Registry::claimForInstall):
// publishes its start (one set: "busy", the last outcome cleared, Start, Step pack), prepares
// the pack once, runs up to four passes timings.passPause apart, publishes "done" or "fail"
// with its failure code, and saves the log (one that cannot be saved is told of in the speaker's
// log, "log not saved: " and saveLog's error, and in the process log through `note`, "log of
// <IP> not saved: " and the error). A cancel or the program's stop during the pack's
// preparation or a pause between passes ends it at once with "cancel". Returns when the install
// has ended.
void install(Installer& in, const std::shared_ptr<Speaker>& speaker, bool reboot);

// Writes the speaker's whole log to <logDir>/<IP with "-" for ".">_<YYYYMMDD-HHMMSS>.log (local
// time of the context's clock), mode 0644, replacing a file of that name, making logDir first
// when it is missing. Returns the path; when the log could not be saved whole, an error that
// names what to put right: "<logDir> is not a folder", "<logDir>: <reason>" when it cannot be
// made, "<file>: <reason>" when the file cannot be written (a full disk: "No space left on
// device"). What a failed write left in the file stays.
Result<std::filesystem::path> saveLog(Installer& in, Speaker& speaker);

// The install action of the local service: when the registry lets the install of `ip` be
// claimed (Registry::claimForInstall: the speaker exists and is not "busy"; it is made "busy",
// its cancel flag and any finished support request cleared), starts install on the context's
// tasks and returns true; otherwise changes nothing and returns false (the caller answers 409
// "busy"). Reboot is off only when `rebootParam` is exactly "0".
bool apiInstall(Installer& in, const std::string& ip, std::string_view rebootParam);

}  // namespace tolvex
