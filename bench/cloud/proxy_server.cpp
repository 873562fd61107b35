// The agent's HTTP server with only the proxy route, for the benchmark:
//   cloud_proxy_server <port> [--static]
// The backend and the credential come from the environment as in the agent.
// With --static, /proxy/ answers the backend's small reply itself: the floor
// that the server alone sets. Ends on SIGINT or SIGTERM.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "cloud/proxy.h"
#include "httpapi/server.h"

int main(int argc, char** argv) {
  bool direct = argc == 3 && std::string(argv[2]) == "--static";
  if (argc != 2 && !direct) {
    std::fprintf(stderr, "usage: %s <port> [--static]\n", argv[0]);
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // every thread inherits the mask

  orvo::httpapi::Server server(std::atoi(argv[1]), "/nonexistent");
  if (direct) {
    server.Mux().Handle("/proxy/", [](const orvo::http::Request&, orvo::http::ResponseWriter& w) {
      w.header().Set("Content-Type", "application/json");
      w.Write("{\"ok\":true}");
    });
  } else {
    orvo::proxy::Register(server.Mux());
  }
  std::stop_source stop;
  std::jthread serving([&] {
    auto r = server.ListenAndServe(stop.get_token());
    if (!r) std::fprintf(stderr, "listen: %s\n", r.error().message.c_str());
    ::kill(::getpid(), SIGTERM);  // to the process: main waits in sigwait
  });
  int sig = 0;
  sigwait(&set, &sig);
  stop.request_stop();
  return 0;
}
