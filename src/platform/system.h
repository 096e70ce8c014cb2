// Process-level facilities that differ between Windows and POSIX: directories, environment,
// exiting, starting programs, file permissions and the machine's network interfaces.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvex::platform {

// The value of environment variable `name`, or nullopt when it is unset.
std::optional<std::string> getEnv(const std::string& name);

// The per-user configuration directory: on Windows %AppData% (roaming); elsewhere
// $XDG_CONFIG_HOME, else $HOME/.config. nullopt when it cannot be determined.
std::optional<std::filesystem::path> userConfigDir();

// The system's temporary directory.
std::filesystem::path tempDir();

// `path` as UTF-8 text, for messages, documents and program arguments. On Windows it is
// converted from the path's UTF-16 form (path::string() would narrow it to the ANSI code page,
// losing or refusing characters such as the "ễ" of a Vietnamese account name); elsewhere it is
// the path's bytes as they are.
inline std::string pathText(const std::filesystem::path& path) {
  auto u = path.u8string();
  return std::string(u.begin(), u.end());
}

// std::fopen for a path that may hold any character (_wfopen on Windows). The caller owns the
// result; nullptr on failure, with errno set.
std::FILE* openFile(const std::filesystem::path& path, const char* mode);

// Lets the C library's allocator keep the memory the program frees for reuse, up to a bound,
// instead of handing it back to the system as soon as a large block is freed. Each answer of the
// state document to a page polling a big registry allocates about a megabyte (the copied
// records, the text, the library's own copies) and frees it again; with glibc's defaults that
// memory is returned after each request and faulted in anew by the next, which costs more than
// writing the document. Blocks up to 8 MiB now come from the heap, and up to 64 MiB of free heap
// is kept. glibc only; elsewhere it does nothing. Call once at start-up, before threads start.
void keepFreedMemory();

// Ends the process at once with `code`, without running destructors of other threads' objects.
[[noreturn]] void exitProcess(int code);

// Starts `program` with `args` (each passed as one argument whatever it holds) without waiting
// for it and without keeping a handle. Returns false when it could not be started. A `program`
// named without a folder is looked up in PATH on POSIX; on Windows it is the one in the system
// folder ("rundll32" is System32's rundll32.exe), never one that happens to lie in this
// program's folder or the current folder.
bool startDetached(const std::string& program, const std::vector<std::string>& args);

// Sets POSIX permission bits on `path` (ignored on Windows). Returns false on failure.
bool setMode(const std::filesystem::path& path, unsigned mode);

// Options for a listening socket: the address may be reused after a restart, but never shared
// with another process listening on the same port; and the connections it accepts, which
// inherit the option, send without delay (TCP_NODELAY). Without it an answer whose head and body
// go out in two writes waits for the peer's delayed acknowledgement (40 ms on Linux, up to
// 200 ms on Windows) before its last piece is sent. `sock` is the native socket handle.
void setListenerOptions(std::intptr_t sock);

// One IPv4 address of a network interface.
struct InterfaceAddr {
  std::string name;     // interface name ("eth0", "Wi-Fi")
  std::string ip;       // dotted IPv4
  std::string netmask;  // dotted IPv4
  bool up = false;
  bool loopback = false;
};

// Every IPv4 address of every interface, in the order the system lists them. nullopt when the
// interfaces cannot be enumerated.
std::optional<std::vector<InterfaceAddr>> interfaceAddrs();

}  // namespace tolvex::platform
