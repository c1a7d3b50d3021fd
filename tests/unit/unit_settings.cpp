// A connection's stored SerialInfo: applying a record, reading it back byte
// for byte, and the time-out and retry-count accessors. None of this may reach
// the platform.
#include "connection/serial_connection.h"

#include "fakes/null_platform.h"
#include "platform/tick_count.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace {

using tev::connection::SerialConnection;

// The tests store and compare the addresses of these two stubs. Having two of them lets a swap of
// recvProc and stateProc show up.
void TestRecv(SerialData) {}
void TestState(SerialData) {}

// Byte ranges of a SerialInfo that ReadInfo copies from the stored settings
// (on x86 0-1, 8-21, 24-32, 40-63); portName and userText are checked
// separately, and the padding of the x64 layout is neither.
bool IsCopiedBack(std::size_t offset) {
    // Each range is half open and ends where the next reserved field starts. On x86 the second one
    // takes offsets 8 to 21 and stops at reserved1, which begins at 22.
    return offset < offsetof(SerialInfo, reserved0) ||
           (offset >= offsetof(SerialInfo, userWord) && offset < offsetof(SerialInfo, reserved1)) ||
           (offset >= offsetof(SerialInfo, recvValue) && offset < offsetof(SerialInfo, reserved2)) ||
           (offset >= offsetof(SerialInfo, recvProc) && offset < offsetof(SerialInfo, reserved3));
}
// The reserved fields (on x86 2-3, 22-23, 33-35, 64-71).
bool IsLeftAlone(std::size_t offset) {
    // Half-open test on a field's start and size: on x86, reserved2 starts at 33 with size 3, so
    // 33, 34 and 35 match and 36, where userText begins, does not.
    auto within = [offset](std::size_t start, std::size_t size) {
        return offset >= start && offset < start + size;
    };
    return within(offsetof(SerialInfo, reserved0), sizeof(SerialInfo::reserved0)) ||
           within(offsetof(SerialInfo, reserved1), sizeof(SerialInfo::reserved1)) ||
           within(offsetof(SerialInfo, reserved2), sizeof(SerialInfo::reserved2)) ||
           within(offsetof(SerialInfo, reserved3), sizeof(SerialInfo::reserved3));
}

// A record with a different byte at every offset, then real pointers.
SerialInfo Patterned(const char* name, const char* userText) {
    SerialInfo info;
    auto* bytes = reinterpret_cast<unsigned char*>(&info);
    // Offset 0 gets 0x10, offset 1 gets 0x11 and so on, so a field copied to the wrong place reads
    // back wrong. The values stay distinct for records of up to 256 bytes. The pointers must be
    // set after this loop, because it overwrites them with bytes that are no valid address.
    for (std::size_t i = 0; i < sizeof info; ++i) bytes[i] = static_cast<unsigned char>(0x10 + i);
    info.portName = name;
    info.userText = userText;
    info.recvProc = &TestRecv;
    info.stateProc = &TestState;
    return info;
}

const unsigned char* Bytes(const SerialInfo& info) {
    // Viewing an object through unsigned char is allowed by the aliasing rules, so the record can
    // be compared byte by byte whatever its field types are.
    return reinterpret_cast<const unsigned char*>(&info);
}

class Settings : public testing::Test {
protected:
    // Declared before port, so it is built first and destroyed last; the connection is constructed
    // from it and must not outlive it.
    tevtest::NullPlatform platform;
    std::shared_ptr<SerialConnection> port = std::make_shared<SerialConnection>(platform.Get());
};

TEST_F(Settings, AFreshConnectionIsClosedWithEmptySettings) {
    EXPECT_EQ(port->GetConnected(), 0);
    EXPECT_EQ(port->GetTimeOut(), 0);
    EXPECT_EQ(port->GetRetryCount(), 0);
    EXPECT_EQ(*port->PortName(), "");
    EXPECT_EQ(port->SendLength(), 0u);
}

