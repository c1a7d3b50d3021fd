// The scale's end of the cable: a serial port (the far end of a pty pair, a
// null-modem pair, or the line a device server such as ser2net serves), or a
// TCP port the simulator serves itself, as a device server would.
#ifndef TEV_TOOLS_SCALE_LINK_H
#define TEV_TOOLS_SCALE_LINK_H

#include "line_text.h"
#include "listen_address.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace scalesim {

class Link {
public:
    virtual ~Link() = default;

    // False with *failure set when the port cannot be opened or served.
    virtual bool Open(std::string* failure) = 0;

    // The name the log gives this end: "COM5", "tcp://127.0.0.1:4001".
    virtual std::string Name() const = 0;

    // Takes what has arrived without waiting (*count 0 for nothing); false
    // with *failure set when the link is gone for good.
    virtual bool Read(char* buffer, size_t size, size_t* count, std::string* failure) = 0;

    // Writes what the link takes now without waiting; false with *failure
    // set when the link is gone for good. Without a peer the bytes are
    // dropped, as a line nobody listens to drops them.
    virtual bool Write(const char* data, size_t size, size_t* written, std::string* failure) = 0;

    // Whether someone is at the other end: a serial line always counts as
    // wired, a TCP port only while a client is connected.
    virtual bool HasPeer() const = 0;

    // Counts the peers served so far (a serial line: always 1), so that a
    // client that came between two looks is told from the one before it.
    virtual unsigned long Sessions() const { return 1; }

    // What happened since the last call that the log should show (a client
    // came or went).
    virtual std::vector<std::string> TakeNotes() { return {}; }
};

std::unique_ptr<Link> MakeSerialLink(const std::string& port, unsigned baud, const linetext::CharFormat& format);
std::unique_ptr<Link> MakeTcpLink(const ListenAddress& address);

}  // namespace scalesim

#endif
