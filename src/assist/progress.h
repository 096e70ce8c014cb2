// Progress lines for the support server: the Vietnamese step labels, the line that describes a
// speaker's step, the record posted to "/ci/log", and the bounded queue that carries records
// from the installs to the one forwarder.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tolvex {

// Install step code -> Vietnamese label, all twelve codes. Used only for the lines sent to the
// support staff; the page has texts of its own.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 12> stepLabels = {{
    {"pack", "Chuẩn bị gói"},
    {"download", "Tải từ máy chủ"},
    {"connect", "Kết nối loa"},
    {"retry", "Rớt kết nối, thử lại lần"},
    {"info", "Đọc thông tin loa"},
    {"apk", "Cài"},
    {"push", "Chép vào loa"},
    {"pm", "Loa đang cài app"},
    {"files", "Chép tệp cấu hình"},
    {"setup", "Thiết lập loa"},
    {"reboot", "Khởi động lại loa"},
    {"done", "Xong"},
}};

// The label of `step` in stepLabels; nullopt for a code the table has no row for.
std::optional<std::string_view> stepLabel(std::string_view step);

// The progress line of a step: the step's label (or the code itself when it has none); then,
// unless `stepArg` is empty or the step is "connect" or "info", a blank and `stepArg`; then,
// when `sub` is not empty, " · " and `sub`; then, when `pct` is 0 or more, a blank, `pct` and
// "%". Example: ("retry", "2", "", -1) gives "Rớt kết nối, thử lại lần 2".
std::string progressLine(std::string_view step, std::string_view stepArg, std::string_view sub,
                         int64_t pct);

// One record for "/ci/log".
struct ProgressRecord {
  std::string c;     // the request's code
  std::string t;     // the request's token
  std::string text;  // the progress line, or a setup-script line verbatim
  std::string step;  // the speaker's Step when the record was made
  int64_t pct = -1;  // the speaker's Pct; sent only when 0 or more

  // The JSON body: "c", "t", "text", "step", and "pct" only when it is 0 or more.
  nlohmann::json body() const;
};

// A first-in first-out queue of progress records with a fixed room. Producers wait while it is
// full (back-pressure on the install that makes the records); the consumer waits while it is
// empty. Thread-safe; its lock is a leaf (taken alone, never while waiting on another).
class CiQueue {
 public:
  explicit CiQueue(size_t room = 500) : room_(room) {}

  // Appends `r`, first waiting until there is room. After close() it drops `r` at once.
  void push(ProgressRecord r);

  // Takes the oldest record, waiting while the queue is empty; nullopt once close() was called
  // (records still waiting are then dropped).
  std::optional<ProgressRecord> pop();

  // How many records wait. A record that pop() has handed out no longer counts.
  size_t size() const;

  // Ends the waits of pop and push, for the end of the forwarder that owns the queue. The
  // program's queue is never closed.
  void close();

 private:
  const size_t room_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<ProgressRecord> records_;
  bool closed_ = false;
};

}  // namespace tolvex
