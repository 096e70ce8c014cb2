// The transfers of one install pass: the files it puts on the speaker (packages, configuration
// files, the setup script), pushed several at once on ADB connections of their own beside the
// pass's, a large file in parts joined on the speaker.
//
// The speaker acknowledges every message of a stream before the next one, so one push moves at
// most one message (4 KiB to our speakers) per round trip, however fast the link. Pushes on
// connections of their own overlap their round trips; a handful fill a shop's Wi-Fi.
//
// Who does what: the pass (its own task) queues items with `add`, then waits for each with
// `await` when its step comes, in its own order; the transfer connections, each on a task of
// its own, take the queued items in the order they were added and push them (`Adb::Push`, one
// push at a time per connection). An item in parts is joined on the speaker, and every item
// put anywhere but its own place is moved there, by `await` on the pass's connection, which
// checks its size there before the pass goes on. When no transfer connection is left (the
// speaker allows one connection, or the program has none to spare), `await` pushes the item
// itself on the pass's connection, one push at a time, as a pass without transfers did.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adb/connection.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/stop.h"
#include "base/task_group.h"

namespace tolvex {

// The most ADB connections one install pass holds to its speaker: its own, on which every shell
// command runs, and up to kSpeakerConnections - 1 that only push. At one message of 4 KiB per
// round trip each, eight pushes at once keep about 34 KB in flight: what a link of 40 Mbit/s
// with a round trip of 6.8 ms holds.
inline constexpr int kSpeakerConnections = 9;

// The most transfer connections of all installs together, shared evenly among the installs under
// way: with many speakers installing at once their shared link is full anyway (twenty pushes
// fill it), and each connection costs a thread and its push buffers. From 33 installs at once
// on, a pass pushes on its own connection only.
inline constexpr int kTransferConnectionsInAll = 32;

// A file of at least twice this many bytes may be sent in parts of at least this many, one per
// transfer connection: a package of 6 MiB goes over all eight.
inline constexpr int64_t kPartBytes = 512 << 10;

// The speaker folder where parts wait to be joined and packages wait for their install. The
// pass empties it when it starts.
inline constexpr std::string_view kRemoteParts = "/data/local/tmp/tolvex/parts";

// Hands out the program's transfer connections: a pass takes what it may when it starts, and
// each connection is given back when its work is over. Thread-safe; a leaf lock.
class TransferBudget {
 public:
  explicit TransferBudget(int total) : total_(total), left_(total) {}
  TransferBudget(const TransferBudget&) = delete;
  TransferBudget& operator=(const TransferBudget&) = delete;

  // An install under way, from its start to its end, counts for the shares.
  void enter() EXCLUDES(mu_);
  void leave() EXCLUDES(mu_);

  // Takes up to `want` connections, no more than are left and no more than an even share of the
  // whole among the installs under way (none when `want` is not positive); returns how many.
  int take(int want) EXCLUDES(mu_);
  void give(int n) EXCLUDES(mu_);

 private:
  const int total_;
  Mutex mu_;
  int left_ GUARDED_BY(mu_);
  int installs_ GUARDED_BY(mu_) = 0;
};

// One file to put on the speaker.
struct TransferItem {
  std::filesystem::path local;  // the cache file, at least `size` bytes long
  int64_t size = 0;             // the bytes to push
  // Where it ends up on the speaker. Its folder must be there for a file in parts or staged
  // (the speaker makes the folders of a pushed file, not those of a moved one).
  std::string remote;
  int mode = 0644;  // its permission bits
  // Its place is taken until `await` (the package file, which the install before it still
  // uses): it is pushed into kRemoteParts and moved to `remote` by `await`.
  bool staged = false;
  // It may be sent in parts (not the setup script, whose mode a join would have to restore).
  bool mayPart = true;
};

class Transfers {
 public:
  // Opens one transfer connection to the speaker: authenticated with the key the speaker has
  // allowed, never offering it again (adb::KeyOffer::never). Called on the transfer tasks.
  using Connect = std::function<Result<std::shared_ptr<adb::Adb>>()>;

  // Called by `await` on the pass's task, each time its item has moved on, with the item's bytes
  // on the speaker and the bytes every transfer of the pass has moved so far.
  using Progress = std::function<void(int64_t itemBytes, int64_t allBytes)>;

