// Plain Win32 on a rig pty, no TEVSERIAL: what GetOverlappedResult reports
// for a pending overlapped read whose event was set by something other than
// the read's completion. Wine then reports success with the count of the
// handle's previous read (ReadFile does not clear InternalHigh), while the
// buffer holds nothing new and the read stays pending, to complete later
// into the same buffer. A receive loop that trusts that result hands over a
// block of the previous size that is not data, and loses the bytes the
// still-pending read takes afterwards.
// COM numbers of this executable: 387 (far end 487).
#include "rig/serial_rig.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(OverlappedReadWake, ASpuriousWakeOfAPendingReadReportsThePreviousCountAsSuccess) {
    tevrig::PtyPair pair(387, 487);
    ASSERT_TRUE(pair.Start()) << pair.Error();
    DWORD error = 0;
    HANDLE nearPort = tevrig::OpenDevicePort(pair.NearDevice(), FILE_FLAG_OVERLAPPED, &error);
    ASSERT_NE(INVALID_HANDLE_VALUE, nearPort) << error;
    HANDLE farPort = tevrig::OpenDevicePort(pair.FarDevice(), 0, &error);
    ASSERT_NE(INVALID_HANDLE_VALUE, farPort) << error;

    OVERLAPPED overlapped{};
    overlapped.hEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    unsigned char buffer[8193];
    DWORD count = 0;
    const std::string block(108, 'A');
    DWORD written = 0;
    ASSERT_TRUE(::WriteFile(farPort, block.data(), static_cast<DWORD>(block.size()), &written, nullptr));
    ASSERT_TRUE(tevrig::WaitFor([&] {
        COMSTAT status{};
        DWORD errors = 0;
        return ::ClearCommError(nearPort, &errors, &status) && status.cbInQue == block.size();
    }, 5000));
    // A first read that brings the 108 bytes.
    BOOL done = ::ReadFile(nearPort, buffer, sizeof buffer, &count, &overlapped);
    if (!done && ::GetLastError() == ERROR_IO_PENDING) done = ::GetOverlappedResult(nearPort, &overlapped, &count, TRUE);
    ASSERT_TRUE(done);
    ASSERT_EQ(block.size(), count);

    // The next read stays pending on the silent line.
    std::memset(buffer, 0, sizeof buffer);
    count = 0;
    ASSERT_FALSE(::ReadFile(nearPort, buffer, sizeof buffer, &count, &overlapped));
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), ::GetLastError());
    EXPECT_FALSE(HasOverlappedIoCompleted(&overlapped));
    // Its event is set by something else.
    ::SetEvent(overlapped.hEvent);
    DWORD reported = 0;
    BOOL result = ::GetOverlappedResult(nearPort, &overlapped, &reported, TRUE);
    bool stillPending = !HasOverlappedIoCompleted(&overlapped);
    std::printf("GetOverlappedResult: %d, count %lu, still pending %d, first byte %u\n", result,
                static_cast<unsigned long>(reported), stillPending ? 1 : 0, buffer[0]);
    // Wine 8: a wake of the event is taken as the completion. Only
    // HasOverlappedIoCompleted tells the two apart.
    EXPECT_TRUE(result);
    EXPECT_EQ(block.size(), reported) << "the previous read's count";
    EXPECT_TRUE(stillPending);
    EXPECT_EQ(0u, buffer[0]);

    // The read is still live: bytes written now land in the buffer.
    const std::string later(12, 'B');
    ASSERT_TRUE(::WriteFile(farPort, later.data(), static_cast<DWORD>(later.size()), &written, nullptr));
    ASSERT_TRUE(tevrig::WaitFor([&] { return HasOverlappedIoCompleted(&overlapped) != FALSE; }, 5000));
    EXPECT_EQ(later.size(), overlapped.InternalHigh);
    EXPECT_EQ('B', buffer[0]);

    ::CloseHandle(overlapped.hEvent);
    ::CloseHandle(farPort);
    ::CloseHandle(nearPort);
}

}  // namespace
