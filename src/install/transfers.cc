// The transfers of one install pass, several at once.
#include "install/transfers.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <istream>
#include <streambuf>

#include "base/text.h"
#include "discovery/probe.h"
#include "install/install.h"
#include "platform/system.h"

namespace tolvex {
namespace {

// Remote paths longer than this are not sent in parts: the join names them in one command,
// which must fit the speaker's 4096-byte message with everything else it says.
constexpr size_t kMaxJoinedPath = 512;

// `length` bytes of a file from `offset` on, as the source of one push. A file that ends before
// them is a read error of the stream (Push fails with "read source: I/O error"), never a shorter
// push.
class FileSlice : public std::streambuf {
 public:
  bool open(const std::filesystem::path& path, int64_t offset, int64_t length) {
    file_.open(path, std::ios::binary);
    if (!file_) return false;
    file_.seekg(offset);
    left_ = length;
    return static_cast<bool>(file_);
  }

 protected:
  std::streamsize xsgetn(char* s, std::streamsize n) override {
    std::streamsize got = 0;
    if (n > 0 && gptr() < egptr()) {  // the byte underflow looked at
      *s++ = *gptr();
      gbump(1);
      --n;
      ++got;
    }
    n = std::min(n, left_);
    if (n <= 0) return got;
    file_.read(s, n);
    if (file_.gcount() != n) throw std::ios_base::failure("cache file shorter than its size");
    left_ -= n;
    return got + n;
  }

  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (left_ <= 0) return traits_type::eof();
    file_.read(&one_, 1);
    if (file_.gcount() != 1) throw std::ios_base::failure("cache file shorter than its size");
    --left_;
    setg(&one_, &one_, &one_ + 1);
    return traits_type::to_int_type(one_);
  }

 private:
  std::ifstream file_;
  std::streamsize left_ = 0;
  char one_ = 0;
};

}  // namespace

void TransferBudget::enter() {
  MutexLock lock(mu_);
  ++installs_;
}

void TransferBudget::leave() {
  MutexLock lock(mu_);
  --installs_;
}

int TransferBudget::take(int want) {
  MutexLock lock(mu_);
  int share = total_ / std::max(installs_, 1);
  int n = std::clamp(want, 0, std::min(left_, share));
  left_ -= n;
  return n;
}

void TransferBudget::give(int n) {
  MutexLock lock(mu_);
  left_ += n;
}

Transfers::Transfers(adb::Adb& main, Connect connect, int connections, TransferBudget& budget,
                     int64_t partBytes)
    : main_(main),
      connect_(std::move(connect)),
      budget_(budget),
      partBytes_(std::max<int64_t>(partBytes, 1)) {
  {
    MutexLock lock(mu_);
    live_ = std::max(connections, 0);
  }
  for (int i = 0; i < connections; ++i) tasks_.spawn([this] { serve(); });
}

Transfers::~Transfers() {
  {
    MutexLock lock(mu_);
    ending_ = true;
    for (auto& c : conns_) c->Close();
    changed_.notifyAll();
  }
  tasks_.wait();
}

size_t Transfers::add(TransferItem item) {
  Item it;
  it.what = std::move(item);
  MutexLock lock(mu_);
  items_.push_back(std::move(it));
  changed_.notifyAll();
  return items_.size() - 1;
}

void Transfers::seal() {
  MutexLock lock(mu_);
  sealed_ = true;
  changed_.notifyAll();
}

void Transfers::serve() {
  auto conn = connect_();
  bool usable = false;
  if (conn) {
    MutexLock lock(mu_);
    usable = !ending_;
    if (usable) conns_.push_back(*conn);
  }
  while (usable) {
    auto piece = nextPiece();
    if (!piece || !push(**conn, *piece)) break;
  }
  if (conn) (*conn)->Close();
  {
    MutexLock lock(mu_);
    --live_;
    changed_.notifyAll();
  }
  budget_.give(1);
}

std::optional<Transfers::Piece> Transfers::nextPiece() {
  MutexLock lock(mu_);
  for (;;) {
    if (ending_ || failure_) return std::nullopt;
    while (next_ < items_.size() && items_[next_].parts > 0 &&
           items_[next_].taken == items_[next_].parts) {
      ++next_;
    }
    if (next_ < items_.size()) return takePiece(next_);
    if (sealed_) return std::nullopt;
    changed_.wait(mu_);
  }
}

