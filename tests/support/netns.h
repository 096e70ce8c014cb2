// Test helper: a private LAN for tests that sweep. The test process must already run in a network
// namespace of its own (ctest starts it through tests/support/in-netns.sh); the helper then adds a
// second namespace standing for the LAN, joined to this one by veth pairs, where simulated
// speakers listen on addresses of their own. Nothing here can reach a real network.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tolvex::testing {

// True when this process runs in a namespace of its own that has no interface but loopback yet
// (as in-netns.sh leaves it). Checked before a test LAN is built.
bool inPrivateNetns();

// Runs a shell command line; returns its exit status.
int sh(const std::string& command);

class PrivateLan {
 public:
  // Creates the LAN namespace (named after this process) with lo up.
  PrivateLan();
  // Deletes the LAN namespace and the links made here.
  ~PrivateLan();
  PrivateLan(const PrivateLan&) = delete;
  PrivateLan& operator=(const PrivateLan&) = delete;

  // Adds a veth pair: `here` in this namespace with the CIDR addresses `ours`, `there` in the LAN
  // with `theirs`. Both ends are brought up unless `up` is false (then only the LAN end is).
  void link(const std::string& here, const std::vector<std::string>& ours, const std::string& there,
            const std::vector<std::string>& theirs, bool up = true);

  // Runs `fn` on a thread that has entered the LAN namespace and waits for it: sockets opened by
  // `fn` (a simulator's listener, say) live in the LAN.
  void inLan(const std::function<void()>& fn);

  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::vector<std::string> links_;
};

}  // namespace tolvex::testing
