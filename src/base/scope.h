// Runs a cleanup when a scope ends, on every way out of it.
#pragma once

#include <utility>

namespace tolvex {

// Calls `f` once from its destructor. Guards declared one after another end in reverse order.
//   ScopeExit closeStream([&] { s.close(); });
template <class F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

}  // namespace tolvex
