// The services that discovery and install share: the registry, the pack state, the host key,
// the clock, the tasks of the local actions and the ADB time limits. One per process (the app
// builds it, with the Discovery and the Installer that use it, in one place, once the command
// line is read); each test builds its own.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "adb/connection.h"
#include "adb/key.h"
#include "base/clock.h"
#include "base/task_group.h"
#include "pack/pack.h"
#include "speakers/registry.h"

namespace tolvex {

// What a context is built from.
struct ContextOptions {
  // Unix seconds: the clock of the context, its registry's log lines and the manifest's "t".
  Clock now = unixNow;
  // Told by the registry of its records' progress (the support server's lines); none: nothing
  // is forwarded. Not owned; outlives the context.
  ProgressListener* listener = nullptr;
  // The release and support server base URLs, tried in order.
  std::vector<std::string> serverBases = builtinServerBases();
  PackTimings packTimings;
  // The host key's file and the note told when it cannot be read (adb/key.h).
  std::filesystem::path keyFile;
  adb::KeyNote keyNote;
  // Time limits of the operations on a ready speaker connection.
  adb::Timings adbTimings;
};

// Built once from its options; every member is either constant or thread-safe on its own.
struct Context {
  // The tasks of the local actions (sweep, add, install, support request, ...) run on `tasks`,
  // which is owned by the caller and must outlive the context; its stop is the program's stop.
  explicit Context(TaskGroup& tasks, ContextOptions options = {})
      : registry(options.listener, options.now),
        pack(std::move(options.serverBases), options.packTimings, options.now),
        keys(std::move(options.keyFile), std::move(options.keyNote)),
        now(std::move(options.now)),
        adbTimings(options.adbTimings),
        tasks(tasks) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  Registry registry;
  PackState pack;
  adb::HostKeys keys;
  // Unix seconds: Seen, Start, End and the sweep's age check read it.
  const Clock now;
  const adb::Timings adbTimings;
  // Starts the tasks of the local actions: the owner waits for them when it stops. A task ends
  // its waits and exchanges within kStopCheck of the group's stop (the program's stop).
  TaskGroup& tasks;
};

}  // namespace tolvex
