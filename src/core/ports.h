#pragma once

// Ports on 127.0.0.1 for the servers the program and its tools start there.

// A port that nothing listens on right now; 0 when none can be had.
int free_loopback_port();

// Whether something accepts connections on 127.0.0.1:port.
bool loopback_port_open(int port);
