// The pure functions from stored settings to what the driver is given.
#include "connection/line_settings.h"
#include "dcb_checks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

using tev::connection::ApplyLineSettings;
using tev::connection::BaudRateFromIndex;
using tev::connection::DevicePathFor;
using tev::connection::PortTimeouts;

// Codes 1 to 16 have a rate; 0 and everything above 16 give 0. The code 0x80000001 is there for
// its low bits: cut to 8 or 16 bits it would become code 1 and give 110, and read as signed it
// would be negative and pass a check for "at most 16".
TEST(BaudRateFromIndex, EveryCodeAndTheCodesAroundThem) {
    struct Row {
        std::uint32_t code;
        std::uint32_t rate;
    };
    // 14 to 16 are deliberately out of ascending order.
    const Row rows[] = {
        {0, 0},          {1, 110},        {2, 300},        {3, 600},       {4, 1200},
        {5, 2400},       {6, 4800},       {7, 9600},       {8, 14400},     {9, 19200},
        {10, 38400},     {11, 56000},     {12, 57600},     {13, 115200},   {14, 230400},
        {15, 128000},    {16, 256000},    {17, 0},         {255, 0},       {256, 0},
        {0x80000001, 0}, {0xFFFFFFFF, 0},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(BaudRateFromIndex(row.code), row.rate) << "code " << row.code;
    }
}

// The DCB as raw bytes: the bit fields share the 32-bit word at offset 8.
std::uint32_t BitWord(const DCB& dcb) {
    std::uint32_t word;
    // Offset 8 comes after DCBlength and BaudRate, four bytes each. Copying the bytes reads all
    // the bit fields at once, including the reserved ones that have no field check of their own.
    std::memcpy(&word, reinterpret_cast<const unsigned char*>(&dcb) + 8, sizeof word);
    return word;
}

// What ApplyLineSettings must leave: every byte as before except the fields
// the library sets.
DCB Expected(const DCB& before, std::uint32_t rate) {
    DCB expected = before;
    expected.DCBlength = 28;
    expected.BaudRate = rate;
    // The mask clears bits 1 to 5, 8, 9 and 11 to 13: fParity, the CTS and DSR flow bits,
    // fDtrControl, fOutX, fInX, fNull and fRtsControl. Or-ing 1 sets fBinary. The other bits,
    // among them fErrorChar and fAbortOnError, stay the driver's: fill 0x00 gives 0x00000001 and
    // fill 0xFF gives 0xFFFFC4C1.
    std::uint32_t word = (BitWord(before) & 0xFFFFC4C1u) | 1u;
    std::memcpy(reinterpret_cast<unsigned char*>(&expected) + 8, &word, sizeof word);
    expected.ByteSize = 8;
    expected.Parity = 0;
    expected.StopBits = 0;
    return expected;
}

TEST(ApplyLineSettings, ChangesOnlyTheFieldsItSetsFromBothFills) {
    // Expected and BitWord use 28 and offset 8 as plain numbers, so a DCB of another size must
    // stop the build rather than compare the wrong bytes.
    static_assert(sizeof(DCB) == 28, "DCB layout of a 32-bit process");
    for (int fill : {0x00, 0xFF}) {
        // A rate of 0 is written as it is; ApplyLineSettings does not replace it with a default.
        for (std::uint32_t rate : {0u, 110u, 9600u, 256000u}) {
            SCOPED_TRACE(testing::Message() << "fill 0x" << std::hex << fill << std::dec
                                            << ", rate " << rate);
            DCB before;
            std::memset(&before, fill, sizeof before);
            DCB dcb = before;
            ApplyLineSettings(dcb, rate);

            DCB expected = Expected(before, rate);
            // Comparing the whole structure also covers reserved members, which is why before is
            // filled byte by byte first.
            EXPECT_EQ(0, std::memcmp(&dcb, &expected, sizeof dcb));
            EXPECT_EQ(BitWord(dcb), (BitWord(before) & 0xFFFFC4C1u) | 1u);

            // The same, field by field, so that a failure names the field.
            EXPECT_EQ(dcb.DCBlength, 28u);
            EXPECT_EQ(dcb.BaudRate, rate);
            EXPECT_EQ(dcb.fBinary, 1u);
            EXPECT_EQ(dcb.fParity, 0u);
            EXPECT_EQ(dcb.fOutxCtsFlow, 0u);
            EXPECT_EQ(dcb.fOutxDsrFlow, 0u);
            EXPECT_EQ(dcb.fDtrControl, 0u);
            EXPECT_EQ(dcb.fOutX, 0u);
            EXPECT_EQ(dcb.fInX, 0u);
            EXPECT_EQ(dcb.fNull, 0u);
            EXPECT_EQ(dcb.fRtsControl, 0u);
            EXPECT_EQ(dcb.ByteSize, 8);
            EXPECT_EQ(dcb.Parity, 0);
            EXPECT_EQ(dcb.StopBits, 0);
            tevtest::ExpectDriverFieldsKept(dcb, before);
        }
    }
}

