// The simulator as its own device server: it listens on one TCP port (on
// loopback unless told otherwise) and plays the scale to one client at a
// time, raw TCP, as a device server in raw mode passes a serial line's bytes.
#include "link.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdlib>

namespace scalesim {

namespace {

std::string SocketError(const char* what, int error) {
    return std::string(what) + " failed (Winsock error " + std::to_string(error) + ")";
}

// On a non-blocking socket these errors mean that there is nothing to do right now, not that the
// connection is broken.
bool WouldBlock(int error) { return error == WSAEWOULDBLOCK || error == WSAEINPROGRESS; }

// The numeric flags avoid a name lookup, which could hold up the loop. If the call fails, the
// initial texts stand and the result reads "?:0".
std::string PeerText(const sockaddr_storage& address, int length) {
    char host[NI_MAXHOST] = "?";
    char service[NI_MAXSERV] = "?";
    getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, service, sizeof service,
                NI_NUMERICHOST | NI_NUMERICSERV);
    return HostPortText(host, static_cast<unsigned>(std::strtoul(service, nullptr, 10)));
}

void SetNonBlocking(SOCKET socket) {
    u_long on = 1;
    ioctlsocket(socket, FIONBIO, &on);
}

// Serves at most one client on a listening socket, without threads: Read also accepts, so clients
// come in only while the caller keeps reading. Losing a client is not a link failure; it leaves a
// note and the port stays open for the next one. After Open, only an error from accept ends the
// link.
class TcpLink final : public Link {
public:
    explicit TcpLink(const ListenAddress& address) : address_(address) {}
    // Also cleans up after an Open that stopped halfway, since the members show how far it got.
    // The sockets are closed before WSACleanup, and with nullptr no note is made about the client.
    ~TcpLink() override {
        DropClient(nullptr);
        if (listener_ != INVALID_SOCKET) closesocket(listener_);
        if (started_) WSACleanup();
    }

    bool Open(std::string* failure) override {
        WSADATA data;
        const int startup = WSAStartup(MAKEWORD(2, 2), &data);
        if (startup != 0) {
            *failure = SocketError("WSAStartup", startup);
            return false;
        }
        // WSACleanup may only balance a successful WSAStartup, so the flag is set after the check.
        started_ = true;
        addrinfo hints = {};
        // The host text decides between IPv4 and IPv6; the first address found is the one used.
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        hints.ai_flags = AI_PASSIVE;
        addrinfo* found = nullptr;
        const std::string service = std::to_string(address_.port);
        const int resolved = getaddrinfo(address_.host.c_str(), service.c_str(), &hints, &found);
        if (resolved != 0 || found == nullptr) {
            *failure = "cannot resolve " + address_.host + " (error " + std::to_string(resolved) + ")";
            return false;
        }
        listener_ = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
        // The first error is kept in a variable and the later steps are skipped. It has to be
        // saved before freeaddrinfo, which could change the last error. A listener that is already
        // open is closed by the destructor.
        int error = listener_ == INVALID_SOCKET ? WSAGetLastError() : 0;
        if (error == 0 && bind(listener_, found->ai_addr, static_cast<int>(found->ai_addrlen)) != 0) {
            error = WSAGetLastError();
        }
        freeaddrinfo(found);
        if (error == 0 && listen(listener_, 4) != 0) error = WSAGetLastError();
        if (error != 0) {
            *failure = SocketError(("listening on " + HostPortText(address_.host, address_.port)).c_str(), error);
            return false;
        }
        // Otherwise accept would stop the whole loop, scale and log included, until a client came.
        SetNonBlocking(listener_);
        // The port the system picked for port 0, so that the log names it.
        sockaddr_storage bound = {};
        int length = sizeof bound;
        if (getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
            const std::string text = PeerText(bound, length);
            name_ = "tcp://" + text;
        } else {
            name_ = "tcp://" + HostPortText(address_.host, address_.port);
        }
        return true;
    }

    std::string Name() const override { return name_; }

