// The subnet sweep: every other host of each local /24 network is tried on the ADB ports, and so
// is every record outside those networks at its stored port; every address with an open port is
// probed, and speakers not seen again are marked "offline".
#pragma once

#include "discovery/probe.h"

namespace tolvex {

// Sweep constants.
inline constexpr int kSweepWorkers = 128;
inline constexpr size_t kSweepQueue = 512;

// One sweep: the local networks on both ADB ports, then each record that is not "busy" and lies
// outside them at its stored port. Returns at once when another sweep runs (d.scanMu is only
// try-locked); otherwise returns when every connection attempt has been made and every probe it
// started has ended. Sets d.scanning while it runs and steps d.round when it ends. Runs on the
// caller's task; takes the registry lock to copy the records and for the "offline" step.
void scan(Discovery& d);

}  // namespace tolvex
