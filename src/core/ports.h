#pragma once

// Ports on 127.0.0.1 for the servers the program, its tools and its tests start there.

// A port that nothing listens on right now; 0 when none can be had.
int free_loopback_port();

// Whether something accepts connections on 127.0.0.1:port.
bool loopback_port_open(int port);

// A socket bound to 127.0.0.1:port (0: a free port) and listening with `backlog`; -1 when the
// port cannot be had. The caller closes it.
int loopback_listener(int port = 0, int backlog = 16);

// The port a socket is bound to; 0 when it cannot be told.
int bound_port(int fd);
