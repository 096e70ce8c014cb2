#include "app/app.h"

#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "app/app_impl.h"
#include "app/deadline_client.h"
#include "app/http_util.h"
#include "app/window.h"
#include "base/stop.h"
#include "base/text.h"
#include "base/version.h"
#include "platform/system.h"

namespace tolvex {
namespace {

std::optional<std::string> readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

// The local service's bounds: ServerLimits' own (room for the page's six connections and a few
// more, bodies far larger than any request of the page, which sends none), with the App's time
// limits.
ServerLimits serverLimits(const AppTimings& t) {
  ServerLimits limits;
  limits.exchangeTimeout = t.requestTimeout;
  limits.keepAliveTimeout = t.keepAliveTimeout;
  return limits;
}

// `env` with the system clock when it names none.
AppEnv withClock(AppEnv env) {
  if (!env.now) env.now = unixNow;
  return env;
}

// A listener that hands every change to a function (AppEnv::progressForTest).
class FunctionListener : public ProgressListener {
 public:
  explicit FunctionListener(std::function<void(Speaker&)> fn) : fn_(std::move(fn)) {}
  void progressed(Speaker& sp) override { fn_(sp); }

 private:
  const std::function<void(Speaker&)> fn_;
};

std::unique_ptr<ProgressListener> listenerForTest(const AppEnv& env) {
  if (!env.progressForTest) return nullptr;
  return std::make_unique<FunctionListener>(env.progressForTest);
}

}  // namespace

std::filesystem::path baseDir() {
  if (auto dir = platform::userConfigDir()) return *dir;
  return platform::tempDir();
}

std::optional<int> portFromFile(std::string_view text) {
  auto digits = trimSpace(text);
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  int port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

App::App(AppEnv env)
    : env_(withClock(std::move(env))),
      // Started before the command line is read; the base URLs are read at each post, and no
      // record is queued before the services that know them are built.
      forwarder_(std::make_unique<ProgressForwarder>(
          [this] { return services_ ? services_->assist.server() : CiServer{}; })),
      lines_(forwarder_->queue(), env_.assistTimings.throttle),
      listenerForTest_(listenerForTest(env_)),
      log_(env_.now),
      impl_(std::make_unique<Impl>(
          [](const httplib::Request& req, httplib::Response& res) {
            if (guardPasses(req)) return false;
            answerError(res, 403, "forbidden");
            return true;
          },
          [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); },
          serverLimits(env_.timings))) {
  if (!env_.exit) env_.exit = [](int code) { platform::exitProcess(code); };
  if (!env_.openUI) env_.openUI = [this](const std::string& url) { openUI(url, dataDir_); };
  if (env_.out == nullptr) env_.out = &std::cout;
  if (env_.err == nullptr) env_.err = &std::cerr;
}

App::~App() { stop(); }

Context& App::context() { return services_->ctx; }
Discovery& App::discovery() { return services_->discovery; }
Installer& App::installer() { return services_->installer; }
Assist& App::assist() { return services_->assist; }

void App::exitProcess(int code) {
  env_.exit(code);
  // Only reached when the exit hook returns (tests): end serving so that serve() returns; the
  // owner then calls stop() from its own thread.
  impl_->server.stop();
}

std::optional<int> App::start(const std::vector<std::string>& args) {
  ParsedArgs parsed = parseArgs(args);
  if (parsed.exit) {
    *env_.err << parsed.output;
    return parsed.exitCode;
  }
  const Options& opts = parsed.options;

  auto base = env_.base ? *env_.base : baseDir();
  dataDir_ = base / "Sorvane-Tolvex";
  cacheDir_ = dataDir_ / "cache";
  logDir_ = dataDir_ / "logs";
  std::error_code ec;
  std::filesystem::create_directories(logDir_, ec);
  if (!ec) {
    platform::setMode(dataDir_, 0755);
    platform::setMode(logDir_, 0755);
  }
  log_.open(dataDir_ / "app.log");
  buildServices(opts);

  if (opts.port == 0) {
    if (auto code = handOver()) return code;
  }

  impl_->server.setListenerOptions(
      [](socket_t sock) { platform::setListenerOptions(static_cast<std::intptr_t>(sock)); });
  int bound = impl_->server.bind("127.0.0.1", opts.port);
  if (bound < 0) {
    int e = errno;
    log_.line({fmt::format("listen tcp 127.0.0.1:{}: bind: {}", opts.port, std::strerror(e))});
    return 1;
  }
  port_ = bound;
  {
    std::ofstream pf(dataDir_ / "port.txt", std::ios::binary | std::ios::trunc);
    pf << port_;
  }
  platform::setMode(dataDir_ / "port.txt", 0644);
  std::string pageUrl = fmt::format("http://127.0.0.1:{}/", port_);
  *env_.out << "Sorvane – " << pageUrl << "\n"
            << "Đang mở cửa sổ Nâng cấp loa. Đừng đóng cửa sổ này khi đang cài. / Opening Speaker "
               "Upgrade – keep this window open while installing.\n";
  env_.out->flush();
  log_.line({"start", std::string(kVersion), pageUrl});
  buildRoutes();
  lastSeen_.store(env_.now());
  startTasks(opts, pageUrl);
  return std::nullopt;
}

std::optional<int> App::handOver() {
  auto text = readFile(dataDir_ / "port.txt");
  if (!text) return std::nullopt;
  auto port = portFromFile(*text);
  if (!port) return std::nullopt;
  std::string origin = fmt::format("http://127.0.0.1:{}", *port);
  DeadlineClient cli(*port, env_.timings.handoverTimeout);
  auto hello = cli.get("/api/hello");
  if (!hello || hello->status != 200) return std::nullopt;
  if (hello->body == fmt::format("ok {}", kVersion)) {
    env_.openUI(origin + "/");
    return 0;
  }
  auto quit = cli.post("/api/quit", "", "text/plain");
  if (!quit) return std::nullopt;
  if (quit->body == "busy") {
    env_.openUI(origin + "/");
    return 0;
  }
  std::this_thread::sleep_for(env_.timings.handoverWait);
  return std::nullopt;
}

void App::startWatchdog() {
  tasks_.spawn([this] {
    const auto stop = tasks_.stopToken();
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      next += env_.timings.watchdogTick;
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
      if (!sleepUnlessStopped(stop, std::max(left, std::chrono::milliseconds(0)))) return;
      if (watchdogCheck()) return;
    }
  });
}