  // Starts `connections` transfer tasks, each opening its connection with `connect`, pushing
  // items until none is left and giving its connection back to `budget` (from which the caller
  // took them). `main` is the pass's connection, which must outlive this. Files of at least
  // 2 * `partBytes` may be cut into parts of at least `partBytes`.
  Transfers(adb::Adb& main, Connect connect, int connections, TransferBudget& budget,
            int64_t partBytes = kPartBytes);
  // Closes every transfer connection (a push under way fails at once), and waits until every
  // transfer task has ended. The pass's connection is left as it is.
  ~Transfers();
  Transfers(const Transfers&) = delete;
  Transfers& operator=(const Transfers&) = delete;

  // Queues `item` behind those added before; returns its number for `await`.
  size_t add(TransferItem item) EXCLUDES(mu_);
  // Nothing more will be added: the transfer connections end once every item is under way.
  void seal() EXCLUDES(mu_);

  // Waits until item `id` is wholly at its remote path: every part acknowledged by the speaker,
  // then on `main` the parts joined (or the staged file moved) and the size of the result
  // checked with "ls -l" there. Pushes the item's parts on `main` itself while no transfer
  // connection is left. Calls `progress` (may be empty) as its bytes arrive, and looks at `stop`
  // every kStopCheck. Runs on the pass's task, which holds no lock; takes `main`'s `mu` through
  // Shell and Push. Errors: the first failure of any transfer of this pass (a push error, a
  // cache file that cannot be opened), which every later call returns too; "<remote> has N
  // bytes on the speaker, not M", or "joining <remote>: <output>" when the joined file is not
  // there; the shell error; errCancel() once `stop` is requested.
  Status await(size_t id, const StopSignal& stop, const Progress& progress = {}) EXCLUDES(mu_);

 private:
  struct Piece {
    size_t item = 0;
    int part = 0;
    int64_t offset = 0;
    int64_t length = 0;
  };
  struct Item {
    TransferItem what;
    int parts = 0;        // decided when its first part is taken; 0 before
    int taken = 0;        // parts handed to a pusher
    int pushed = 0;       // parts the speaker has acknowledged
    int64_t bytes = 0;    // bytes on the speaker
    bool placed = false;  // at `remote`, size checked
  };

  // One transfer task: connects, then pushes pieces until there are none.
  void serve() EXCLUDES(mu_);
  // The next piece for a transfer connection, waiting for one; nullopt when there will be none
  // (sealed and every item under way, a failure, or the end).
  std::optional<Piece> nextPiece() EXCLUDES(mu_);
  // The next piece of item `id`, deciding its parts at the first. Caller holds mu_.
  std::optional<Piece> takePiece(size_t id) REQUIRES(mu_);
  // Pushes `p` on `a`, counting its bytes as the speaker acknowledges them (and telling `report`,
  // when given, on the pushing task), and records the outcome; false when it failed.
  bool push(adb::Adb& a, const Piece& p, const Progress* report = nullptr) EXCLUDES(mu_);
  // The speaker path piece `p` is pushed to.
  std::string piecePath(const Item& it, const Piece& p) const;
  // Joins or moves item `id` into its place on `main` and checks its size there.
  Status place(size_t id) EXCLUDES(mu_);

  adb::Adb& main_;
  const Connect connect_;
  TransferBudget& budget_;
  const int64_t partBytes_;

  Mutex mu_;  // guards everything below; a leaf, taken after a connection's `mu` (in progress)
  CondVar changed_;
  std::vector<Item> items_ GUARDED_BY(mu_);
  size_t next_ GUARDED_BY(mu_) = 0;  // the first item with parts not yet taken
  int live_ GUARDED_BY(mu_) = 0;     // transfer tasks connecting or pushing
  int64_t moved_ GUARDED_BY(mu_) = 0;
  std::optional<Error> failure_ GUARDED_BY(mu_);
  bool sealed_ GUARDED_BY(mu_) = false;
  bool ending_ GUARDED_BY(mu_) = false;
  std::vector<std::shared_ptr<adb::Adb>> conns_ GUARDED_BY(mu_);  // open transfer connections

  TaskGroup tasks_;  // last: its tasks use everything above
};

}  // namespace tolvex
