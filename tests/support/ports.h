#pragma once

// Loopback ports for tests that start servers or need an address nothing answers on.

#include "core/ports.h"  // free_loopback_port, loopback_port_open

// A socket bound to 127.0.0.1:port (0: a free port) and listening with `backlog`; -1 when the
// port cannot be had. The caller closes it.
int loopback_listener(int port = 0, int backlog = 16);

// The port a socket is bound to.
int bound_port(int fd);
