// The Telnet layer of RFC 2217 ports, fed as a hostile or merely unlucky
// server sends it: every stream is also fed cut at every byte position, and
// must give the same data, the same answers and the same notifications as
// when it came whole.
#include "platform/telnet_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tev::platform::TelnetCodec;
namespace telnet = tev::platform::telnet;

std::string Bytes(std::initializer_list<int> values) {
    std::string out;
    // The cast keeps the bit pattern of values above 127, and push_back keeps zero bytes, at which
    // a string built from a plain literal would end.
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

const std::string kIac = Bytes({255});

// modemKnown is kept apart from modemState because 0 is itself a possible state and could not
// stand for "none received".
struct Outcome {
    std::string data;
    std::string reply;
    std::uint8_t modemState = 0;
    bool modemKnown = false;
    std::uint8_t lineErrors = 0;
    bool operator==(const Outcome& o) const {
        return data == o.data && reply == o.reply && modemState == o.modemState &&
               modemKnown == o.modemKnown && lineErrors == o.lineErrors;
    }
};

Outcome Feed(const std::vector<std::string>& pieces) {
    // One codec takes all the pieces, so a command split between two of them must be carried over
    // from call to call. Data and replies gather in the same two strings across the calls, and the
    // states are read once the last piece is in.
    TelnetCodec codec;
    Outcome outcome;
    for (const std::string& piece : pieces) {
        codec.Receive(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size(), outcome.data,
                      outcome.reply);
    }
    outcome.modemState = codec.ModemState();
    outcome.modemKnown = codec.ModemStateKnown();
    outcome.lineErrors = codec.TakeLineErrors();
    return outcome;
}

// Whole, cut once at every position, and byte by byte.
void ExpectSameAtEveryCut(const std::string& stream, const Outcome& expected) {
    EXPECT_EQ(Feed({stream}), expected);
    // Runs up to and including size(), so the first and last rounds pass an empty piece, which
    // must change nothing. A stream of n bytes is fed n + 1 times, which makes long rows costly:
    // the one with 5000 filler bytes is 5008 long and is fed 5009 times here.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        EXPECT_EQ(Feed({stream.substr(0, cut), stream.substr(cut)}), expected);
    }
    // Single bytes put a boundary inside every sequence at once, which one cut cannot do.
    std::vector<std::string> single;
    for (char c : stream) single.push_back(std::string(1, c));
    EXPECT_EQ(Feed(single), expected);
}

std::string Sub(std::initializer_list<int> values) {
    // Wraps the values in IAC SB (255, 250) and IAC SE (255, 240) without escaping them, so a
    // caller that wants a 0xFF inside must pass it doubled.
    return Bytes({255, 250}) + Bytes(values) + Bytes({255, 240});
}

struct StreamRow {
    const char* name;
    std::string stream;
    std::string data;
    std::string reply;
    int modemState;  // -1: none came
    std::uint8_t lineErrors;
};

std::vector<StreamRow> Rows() {
    const std::string all256 = [] {
        std::string s;
        for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
        return s;
    }();
    // Only 0xFF needs escaping, so the 256 bytes become 257, and the stream must decode back to
    // the original 256.
    std::string all256Escaped;
    TelnetCodec::EscapeData(reinterpret_cast<const std::uint8_t*>(all256.data()), all256.size(),
                            all256Escaped);
    // In the raw bytes, 251 is WILL, 252 WONT, 253 DO and 254 DONT; option 44 is Com Port Control,
    // whose 106 and 107 report line and modem state. DO 24 is thus refused with WONT 24, and WILL
    // 31 with DONT 31. In the rows that break off a sub-negotiation, the half-received
    // notification is discarded, while the command that interrupted it still takes effect.
    return {
        {"plain data", "ABC\r\n", "ABC\r\n", "", -1, 0},
        {"every byte value, escaped", all256Escaped, all256, "", -1, 0},
        {"doubled 0xFF runs", Bytes({255, 255, 255, 255, 65, 255, 255}), Bytes({255, 255, 65, 255}), "", -1, 0},
        {"modem state between data", "12" + Sub({44, 107, 0xB0}) + "34", "1234", "", 0xB0, 0},
        {"a 0xFF inside a notification's value", Sub({44, 107, 255, 255}), "", "", 0xFF, 0},
        {"line state errors", Sub({44, 106, 0x1E}), "", "", -1, 0x1E},
        {"acknowledgements carry no data",
         Sub({44, 101, 0, 0, 0x25, 0x80}) + "x" + Sub({44, 102, 7}) + Sub({44, 103, 3}), "x", "", -1, 0},
        {"unknown DO and WILL are refused once each",
         Bytes({255, 253, 24, 255, 253, 24, 255, 251, 31, 255, 251, 31}) + "d",
         "d", Bytes({255, 252, 24, 255, 254, 31}), -1, 0},
        {"what the library offered is not offered again",
         Bytes({255, 253, 0, 255, 251, 0, 255, 253, 44, 255, 251, 3}), "", "", -1, 0},
        {"a DONT of what was offered is answered, a second one not",
         Bytes({255, 254, 0, 255, 254, 0}), "", Bytes({255, 252, 0}), -1, 0},
        {"commands that carry nothing", Bytes({255, 241, 'a', 255, 249, 'b', 255, 246, 255, 242}), "ab", "",
         -1, 0},
        {"an unknown sub-negotiation", Sub({24, 1}) + "z", "z", "", -1, 0},
        {"a sub-negotiation too long for any command is dropped whole",
         Bytes({255, 250, 44, 107}) + std::string(5000, 'q') + Bytes({255, 240}) + "ok", "ok", "", -1, 0},
        {"a sub-negotiation broken off by a command",
         Bytes({255, 250, 44, 107, 0x10, 255, 253, 24}) + "after", "after", Bytes({255, 252, 24}), -1, 0},
        {"a sub-negotiation broken off by IAC SB", Bytes({255, 250, 44, 255, 250, 44, 107, 0x20, 255, 240}),
         "", "", 0x20, 0},
        {"a stray SE is no data", Bytes({255, 240}) + "s", "s", "", -1, 0},
    };
}

