// A port's chosen line: which formats are taken, how a host's record is read,
// and what each one writes into a DCB (filled with 0x00 and again with 0xFF,
// so that fields written by mistake and fields forgotten both show).
#include "connection/line_format.h"
#include "connection/line_settings.h"
#include "dcb_checks.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using tev::connection::ApplyLineSettings;
using tev::connection::FlowControl;
using tev::connection::LineFormat;
using tev::connection::LineFormatFromRecord;
using tev::connection::LineFormatToRecord;
using tev::connection::LineRate;
using tev::connection::ValidLineFormat;

// Checks nothing, so the tables below can also build formats the validator must refuse, such as
// Format(8, 5, ONESTOPBIT). The speed is left as LineFormat sets it; a test that needs one assigns
// bitsPerSecond afterwards.
LineFormat Format(std::uint8_t dataBits, std::uint8_t parity, std::uint8_t stopBits,
                  FlowControl flow = FlowControl::None, bool dtr = false, bool rts = false) {
    LineFormat format;
    format.dataBits = dataBits;
    format.parity = parity;
    format.stopBits = stopBits;
    format.flow = flow;
    format.dtrOn = dtr;
    format.rtsOn = rts;
    return format;
}

// The rows fill this by position, so the order of the seven flow and parity fields must match the
// order of the numbers in the table; swapping two of them here would still compile.
struct DcbRow {
    const char* name;
    LineFormat format;
    unsigned fParity, fOutxCtsFlow, fOutxDsrFlow, fDtrControl, fOutX, fInX, fRtsControl;
    BYTE byteSize, parity, stopBits;
};

