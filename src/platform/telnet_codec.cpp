/*
 * Separates a Telnet byte stream into line data and protocol, and builds the escaped bytes that go
 * the other way. Receive() runs a state machine one byte at a time; it hands finished option
 * requests to Negotiate(), which may append an answer to reply, and finished sub-negotiations to
 * Subnegotiation(), which records answers, modem state and line errors for the accessors. The
 * codec does no I/O: the caller has to send Opening() and whatever lands in reply, or the option
 * tables no longer match what the server was told.
 */
#include "platform/telnet_codec.h"

namespace tev::platform {

using namespace telnet;

TelnetCodec::TelnetCodec() {
    // Opening() offers these; the codec's record of them starts there.
    will_[kBinary] = will_[kSuppressGoAhead] = will_[kComPort] = true;
    // Counted as already said, so a server that agrees with a DO or WILL draws no further answer.
    // kComPort is missing here because Opening() sends no DO for it.
    do_[kBinary] = do_[kSuppressGoAhead] = true;
}

std::string TelnetCodec::Opening() {
    const std::uint8_t bytes[] = {kIac, kWill, kBinary,          kIac, kDo,   kBinary,
                                  kIac, kWill, kSuppressGoAhead, kIac, kDo,   kSuppressGoAhead,
                                  kIac, kWill, kComPort};
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

void TelnetCodec::EscapeData(const std::uint8_t* data, std::size_t length, std::string& out) {
    for (std::size_t i = 0; i < length; ++i) {
        out.push_back(static_cast<char>(data[i]));
        // A lone 0xFF would be read as the start of a command; 41 FF 42 goes out as 41 FF FF 42.
        if (data[i] == kIac) out.push_back(static_cast<char>(kIac));
    }
}

std::size_t TelnetCodec::EscapedLength(const std::uint8_t* data, std::size_t count) {
    std::size_t length = count;
    for (std::size_t i = 0; i < count; ++i) {
        if (data[i] == kIac) ++length;
    }
    return length;
}

std::string TelnetCodec::ComPortCommand(std::uint8_t command, std::uint32_t value, std::size_t valueBytes) {
    std::string out;
    const std::uint8_t head[] = {kIac, kSb, kComPort, command};
    out.append(reinterpret_cast<const char*>(head), sizeof head);
    std::uint8_t bytes[4];
    for (std::size_t i = 0; i < valueBytes && i < 4; ++i) {
        // Most significant byte first: 9600 in four bytes becomes 00 00 25 80.
        bytes[i] = static_cast<std::uint8_t>(value >> (8 * (valueBytes - 1 - i)));
    }
    // Value bytes can equal kIac too: 255 in one byte is sent as FF FF, which keeps it from ending
    // the sub-negotiation early.
    EscapeData(bytes, valueBytes < 4 ? valueBytes : 4, out);
    out.push_back(static_cast<char>(kIac));
    out.push_back(static_cast<char>(kSe));
    return out;
}

std::uint8_t TelnetCodec::TakeLineErrors() {
    std::uint8_t errors = lineErrors_;
    // Reading clears the bits, so an error is reported once; until then Subnegotiation() keeps
    // adding to them.
    lineErrors_ = 0;
    return errors;
}

bool TelnetCodec::Acceptable(std::uint8_t option) {
    return option == kBinary || option == kSuppressGoAhead || option == kComPort;
}

void TelnetCodec::Negotiate(std::uint8_t verb, std::uint8_t option, std::string& reply) {
    auto say = [&](std::uint8_t answer) {
        reply.push_back(static_cast<char>(kIac));
        reply.push_back(static_cast<char>(answer));
        reply.push_back(static_cast<char>(option));
    };
    switch (verb) {
        case kDo:
            if (Acceptable(option)) {
                // An answer is given only when the state changes. Confirming an option already on
                // would let two ends acknowledge each other forever.
                if (!will_[option]) say(kWill);
                will_[option] = true;
            } else if (!refusedDo_[option]) {
                refusedDo_[option] = true;
                say(kWont);
            }
            break;
        case kDont:
            if (will_[option]) {
                // The option is not barred for good: a later DO finds it off and is answered with
                // WILL again.
                will_[option] = false;
                say(kWont);
            }
            break;
        case kWill:
            if (option == kComPort) comPortAgreed_ = true;
            if (option == kBinary || option == kSuppressGoAhead) {
                if (!do_[option]) say(kDo);
                do_[option] = true;
            } else if (!refusedWill_[option]) {
                refusedWill_[option] = true;
                say(kDont);
            }
            break;
        case kWont:
            if (do_[option]) {
                do_[option] = false;
                say(kDont);
            }
            break;
        default:
            break;
    }
}

void TelnetCodec::Subnegotiation() {
    // Needs at least the option and the command code; a value may be absent and then counts as 0.
    if (subOverflow_ || subLength_ < 2 || sub_[0] != kComPort) return;
    std::uint8_t code = sub_[1];
    if (code < kServerOffset) return;
    std::uint8_t command = static_cast<std::uint8_t>(code - kServerOffset);
    // The answer arrays have 16 entries, so this check keeps the index in range. Code 107 gives
    // command 7, the modem state; code 116 would give 16 and is dropped.
    if (command > 15) return;
    comPortAgreed_ = true;
    std::uint32_t value = 0;
    // Takes up to four value bytes, big-endian: 00 00 25 80 gives 9600. Bytes after those are
    // ignored.
    for (std::size_t i = 2; i < subLength_ && i < 6; ++i) value = (value << 8) | sub_[i];
    answers_[command] = value;
    ++answerCounts_[command];
    if (command == kNotifyModemState && subLength_ >= 3) {
        modemState_ = sub_[2];
        modemStateKnown_ = true;
        ++modemNotifications_;
    } else if (command == kNotifyLineState && subLength_ >= 3) {
        // Errors accumulate, while the modem state above is replaced by the newest one. Bits other
        // than these four are masked out.
        lineErrors_ |= sub_[2] & (kLineBreak | kLineFraming | kLineParity | kLineOverrun);
    }
}

// The position in a sequence lives in members, not locals, so a command may be cut anywhere
// between two calls. Both strings are appended to, never cleared.
void TelnetCodec::Receive(const std::uint8_t* bytes, std::size_t length, std::string& data, std::string& reply) {
    for (std::size_t i = 0; i < length; ++i) {
        std::uint8_t b = bytes[i];
        switch (state_) {
            case State::Data:
                if (b == kIac) {
                    state_ = State::Iac;
                } else {
                    data.push_back(static_cast<char>(b));
                }
                break;
            case State::Iac:
                if (b == kIac) {
                    data.push_back(static_cast<char>(b));
                    state_ = State::Data;
                } else if (b == kDo || b == kDont || b == kWill || b == kWont) {
                    verb_ = b;
                    state_ = State::Option;
                } else if (b == kSb) {
                    subLength_ = 0;
                    subOverflow_ = false;
                    state_ = State::Sub;
                } else {
                    // NOP, GA, DM, AYT and the rest carry nothing for a line.
                    state_ = State::Data;
                }
                break;
            case State::Option:
                Negotiate(verb_, b, reply);
                state_ = State::Data;
                break;
            case State::Sub:
                if (b == kIac) {
                    state_ = State::SubIac;
                } else if (subLength_ < kLongestSubnegotiation) {
                    sub_[subLength_++] = b;
                } else {
                    // The excess byte is lost but the state stays Sub, so the closing IAC SE is
                    // still recognised and data resumes after it.
                    subOverflow_ = true;
                }
                break;
            case State::SubIac:
                if (b == kIac) {
                    if (subLength_ < kLongestSubnegotiation) {
                        sub_[subLength_++] = b;
                    } else {
                        subOverflow_ = true;
                    }
                    state_ = State::Sub;
                } else if (b == kSe) {
                    Subnegotiation();
                    state_ = State::Data;
                } else {
                    // A command inside a sub-negotiation breaks it off: it is
                    // dropped, and the command is taken as outside one, so
                    // that a server that never says SE cannot hold the
                    // stream in it for good.
                    state_ = State::Iac;
                    // Steps back so that the loop reads this byte again in state Iac: after IAC SB
                    // 44, the bytes IAC WILL 0 are negotiated as usual. At i == 0 the unsigned
                    // index wraps and the loop's increment brings it back to 0.
                    --i;
                }
                break;
        }
    }
}

}  // namespace tev::platform
