/*
 * Sorts a port name into device path, network address or refusal by plain text checks, without
 * asking a resolver. ParseNetworkName marks the result Refused with ERROR_INVALID_NAME as soon as
 * it has found "://", so each early return is already a proper refusal, and turns it into Network
 * after the last check has passed. The helpers before it judge the characters of the host.
 */
#include "platform/network_name.h"

#include <cctype>

namespace tev::platform {
namespace {

constexpr char kSeparator[] = "://";
// The longest host name DNS carries.
constexpr std::size_t kLongestHost = 253;

std::string Lower(const std::string& text) {
    std::string lower = text;
    // std::tolower is undefined for a negative char, which a byte above 0x7F can be.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

bool HostNameCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_';
}

// Hex digits, colons and an embedded IPv4 part; a zone ("%3", "%eth0")
// after it. The resolver checks the rest.
bool Ipv6Text(const std::string& text) {
    if (text.empty()) return false;
    std::size_t zone = text.find('%');
    std::string address = text.substr(0, zone);
    // Turns down an IPv4 address in brackets; that form is written without them.
    if (address.find(':') == std::string::npos) return false;
    for (char c : address) {
        if (std::isxdigit(static_cast<unsigned char>(c)) == 0 && c != ':' && c != '.') return false;
    }
    if (zone == std::string::npos) return true;
    std::string name = text.substr(zone + 1);
    if (name.empty()) return false;
    for (char c : name) {
        if (std::isalnum(static_cast<unsigned char>(c)) == 0) return false;
    }
    return true;
}

}  // namespace

bool LooksLikeNetworkName(const std::string& name) { return name.find(kSeparator) != std::string::npos; }

ParsedName ParseNetworkName(const std::string& name) {
    ParsedName parsed;
    std::size_t separator = name.find(kSeparator);
    if (separator == std::string::npos) return parsed;
    parsed.kind = NameKind::Refused;
    parsed.error = ERROR_INVALID_NAME;

    std::string scheme = Lower(name.substr(0, separator));
    if (scheme.empty()) return parsed;
    if (scheme == "tcp") {
        parsed.address.scheme = NetworkScheme::RawTcp;
    } else if (scheme == "rfc2217") {
        parsed.address.scheme = NetworkScheme::Rfc2217;
    } else {
        parsed.error = ERROR_NOT_SUPPORTED;
        return parsed;
    }

    // sizeof counts the terminating null, hence the 1 taken off: the rest starts three characters
    // on.
    std::string rest = name.substr(separator + sizeof kSeparator - 1);
    std::string host;
    std::size_t afterHost;
    if (!rest.empty() && rest[0] == '[') {
        std::size_t close = rest.find(']');
        if (close == std::string::npos) return parsed;
        host = rest.substr(1, close - 1);
        if (!Ipv6Text(host)) return parsed;
        afterHost = close + 1;
    } else {
        afterHost = rest.find(':');
        if (afterHost == std::string::npos) return parsed;
        host = rest.substr(0, afterHost);
        if (host.empty()) return parsed;
        for (char c : host) {
            if (!HostNameCharacter(c)) return parsed;
        }
    }
    if (host.size() > kLongestHost) return parsed;
    // In "[::1]:2217" the bracket closes at 4 and afterHost is 5, the colon; without a port it
    // would equal the size.
    if (afterHost >= rest.size() || rest[afterHost] != ':') return parsed;

    std::string port = rest.substr(afterHost + 1);
    // Five digits make at most 99999, so value cannot overflow before the range check.
    if (port.empty() || port.size() > 5) return parsed;
    unsigned long value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return parsed;
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (value < 1 || value > 65535) return parsed;

    parsed.kind = NameKind::Network;
    parsed.error = 0;
    parsed.address.host = host;
    parsed.address.port = static_cast<std::uint16_t>(value);
    return parsed;
}

}  // namespace tev::platform
