// The services that discovery and install share: the registry, the pack state, the host key,
// the clock, the way tasks are started and the ADB time limits. One per process (the app builds
// it, with the Discovery and the Installer that use it, in one place); each test builds its own.
#pragma once

#include <functional>
#include <stop_token>
#include <thread>

#include "adb/connection.h"
#include "adb/key.h"
#include "base/clock.h"
#include "pack/pack.h"
#include "speakers/registry.h"

namespace tolvex {

// Starts a function on a task of its own and returns at once.
using Spawn = std::function<void(std::function<void()>)>;

struct Context {
  // `clock` becomes the clock of the context, its registry and its pack state; the registry
  // tells `listener` of its records' progress (none: nothing is forwarded).
  explicit Context(Clock clock = unixNow, ProgressListener* listener = nullptr)
      : registry(listener, clock), now(std::move(clock)) {
    pack.now = now;
  }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  Registry registry;
  PackState pack;
  adb::HostKeys keys;  // its `file` is set before any task starts
  // Unix seconds: Seen, Start, End and the sweep's age check read it.
  Clock now;
  // Starts the tasks of the local actions (sweep, add, install). The app runs them in its task
  // group so that they are waited for when it stops; the default detaches a thread.
  Spawn spawn = [](std::function<void()> fn) { std::thread(std::move(fn)).detach(); };
  // Time limits of the operations on a ready speaker connection.
  adb::Timings adbTimings;
  // The program's stop: requested when the App stops (in a test, when its fixture ends). Every
  // task started with the context ends its waits and exchanges within kStopCheck of it.
  std::stop_source stop;
};

}  // namespace tolvex
