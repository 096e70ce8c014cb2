// A speaker's log, bounded per install.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace tolvex {

// The lines logged for one speaker, in the order they were logged, in sections: each install of
// the speaker opens a new one (Registry::claimForInstall). What one section keeps is bounded, so
// that a speaker printing without end cannot make the program grow: its first lines up to
// `head` bytes, and its last lines up to `tail` bytes (always at least its last line). The lines
// in between are dropped; where the text is read they are replaced by one line saying how many
// lines and bytes were left out:
//
//   -- 3141592 lines (195412345 bytes) left out --
//
// Not thread-safe: the registry guards every speaker's log with its lock.
class SpeakerLog {
 public:
  struct Limits {
    size_t head = 256 * 1024;
    size_t tail = 256 * 1024;
  };

  SpeakerLog() = default;
  explicit SpeakerLog(Limits limits) : limits_(limits) {}

  // Appends one whole line, its line feed included, to the current section.
  void append(std::string line);
  // Ends the current section (when it holds anything); later lines belong to a new one.
  void newSection();
  // The whole log: every section, each with its line about what was left out, if anything.
  std::string text() const;

 private:
  void appendSection(std::string& out) const;

  Limits limits_;
  std::string earlier_;           // the text of the sections before the current one
  std::string head_;              // the current section's first lines
  bool headFull_ = false;         // a line did not fit in head_: every later one goes to tail_
  std::deque<std::string> tail_;  // the current section's last lines
  size_t tailBytes_ = 0;          // bytes in tail_
  int64_t leftLines_ = 0;         // lines dropped between head_ and tail_
  int64_t leftBytes_ = 0;         // bytes of those lines
};

}  // namespace tolvex