TEST(ApplyLineSettings, WritesWhatEachFormatDecidesAndLeavesTheRest) {
    // fParity is 1 for every parity but NOPARITY. A handshake takes over its own line whatever the
    // level flag says: the RTS/CTS row has rts false and still expects RTS_CONTROL_HANDSHAKE,
    // while its DTR line follows the dtr flag.
    const DcbRow rows[] = {
        {"default (the fixed line)", LineFormat{}, 0, 0, 0, 0, 0, 0, 0, 8, NOPARITY, ONESTOPBIT},
        {"7E1", Format(7, EVENPARITY, ONESTOPBIT), 1, 0, 0, 0, 0, 0, 0, 7, EVENPARITY, ONESTOPBIT},
        {"7O2", Format(7, ODDPARITY, TWOSTOPBITS), 1, 0, 0, 0, 0, 0, 0, 7, ODDPARITY, TWOSTOPBITS},
        {"8M1", Format(8, MARKPARITY, ONESTOPBIT), 1, 0, 0, 0, 0, 0, 0, 8, MARKPARITY, ONESTOPBIT},
        {"6S1", Format(6, SPACEPARITY, ONESTOPBIT), 1, 0, 0, 0, 0, 0, 0, 6, SPACEPARITY, ONESTOPBIT},
        {"5N1.5", Format(5, NOPARITY, ONE5STOPBITS), 0, 0, 0, 0, 0, 0, 0, 5, NOPARITY, ONE5STOPBITS},
        {"RTS/CTS, DTR on", Format(8, NOPARITY, ONESTOPBIT, FlowControl::RtsCts, true, false), 0, 1,
         0, DTR_CONTROL_ENABLE, 0, 0, RTS_CONTROL_HANDSHAKE, 8, NOPARITY, ONESTOPBIT},
        {"DTR/DSR, RTS on", Format(8, NOPARITY, ONESTOPBIT, FlowControl::DtrDsr, false, true), 0, 0,
         1, DTR_CONTROL_HANDSHAKE, 0, 0, RTS_CONTROL_ENABLE, 8, NOPARITY, ONESTOPBIT},
        {"XON/XOFF", Format(8, NOPARITY, ONESTOPBIT, FlowControl::XonXoff), 0, 0, 0, 0, 1, 1, 0, 8,
         NOPARITY, ONESTOPBIT},
        {"DTR and RTS on", Format(8, NOPARITY, ONESTOPBIT, FlowControl::None, true, true), 0, 0, 0,
         DTR_CONTROL_ENABLE, 0, 0, RTS_CONTROL_ENABLE, 8, NOPARITY, ONESTOPBIT},
    };
    for (const DcbRow& row : rows) {
        // Each fill catches what the other hides. A forgotten fBinary still reads 1 over 0xFF and
        // fails only over 0x00; a forgotten fNull reads 0 over 0x00 and fails only over 0xFF,
        // where a two-bit field such as fDtrControl would read 3.
        for (int fill : {0x00, 0xFF}) {
            SCOPED_TRACE(testing::Message() << row.name << ", fill 0x" << std::hex << fill);
            DCB before;
            std::memset(&before, fill, sizeof before);
            // The untouched copy in before is what the kept driver fields are compared with after
            // the call.
            DCB dcb = before;
            ApplyLineSettings(dcb, 4800, row.format);

            EXPECT_EQ(dcb.DCBlength, sizeof(DCB));
            EXPECT_EQ(dcb.BaudRate, 4800u);
            EXPECT_EQ(dcb.fBinary, 1u);
            EXPECT_EQ(dcb.fParity, row.fParity);
            EXPECT_EQ(dcb.fOutxCtsFlow, row.fOutxCtsFlow);
            EXPECT_EQ(dcb.fOutxDsrFlow, row.fOutxDsrFlow);
            EXPECT_EQ(dcb.fDtrControl, row.fDtrControl);
            EXPECT_EQ(dcb.fOutX, row.fOutX);
            EXPECT_EQ(dcb.fInX, row.fInX);
            // With fNull set, Windows would drop received zero bytes, so it has to be cleared even
            // when the driver had it on.
            EXPECT_EQ(dcb.fNull, 0u);
            EXPECT_EQ(dcb.fRtsControl, row.fRtsControl);
            EXPECT_EQ(dcb.ByteSize, row.byteSize);
            EXPECT_EQ(dcb.Parity, row.parity);
            EXPECT_EQ(dcb.StopBits, row.stopBits);

            bool xonXoff = row.format.flow == FlowControl::XonXoff;
            // The last argument is false only for the XON/XOFF row, where the characters and
            // limits are written rather than kept and are checked below instead.
            tevtest::ExpectDriverFieldsKept(dcb, before, !xonXoff);
            if (xonXoff) {
                // Whatever the driver had, the handshake gets working values.
                EXPECT_EQ(dcb.XonChar, 0x11);
                EXPECT_EQ(dcb.XoffChar, 0x13);
                // Neither fill passes these limit checks by itself: 0x00 leaves both limits 0, and
                // 0xFF leaves 65535 each, a sum of 131070. The limits are 16-bit and are added as
                // int, so the sum cannot wrap to a small number.
                EXPECT_GT(dcb.XonLim, 0);
                EXPECT_GT(dcb.XoffLim, 0);
                EXPECT_LT(dcb.XonLim + dcb.XoffLim, 8193);
            }
        }
    }
}

TEST(ValidLineFormat, TakesEveryFormatADriverCanAndRefusesTheRest) {
    struct Row {
        const char* name;
        LineFormat format;
        bool valid;
    };
    LineFormat badFlow;
    badFlow.flow = static_cast<FlowControl>(4);
    // Stop bits depend on the data bits: 1.5 goes only with 5 data bits, and 2 is refused with 5.
    // Hence 5N1.5 and 6E2 are taken, while 5N2, 6N1.5 and 8N1.5 are not, although each value is
    // valid alone.
    const Row rows[] = {
        {"default", LineFormat{}, true},
        {"5N1", Format(5, NOPARITY, ONESTOPBIT), true},
        {"5N1.5", Format(5, NOPARITY, ONE5STOPBITS), true},
        {"5N2", Format(5, NOPARITY, TWOSTOPBITS), false},
        {"6N1.5", Format(6, NOPARITY, ONE5STOPBITS), false},
        {"8N1.5", Format(8, NOPARITY, ONE5STOPBITS), false},
        {"6E2", Format(6, EVENPARITY, TWOSTOPBITS), true},
        {"7S1", Format(7, SPACEPARITY, ONESTOPBIT), true},
        {"4 data bits", Format(4, NOPARITY, ONESTOPBIT), false},
        {"9 data bits", Format(9, NOPARITY, ONESTOPBIT), false},
        {"parity 5", Format(8, 5, ONESTOPBIT), false},
        {"stop bits 3", Format(8, NOPARITY, 3), false},
        {"flow 4", badFlow, false},
        {"XON/XOFF", Format(8, NOPARITY, ONESTOPBIT, FlowControl::XonXoff), true},
    };
    for (const Row& row : rows) EXPECT_EQ(ValidLineFormat(row.format), row.valid) << row.name;
}

