// The Telnet layer of an RFC 2217 port: what the server sends is split into
// data, answers to its negotiation and Com Port Control notifications, and
// what the library sends is escaped. A server is not trusted: every
// sequence, however malformed or long, costs bounded memory and never turns
// protocol bytes into data or data into protocol.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tev::platform {

namespace telnet {
constexpr std::uint8_t kIac = 255;
constexpr std::uint8_t kDont = 254;
constexpr std::uint8_t kDo = 253;
constexpr std::uint8_t kWont = 252;
constexpr std::uint8_t kWill = 251;
constexpr std::uint8_t kSb = 250;
constexpr std::uint8_t kSe = 240;
constexpr std::uint8_t kBinary = 0;
constexpr std::uint8_t kSuppressGoAhead = 3;
constexpr std::uint8_t kComPort = 44;

// Com Port Control commands, client to server; the server answers with the
// same code plus 100.
constexpr std::uint8_t kSetBaudRate = 1;
constexpr std::uint8_t kSetDataSize = 2;
constexpr std::uint8_t kSetParity = 3;
constexpr std::uint8_t kSetStopSize = 4;
constexpr std::uint8_t kSetControl = 5;
constexpr std::uint8_t kNotifyLineState = 6;
constexpr std::uint8_t kNotifyModemState = 7;
constexpr std::uint8_t kSetLineStateMask = 10;
constexpr std::uint8_t kSetModemStateMask = 11;
constexpr std::uint8_t kPurgeData = 12;
constexpr std::uint8_t kServerOffset = 100;

// SET-CONTROL values.
constexpr std::uint8_t kNoFlowControl = 1;
constexpr std::uint8_t kXonXoffFlowControl = 2;
constexpr std::uint8_t kHardwareFlowControl = 3;
constexpr std::uint8_t kDtrOn = 8;
constexpr std::uint8_t kDtrOff = 9;
constexpr std::uint8_t kRtsOn = 11;
constexpr std::uint8_t kRtsOff = 12;
constexpr std::uint8_t kDsrFlowControl = 19;

// NOTIFY-MODEMSTATE bits.
constexpr std::uint8_t kModemCd = 0x80;
constexpr std::uint8_t kModemRi = 0x40;
constexpr std::uint8_t kModemDsr = 0x20;
constexpr std::uint8_t kModemCts = 0x10;
// NOTIFY-LINESTATE bits.
constexpr std::uint8_t kLineBreak = 0x10;
constexpr std::uint8_t kLineFraming = 0x08;
constexpr std::uint8_t kLineParity = 0x04;
constexpr std::uint8_t kLineOverrun = 0x02;
}  // namespace telnet

class TelnetCodec {
public:
    TelnetCodec();

    // What the library offers as the session starts: binary both ways, no
    // go-aheads, and Com Port Control.
    static std::string Opening();
    // A Com Port Control command with its value (big-endian, as the RFC
    // orders it), escaped.
    static std::string ComPortCommand(std::uint8_t command, std::uint32_t value, std::size_t valueBytes);
    // Appends data to out with every 0xFF doubled.
    static void EscapeData(const std::uint8_t* data, std::size_t length, std::string& out);
    // The bytes data[0..count) take once escaped.
    static std::size_t EscapedLength(const std::uint8_t* data, std::size_t count);

    // Takes the next bytes from the server, in any cuts: data bytes go to
    // data, answers to its negotiation to reply.
    void Receive(const std::uint8_t* bytes, std::size_t length, std::string& data, std::string& reply);

    // The modem lines of the last NOTIFY-MODEMSTATE, and whether one came.
    bool ModemStateKnown() const { return modemStateKnown_; }
    std::uint8_t ModemState() const { return modemState_; }
    // How many NOTIFY-MODEMSTATE have come; a change of it is a change to look at.
    std::uint32_t ModemNotifications() const { return modemNotifications_; }
    // The line errors NOTIFY-LINESTATE reported since the last call.
    std::uint8_t TakeLineErrors();
    // Whether the server has agreed to Com Port Control (WILL COM-PORT-OPTION
    // or an answer to one of its commands).
    bool ComPortAgreed() const { return comPortAgreed_; }
    // The value of the last answer to command (code without the offset), and
    // how many answers to it came.
    std::uint32_t LastAnswer(std::uint8_t command) const { return answers_[command & 15]; }
    std::uint32_t AnswerCount(std::uint8_t command) const { return answerCounts_[command & 15]; }

private:
    // A sub-negotiation longer than any Com Port Control one is dropped
    // whole, whatever it says, but still ends at IAC SE.
    static constexpr std::size_t kLongestSubnegotiation = 16;

    enum class State { Data, Iac, Option, Sub, SubIac };

    void Negotiate(std::uint8_t verb, std::uint8_t option, std::string& reply);
    void Subnegotiation();
    static bool Acceptable(std::uint8_t option);

    State state_ = State::Data;
    std::uint8_t verb_ = 0;
    std::uint8_t sub_[kLongestSubnegotiation] = {};
    std::size_t subLength_ = 0;
    bool subOverflow_ = false;

    // Per option: whether the library now says WILL / asks DO, and whether
    // it has already refused it once (a refusal is said once, so that a
    // server repeating itself cannot make the library talk without end).
    bool will_[256] = {};
    bool do_[256] = {};
    bool refusedDo_[256] = {};
    bool refusedWill_[256] = {};

    bool modemStateKnown_ = false;
    std::uint8_t modemState_ = 0;
    std::uint32_t modemNotifications_ = 0;
    std::uint8_t lineErrors_ = 0;
    bool comPortAgreed_ = false;
    std::uint32_t answers_[16] = {};
    std::uint32_t answerCounts_[16] = {};
};

}  // namespace tev::platform