TEST(TelnetCodec, StreamsGiveTheSameAtEveryCut) {
    for (const StreamRow& row : Rows()) {
        SCOPED_TRACE(row.name);
        Outcome expected;
        expected.data = row.data;
        expected.reply = row.reply;
        // A row's -1 becomes "not known" with state 0, which is what an untouched codec must
        // report; any value from 0 up counts as received.
        expected.modemKnown = row.modemState >= 0;
        expected.modemState = row.modemState >= 0 ? static_cast<std::uint8_t>(row.modemState) : 0;
        expected.lineErrors = row.lineErrors;
        ExpectSameAtEveryCut(row.stream, expected);
    }
}

TEST(TelnetCodec, AnEndlessSubNegotiationHoldsNoMoreThanItsLimit) {
    TelnetCodec codec;
    std::string data, reply;
    const std::string opening = Bytes({255, 250, 44, 107});
    codec.Receive(reinterpret_cast<const std::uint8_t*>(opening.data()), opening.size(), data, reply);
    // The filler holds no 0xFF, so nothing in it can end the sub-negotiation. The loop feeds it 64
    // times, 4 MiB in all, and none of it may surface as data.
    std::string junk(1 << 16, '\x55');
    for (int i = 0; i < 64; ++i) {
        codec.Receive(reinterpret_cast<const std::uint8_t*>(junk.data()), junk.size(), data, reply);
    }
    EXPECT_TRUE(data.empty());
    EXPECT_TRUE(reply.empty());
    // The closing IAC SE must bring the codec back to plain data. The oversized notification began
    // as a valid modem state report, yet it has to be dropped whole, so the state stays unknown.
    const std::string after = Bytes({255, 240}) + "data";
    codec.Receive(reinterpret_cast<const std::uint8_t*>(after.data()), after.size(), data, reply);
    EXPECT_EQ("data", data);
    EXPECT_FALSE(codec.ModemStateKnown());
}

TEST(TelnetCodec, ARepeatingServerGetsAtMostOneAnswerPerOptionAndVerb) {
    TelnetCodec codec;
    std::string data, reply;
    std::string storm;
    for (int round = 0; round < 100; ++round) {
        // Option 255 goes out undoubled. The byte after a verb must be taken as an option number
        // even when it equals IAC, or the data and the reply count below would be off.
        for (int option = 0; option < 256; ++option) storm += Bytes({255, 253, option, 255, 251, option});
    }
    codec.Receive(reinterpret_cast<const std::uint8_t*>(storm.data()), storm.size(), data, reply);
    EXPECT_TRUE(data.empty());
    // A refusal of DO for every option but the three offered (binary,
    // no go-ahead, Com Port Control), of WILL for all but the first two.
    EXPECT_EQ(3u * (253 + 254), reply.size());
}

TEST(TelnetCodec, DataGoesOutWithEveryFfDoubled) {
    const std::string data = Bytes({1, 255, 2, 255, 255});
    std::string out;
    TelnetCodec::EscapeData(reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), out);
    EXPECT_EQ(Bytes({1, 255, 255, 2, 255, 255, 255, 255}), out);
    // The predicted length must match what EscapeData produces: five bytes with three 0xFF among
    // them give eight.
    EXPECT_EQ(out.size(),
              TelnetCodec::EscapedLength(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    // What goes out comes back as it was.
    EXPECT_EQ(data, Feed({out}).data);
}

TEST(TelnetCodec, ComPortCommandsAreFramedAndEscaped) {
    // The value is sent high byte first in the width given by the last argument: 9600 is 0x2580,
    // hence 0, 0, 0x25, 0x80.
    EXPECT_EQ(Bytes({255, 250, 44, 1, 0, 0, 0x25, 0x80, 255, 240}),
              TelnetCodec::ComPortCommand(telnet::kSetBaudRate, 9600, 4));
    // The first two 255s are the doubled value, and the third starts the closing IAC SE. The width
    // counts bytes before escaping, so one value byte takes up two here.
    EXPECT_EQ(Bytes({255, 250, 44, 11, 255, 255, 255, 240}),
              TelnetCodec::ComPortCommand(telnet::kSetModemStateMask, 0xFF, 1));
    // Both low bytes are 0xFF and each is doubled, giving four 255s, with a fifth from the closing
    // IAC.
    EXPECT_EQ(Bytes({255, 250, 44, 1, 0, 0, 255, 255, 255, 255, 255, 240}),
              TelnetCodec::ComPortCommand(telnet::kSetBaudRate, 0xFFFF, 4));
}

}  // namespace
