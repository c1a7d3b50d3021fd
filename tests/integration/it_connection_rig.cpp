// The rig itself: pty pairs, far ends and Linux commands, checked without the
// library so that a fault of the rig is not mistaken for one of the library.
// COM numbers of this executable: 10/110, 11/111.
#include "rig/serial_rig.h"

#include <gtest/gtest.h>

#include <cstdlib>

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

// tools/wine-test.sh ends the Linux processes a test program leaves by this
// mark, which only works while Wine hands it on to them.
TEST(RigLinuxCommand, CarriesTheOwnerMarkOfItsTestProgram) {
    std::string mark = tevrig::Env("TEV_RIG_OWNER");
    if (mark.empty()) GTEST_SKIP() << "not run by tools/wine-test.sh";
    tevrig::LinuxResult result = tevrig::RunLinux("echo \"$TEV_RIG_OWNER\"");
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(mark + "\n", result.output);
}

// Run only by tests/integration/tools/rig_reap.sh, which checks from outside
// that what they leave is ended: a Linux process the rig does not know of,
// left by a program that then crashes, or that hangs until it is killed.
TEST(RigLeftovers, DISABLED_CrashesLeavingALinuxProcess) {
    tevrig::RunLinux("setsid sh -c 'sleep 600; :' " + tevrig::ShellQuote(tevrig::Env("TEV_REAP_MARK")) +
                     " </dev/null >/dev/null 2>&1 &");
    std::abort();
}

TEST(RigLeftovers, DISABLED_HangsLeavingALinuxProcess) {
    tevrig::RunLinux("setsid sh -c 'sleep 600; :' " + tevrig::ShellQuote(tevrig::Env("TEV_REAP_MARK")) +
                     " </dev/null >/dev/null 2>&1 &");
    // Ends by itself in the end: under start.exe a killed runner leaves the
    // program running until the wineserver ends.
    ::Sleep(60000);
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

// With the preload object that makes ptys answer as UARTs, a character wait
// on a silent line stays pending until a character arrives, as on a UART,
// instead of ending by itself, and each end of the pair sees the other's DTR
// and RTS: DTR as DSR and CD, RTS as CTS, as through a null-modem cable.
TEST(RigPtyUart, WaitsPendAndModemLinesCrossTheCable) {
    if (tevrig::Env("TEV_PTY_UART").empty()) GTEST_SKIP() << "the preload object is not loaded";
    PtyPair pair(10, 110);
    ASSERT_TRUE(pair.Start()) << pair.Error();
    DWORD error = 0;
    HANDLE port = tevrig::OpenDevicePort(pair.NearDevice(), FILE_FLAG_OVERLAPPED, &error);
    ASSERT_NE(INVALID_HANDLE_VALUE, port) << error;
    FarEnd farEnd;
    ASSERT_TRUE(farEnd.Open(pair.FarDevice())) << farEnd.LastError();

    ASSERT_TRUE(::SetCommMask(port, EV_RXCHAR));
    OVERLAPPED overlapped{};
    overlapped.hEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD mask = 0;
    ASSERT_FALSE(::WaitCommEvent(port, &mask, &overlapped));
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), ::GetLastError());
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), ::WaitForSingleObject(overlapped.hEvent, 300))
        << "the wait ended on a silent line";
    ASSERT_EQ(1u, farEnd.Write("x"));
    EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(overlapped.hEvent, 5000));
    DWORD unused = 0;
    EXPECT_TRUE(::GetOverlappedResult(port, &overlapped, &unused, TRUE));
    EXPECT_EQ(static_cast<DWORD>(EV_RXCHAR), mask);

    struct Case {
        DWORD function;
        DWORD farSees;  // the lines of MS_DSR_ON | MS_CTS_ON | MS_RLSD_ON that are on
    };
    const Case cases[] = {
        {CLRDTR, MS_CTS_ON},
        {CLRRTS, 0},
        {SETDTR, MS_DSR_ON | MS_RLSD_ON},
        {SETRTS, MS_DSR_ON | MS_RLSD_ON | MS_CTS_ON},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        ASSERT_TRUE(::EscapeCommFunction(port, c.function)) << ::GetLastError();
        DWORD status = 0;
        ASSERT_TRUE(farEnd.ModemStatus(&status)) << farEnd.LastError();
        EXPECT_EQ(c.farSees, status & (MS_DSR_ON | MS_CTS_ON | MS_RLSD_ON));
    }
    // SetCommState sets both lines as its DCB says, as a library's open does.
    for (DWORD control : {DWORD{DTR_CONTROL_DISABLE}, DWORD{DTR_CONTROL_ENABLE}}) {
        SCOPED_TRACE(control == DTR_CONTROL_ENABLE ? "lines enabled" : "lines disabled");
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        ASSERT_TRUE(::GetCommState(port, &dcb));
        dcb.fDtrControl = control;
        dcb.fRtsControl = control == DTR_CONTROL_ENABLE ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
        ASSERT_TRUE(::SetCommState(port, &dcb)) << ::GetLastError();
        DWORD status = 0;
        ASSERT_TRUE(farEnd.ModemStatus(&status)) << farEnd.LastError();
        EXPECT_EQ(control == DTR_CONTROL_ENABLE ? DWORD{MS_DSR_ON | MS_CTS_ON | MS_RLSD_ON} : DWORD{0},
                  status & (MS_DSR_ON | MS_CTS_ON | MS_RLSD_ON));
    }
    // The near end's own view: the far end has DTR and RTS on, as a tty after open.
    DWORD status = 0;
    ASSERT_TRUE(::GetCommModemStatus(port, &status));
    EXPECT_EQ(static_cast<DWORD>(MS_DSR_ON | MS_CTS_ON | MS_RLSD_ON), status);
    ::CloseHandle(overlapped.hEvent);
    ::CloseHandle(port);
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
