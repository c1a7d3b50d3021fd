// Where scale-sim listens when it serves a TCP port itself: "PORT",
// "HOST:PORT" or "[IPV6]:PORT", each also after "tcp://". Pure, so that the forms can be checked by a
// table without Winsock.
#ifndef TEV_TOOLS_LISTEN_ADDRESS_H
#define TEV_TOOLS_LISTEN_ADDRESS_H

#include <string>

namespace scalesim {

struct ListenAddress {
    std::string host = "127.0.0.1";  // loopback unless a host is given
    unsigned port = 0;               // 0: a free port the system picks
};

// False with *error set for an empty host, a port that is not a number in
// 0..65535, a bracket that does not close, an IPv6 address without brackets,
// or another scheme than tcp://.
bool ParseListenAddress(const std::string& text, ListenAddress* address, std::string* error);

// "127.0.0.1:4001" or "[::1]:4001": the form a network port name takes after
// its scheme.
std::string HostPortText(const std::string& host, unsigned port);

}  // namespace scalesim

#endif
