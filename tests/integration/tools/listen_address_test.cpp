// Where scale-sim listens: loopback unless a host is given, and every form a
// user can mistype refused before a socket is made.
#include "listen_address.h"

#include <gtest/gtest.h>

namespace {

using scalesim::ListenAddress;
using scalesim::ParseListenAddress;

TEST(ListenAddress, FormsAndDefaults) {
    struct Case {
        const char* text;
        const char* host;
        unsigned port;
    } const cases[] = {
        {"4001", "127.0.0.1", 4001},  // a bare port stays on loopback
        {"0", "127.0.0.1", 0},
        {"127.0.0.1:65535", "127.0.0.1", 65535},
        {"localhost:2000", "localhost", 2000},
        {"0.0.0.0:2000", "0.0.0.0", 2000},  // every interface only when asked
        {"[::1]:4001", "::1", 4001},
        {"[fe80::1%2]:1", "fe80::1%2", 1},
        {"tcp://127.0.0.1:4001", "127.0.0.1", 4001},  // the name a host gives it
        {"tcp://[::1]:0", "::1", 0},
    };
    for (const Case& c : cases) {
        ListenAddress address;
        std::string error;
        ASSERT_TRUE(ParseListenAddress(c.text, &address, &error)) << c.text << ": " << error;
        EXPECT_EQ(address.host, c.host) << c.text;
        EXPECT_EQ(address.port, c.port) << c.text;
    }
}

TEST(ListenAddress, RefusedForms) {
    struct Case {
        const char* text;
        const char* why;  // a word the error must contain
    } const cases[] = {
        {"", "port"},
        {"65536", "port"},
        {"99999999999", "port"},
        {"-1", "port"},
        {"4001x", "port"},
        {"host:", "port"},
        {":4001", "host"},
        {"::1:4001", "brackets"},
        {"[::1", "]"},
        {"[::1]4001", ":PORT"},
        {"[]:4001", "host"},
        {"rfc2217://127.0.0.1:2217", "raw TCP only"},  // Telnet is ser2net's part
        {"tcp://", "port"},
    };
    for (const Case& c : cases) {
        ListenAddress address;
        address.port = 77;
        std::string error;
        EXPECT_FALSE(ParseListenAddress(c.text, &address, &error)) << c.text;
        EXPECT_NE(error.find(c.why), std::string::npos) << c.text << ": " << error;
        EXPECT_EQ(address.port, 77u) << c.text << " changed the address it refused";
    }
}

TEST(ListenAddress, HostPortTextBracketsIpv6) {
    EXPECT_EQ(scalesim::HostPortText("127.0.0.1", 4001), "127.0.0.1:4001");
    EXPECT_EQ(scalesim::HostPortText("::1", 4001), "[::1]:4001");
}

}  // namespace
