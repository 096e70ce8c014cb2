// A link emulator: a TCP relay that makes loopback behave like a slow network link (the shop
// Wi-Fi between the PC and its speakers), for tests, benchmarks and manual runs.
//
// Each route listens on an address of its own and relays every connection accepted there to its
// target. Per direction (forward: from the side that connected to the target; back: the other
// way) the link has a one-way delay and a rate: bytes leave at the rate, in segments of about a
// packet, and each segment arrives whole after the delay. Many bytes are in flight at once, as on
// a real link: a sender that does not wait for answers fills the bandwidth-delay product, and one
// that waits for an answer to each message pays a round trip for each. Order and content are
// kept; a half-close (FIN) and a reset pass through behind the bytes sent before them. A target
// that cannot be reached resets the connection.
//
// The link is shared (Sharing::shared): the connections of every route of one LinkEmu take turns
// on one transmitter per direction, a segment each in turn, as the stations of one Wi-Fi network
// share its air; together they never exceed the rate. With Sharing::perConnection each connection
// has a transmitter of its own per direction.
//
// Memory is bounded: each direction of a connection holds at most `bufferBytes` that have been
// read from one side and not yet written to the other. While they are held that side is not
// read, so TCP's own flow control stops its sender; a receiver that does not read stops the
// sender the same way once its socket, then the relay's buffer, are full.
//
// Threads: one event loop thread per LinkEmu (epoll, with a heap of timers), started
// by the constructor and ended by stop(). Every public member may be called from any thread.
//
// IPv4 only. Listen and connect only where the caller says; the emulator has no protection of its
// own and is meant for loopback and test network namespaces.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace tolvex::link {

// One direction of the link.
struct Direction {
  std::chrono::microseconds delay{0};  // one way: from a byte's departure to its arrival
  int64_t rate = 0;                    // bytes per second; 0: no limit
};

enum class Sharing {
  shared,         // one transmitter per direction for every connection of the emulator
  perConnection,  // one transmitter per direction for each connection
};

struct LinkOptions {
  // Both directions, unless `back` is given.
  std::chrono::microseconds delay{0};
  int64_t rate = 0;  // bytes per second; 0: no limit (40 Mbit/s is 5'000'000)
  // The back direction (target to the side that connected), when it differs.
  std::optional<Direction> back = std::nullopt;
  Sharing sharing = Sharing::shared;
  // Bytes one direction of one connection may hold (read, not yet written on). 0: twice the
  // larger bandwidth-delay product of the two directions, at least 256 KiB; 1 MiB when a
  // direction has no rate limit. A buffer below the bandwidth-delay product cannot fill the link.
  int64_t bufferBytes = 0;
  // SO_SNDBUF and SO_RCVBUF of the relay's own sockets; 0 keeps the system's (which grow on
  // demand). Small values make back-pressure reach a sender sooner.
  int socketBuffer = 0;
};

// Where a route listens and what it connects to.
struct Route {
  uint16_t targetPort = 0;
  std::string targetHost = "127.0.0.1";
  std::string listenHost = "127.0.0.1";
  uint16_t listenPort = 0;  // 0: a free port
};

// What the emulator has done so far. A copy; see LinkEmu::stats().
struct LinkStats {
  int64_t accepted = 0;          // connections accepted on every route
  int64_t open = 0;              // connections being relayed now
  int64_t forwardBytes = 0;      // bytes written to targets
  int64_t backBytes = 0;         // bytes written back to the sides that connected
  int64_t resets = 0;            // resets passed on (also for targets that could not be reached)
  int64_t buffered = 0;          // bytes held now, all connections
  int64_t peakBuffered = 0;      // most bytes held at once, all connections
  int64_t peakFlowBuffered = 0;  // most bytes held at once by one direction of one connection
  int64_t readPauses = 0;  // times a side was left unread because its direction's buffer was full
  double loopCpuSeconds = 0;  // CPU time of the event loop thread
};

class LinkEmu {
 public:
  // Starts the event loop thread. A failure to set it up (no epoll, no threads) is reported by
  // every addRoute().
  explicit LinkEmu(LinkOptions options);
  ~LinkEmu();  // stop()
  LinkEmu(const LinkEmu&) = delete;
  LinkEmu& operator=(const LinkEmu&) = delete;

  // Listens on the route's listen address and relays every connection accepted there to its
  // target over the link; returns the bound port. Fails when an address is not IPv4, the listen
  // address cannot be bound, or the emulator has been stopped.
  Result<uint16_t> addRoute(const Route& route);
  // A route from a free port of 127.0.0.1 to `targetPort` on 127.0.0.1.
  Result<uint16_t> addRoute(uint16_t targetPort);

  // Closes every listener and connection and ends the loop thread. Idempotent.
  void stop();

  // The options in force, with bufferBytes resolved and `back` filled in.
  const LinkOptions& options() const;

  LinkStats stats() const;

  // Waits until `pred` holds for the current stats, re-checking whenever the loop has done work.
  // Returns false when `timeout` passes first.
  bool waitFor(const std::function<bool(const LinkStats&)>& pred,
               std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvex::link
