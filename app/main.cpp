// netvane: the engine process of Netvane's Linkvane objects.
#include <sys/resource.h>

#include <csignal>

#include "app/netvane_app.h"
#include "engine/engine_components.h"

namespace {

// Every web-server connection holds two descriptors (its socket and its select thread's
// wake descriptor), so the server's 1000 connections need more than the usual soft limit
// of 1024. The soft limit is raised as far as the hard limit allows; where it cannot be,
// the listener waits for descriptors to free up rather than failing.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0 && limit.rlim_max == RLIM_INFINITY) {
    limit.rlim_cur = rlim_t{1} << 20;  // no hard limit: the kernel's own ceiling
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  RaiseDescriptorLimit();
  // A client's pipe whose reader has gone fails the write that meets it (EPIPE); the
  // process goes on serving its other objects.
  std::signal(SIGPIPE, SIG_IGN);
  int status = 0;
  {
    netvane::CNetvaneApp app;
    status = app.Run(argc, argv);
  }
  // A group that was left with messages still queued hears them before the process ends.
  netvane::FinishEngineComponents();
  return status;
}
