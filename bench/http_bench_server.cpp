// A small gateway-shaped HTTP server for bench/http_wrk.sh: the access log
// and panic recovery in front of a router with one trivial route, and the
// router's own answers (404 for any other path) run on the I/O threads, as
// the gateway runs them. Prints "listening <port>" once bound and serves
// until SIGINT or SIGTERM.
//
//   httpapi_bench_server [--addr host:port] [--io-threads n]
// --io-threads 0 (the default) leaves the count to the server.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "adapter/httpapi/common.h"
#include "adapter/httpapi/router.h"
#include "adapter/httpapi/server.h"
#include "logging/logging.h"

using namespace kovrin::adapter::httpapi;  // NOLINT: a benchmark's main

int main(int argc, char** argv) {
  std::string addr = "127.0.0.1:0";
  int io_threads = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--addr") addr = argv[i + 1];
    if (flag == "--io-threads") io_threads = std::atoi(argv[i + 1]);
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  kovrin::logging::Logger logger;  // info, JSON, standard error
  Router router;
  if (!router.Handle("GET /v1/health", [](Request&) {
        JSONObject o;
        o.Set("status", std::string_view("ok"));
        return WriteJSON(200, o);
      }).ok()) {
    return 1;
  }
  ServerOptions opts;
  opts.addr = addr;
  opts.io_threads = io_threads;
  opts.logger = logger;
  Server server(opts, RequestLog(logger, Recover(router.AsHandler())),
                [&router](const Request& r) { return router.Blocks(r); });
  if (auto s = server.Start(); !s.ok()) {
    std::fprintf(stderr, "%s\n", s.error().message().c_str());
    return 1;
  }
  std::printf("listening %u\n", server.Port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&signals, &sig);
  (void)server.Shutdown(kovrin::base::Duration::Seconds(5));
  std::fflush(nullptr);
  std::_Exit(0);
}