    bool Read(char* buffer, size_t size, size_t* count, std::string* failure) override {
        *count = 0;
        // Run on each read, even with a client connected, so that further clients are turned away
        // promptly.
        if (!Accept(failure)) return false;
        if (client_ == INVALID_SOCKET) return true;
        const int got = recv(client_, buffer, static_cast<int>(size), 0);
        if (got > 0) {
            *count = static_cast<size_t>(got);
        } else if (got == 0) {
            // A recv of 0 means that the peer closed the connection in an orderly way. The read
            // still succeeds, with nothing received.
            DropClient("left");
        } else {
            const int error = WSAGetLastError();
            if (!WouldBlock(error)) DropClient(("lost (Winsock error " + std::to_string(error) + ")").c_str());
        }
        return true;
    }

    // Starts from the full size, so that without a client, or when the client is lost in send, the
    // bytes count as gone and the caller's queue empties. The failure argument is unused because a
    // lost client does not end the link.
    bool Write(const char* data, size_t size, size_t* written, std::string*) override {
        *written = size;
        if (client_ == INVALID_SOCKET || size == 0) return true;
        const int sent = send(client_, data, static_cast<int>(size), 0);
        if (sent >= 0) {
            *written = static_cast<size_t>(sent);
            return true;
        }
        const int error = WSAGetLastError();
        // The send buffer is full. Reporting 0 keeps the bytes in the caller's queue for another
        // try.
        if (WouldBlock(error)) {
            *written = 0;
        } else {
            DropClient(("lost (Winsock error " + std::to_string(error) + ")").c_str());
        }
        return true;
    }

    bool HasPeer() const override { return client_ != INVALID_SOCKET; }
    unsigned long Sessions() const override { return sessions_; }

    std::vector<std::string> TakeNotes() override {
        std::vector<std::string> notes;
        // Hands over the notes and leaves the list empty, so each one is logged once.
        notes.swap(notes_);
        return notes;
    }

private:
    // Takes waiting connections: the first becomes the client, any other is
    // closed at once (a scale has one line), so that no client waits unseen.
    bool Accept(std::string* failure) {
        // Loops until no connection is waiting. The first one taken becomes the client, and a
        // second one found in the same call is refused like a later one.
        for (;;) {
            sockaddr_storage peer = {};
            int length = sizeof peer;
            const SOCKET accepted = accept(listener_, reinterpret_cast<sockaddr*>(&peer), &length);
            if (accepted == INVALID_SOCKET) {
                const int error = WSAGetLastError();
                // A reset here means that a waiting client gave up before it was accepted; the
                // listener itself still works.
                if (WouldBlock(error) || error == WSAECONNRESET) return true;
                *failure = SocketError("accept", error);
                return false;
            }
            const std::string who = PeerText(peer, length);
            if (client_ != INVALID_SOCKET) {
                closesocket(accepted);
                notes_.push_back("refused a second client, " + who + ": " + clientName_ + " is connected");
                continue;
            }
            // recv and send on this socket must return at once as well, or a slow client would
            // stall the loop.
            SetNonBlocking(accepted);
            // A weight line goes out as soon as it is written, not with the next.
            BOOL noDelay = TRUE;
            setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
            client_ = accepted;
            clientName_ = who;
            // Never lowered when a client leaves, so a client that replaces another between two
            // looks still changes the number.
            ++sessions_;
            notes_.push_back("client " + who + " connected");
        }
    }

    // Does nothing without a client, so it can be called at any time. The note needs the name, so
    // the name is cleared last.
    void DropClient(const char* why) {
        if (client_ == INVALID_SOCKET) return;
        closesocket(client_);
        client_ = INVALID_SOCKET;
        if (why != nullptr) notes_.push_back("client " + clientName_ + " " + why);
        clientName_.clear();
    }

    ListenAddress address_;
    bool started_ = false;
    SOCKET listener_ = INVALID_SOCKET;
    SOCKET client_ = INVALID_SOCKET;
    unsigned long sessions_ = 0;
    std::string name_;
    std::string clientName_;
    std::vector<std::string> notes_;
};

}  // namespace

std::unique_ptr<Link> MakeTcpLink(const ListenAddress& address) {
    return std::unique_ptr<Link>(new TcpLink(address));
}

}  // namespace scalesim
