// pack-server: serves a pack folder on 127.0.0.1 for the demo and manual runs.
//
//   pack-server -dir FOLDER [-port N] [-cert FILE -key FILE]
//
// FOLDER holds tolvex/pack.json and the files it names. Without -port a free port is chosen.
// With -cert and -key (PEM) it serves HTTPS. Prints the base URL to give tolvex as -base, then
// serves until killed.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pack_server.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: pack-server -dir FOLDER [-port N] [-cert FILE -key FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, cert, key;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage();
    std::string value = argv[++i];
    if (arg == "-dir") {
      dir = value;
    } else if (arg == "-port") {
      port = std::atoi(value.c_str());
    } else if (arg == "-cert") {
      cert = value;
    } else if (arg == "-key") {
      key = value;
    } else {
      return usage();
    }
  }
  if (dir.empty() || cert.empty() != key.empty()) return usage();
  std::optional<packserver::TlsFiles> tls;
  if (!cert.empty()) tls = packserver::TlsFiles{cert, key};
  packserver::PackServer server(dir, tls, port);
  if (!server.ok()) {
    std::fprintf(stderr, "pack-server: cannot serve on 127.0.0.1:%d\n", port);
    return 1;
  }
  std::printf("pack-server: serving %s at %s\n", dir.c_str(), server.base().c_str());
  std::fflush(stdout);
  server.wait();
  return 0;
}