// A format without a speed of its own falls back to the baud code, so code 7 gives 9600 and code 0
// gives 0.
TEST(LineRate, TheChosenSpeedOrElseTheBaudCodes) {
    LineFormat format;
    EXPECT_EQ(LineRate(format, 7), 9600u);
    EXPECT_EQ(LineRate(format, 0), 0u);
    // A chosen speed wins even over code 0, and need not be one the baud codes offer: 250000 has
    // no code.
    format.bitsPerSecond = 250000;
    EXPECT_EQ(LineRate(format, 7), 250000u);
    EXPECT_EQ(LineRate(format, 0), 250000u);
}

TEST(LineFormatRecord, ReadsOnlyRecordsOfItsOwnSizeAndLevelsZeroOrOne) {
    LineSettings record{};
    record.size = sizeof record;
    record.bitsPerSecond = 31250;
    record.dataBits = 7;
    record.parity = TEVSERIAL_PARITY_ODD;
    record.stopBits = TEVSERIAL_STOP_BITS_2;
    record.flowControl = TEVSERIAL_FLOW_XON_XOFF;
    record.dtr = 1;
    record.rts = 0;
    LineFormat format;
    ASSERT_TRUE(LineFormatFromRecord(&record, &format));
    LineFormat expected = Format(7, ODDPARITY, TWOSTOPBITS, FlowControl::XonXoff, true, false);
    // Format does not set the speed, so it is added here; without it the comparison would fail on
    // bitsPerSecond alone.
    expected.bitsPerSecond = 31250;
    EXPECT_TRUE(format == expected);

    // Back to a record: the same, with the reserved bytes 0.
    LineSettings back;
    // The 0xAB fill makes each byte that LineFormatToRecord fails to write show in the memcmp, the
    // size field included. The original record was zero-initialised, which is why its reserved
    // bytes are 0.
    std::memset(&back, 0xAB, sizeof back);
    LineFormatToRecord(format, &back);
    EXPECT_EQ(0, std::memcmp(&back, &record, sizeof back));

    struct Row {
        const char* name;
        unsigned size;
        unsigned char dtr, rts;
    };
    // Each row spoils one thing in a record that was just accepted: the size rows use levels 0,
    // and the level rows use the right size. A refusal can therefore only come from the value the
    // row names.
    const Row refused[] = {
        {"size 0", 0, 0, 0},
        {"a smaller size", sizeof(LineSettings) - 1, 0, 0},
        {"a larger size", sizeof(LineSettings) + 4, 0, 0},
        {"dtr 2", sizeof(LineSettings), 2, 0},
        {"rts 255", sizeof(LineSettings), 0, 255},
    };
    for (const Row& row : refused) {
        LineSettings bad = record;
        bad.size = row.size;
        bad.dtr = row.dtr;
        bad.rts = row.rts;
        EXPECT_FALSE(LineFormatFromRecord(&bad, &format)) << row.name;
    }
    EXPECT_FALSE(LineFormatFromRecord(nullptr, &format));
}

// A record with only its size set is every field's default: 8N1, no flow
// control, DTR and RTS off, the speed of the baud code.
TEST(LineFormatRecord, ZerosAreTheDefaultLine) {
    LineSettings record{};
    record.size = sizeof record;
    LineFormat format;
    ASSERT_TRUE(LineFormatFromRecord(&record, &format));
    // LineFormat{} gives 8 data bits in the DCB table above, so this equality shows that a
    // dataBits of 0 is read as the default and not as a literal count, which the validator would
    // refuse.
    EXPECT_TRUE(format == LineFormat{});
    EXPECT_TRUE(ValidLineFormat(format));
}

}  // namespace
