// Stands in for socat in tests: keeps its argument vector and sleeps until it
// is signalled.  With STUBBORN_RELAY_IGNORE_TERM set it ignores SIGTERM, so
// only SIGKILL ends it.  With STUBBORN_RELAY_BECOME_SOCAT_AFTER_MS=N it is a
// socat slow to start: after N ms it becomes the system's socat with the same
// arguments (same process), as on a machine too loaded to start a relay
// within the launch check's wait.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

int main(int, char** argv) {
  if (getenv("STUBBORN_RELAY_IGNORE_TERM")) signal(SIGTERM, SIG_IGN);
  if (const char* after = getenv("STUBBORN_RELAY_BECOME_SOCAT_AFTER_MS")) {
    usleep(static_cast<useconds_t>(atoi(after)) * 1000);
    execv("/usr/bin/socat", argv);
    return 127;
  }
  for (;;) pause();
}
