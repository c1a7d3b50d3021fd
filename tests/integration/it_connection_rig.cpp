// The rig itself: pty pairs, far ends and Linux commands, checked without the
// library so that a fault of the rig is not mistaken for one of the library.
// COM numbers of this executable: 10/110, 11/111.
#include "rig/serial_rig.h"

#include <gtest/gtest.h>

namespace {

using tevrig::FarEnd;
using tevrig::PtyPair;

TEST(RigLinuxCommand, ReturnsOutputAndExitCode) {
    tevrig::LinuxResult result = tevrig::RunLinux("echo hello; echo 'it''s'; exit 3");
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(3, result.exitCode);
    EXPECT_EQ("hello\nits\n", result.output);
}

TEST(RigLinuxCommand, GivesUpAtItsTimeOut) {
    double start = tevrig::NowMs();
    tevrig::LinuxResult result = tevrig::RunLinux("sleep 3", 300);
    EXPECT_FALSE(result.finished);
    EXPECT_LT(tevrig::NowMs() - start, 2500);
}

TEST(RigPtyPair, CarriesBytesBothWaysAndVanishes) {
    PtyPair pair(10, 110);
    ASSERT_TRUE(pair.Start()) << pair.Error();
    EXPECT_EQ(0u, pair.NearPty().rfind("/dev/pts/", 0)) << pair.NearPty();

    FarEnd nearEnd;
    FarEnd farEnd;
    ASSERT_TRUE(nearEnd.Open(pair.NearName())) << nearEnd.LastError();
    ASSERT_TRUE(farEnd.Open(pair.FarDevice())) << farEnd.LastError();

    std::string big(20000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    EXPECT_EQ(big.size(), nearEnd.Write(big));
    ASSERT_TRUE(farEnd.WaitForBytes(big.size(), 5000)) << farEnd.ReceivedCount();
    std::vector<std::uint8_t> got = farEnd.Received();
    EXPECT_EQ(std::vector<std::uint8_t>(big.begin(), big.end()), got);
    EXPECT_GT(farEnd.TimeWhenReceived(big.size()), 0);

    EXPECT_EQ(3u, farEnd.Write("abc"));
    ASSERT_TRUE(nearEnd.WaitForBytes(3, 2000));

    ASSERT_TRUE(pair.Vanish());
    EXPECT_FALSE(pair.Running());
    tevrig::LinuxResult links = tevrig::RunLinux("ls \"$WINEPREFIX/dosdevices\"");
    EXPECT_EQ(std::string::npos, links.output.find("com10\n")) << links.output;
    DWORD errors = 0;
    COMSTAT status{};
    HANDLE probe = ::CreateFileA(pair.NearDevice().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(INVALID_HANDLE_VALUE, probe);
    if (probe != INVALID_HANDLE_VALUE) ::CloseHandle(probe);
    (void)errors;
    (void)status;
}

TEST(RigPtyPair, StartsAgainOnTheSameNumbers) {
    for (int round = 0; round < 2; ++round) {
        PtyPair pair(11, 111);
        ASSERT_TRUE(pair.Start()) << pair.Error();
        FarEnd farEnd;
        EXPECT_TRUE(farEnd.Open(pair.FarName())) << farEnd.LastError();
    }
}

TEST(RigProcessStats, CountsThreadsAndCpuTime) {
    int before = tevrig::ProcessThreadCount();
    ASSERT_GT(before, 0);
    double cpu = tevrig::ProcessCpuMs();
    EXPECT_GE(cpu, 0);
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        while (!stop.load()) {
        }
    });
    ::Sleep(200);
    EXPECT_EQ(before + 1, tevrig::ProcessThreadCount());
    stop.store(true);
    busy.join();
    EXPECT_GT(tevrig::ProcessCpuMs(), cpu + 50);
    EXPECT_LE(tevrig::WaitForThreadCountAtMost(before, 2000), before);
}

}  // namespace
