// Speed of the download cache on loopback, each figure a ratio against a standard tool measured
// in the same run:
//   download  - download() of a 1 GiB file (request, write, digest check, rename into the cache)
//               against `curl -s -o FILE URL` from the same release server;
//   fileSha   - fileSha() of that file against `sha256sum FILE`, both from the page cache.
// A ratio of 1.00 or more means tolvex is at least as fast. Each side runs kRounds times,
// alternating, and the medians are compared.
//
//   pack_bench [SIZE_MIB]   (default 1024)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pack/cache.h"
#include "pack_folder.h"
#include "pack_server.h"
#include "support/figure.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 7;

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Writes `mib` MiB of incompressible bytes (a random MiB, each copy changed by its index).
void writeBigFile(const fs::path& p, size_t mib) {
  std::string block(1 << 20, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i < block.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(&block[i], &x, 8);
  }
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  for (size_t m = 0; m < mib; ++m) {
    std::memcpy(&block[0], &m, sizeof m);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

double timeCommand(const std::string& cmd) {
  auto t = Clock::now();
  int rc = std::system(cmd.c_str());
  double s = secondsSince(t);
  if (rc != 0) {
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    std::exit(1);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  fs::path dir = fs::temp_directory_path() / ("tolvex-pack-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "site" / "files");
  fs::path big = dir / "site" / "files" / "big.bin";
  writeBigFile(big, mib);
  const int64_t size = static_cast<int64_t>(fs::file_size(big));
  std::string sha = tolvex::fileSha(big);

  packserver::PackServer server(dir / "site");
  if (!server.ok()) {
    std::fprintf(stderr, "cannot start the release server\n");
    return 1;
  }
  const std::string url = server.base() + "/files/big.bin";
  const fs::path curlOut = dir / "curl.out";
  const fs::path cache = dir / "cache";
  tolvex::PackState state({server.base()});

  std::vector<double> curlTimes, ourTimes, sumTimes, shaTimes;
  auto runCurl = [&] {
    fs::remove(curlOut);
    curlTimes.push_back(timeCommand("curl -s -o " + curlOut.string() + " " + url));
    fs::remove(curlOut);
  };
  auto runOurs = [&] {
    fs::remove_all(cache);
    auto t = Clock::now();
    auto got = tolvex::download(state, url, sha, size, cache);
    ourTimes.push_back(secondsSince(t));
    if (!got) {
      std::fprintf(stderr, "download failed: %s\n", got.error().message.c_str());
      std::exit(1);
    }
  };
  for (int r = 0; r < kRounds; ++r) {
    // Alternate which side goes first, so neither always finds the other's leftovers.
    if (r % 2 == 0) {
      runCurl();
      runOurs();
    } else {
      runOurs();
      runCurl();
    }
    sumTimes.push_back(timeCommand("sha256sum " + big.string() + " > /dev/null"));
    auto t = Clock::now();
    std::string d = tolvex::fileSha(big);
    shaTimes.push_back(secondsSince(t));
    if (d != sha) {
      std::fprintf(stderr, "digest changed\n");
      return 1;
    }
  }
  server.stop();
  fs::remove_all(dir);

  double mb = static_cast<double>(size) / (1 << 20);
  double c = median(curlTimes), o = median(ourTimes), s = median(sumTimes), h = median(shaTimes);
  std::printf("file: %.0f MiB over http://127.0.0.1, %d rounds, medians\n", mb, kRounds);
  std::printf("download  curl %.3f s (%.0f MiB/s)  tolvex %.3f s (%.0f MiB/s)  ratio %.2f\n", c,
              mb / c, o, mb / o, c / o);
  std::printf("fileSha   sha256sum %.3f s (%.0f MiB/s)  tolvex %.3f s (%.0f MiB/s)  ratio %.2f\n",
              s, mb / s, h, mb / h, s / h);
  using tolvex::testing::Goal;
  using tolvex::testing::printFigure;
  std::string file = std::to_string(static_cast<long long>(mb)) + " MiB";
  printFigure("download " + file + ": tolvex", o, "s", 3);
  printFigure("download " + file + ": curl / tolvex", c / o, "", 2, Goal::atLeastOf(1));
  printFigure("fileSha " + file + ": tolvex", h, "s", 3);
  printFigure("fileSha " + file + ": sha256sum / tolvex", s / h, "", 2, Goal::atLeastOf(1));
  return 0;
}
