// portfwd: a port-forwarding manager controlled from a web page on port 1193.
#include "app/lifecycle.h"

int main() { return portfwd::run_portfwd(); }
