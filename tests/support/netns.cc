#include "support/netns.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace tolvex::testing {

bool inPrivateNetns() {
  // A fresh namespace has nothing but a loopback interface (asked over netlink, which answers
  // for this namespace). Anything else means a route off this machine could exist.
  struct if_nameindex* list = if_nameindex();
  if (list == nullptr) return false;
  bool onlyLoopback = true;
  for (auto* i = list; i->if_index != 0; ++i) {
    if (std::string(i->if_name) != "lo") onlyLoopback = false;
  }
  if_freenameindex(list);
  return onlyLoopback;
}

int sh(const std::string& command) {
  int rc = std::system(command.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

PrivateLan::PrivateLan() : name_("tolvex-lan-" + std::to_string(getpid())) {
  if (!inPrivateNetns()) {
    throw std::runtime_error(
        "refusing to build a test LAN outside a private network namespace; run the test through "
        "tests/support/in-netns.sh (unshare -n)");
  }
  sh("ip netns del " + name_ + " 2>/dev/null");
  if (sh("ip netns add " + name_) != 0) {
    throw std::runtime_error("cannot create a network namespace (needs root and iproute2)");
  }
  sh("ip -n " + name_ + " link set lo up");
}

PrivateLan::~PrivateLan() {
  for (const auto& l : links_) sh("ip link del " + l + " 2>/dev/null");
  sh("ip netns del " + name_ + " 2>/dev/null");
}

void PrivateLan::link(const std::string& here, const std::vector<std::string>& ours,
                      const std::string& there, const std::vector<std::string>& theirs, bool up) {
  if (sh("ip link add " + here + " type veth peer name " + there + " netns " + name_) != 0) {
    throw std::runtime_error("cannot create veth " + here);
  }
  links_.push_back(here);
  for (const auto& a : ours) sh("ip addr add " + a + " dev " + here);
  for (const auto& a : theirs) sh("ip -n " + name_ + " addr add " + a + " dev " + there);
  sh("ip -n " + name_ + " link set " + there + " up");
  if (up) sh("ip link set " + here + " up");
}

void PrivateLan::inLan(const std::function<void()>& fn) {
  std::exception_ptr error;
  std::thread t([&] {
    try {
      int fd = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) throw std::runtime_error("setns failed");
      close(fd);
      fn();
    } catch (...) {
      error = std::current_exception();
    }
  });
  t.join();
  if (error) std::rethrow_exception(error);
}

}  // namespace tolvex::testing