std::optional<Transfers::Piece> Transfers::takePiece(size_t id) {
  Item& it = items_[id];
  if (it.parts == 0) {
    bool mayPart = it.what.mayPart && it.what.remote.size() <= kMaxJoinedPath;
    int64_t most = mayPart ? it.what.size / partBytes_ : 1;
    it.parts = static_cast<int>(std::clamp<int64_t>(most, 1, std::max(live_, 1)));
  }
  if (it.taken == it.parts) return std::nullopt;
  const int64_t partLength = (it.what.size + it.parts - 1) / it.parts;
  Piece p{id, it.taken, it.taken * partLength, 0};
  p.length = std::clamp<int64_t>(it.what.size - p.offset, 0, partLength);
  ++it.taken;
  return p;
}

std::string Transfers::piecePath(const Item& it, const Piece& p) const {
  if (it.parts == 1 && !it.what.staged) return it.what.remote;
  return fmt::format("{}/{}.{}", kRemoteParts, p.item, p.part);
}

bool Transfers::push(adb::Adb& a, const Piece& p, const Progress* report) {
  TransferItem what;
  std::string remote;
  {
    MutexLock lock(mu_);
    what = items_[p.item].what;
    remote = piecePath(items_[p.item], p);
  }
  Status result;
  FileSlice slice;
  if (!slice.open(what.local, p.offset, p.length)) {
    result = fail(failf("open {}: {}", platform::pathText(what.local), std::strerror(errno)));
  } else {
    std::istream source(&slice);
    int64_t counted = 0;
    result = a.Push(source, p.length, remote, what.mode, [&](int64_t sent, int64_t) {
      int64_t itemBytes = 0, allBytes = 0;
      {
        MutexLock lock(mu_);
        items_[p.item].bytes += sent - counted;
        moved_ += sent - counted;
        counted = sent;
        itemBytes = items_[p.item].bytes;
        allBytes = moved_;
        changed_.notifyAll();
      }
      if (report && *report) (*report)(itemBytes, allBytes);
    });
  }
  MutexLock lock(mu_);
  if (!result) {
    if (!failure_) failure_ = result.error();
  } else {
    ++items_[p.item].pushed;
  }
  changed_.notifyAll();
  return result.has_value();
}

Status Transfers::place(size_t id) {
  Item it;
  {
    MutexLock lock(mu_);
    it = items_[id];
  }
  if (it.parts > 1 || it.what.staged) {
    // Each part is appended to the first and removed at once, so the speaker never holds the
    // file twice over; the first part carries the mode it was pushed with.
    const std::string first = piecePath(it, {id, 0, 0, 0});
    std::string command;
    for (int part = 1; part < it.parts; ++part) {
      std::string next = piecePath(it, {id, part, 0, 0});
      command += fmt::format("cat {} >> {} && rm {} && ", next, first, next);
    }
    std::string remote = shellQuote(it.what.remote);
    // "-d": a folder in the file's place is a failure, not a listing of what was moved into it.
    command += fmt::format("mv {} {}; ls -ld {}", first, remote, remote);
    auto out = main_.Shell(command);
    if (!out) return fail(out.error());
    int64_t size = lsSize(*out);
    if (size < 0) return fail(failf("joining {}: {}", it.what.remote, trimSpace(*out)));
    if (size != it.what.size) {
      return fail(
          failf("{} has {} bytes on the speaker, not {}", it.what.remote, size, it.what.size));
    }
  }
  MutexLock lock(mu_);
  items_[id].placed = true;
  return {};
}

Status Transfers::await(size_t id, const StopSignal& stop, const Progress& progress) {
  int64_t shownItem = -1, shownAll = -1;
  for (;;) {
    std::optional<Piece> mine;
    bool complete = false;
    int64_t itemBytes = 0, allBytes = 0;
    {
      MutexLock lock(mu_);
      const Item& it = items_[id];
      auto pushed = [&it] { return it.parts > 0 && it.pushed == it.parts; };
      const bool untaken = it.parts == 0 || it.taken < it.parts;
      const bool unchanged = it.bytes == shownItem && moved_ == shownAll;
      if (!failure_ && !it.placed && !pushed() && !(live_ == 0 && untaken) && unchanged) {
        changed_.waitFor(mu_, kStopCheck);
      }
      if (failure_) return fail(*failure_);
      if (it.placed) return {};
      complete = pushed();
      if (!complete && live_ == 0) mine = takePiece(id);
      itemBytes = it.bytes;
      allBytes = moved_;
    }
    if (progress && (itemBytes != shownItem || allBytes != shownAll)) {
      progress(itemBytes, allBytes);
    }
    shownItem = itemBytes;
    shownAll = allBytes;
    if (complete) return place(id);
    if (mine) {
      // Its progress is told as it goes; a failure is recorded, and returned above.
      push(main_, *mine, &progress);
      continue;
    }
    if (stop.requested()) return fail(errCancel());
  }
}

}  // namespace tolvex
