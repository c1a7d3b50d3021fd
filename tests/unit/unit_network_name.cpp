// Which port names are network addresses, and what each one gives: the
// address to connect to, or the reason it is refused before anything is
// resolved or connected.
#include "platform/network_name.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using tev::platform::NameKind;
using tev::platform::NetworkScheme;
using tev::platform::ParseNetworkName;

// The scheme, host and port of a row are compared only when its kind is Network. In the other rows
// they are fillers that nothing checks.
struct NameRow {
    const char* name;
    NameKind kind;
    // This is 0 for both Network and Device rows, so a name left to the device path is not an
    // error. Only refused rows carry a code.
    DWORD error;
    NetworkScheme scheme;
    const char* host;
    unsigned port;
};

constexpr NameKind kNet = NameKind::Network;
constexpr NameKind kNo = NameKind::Refused;
constexpr NameKind kDev = NameKind::Device;
constexpr NetworkScheme kTcp = NetworkScheme::RawTcp;
constexpr NetworkScheme kRfc = NetworkScheme::Rfc2217;
constexpr DWORD kBad = ERROR_INVALID_NAME;
constexpr DWORD kScheme = ERROR_NOT_SUPPORTED;

const NameRow kNames[] = {
    {"tcp://127.0.0.1:4001", kNet, 0, kTcp, "127.0.0.1", 4001},
    {"rfc2217://scale-house.example:2217", kNet, 0, kRfc, "scale-house.example", 2217},
    {"RFC2217://Host_1:1", kNet, 0, kRfc, "Host_1", 1},
    {"Tcp://localhost:65535", kNet, 0, kTcp, "localhost", 65535},
    {"tcp://[::1]:4001", kNet, 0, kTcp, "::1", 4001},
    {"rfc2217://[fe80::1%3]:7000", kNet, 0, kRfc, "fe80::1%3", 7000},
    {"tcp://[::ffff:10.0.0.1]:80", kNet, 0, kTcp, "::ffff:10.0.0.1", 80},
    {"tcp://host:00080", kNet, 0, kTcp, "host", 80},
    // Not network names: left to the device path.
    {"COM5", kDev, 0, kTcp, "", 0},
    {"\\\\.\\COM12", kDev, 0, kTcp, "", 0},
    {"tcp:/host:1", kDev, 0, kTcp, "", 0},
    {"", kDev, 0, kTcp, "", 0},
    // Schemes.
    {"udp://host:1", kNo, kScheme, kTcp, "", 0},
    {"telnet://host:23", kNo, kScheme, kTcp, "", 0},
    {"://host:1", kNo, kBad, kTcp, "", 0},
    // Ports.
    {"tcp://host:0", kNo, kBad, kTcp, "", 0},
    {"tcp://host:65536", kNo, kBad, kTcp, "", 0},
    {"tcp://host:99999999999", kNo, kBad, kTcp, "", 0},
    {"tcp://host:", kNo, kBad, kTcp, "", 0},
    {"tcp://host", kNo, kBad, kTcp, "", 0},
    {"tcp://host:-1", kNo, kBad, kTcp, "", 0},
    {"tcp://host:+80", kNo, kBad, kTcp, "", 0},
    {"tcp://host:80/", kNo, kBad, kTcp, "", 0},
    {"tcp://host:80 ", kNo, kBad, kTcp, "", 0},
    {"tcp://host:80?logging=debug", kNo, kBad, kTcp, "", 0},
    {"tcp://host:8x0", kNo, kBad, kTcp, "", 0},
    // Hosts.
    {"tcp://:80", kNo, kBad, kTcp, "", 0},
    {"tcp://::1:80", kNo, kBad, kTcp, "", 0},
    {"tcp://[::1:80", kNo, kBad, kTcp, "", 0},
    {"tcp://[::1]80", kNo, kBad, kTcp, "", 0},
    {"tcp://[]:80", kNo, kBad, kTcp, "", 0},
    {"tcp://[host]:80", kNo, kBad, kTcp, "", 0},
    {"tcp://[::1%]:80", kNo, kBad, kTcp, "", 0},
    {"tcp://a b:80", kNo, kBad, kTcp, "", 0},
    {"tcp://user@host:80", kNo, kBad, kTcp, "", 0},
    {"tcp://host/path:80", kNo, kBad, kTcp, "", 0},
    {"tcp://h\xC3\xA9:80", kNo, kBad, kTcp, "", 0},
};

TEST(NetworkName, EachNameIsTakenOrRefusedWithItsReason) {
    for (const NameRow& row : kNames) {
        SCOPED_TRACE(row.name);
        auto parsed = ParseNetworkName(row.name);
        EXPECT_EQ(row.kind, parsed.kind);
        EXPECT_EQ(row.error, parsed.error);
        // A refused or device name promises nothing about its address, so only the kind and the
        // error are checked for it.
        if (row.kind != kNet) continue;
        EXPECT_EQ(row.scheme, parsed.address.scheme);
        EXPECT_EQ(std::string(row.host), parsed.address.host);
        EXPECT_EQ(row.port, parsed.address.port);
    }
}

TEST(NetworkName, AHostLongerThanDnsCarriesIsRefused) {
    // 253 characters is the last length accepted. The second name puts one more "a" before the
    // colon, which makes a host of 254 with the same valid port, so only the length can be the
    // reason for refusing it.
    std::string longest(253, 'a');
    EXPECT_EQ(kNet, ParseNetworkName("tcp://" + longest + ":1").kind);
    EXPECT_EQ(kNo, ParseNetworkName("tcp://" + longest + "a:1").kind);
}

}  // namespace
