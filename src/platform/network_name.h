// Port names that are network addresses: "tcp://HOST:PORT" for a raw TCP
// stream, "rfc2217://HOST:PORT" for a Telnet Com Port Control server. HOST is
// a host name, a dotted IPv4 address or an IPv6 address in brackets
// ("[::1]"). Anything else with "://" in it is no COM name either, so it is
// refused here rather than handed to CreateFileA.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace tev::platform {

enum class NetworkScheme { RawTcp, Rfc2217 };

struct NetworkAddress {
    NetworkScheme scheme = NetworkScheme::RawTcp;
    // Without the brackets of an IPv6 address.
    std::string host;
    std::uint16_t port = 0;
};

enum class NameKind {
    // Not a network name: a device path for CreateFileA.
    Device,
    Network,
    // A network name that cannot be used; error says why.
    Refused,
};

struct ParsedName {
    NameKind kind = NameKind::Device;
    NetworkAddress address;
    // For Refused: ERROR_NOT_SUPPORTED for a scheme other than the two,
    // ERROR_INVALID_NAME for everything else (no host, no port, a port
    // outside 1..65535, text after the port, characters no host name has).
    DWORD error = 0;
};

ParsedName ParseNetworkName(const std::string& name);

// A name is taken for a network name as soon as it has "://" in it.
bool LooksLikeNetworkName(const std::string& name);

}  // namespace tev::platform
