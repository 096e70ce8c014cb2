// Progress lines for the support server: the Vietnamese step labels, the line that describes a
// speaker's step, the record posted to "/ci/log", and the bounded queue that carries records
// from the installs to the one forwarder.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/bounded_queue.h"
#include "base/coded.h"
#include "speakers/vocabulary.h"

namespace tolvex {

// Install step -> Vietnamese label, all twelve steps. Used only for the lines sent to the
// support staff; the page has texts of its own.
inline constexpr std::array<std::pair<InstallStep, std::string_view>, 12> stepLabels = {{
    {InstallStep::pack, "Chuẩn bị gói"},
    {InstallStep::download, "Tải từ máy chủ"},
    {InstallStep::connect, "Kết nối loa"},
    {InstallStep::retry, "Rớt kết nối, thử lại lần"},
    {InstallStep::info, "Đọc thông tin loa"},
    {InstallStep::apk, "Cài"},
    {InstallStep::push, "Chép vào loa"},
    {InstallStep::pm, "Loa đang cài app"},
    {InstallStep::files, "Chép tệp cấu hình"},
    {InstallStep::setup, "Thiết lập loa"},
    {InstallStep::reboot, "Khởi động lại loa"},
    {InstallStep::done, "Xong"},
}};

// The label of `step` in stepLabels; nullopt for a step the table has no row for (none, or a
// text from outside).
std::optional<std::string_view> stepLabel(const Coded<InstallStep>& step);

// The progress line of a step: the step's label (or the step's text itself when it has none);
// then, unless `stepArg` is empty or the step is connect or info, a blank and `stepArg`; then,
// when `sub` is not empty, " · " and the text of `sub`; then, when `pct` is 0 or more, a blank,
// `pct` and "%". Example: (retry, "2", none, -1) gives "Rớt kết nối, thử lại lần 2".
std::string progressLine(const Coded<InstallStep>& step, std::string_view stepArg,
                         const Coded<SubStep>& sub, int64_t pct);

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

// Room of the progress queue, in records.
inline constexpr size_t kCiQueueRoom = 500;

// The words put before the next line of a speaker when `n` of its lines found the queue full and
// were dropped: "[bỏ qua N dòng] " ("N lines skipped").
std::string droppedNote(int64_t n);

// The queue of progress records from the installs to the one forwarder. An install never waits
// for it: a line that finds it full is dropped, and the speaker's next line says so (ciLog). The
// forwarder consumes the records. The program's queue is cancelled only when the program stops.
class CiQueue : public BoundedQueue<ProgressRecord> {
 public:
  explicit CiQueue(size_t room = kCiQueueRoom) : BoundedQueue(room) {}
};

}  // namespace tolvex
