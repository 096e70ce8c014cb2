// support-server: a support server on 127.0.0.1 for the demo and manual runs.
//
//   support-server [-port N] [-cert FILE -key FILE] [-pack URL]
//
// Files support requests and answers their polls from what the staff do in the console. Without
// -port a free port is chosen; with -cert and -key (PEM) it serves HTTPS; with -pack every GET
// outside "/ci/" and "/console" is passed on to that release server, so the printed base URL
// serves a whole pack too. Prints the base URL to give tolvex as -base and the console's
// address, then serves until killed.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support_server.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: support-server [-port N] [-cert FILE -key FILE] [-pack URL]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cert, key, pack;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage();
    std::string value = argv[++i];
    if (arg == "-port") {
      port = std::atoi(value.c_str());
    } else if (arg == "-cert") {
      cert = value;
    } else if (arg == "-key") {
      key = value;
    } else if (arg == "-pack") {
      pack = value;
    } else {
      return usage();
    }
  }
  if (cert.empty() != key.empty()) return usage();
  std::optional<supportserver::TlsFiles> tls;
  if (!cert.empty()) tls = supportserver::TlsFiles{cert, key};
  supportserver::SupportServer server(tls, port, pack);
  if (!server.ok()) {
    std::fprintf(stderr, "support-server: cannot serve on 127.0.0.1:%d\n", port);
    return 1;
  }
  std::printf("support-server: serving at %s\n", server.base().c_str());
  std::printf("support-server: console at %s\n", server.consoleUrl().c_str());
  std::fflush(stdout);
  server.wait();
  return 0;
}
