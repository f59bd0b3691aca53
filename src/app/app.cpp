#include "app/app.h"

#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <thread>

#include "app/cli.h"
#include "base/stop.h"
#include "config/config.h"
#include "logging/logging.h"
#include "notifier/im.h"

namespace vesk::app {

namespace {

// SIGINT and SIGTERM are blocked in every thread and taken by the watcher with
// sigwait, so no handler runs in an arbitrary thread.
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

int Main(int argc, char** argv) {
  std::string program = argc > 0 ? argv[0] : "vesk";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  CommandLine cl = ParseCommandLine(args);
  if (cl.outcome == CommandLine::Outcome::Help) {
    std::fputs(UsageText(program).c_str(), stderr);
    return 0;
  }
  if (cl.outcome == CommandLine::Outcome::Error) {
    std::fprintf(stderr, "%s\n%s", cl.error.c_str(), UsageText(program).c_str());
    return 2;
  }

  struct stat st {};
  if (::stat(cl.configPath.c_str(), &st) != 0) {
    std::fprintf(stderr, "config not found: %s\n", cl.configPath.c_str());
    return 1;
  }
  auto loaded = config::Load(cl.configPath);
  if (!loaded) {
    std::fprintf(stderr, "load config failed: %s\n", loaded.error().c_str());
    return 1;
  }
  const config::Config cfg = std::move(loaded).value();

  // Block the stop signals before any thread starts, so all threads inherit it.
  sigset_t signals = stopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  if (auto err = logging::Init(cfg.Paths.LogDir, cfg.LogRetentionDays)) {
    std::fprintf(stderr, "init logging failed: %s\n", err->c_str());
    return 1;
  }

  auto root = std::make_shared<base::StopSignal>();

  std::thread watcher([&] {
    int sig = 0;
    sigwait(&signals, &sig);
    logging::Infof("signal received, shutting down");
    root->Stop();
  });
  watcher.detach();

  root->Wait();

  root->Stop();
  logging::Flush();
  return 0;
}

}  // namespace vesk::app