void App::startTasks(const Options& opts, const std::string& pageUrl) {
  startWatchdog();
  startBackground();
  if (opts.nobrowser) return;
  runLater(env_.timings.browserDelay, [this, pageUrl] { env_.openUI(pageUrl); });
}

void App::runLater(std::chrono::milliseconds delay, std::function<void()> fn) {
  if (stopping()) return;
  tasks_.spawn([this, delay, fn = std::move(fn)] {
    if (sleepUnlessStopped(tasks_.stopToken(), delay)) fn();
  });
}

bool App::watchdogCheck() {
  if (registry().busy()) return false;
  if (env_.now() - lastSeen_.load() <= env_.timings.idleLimitSeconds) return false;
  log_.line({"idle exit"});
  exitProcess(0);
  return true;
}

void App::serve() {
  if (stopping()) return;
  bool ok = impl_->server.serve();
  if (stopping()) return;
  if (!ok) {
    int e = errno;
    log_.line({fmt::format("accept tcp 127.0.0.1:{}: {}", port_, std::strerror(e))});
    exitProcess(1);
  }
}

void App::stop() {
  if (!tasks_.requestStop()) return;
  // Closes the listener, also before serve() has begun to accept on it.
  impl_->server.stop();
  stopBackground();
  tasks_.wait();
}

int runMain(int argc, char** argv, AppEnv env) {
  platform::keepFreedMemory();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  App app(std::move(env));
  if (auto code = app.start(args)) return *code;
  app.serve();
  return 1;
}

}  // namespace tolvex