// A write is bounded by twice the time its bytes take (12-bit characters,
// rounded up to whole ms) plus two seconds, or by the host's own time-out
// whatever its length.
TEST(PortTimeouts, ReadsReturnAtOnceAndWritesAreBoundedByTheLineOrTheHost) {
    struct Row {
        std::uint32_t rate;
        std::uint32_t hostTimeout;
        DWORD writeMultiplier;
        DWORD writeConstant;
    };
    // The multiplier is 24000 / rate, doubled before rounding up: 110 gives 218.2, so 219, where
    // rounding first would give 220; 9600 gives 2.5, so 3. Rate 0 has no time per byte and keeps
    // only the constant. A host time-out replaces both parts, so 250 at 9600 becomes 0 and 250.
    const Row rows[] = {
        {0, 0, 0, 2000},        {110, 0, 219, 2000},    {300, 0, 80, 2000},
        {9600, 0, 3, 2000},     {115200, 0, 1, 2000},   {256000, 0, 1, 2000},
        {9600, 250, 0, 250},    {110, 60000, 0, 60000}, {0, 1, 0, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "rate " << row.rate << ", host " << row.hostTimeout);
        COMMTIMEOUTS timeouts = PortTimeouts(row.rate, row.hostTimeout);
        // This interval together with a zero multiplier and constant makes Windows return from a
        // read at once with the bytes already queued, even none. All three are needed, since a
        // nonzero total would change what the interval means.
        EXPECT_EQ(timeouts.ReadIntervalTimeout, 0xFFFFFFFFu);
        EXPECT_EQ(timeouts.ReadTotalTimeoutMultiplier, 0u);
        EXPECT_EQ(timeouts.ReadTotalTimeoutConstant, 0u);
        // Windows multiplies this by the bytes to write and adds the constant: 100 bytes at 9600
        // may take 3 * 100 + 2000 = 2300 ms.
        EXPECT_EQ(timeouts.WriteTotalTimeoutMultiplier, row.writeMultiplier);
        EXPECT_EQ(timeouts.WriteTotalTimeoutConstant, row.writeConstant);
    }
}

TEST(DevicePathFor, PrefixesComWithDigitsAndPassesEverythingElse) {
    struct Row {
        const char* name;
        const char* path;
    };
    // Only COM in any case followed by nothing but digits gets the prefix, which Windows needs to
    // open COM10 and above. The letters keep their case, and a name that already has the prefix
    // does not get a second one.
    const Row rows[] = {
        {"COM1", "\\\\.\\COM1"},
        {"com12", "\\\\.\\com12"},
        {"Com255", "\\\\.\\Com255"},
        {"COM", "COM"},
        {"COMX", "COMX"},
        {"COM1A", "COM1A"},
        {"COM 1", "COM 1"},
        {"XCOM1", "XCOM1"},
        {"NUL", "NUL"},
        {"LPT1", "LPT1"},
        {"C:\\temp\\port.bin", "C:\\temp\\port.bin"},
        {"Z:\\tmp\\ttyS0", "Z:\\tmp\\ttyS0"},
        {"\\\\.\\COM3", "\\\\.\\COM3"},
        {"", ""},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(DevicePathFor(row.name), std::string(row.path)) << "name \"" << row.name << "\"";
    }
}

}  // namespace
