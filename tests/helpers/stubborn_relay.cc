// Stands in for socat in tests: keeps its argument vector and sleeps until it
// is signalled.  With STUBBORN_RELAY_IGNORE_TERM set it ignores SIGTERM, so
// only SIGKILL ends it.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

int main() {
  if (getenv("STUBBORN_RELAY_IGNORE_TERM")) signal(SIGTERM, SIG_IGN);
  for (;;) pause();
}