TEST_F(Settings, ReadInfoCopiesBackEveryFieldAndLeavesTheGapsAlone) {
    char name[] = "COM7";
    static const char kUserText[] = "user text";
    const SerialInfo applied = Patterned(name, kUserText);
    // Success is 1 for ApplyInfo, whereas ReadInfo returns 0. The test stops here on failure,
    // since nothing below means much without an applied record.
    ASSERT_EQ(port->ApplyInfo(applied), 1);

    // One fill could hide a stray write of the same value. If ReadInfo zeroed a reserved byte, the
    // 0x00 pass would miss it, but the 0xA5 and 0xFF passes would fail.
    for (int fill : {0x00, 0xA5, 0xFF}) {
        SCOPED_TRACE(testing::Message() << "fill 0x" << std::hex << fill);
        SerialInfo out;
        std::memset(&out, fill, sizeof out);
        EXPECT_EQ(port->ReadInfo(&out), 0);

        // Offsets that match neither helper are skipped: the two text pointers, checked by hand
        // below, and any padding.
        for (std::size_t i = 0; i < sizeof out; ++i) {
            if (IsCopiedBack(i)) {
                EXPECT_EQ(Bytes(out)[i], Bytes(applied)[i]) << "byte " << i << " not copied back";
            } else if (IsLeftAlone(i)) {
                // The unsigned byte is promoted to int before the comparison, so 0xA5 compares as
                // 165; a signed char would give a negative number and never match fill.
                EXPECT_EQ(Bytes(out)[i], fill) << "byte " << i << " written";
            }
        }
        // The name comes back as the connection's own copy.
        ASSERT_NE(out.portName, nullptr);
        EXPECT_NE(out.portName, applied.portName);
        EXPECT_STREQ(out.portName, "COM7");
        // userText is a stored pointer, not a copy.
        EXPECT_EQ(out.userText, kUserText);
        EXPECT_EQ(out.recvProc, &TestRecv);
        EXPECT_EQ(out.stateProc, &TestState);
    }
}

TEST_F(Settings, OnlyByte32OfItsWordComesBack) {
    SerialInfo applied{};
    applied.portName = "COM1";
    // On x86 userByte2 is offset 32 and reserved2 fills 33 to 35 of the same 32-bit word. Copying
    // the word whole would bring 0x11, 0x22 and 0x33 along, so out starts zeroed and those three
    // must still be 0.
    applied.userByte2 = 0x5A;
    applied.reserved2[0] = 0x11;
    applied.reserved2[1] = 0x22;
    applied.reserved2[2] = 0x33;
    port->ApplyInfo(applied);

    SerialInfo out{};
    port->ReadInfo(&out);
    EXPECT_EQ(out.userByte2, 0x5A);
    EXPECT_EQ(out.reserved2[0], 0);
    EXPECT_EQ(out.reserved2[1], 0);
    EXPECT_EQ(out.reserved2[2], 0);
}

TEST_F(Settings, ANullUserTextReadsBackAsEmptyText) {
    SerialInfo applied{};
    applied.portName = "COM1";
    applied.userText = nullptr;
    port->ApplyInfo(applied);

    SerialInfo out{};
    port->ReadInfo(&out);
    // ASSERT rather than EXPECT, because the next line dereferences the pointer.
    ASSERT_NE(out.userText, nullptr);
    EXPECT_EQ(out.userText[0], '\0');
}

TEST_F(Settings, TheNameIsCopiedAtApplyTime) {
    char name[] = "COM3";
    SerialInfo applied{};
    applied.portName = name;
    port->ApplyInfo(applied);
    // Turns the caller's buffer into "COM4" after the apply. A connection that had kept the
    // pointer would now report COM4 in both checks below.
    name[3] = '4';

    EXPECT_EQ(*port->PortName(), "COM3");
    SerialInfo out{};
    port->ReadInfo(&out);
    EXPECT_STREQ(out.portName, "COM3");
}

TEST_F(Settings, ANullNameIsStoredAsTheEmptyName) {
    SerialInfo applied{};
    applied.portName = nullptr;
    // A null name is no error: the result is the same 1 as for a real name, and readers get an
    // empty string rather than null.
    EXPECT_EQ(port->ApplyInfo(applied), 1);
    EXPECT_EQ(*port->PortName(), "");
    SerialInfo out{};
    port->ReadInfo(&out);
    ASSERT_NE(out.portName, nullptr);
    EXPECT_STREQ(out.portName, "");
}

TEST_F(Settings, ApplyingAgainReplacesEveryFieldAndValidatesNothing) {
    // Fills the settings with non-zero values first, so that a field the second apply failed to
    // replace would show up as a leftover below.
    port->ApplyInfo(Patterned("COM1", "text"));

    SerialInfo second{};
    second.portName = "COM2";
    second.baudCode = 0;
    second.notifyMode = 200;
    second.replyTimeout = 65535;
    EXPECT_EQ(port->ApplyInfo(second), 1);

    SerialInfo out;
    // With a non-zero fill, a null or zero found below must have been written by ReadInfo and
    // cannot be left over from out itself.
    std::memset(&out, 0xEE, sizeof out);
    port->ReadInfo(&out);
    EXPECT_STREQ(out.portName, "COM2");
    EXPECT_EQ(out.baudCode, 0);
    EXPECT_EQ(out.notifyMode, 200);
    EXPECT_EQ(out.recvProc, nullptr);
    EXPECT_EQ(out.stateProc, nullptr);
    EXPECT_EQ(out.recvValue, 0u);
    EXPECT_EQ(out.infoValue4, 0u);
    // The accessor reads the same stored field that ApplyInfo filled from replyTimeout, and 65535
    // must not come back as -1.
    EXPECT_EQ(port->GetTimeOut(), 65535);
    EXPECT_EQ(port->GetRetryCount(), 0);
}

