// portfwd: a port-forwarding manager controlled from a web page on port 1193
// (app/command_line.h for the options).
#include "lifecycle.h"

int main(int argc, char** argv) { return portfwd::run_portfwd(argc, argv); }
