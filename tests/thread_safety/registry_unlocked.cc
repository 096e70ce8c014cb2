// A registry operation that reads the map of records without the registry's lock: clang's
// thread-safety analysis must refuse it. The check "thread_safety"
// (cmake/check_thread_safety.cmake) compiles this file, never links it, twice: with
// TOLVEX_FIXTURE_LOCKED, which takes the lock and must build, and without, which must not, for
// exactly that read.
#include "speakers/registry.h"

namespace tolvex {

bool Registry::busy() {
#ifdef TOLVEX_FIXTURE_LOCKED
  MutexLock lock(speakersMu);
#endif
  for (const auto& [ip, sp] : speakers) {
    if (sp->State == SpeakerState::busy) return true;
  }
  return false;
}

}  // namespace tolvex