TEST_F(Settings, TheSettersKeepTheLow16BitsAndTheGettersZeroExtend) {
    struct Row {
        std::uint32_t argument;
        int stored;
    };
    // Only the low half of the argument counts: 0x000101F4 and 0xFFFF01F4 both keep 0x01F4, which
    // is 500, and 0x80000000 keeps 0. The 0x8000 row would give -32768 if a getter sign-extended.
    const Row rows[] = {
        {500, 500},          {0x000101F4, 500}, {0xFFFF01F4, 500}, {0x80000000, 0},
        {0x00010000, 0},     {0xFFFF, 65535},   {0xFFFFFFFF, 65535}, {0x8000, 32768},
        {0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "argument 0x" << std::hex << row.argument);
        // Applying afresh for each row undoes the previous row's setters, so before holds the
        // patterned values again.
        port->ApplyInfo(Patterned("COM1", "text"));
        SerialInfo before{};
        port->ReadInfo(&before);

        EXPECT_EQ(port->SetTimeOut(row.argument), 1);
        EXPECT_EQ(port->GetTimeOut(), row.stored);
        // Checked between the two setters, while the retry count still has its patterned value, to
        // show that SetTimeOut changes its own field alone.
        EXPECT_EQ(port->GetRetryCount(), before.retryCount);
        EXPECT_EQ(port->SetRetryCount(row.argument), 1);
        EXPECT_EQ(port->GetRetryCount(), row.stored);
        EXPECT_EQ(port->GetTimeOut(), row.stored);

        // Nothing else in the record moved.
        SerialInfo after{};
        port->ReadInfo(&after);
        // Puts back the two fields changed on purpose so that the rest can be compared in one go.
        // The comparison includes the portName pointer, so both reads must return the same address
        // for the stored name.
        after.replyTimeout = before.replyTimeout;
        after.retryCount = before.retryCount;
        EXPECT_EQ(0, std::memcmp(&after, &before, sizeof after));
    }
}

TEST_F(Settings, ReadInfoIntoNullWritesNothing) {
    port->ApplyInfo(Patterned("COM1", "text"));
    // A null target gives the same 0 as a successful read, so callers cannot tell the two apart by
    // the result.
    EXPECT_EQ(port->ReadInfo(nullptr), 0);
}

TEST_F(Settings, TouchesNoPlatformCall) {
    port->ApplyInfo(Patterned("COM1", "text"));
    SerialInfo out{};
    port->ReadInfo(&out);
    port->SetTimeOut(5);
    port->SetRetryCount(5);
    port->GetTimeOut();
    port->GetRetryCount();
    // Gives up the fixture's reference before the check, so that platform calls made while the
    // connection is destroyed would be seen as well.
    port.reset();
    EXPECT_TRUE(platform.Calls().empty());
}

}  // namespace

TEST(TickCount, CarriesPastTheWrapOfTheThirtyTwoBitCount) {
    struct Case {
        std::uint64_t previous;
        std::uint32_t now;
        std::uint64_t extended;
    };
    // The result keeps the upper half of previous and gains 2^32 when now is below previous's
    // lower half. After 3 * 2^32 + 0xFFFFFF00, a count of 0x10 is lower, so the upper half becomes
    // 4. A step back by one, 1000 then 999, is therefore read as nearly a full wrap, and more than
    // one wrap between two calls cannot be noticed.
    const Case cases[] = {
        {0, 0, 0},
        {0, 1000, 1000},
        {1000, 999, 999 + (std::uint64_t{1} << 32)},
        {0xFFFFFFF0u, 0xFFFFFFFFu, 0xFFFFFFFFu},
        {0xFFFFFFF0u, 5, (std::uint64_t{1} << 32) + 5},
        {(std::uint64_t{3} << 32) + 10, 20, (std::uint64_t{3} << 32) + 20},
        {(std::uint64_t{3} << 32) + 0xFFFFFF00u, 0x10, (std::uint64_t{4} << 32) + 0x10},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tev::platform::ExtendTickCount(c.previous, c.now), c.extended)
            << c.previous << " then " << c.now;
    }
}
