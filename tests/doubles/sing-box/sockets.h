// Socket plumbing shared by the stand-in's listeners and relays (IPv4).
#pragma once

#include <netinet/in.h>

#include <string>

#include "json_value.h"

// A JSON number (or a decimal/"0x" hex string, as marks may be written), else `def`.
long number_of(const jvalue *v, long def);
// Send and receive time-outs on the socket.
void set_timeouts(int fd, int timeout_ms);
// A connected socket to ip:port (the IPv4 literal), or -1 with errno;
// `mark` sets SO_MARK, `device` binds it to that interface (SO_BINDTODEVICE).
int connect_to(const std::string &ip, int port, int type, int timeout_ms, unsigned mark = 0,
               const std::string &device = "");
// A bound (and for TCP listening) socket; `transparent` sets IP_TRANSPARENT.
// -1 with errno on failure.
int listen_socket(const std::string &address, int port, int type, bool transparent = false);
// The first IPv4 address of a name or literal, as text; "" when none.
std::string resolve_ipv4(const std::string &host);
// "a.b.c.d:port".
std::string endpoint_text(const sockaddr_in &a);
bool send_all(int fd, const std::string &data);
bool recv_exact(int fd, unsigned char *buf, size_t n);
// Closes a TCP socket with a reset instead of an orderly end.
void reset_close(int fd);
