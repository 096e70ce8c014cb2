// A throw-away certificate authority for tests: made fresh at run time, never stored in the
// repository. The CA signs one server certificate valid for 127.0.0.1 and "localhost".
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "pack_server.h"

namespace packserver {

struct TestCa {
  std::filesystem::path caCert;  // PEM: the CA certificate, the one a client trusts
  TlsFiles server;               // PEM: the server certificate and its private key
};

// Writes a new CA and a server certificate signed by it into `dir` (created if missing), the
// file names starting with `name`. EC P-256 keys, valid from an hour ago for two days. Returns
// nullopt, with the reason in `why` when given, on any failure.
std::optional<TestCa> makeTestCa(const std::filesystem::path& dir, const std::string& name,
                                 std::string* why = nullptr);

}  // namespace packserver
