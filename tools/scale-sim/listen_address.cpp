/*
 * Turns the text of a listen address into a host and a port, and a host and port back into text.
 * ParseListenAddress strips the scheme, splits host from port at a bracket or a single colon and
 * hands the digits to ParsePort. It collects the result in a local copy, so a failed parse leaves
 * the caller's address as it was. HostPortText puts back the brackets that the parser took off.
 */
#include "listen_address.h"

#include <cstdlib>

namespace scalesim {

namespace {

bool ParsePort(const std::string& text, unsigned* port) {
    if (text.empty() || text.size() > 5) return false;
    for (char c : text) {
        // strtoul would also take blanks and a sign, so such text is refused before it gets there.
        if (c < '0' || c > '9') return false;
    }
    const unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
    if (value > 65535) return false;
    *port = static_cast<unsigned>(value);
    return true;
}

}  // namespace

bool ParseListenAddress(const std::string& given, ListenAddress* address, std::string* error) {
    // The name a host gives the port is taken as well.
    const std::string scheme = "tcp://";
    const std::string text = given.compare(0, scheme.size(), scheme) == 0 ? given.substr(scheme.size()) : given;
    if (text.find("://") != std::string::npos) {
        *error = "the simulator serves raw TCP only (tcp://): " + given;
        return false;
    }
    // A bare "4001" has no colon and keeps the default host of this struct, 127.0.0.1.
    ListenAddress parsed;
    std::string portText = text;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos) {
            *error = "no ] after the IPv6 address in " + text;
            return false;
        }
        parsed.host = text.substr(1, close - 1);
        if (close + 1 >= text.size() || text[close + 1] != ':') {
            *error = "no :PORT after ] in " + text;
            return false;
        }
        portText = text.substr(close + 2);
    } else {
        const size_t colon = text.rfind(':');
        if (colon != std::string::npos) {
            // A first colon that is not also the last, as in "::1:4001", leaves the split unclear.
            if (text.find(':') != colon) {
                *error = "an IPv6 address needs brackets, e.g. [::1]:4001: " + text;
                return false;
            }
            parsed.host = text.substr(0, colon);
            portText = text.substr(colon + 1);
        }
    }
    if (parsed.host.empty()) {
        *error = "no host before the port in " + text;
        return false;
    }
    if (!ParsePort(portText, &parsed.port)) {
        *error = "not a port number (0..65535): " + portText;
        return false;
    }
    *address = parsed;
    return true;
}

std::string HostPortText(const std::string& host, unsigned port) {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace scalesim
