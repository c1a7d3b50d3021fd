/*
 * Makes a TCP connection behave like a serial port opened for overlapped I/O. Open resolves,
 * connects and starts a thread in IoLoop; the calls then keep at most one pending read, write and
 * event wait. Received bytes go through received_ or straight into the reader's buffer, outgoing
 * ones through out_ and Flush, and CompleteWhatCan ends whatever has its result. The socket
 * signals one event at a time: Watch picks the thread's, or that of a lone pending read, whose
 * waiter then receives through Progress. mutex_ guards this state; gone_ marks a lost connection,
 * closing_ a closed port.
 */
#include "platform/network_port.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <vector>

namespace tev::platform {
namespace {

// The status values a driver leaves in OVERLAPPED.Internal.
constexpr ULONG_PTR kStatusSuccess = 0;
constexpr ULONG_PTR kStatusPending = 0x00000103;
// Counts as success in Result; the byte count tells how far the write got.
constexpr ULONG_PTR kStatusTimeout = 0x00000102;
constexpr ULONG_PTR kStatusCancelled = 0xC0000120;
constexpr ULONG_PTR kStatusPipeBroken = 0xC000014B;

// Received bytes the port holds before it stops reading the socket: then
// the server's sends wait in TCP, and nothing is dropped.
constexpr std::size_t kReceiveLimit = 64 * 1024;
constexpr int kRecvBlock = 16 * 1024;
// A server that never reads would otherwise grow the answers to its own
// negotiation without end.
constexpr std::size_t kOutLimit = 1024 * 1024;

constexpr DWORD kSioKeepAliveValues = 0x98000004;
struct KeepAliveValues {
    u_long onoff;
    u_long keepalivetime;
    u_long keepaliveinterval;
};

// Waiters poll Internal without the mutex, so the byte count must be in place before the status
// stops being pending. signal is false while the reader's own thread is inside Read or Progress:
// it looks at the status next and needs no event.
void Complete(OVERLAPPED* overlapped, ULONG_PTR status, DWORD transferred, bool signal = true) {
    overlapped->InternalHigh = transferred;
    ::MemoryBarrier();
    overlapped->Internal = status;
    // Last, so that a waiter woken by it finds the final status.
    if (signal && overlapped->hEvent != nullptr) ::SetEvent(overlapped->hEvent);
}

// For a write or an event wait, before it can complete: a reset any later could wipe out the
// completion's signal.
void BeginPending(OVERLAPPED* overlapped) {
    overlapped->Internal = kStatusPending;
    overlapped->InternalHigh = 0;
    if (overlapped->hEvent != nullptr) ::ResetEvent(overlapped->hEvent);
}

BOOL Fail(DWORD error) {
    ::SetLastError(error);
    return FALSE;
}

struct Endpoint {
    sockaddr_storage address{};
    int length = 0;
    int family = AF_INET;
};

// The addresses to try, in the resolver's order. 0, or a Winsock code.
DWORD Resolve(const WinsockFunctions& ws, const NetworkAddress& address, std::vector<Endpoint>& found) {
    // Null where the system has no getaddrinfo; the code after this block then does the lookup.
    if (ws.getaddrinfo != nullptr) {
        ADDRINFOA hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        char service[8];
        wsprintfA(service, "%u", static_cast<unsigned>(address.port));
        ADDRINFOA* list = nullptr;
        int result = ws.getaddrinfo(address.host.c_str(), service, &hints, &list);
        if (result != 0) return static_cast<DWORD>(result);
        for (ADDRINFOA* at = list; at != nullptr; at = at->ai_next) {
            if (at->ai_addr == nullptr || at->ai_addrlen > sizeof(sockaddr_storage)) continue;
            if (at->ai_family != AF_INET && at->ai_family != AF_INET6) continue;
            Endpoint endpoint;
            std::memcpy(&endpoint.address, at->ai_addr, at->ai_addrlen);
            endpoint.length = static_cast<int>(at->ai_addrlen);
            endpoint.family = at->ai_family;
            found.push_back(endpoint);
        }
        ws.freeaddrinfo(list);
        return found.empty() ? static_cast<DWORD>(WSAHOST_NOT_FOUND) : 0;
    }
    // Before Windows XP: IPv4 only.
    if (address.host.find(':') != std::string::npos) return WSAEAFNOSUPPORT;
    sockaddr_in in{};
    in.sin_family = AF_INET;
    // Network byte order, swapped by hand: 2217 is 0x08A9, becomes 0xA908 and lies in memory as 08
    // A9.
    in.sin_port = static_cast<u_short>((address.port >> 8) | ((address.port & 0xFF) << 8));
    unsigned long numeric = ws.inetAddr(address.host.c_str());
    if (numeric != INADDR_NONE) {
        in.sin_addr.s_addr = numeric;
    } else {
        hostent* host = ws.gethostbyname(address.host.c_str());
        if (host == nullptr || host->h_addrtype != AF_INET || host->h_addr_list[0] == nullptr) {
            // A host found without an IPv4 address may leave no error code; 0 would pass for
            // success.
            DWORD error = static_cast<DWORD>(ws.lastError());
            return error != 0 ? error : static_cast<DWORD>(WSAHOST_NOT_FOUND);
        }
        std::memcpy(&in.sin_addr, host->h_addr_list[0], sizeof in.sin_addr);
    }
    Endpoint endpoint;
    std::memcpy(&endpoint.address, &in, sizeof in);
    endpoint.length = sizeof in;
    found.push_back(endpoint);
    return 0;
}

// A name lookup on a thread of its own, so that a resolver that takes
// longer than the connect time-out (a DNS server that does not answer) does
// not hold Connect past it: the lookup is then left to finish by itself.
struct Lookup {
    // One reference for ResolveWithin, one for the thread; whoever lets go last frees the object,
    // in either order.
    std::atomic<int> references{2};
    const WinsockFunctions* ws = nullptr;
    NetworkAddress address;
    std::vector<Endpoint> found;
    DWORD error = 0;
    HANDLE done = nullptr;

    void Release() {
        // fetch_sub returns the count before it: 1 means this was the last holder. The event is
        // closed no earlier, because a late thread still sets it.
        if (references.fetch_sub(1) != 1) return;
        if (done != nullptr) ::CloseHandle(done);
        delete this;
    }
};

DWORD RunLookup(void* raw) {
    auto* lookup = static_cast<Lookup*>(raw);
    try {
        lookup->error = Resolve(*lookup->ws, lookup->address, lookup->found);
    } catch (const std::bad_alloc&) {
        lookup->error = ERROR_NOT_ENOUGH_MEMORY;
    }
    ::SetEvent(lookup->done);
    lookup->Release();
    return 0;
}

// A numeric address needs no resolver, and no thread.
bool NumericHost(const std::string& host) {
    if (host.find(':') != std::string::npos) return true;
    for (char c : host) {
        if ((c < '0' || c > '9') && c != '.') return false;
    }
    return true;
}

DWORD ResolveWithin(const WinsockFunctions& ws, const NetworkAddress& address, ThreadApi& threads,
                    DWORD timeoutMs, std::vector<Endpoint>& found) {
    if (NumericHost(address.host)) return Resolve(ws, address, found);
    auto* lookup = new (std::nothrow) Lookup;
    if (lookup == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    lookup->done = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (lookup->done == nullptr) {
        DWORD error = ::GetLastError();
        delete lookup;
        return error;
    }
    lookup->ws = &ws;
    lookup->address = address;
    DWORD threadId = 0;
    HANDLE thread = threads.StartThread(&RunLookup, lookup, THREAD_PRIORITY_NORMAL, &threadId);
    if (thread == nullptr) {
        DWORD error = ::GetLastError();
        // No thread took the second reference, so it is struck off before the release.
        lookup->references.store(1);
        lookup->Release();
        return error;
    }
    ::CloseHandle(thread);
    DWORD error = WSAETIMEDOUT;
    // The results may be touched only once done is set; after a time-out the thread can still be
    // writing them.
    if (::WaitForSingleObject(lookup->done, timeoutMs) == WAIT_OBJECT_0) {
        error = lookup->error;
        found.swap(lookup->found);
    }
    lookup->Release();
    return error;
}

// A non-blocking connect to each address in turn, all within the time-out;
// the socket is left in event-select mode on event. 0, or a Winsock code.
DWORD ConnectWithin(const WinsockFunctions& ws, const std::vector<Endpoint>& endpoints, HANDLE event,
                    DWORD began, SOCKET* connected) {
    DWORD error = WSAETIMEDOUT;
    for (const Endpoint& endpoint : endpoints) {
        // began was taken before the name lookup, so both share one time-out. The unsigned
        // difference survives a wrap of the tick count: from 0xFFFFFF00 to 0x100 is 0x200, 512 ms.
        DWORD spent = ::GetTickCount() - began;
        if (spent >= kConnectTimeoutMs) return WSAETIMEDOUT;
        SOCKET s = ws.socket(endpoint.family, SOCK_STREAM, IPPROTO_TCP);
        if (s == INVALID_SOCKET) {
            error = static_cast<DWORD>(ws.lastError());
            continue;
        }
        ::ResetEvent(event);
        // Selecting an event also makes the socket non-blocking, so connect returns at once with
        // WSAEWOULDBLOCK. The reset above clears what an earlier address left.
        if (ws.eventSelect(s, event, FD_CONNECT) != 0) {
            error = static_cast<DWORD>(ws.lastError());
            ws.closesocket(s);
            continue;
        }
        if (ws.connect(s, reinterpret_cast<const sockaddr*>(&endpoint.address), endpoint.length) == 0) {
            *connected = s;
            return 0;
        }
        error = static_cast<DWORD>(ws.lastError());
        if (error != WSAEWOULDBLOCK) {
            ws.closesocket(s);
            continue;
        }
        // An address that is refused quickly leaves time for the next one; one that stays silent
        // uses up the rest, and the loop ends with it.
        DWORD waited = ::WaitForSingleObject(event, kConnectTimeoutMs - spent);
        WSANETWORKEVENTS happened{};
        if (waited != WAIT_OBJECT_0 || ws.enumNetworkEvents(s, event, &happened) != 0 ||
            (happened.lNetworkEvents & FD_CONNECT) == 0) {
            ws.closesocket(s);
            return WSAETIMEDOUT;
        }
        error = static_cast<DWORD>(happened.iErrorCode[FD_CONNECT_BIT]);
        if (error == 0) {
            *connected = s;
            return 0;
        }
        ws.closesocket(s);
    }
    return error;
}

// A status added above needs a case here, or its caller gets ERROR_GEN_FAILURE.
DWORD ErrorOfStatus(ULONG_PTR status) {
    switch (status) {
        case kStatusCancelled:
            return ERROR_OPERATION_ABORTED;
        case kStatusPipeBroken:
            return ERROR_BROKEN_PIPE;
        default:
            return ERROR_GEN_FAILURE;
    }
}

}  // namespace

NetworkPort::NetworkPort(const WinsockFunctions& winsock, NetworkScheme scheme)
    : ws_(winsock), scheme_(scheme) {
    // What GetState answers until SetState is first called: 9600 baud, 8 data bits, no parity, one
    // stop bit, DTR and RTS on.
    dcb_.DCBlength = sizeof(DCB);
    dcb_.BaudRate = CBR_9600;
    dcb_.fBinary = 1;
    dcb_.fDtrControl = DTR_CONTROL_ENABLE;
    dcb_.fRtsControl = RTS_CONTROL_ENABLE;
    dcb_.ByteSize = 8;
    dcb_.Parity = NOPARITY;
    dcb_.StopBits = ONESTOPBIT;
}

// Runs on whichever thread drops the last reference. Open also ends here when it fails halfway, so
// each handle may still be unset.
NetworkPort::~NetworkPort() {
    if (socket_ != INVALID_SOCKET) ws_.closesocket(socket_);
    if (socketEvent_ != nullptr) ::CloseHandle(socketEvent_);
    if (wakeEvent_ != nullptr) ::CloseHandle(wakeEvent_);
    if (modemKnownEvent_ != nullptr) ::CloseHandle(modemKnownEvent_);
}

// Null on failure with *error set. Giving up the local pointer frees whatever had been set up
// until then.
std::shared_ptr<NetworkPort> NetworkPort::Open(const NetworkAddress& address, ThreadApi& threads,
                                               DWORD* error) {
    const WinsockFunctions* ws = Winsock(error);
    if (ws == nullptr) return nullptr;
    std::shared_ptr<NetworkPort> port;
    std::vector<Endpoint> endpoints;
    DWORD began = ::GetTickCount();
    try {
        port.reset(new NetworkPort(*ws, address.scheme));
        *error = ResolveWithin(*ws, address, threads, kConnectTimeoutMs, endpoints);
    } catch (const std::bad_alloc&) {
        *error = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    if (*error != 0) return nullptr;
    port->socketEvent_ = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Auto-reset, since one wake serves one round of the loop. The other two are manual-reset:
    // modemKnownEvent_ stays set after the first notification, so later ModemStatus calls do not
    // wait.
    port->wakeEvent_ = ::CreateEventA(nullptr, FALSE, FALSE, nullptr);
    port->modemKnownEvent_ = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (port->socketEvent_ == nullptr || port->wakeEvent_ == nullptr || port->modemKnownEvent_ == nullptr) {
        *error = ::GetLastError();
        return nullptr;
    }
    *error = ConnectWithin(*ws, endpoints, port->socketEvent_, began, &port->socket_);
    if (*error != 0) return nullptr;

    SOCKET s = port->socket_;
    // Frames are small and a reply is awaited: none may sit in Nagle's buffer.
    BOOL on = TRUE;
    ws->setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    ws->setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on);
    KeepAliveValues keepAlive{1, kKeepAliveIdleMs, kKeepAliveIntervalMs};
    DWORD unused = 0;
    ws->ioctl(s, kSioKeepAliveValues, &keepAlive, sizeof keepAlive, nullptr, 0, &unused, nullptr, nullptr);
    ::ResetEvent(port->socketEvent_);
    // Replaces the selection for FD_CONNECT, as a socket has just one. selected_ records from here
    // on which event the socket signals.
    if (ws->eventSelect(s, port->socketEvent_, FD_READ | FD_WRITE | FD_CLOSE) != 0) {
        *error = static_cast<DWORD>(ws->lastError());
        return nullptr;
    }
    port->selected_ = port->socketEvent_;
    try {
        port->block_.resize(kRecvBlock);
    } catch (const std::bad_alloc&) {
        *error = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    if (port->Telnet()) {
        std::lock_guard<std::mutex> lock(port->mutex_);
        port->QueueOut(TelnetCodec::Opening());
        // Every change of the modem lines, as the RFC's mask has them.
        port->QueueOut(TelnetCodec::ComPortCommand(telnet::kSetModemStateMask, 0xFF, 1));
        port->QueueOut(TelnetCodec::ComPortCommand(
            telnet::kSetLineStateMask,
            telnet::kLineBreak | telnet::kLineFraming | telnet::kLineParity | telnet::kLineOverrun, 1));
        port->Flush();
    }

    // The thread gets a reference of its own through the heap, so the port outlives its last user
    // until IoLoop has returned. Run deletes the holder.
    auto* self = new (std::nothrow) std::shared_ptr<NetworkPort>(port);
    if (self == nullptr) {
        *error = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    DWORD threadId = 0;
    HANDLE thread = threads.StartThread(&NetworkPort::Run, self,
                                        THREAD_PRIORITY_HIGHEST, &threadId);
    if (thread == nullptr) {
        *error = ::GetLastError();
        delete self;
        return nullptr;
    }
    ::CloseHandle(thread);
    port->opened_ = ::GetTickCount();
    return port;
}

DWORD NetworkPort::Run(void* self) {
    // The reference moves to this stack frame and is dropped when the loop has ended.
    std::shared_ptr<NetworkPort> port = std::move(*static_cast<std::shared_ptr<NetworkPort>*>(self));
    delete static_cast<std::shared_ptr<NetworkPort>*>(self);
    return port->IoLoop();
}

// Each round works out its time-out under the mutex, waits without it, then does under it whatever
// has become possible. It ends when Close has set closing_.
DWORD NetworkPort::IoLoop() {
    for (;;) {
        DWORD timeout = INFINITE;
        bool watching;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (closing_) break;
            // Once the connection is gone nothing resets socketEvent_ any more; waiting on it
            // could return at once, over and over.
            watching = !gone_ && selected_ == socketEvent_;
            if (write_ != nullptr && write_->limitMs != 0) {
                // A limit of 500 ms on a write issued 200 ms ago leaves 300; an overdue write
                // gives 0, and the round goes on to end it.
                DWORD spent = ::GetTickCount() - write_->issued;
                timeout = spent >= write_->limitMs ? 0 : write_->limitMs - spent;
            }
        }
        // wakeEvent_ comes first, as a count of 1 leaves out the second.
        const HANDLE waits[] = {wakeEvent_, socketEvent_};
        ::WaitForMultipleObjects(watching ? 2 : 1, waits, FALSE, timeout);
        std::lock_guard<std::mutex> lock(mutex_);
        if (closing_) break;
        // While a read's waiter watches the socket it is that waiter's to receive.
        if (!gone_ && selected_ == socketEvent_) {
            WSANETWORKEVENTS happened{};
            // Called for what it does, not for what it reports: it resets the event and clears the
            // record of what happened. Done before receiving, so that bytes arriving after the
            // last recv signal it anew.
            ws_.enumNetworkEvents(socket_, socketEvent_, &happened);
            for (;;) {
                // While paused no recv is made, and without one FD_READ is not signalled again; so
                // whoever empties the queue has to set wakeEvent_, as DeliverFromQueue and Purge
                // do.
                readingPaused_ = received_.size() - receivedOffset_ >= kReceiveLimit;
                if (readingPaused_ || !ReceiveNow()) break;
                CompleteWhatCan();
            }
        }
        Flush();
        CompleteWhatCan();
        Watch();
    }
    return 0;
}

// One recv, with mutex_ held. True means bytes came off the socket, even if Telnet decoding left
// no data for the reader; false means nothing there now, or the connection is gone.
bool NetworkPort::ReceiveNow() {
    if (gone_ || closing_) return false;
    // Raw TCP bytes need no decoding: they go where the read wants them.
    bool straight = !Telnet() && read_ != nullptr && read_->size > 0 && received_.size() == receivedOffset_;
    // Straight only with an empty queue, as queued bytes came first, and with a size above 0,
    // since a recv into no room returns 0 and would look like the server's close.
    char* into = straight ? reinterpret_cast<char*>(read_->buffer) : &block_[0];
    int room = straight ? static_cast<int>(std::min<DWORD>(read_->size, kRecvBlock)) : kRecvBlock;
    int got = ws_.recv(socket_, into, room, 0);
    // 0 is the server's orderly close; WSAEWOULDBLOCK just means no bytes right now.
    if (got == 0 || (got < 0 && ws_.lastError() != WSAEWOULDBLOCK)) {
        gone_ = true;
        return false;
    }
    if (got < 0) return false;
    if (straight) {
        Complete(read_->overlapped, kStatusSuccess, static_cast<DWORD>(got), !readerHere_);
        read_.reset();
        return true;
    }
    if (Telnet()) {
        decoded_.clear();
        reply_.clear();
        codec_.Receive(reinterpret_cast<const std::uint8_t*>(block_.data()), static_cast<std::size_t>(got),
                       decoded_, reply_);
        received_.append(decoded_);
        if (!reply_.empty()) QueueOut(reply_);
        NoteServerState();
    } else {
        received_.append(block_.data(), static_cast<std::size_t>(got));
    }
    return true;
}

// Stops as soon as the read is done, so that later bytes stay in the socket for the next one.
// Flush sends the Telnet replies that came up, and the last step fails the read if the connection
// was found gone.
void NetworkPort::ReceiveForRead() {
    while (read_ != nullptr && ReceiveNow()) CompleteWhatCan();
    Flush();
    CompleteWhatCan();
}

void NetworkPort::Watch() {
    if (gone_ || closing_) return;
    // The thread must have the socket for event waits and for sending: a reader waiting on its own
    // event would notice neither.
    bool threadNeeded = wait_ != nullptr || write_ != nullptr || !out_.empty();
    HANDLE want = selected_;
    if (threadNeeded || (read_ != nullptr && read_->overlapped->hEvent == nullptr)) {
        want = socketEvent_;
    } else if (read_ != nullptr) {
        // A lone read has the socket signal its event directly, which saves the detour through the
        // thread.
        want = read_->overlapped->hEvent;
    }
    // With nothing outstanding the socket stays as it is: a read that ends
    // is followed by the next one, on the same event.
    if (want == selected_) return;
    bool toThread = want == socketEvent_;
    // For a reader FD_WRITE is left out: there is nothing to send, and it would be woken for
    // nothing.
    if (ws_.eventSelect(socket_, want, toThread ? FD_READ | FD_WRITE | FD_CLOSE : FD_READ | FD_CLOSE) != 0) {
        // Left with no one to watch it, the socket would stall the port.
        if (toThread) {
            gone_ = true;
            CompleteWhatCan();
        }
        return;
    }
    selected_ = want;
    // The thread may be waiting on wakeEvent_ alone and must take socketEvent_ into its next wait.
    if (toThread) {
        ::SetEvent(wakeEvent_);
    } else {
        // What came before the switch signalled the thread's event: taken now.
        ReceiveForRead();
    }
}

void NetworkPort::NoteServerState() {
    if (codec_.ModemNotifications() != modemNotifications_) {
        modemNotifications_ = codec_.ModemNotifications();
        ::SetEvent(modemKnownEvent_);
        DWORD lines = codec_.ModemState() & (MS_CTS_ON | MS_DSR_ON | MS_RING_ON | MS_RLSD_ON);
        // Lines that differ from last time: CTS on (0x10), then CTS and DSR on (0x30), gives 0x20
        // and so EV_DSR. The events gather in eventHistory_ whatever the mask is; CompleteWhatCan
        // applies it.
        DWORD changed = lines ^ modemLines_;
        if ((changed & MS_CTS_ON) != 0) eventHistory_ |= EV_CTS;
        if ((changed & MS_DSR_ON) != 0) eventHistory_ |= EV_DSR;
        if ((changed & MS_RLSD_ON) != 0) eventHistory_ |= EV_RLSD;
        if ((changed & MS_RING_ON) != 0) eventHistory_ |= EV_RING;
        modemLines_ = lines;
    }
    std::uint8_t errors = codec_.TakeLineErrors();
    if (errors != 0) {
        if ((errors & telnet::kLineFraming) != 0) lineErrors_ |= CE_FRAME;
        if ((errors & telnet::kLineParity) != 0) lineErrors_ |= CE_RXPARITY;
        if ((errors & telnet::kLineOverrun) != 0) lineErrors_ |= CE_OVERRUN;
        if ((errors & telnet::kLineBreak) != 0) {
            lineErrors_ |= CE_BREAK;
            eventHistory_ |= EV_BREAK;
        }
        // A break alone raises EV_BREAK and not EV_ERR.
        if ((errors & ~telnet::kLineBreak) != 0) eventHistory_ |= EV_ERR;
    }
}

// What does not fit is dropped whole, as half a command would garble the stream. queuedTotal_
// minus sentTotal_ stays equal to the size of out_; the positions in EndWrite rest on that.
void NetworkPort::QueueOut(const std::string& bytes) {
    if (out_.size() + bytes.size() > kOutLimit) return;
    out_.append(bytes);
    queuedTotal_ += bytes.size();
}

void NetworkPort::Flush() {
    if (gone_ || closing_) return;
    while (!out_.empty()) {
        int length = static_cast<int>(std::min<std::size_t>(out_.size(), 64 * 1024));
        int sent = ws_.send(socket_, out_.data(), length, 0);
        if (sent > 0) {
            out_.erase(0, static_cast<std::size_t>(sent));
            sentTotal_ += static_cast<std::uint64_t>(sent);
            continue;
        }
        // Would block: FD_WRITE wakes the thread when there is room again.
        if (sent < 0 && ws_.lastError() != WSAEWOULDBLOCK) gone_ = true;
        return;
    }
}

// Copies what is there, up to the read's size: 100 queued and 30 asked for give 30 and leave
// receivedOffset_ at 30 with 70 to come. Moving the offset saves shifting the rest on each read;
// the used part is cut off once it exceeds the limit.
void NetworkPort::DeliverFromQueue(PendingRead& read) {
    std::size_t queued = received_.size() - receivedOffset_;
    DWORD count = static_cast<DWORD>(std::min<std::size_t>(queued, read.size));
    std::memcpy(read.buffer, received_.data() + receivedOffset_, count);
    receivedOffset_ += count;
    if (receivedOffset_ == received_.size()) {
        received_.clear();
        receivedOffset_ = 0;
    } else if (receivedOffset_ > kReceiveLimit) {
        received_.erase(0, receivedOffset_);
        receivedOffset_ = 0;
    }
    // The thread stopped receiving at the limit and waits for this wake to go on.
    if (readingPaused_ && received_.size() - receivedOffset_ < kReceiveLimit) {
        readingPaused_ = false;
        ::SetEvent(wakeEvent_);
    }
    Complete(read.overlapped, kStatusSuccess, count, !readerHere_);
}

// Ends the pending write: the bytes of it that have not gone yet stay
// unsent, except the second half of an escaped 0xFF whose first half went,
// which would otherwise make a Telnet command of the next byte.
void NetworkPort::EndWrite(ULONG_PTR status) {
    PendingWrite& write = *write_;
    const auto* data = reinterpret_cast<const std::uint8_t*>(write.data.data());
    // Positions count the bytes queued for the socket since the opening. Commands queued earlier
    // may still be ahead of the write; then none of it has gone.
    std::uint64_t sentOfWrite = sentTotal_ > write.start ? sentTotal_ - write.start : 0;
    DWORD count = static_cast<DWORD>(write.data.size());
    if (sentTotal_ < write.end) {
        std::size_t whole = 0;
        std::size_t wire = 0;
        // Counts the data bytes that went, the last one possibly by half. Telnet data 41 FF 42
        // goes out as 41 FF FF 42; with start 10, end 14 and sentTotal_ 12, whole is 2 and wire 3.
        // keepUpTo is then 13, so one byte, the second FF, stays in out_ and one, the 42, is
        // dropped.
        while (whole < write.data.size() && wire < sentOfWrite) {
            wire += Telnet() && data[whole] == telnet::kIac ? 2 : 1;
            ++whole;
        }
        count = static_cast<DWORD>(whole);
        // Unsent bytes of the write sit at the front of out_, before
        // anything queued after it.
        std::uint64_t keepUpTo = write.start + wire;
        std::size_t dropFrom = static_cast<std::size_t>(keepUpTo - sentTotal_);
        std::size_t dropCount = static_cast<std::size_t>(write.end - keepUpTo);
        if (dropFrom <= out_.size()) out_.erase(dropFrom, dropCount);
        // Keeps the totals in step with out_. No other write is pending whose positions this could
        // shift.
        queuedTotal_ -= dropCount;
    }
    Complete(write.overlapped, status, count);
    write_.reset();
}

void NetworkPort::CompleteWhatCan() {
    std::size_t queued = received_.size() - receivedOffset_;
    // Any queued byte ends the read, however many it asked for. The queue comes before gone_, so
    // that bytes received before the loss still reach the reader.
    if (read_ != nullptr && queued > 0) {
        DeliverFromQueue(*read_);
        read_.reset();
    } else if (read_ != nullptr && gone_) {
        Complete(read_->overlapped, kStatusPipeBroken, 0, !readerHere_);
        read_.reset();
    }
    // Counted again: bytes the read just took must not raise EV_RXCHAR.
    queued = received_.size() - receivedOffset_;
    if (wait_ != nullptr) {
        // EV_RXCHAR follows from the queue itself and is not kept in the history.
        DWORD events = eventHistory_ & commMask_ & ~static_cast<DWORD>(EV_RXCHAR);
        if ((commMask_ & EV_RXCHAR) != 0 && queued > 0) events |= EV_RXCHAR;
        if (events != 0) {
            // Events outside the mask stay for a later wait.
            eventHistory_ &= ~events;
            *wait_->mask = events;
            Complete(wait_->overlapped, kStatusSuccess, 0);
            wait_.reset();
        } else if (gone_) {
            *wait_->mask = 0;
            Complete(wait_->overlapped, kStatusPipeBroken, 0);
            wait_.reset();
        }
    }
    if (write_ != nullptr) {
        // Tested first: a write whose last byte has gone is a success even if the connection or
        // the time ran out since.
        if (sentTotal_ >= write_->end) {
            EndWrite(kStatusSuccess);
        } else if (gone_) {
            EndWrite(kStatusPipeBroken);
        } else if (write_->limitMs != 0 && ::GetTickCount() - write_->issued >= write_->limitMs) {
            // As a driver's write time-out: a success with fewer bytes.
            EndWrite(kStatusTimeout);
        }
    }
}

// Tries to finish on the calling thread: from the queue, then from the socket, and only then
// leaves the read pending. One read at a time; the buffer and overlapped must stay valid until it
// completes.
BOOL NetworkPort::Read(void* buffer, DWORD size, DWORD* transferred, OVERLAPPED* overlapped) {
    if (overlapped == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> lock(mutex_);
    if (transferred != nullptr) *transferred = 0;
    if (read_ != nullptr || closing_) return Fail(ERROR_INVALID_PARAMETER);
    std::unique_ptr<PendingRead> read(new (std::nothrow) PendingRead);
    if (read == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    read->overlapped = overlapped;
    read->thread = ::GetCurrentThreadId();
    read->buffer = static_cast<unsigned char*>(buffer);
    read->size = size;
    // A read that completes here leaves its event as it was: the caller has
    // the result at once and waits for nothing. One that pends resets it.
    std::size_t queued = received_.size() - receivedOffset_;
    overlapped->Internal = kStatusPending;
    overlapped->InternalHigh = 0;
    // Completions of the read from here on happen on the reader's own thread and set no event.
    readerHere_ = true;
    if (queued > 0 || size == 0) {
        DeliverFromQueue(*read);
        readerHere_ = false;
        if (transferred != nullptr) *transferred = static_cast<DWORD>(overlapped->InternalHigh);
        return TRUE;
    }
    if (gone_) {
        readerHere_ = false;
        overlapped->Internal = kStatusPipeBroken;
        return Fail(ERROR_BROKEN_PIPE);
    }
    read_ = std::move(read);
    ReceiveForRead();
    if (read_ != nullptr) {
        // It waits: readiness from now on must reach the event, and what
        // came before the reset is received after it.
        if (overlapped->hEvent != nullptr) ::ResetEvent(overlapped->hEvent);
        ReceiveForRead();
        // Watch may receive as well and finish the read, hence the test of read_ below.
        if (read_ != nullptr) Watch();
    }
    readerHere_ = false;
    if (read_ != nullptr) return Fail(ERROR_IO_PENDING);
    if (overlapped->Internal != kStatusSuccess) return Fail(ErrorOfStatus(overlapped->Internal));
    if (transferred != nullptr) *transferred = static_cast<DWORD>(overlapped->InternalHigh);
    return TRUE;
}

// Queues the bytes and sends what the socket takes at once; the thread sends the rest. The data is
// copied, so the caller's buffer is not needed after the return.
BOOL NetworkPort::Write(const void* buffer, DWORD size, DWORD* transferred, OVERLAPPED* overlapped) {
    if (overlapped == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> lock(mutex_);
    if (transferred != nullptr) *transferred = 0;
    if (write_ != nullptr || closing_) return Fail(ERROR_INVALID_PARAMETER);
    if (gone_) return Fail(ERROR_NOT_READY);
    std::unique_ptr<PendingWrite> write(new (std::nothrow) PendingWrite);
    if (write == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    std::string wire;
    try {
        write->data.assign(reinterpret_cast<const char*>(bytes), size);
        if (Telnet()) {
            TelnetCodec::EscapeData(bytes, size, wire);
        } else {
            wire = write->data;
        }
    } catch (const std::bad_alloc&) {
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    write->overlapped = overlapped;
    write->thread = ::GetCurrentThreadId();
    write->start = queuedTotal_;
    // Not through QueueOut, which would drop a large write without a word.
    out_.append(wire);
    queuedTotal_ += wire.size();
    write->end = queuedTotal_;
    write->issued = ::GetTickCount();
    // 64 bits, as multiplier times size can exceed 32. A multiplier of 10, a constant of 500 and
    // 100 bytes give 1500 ms; both settings at 0 give 0, no limit.
    std::uint64_t limit = static_cast<std::uint64_t>(timeouts_.WriteTotalTimeoutMultiplier) * size +
                          timeouts_.WriteTotalTimeoutConstant;
    // Stays below INFINITE, which IoLoop would take as a wait without end.
    write->limitMs = limit > 0xFFFFFFF0u ? 0xFFFFFFF0u : static_cast<DWORD>(limit);
    BeginPending(overlapped);
    write_ = std::move(write);
    Flush();
    if (sentTotal_ >= write_->end) {
        EndWrite(kStatusSuccess);
        if (transferred != nullptr) *transferred = size;
        return TRUE;
    }
    ::SetEvent(wakeEvent_);
    // The wake above lets the thread count in the write's time-out, or end the write if Flush
    // found the connection gone; Watch gives it the socket back for FD_WRITE.
    Watch();
    return Fail(ERROR_IO_PENDING);
}

// mask is kept and written when the wait ends, so it must stay valid until then.
BOOL NetworkPort::WaitEvent(DWORD* mask, OVERLAPPED* overlapped) {
    if (overlapped == nullptr || mask == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> lock(mutex_);
    if (wait_ != nullptr || closing_) return Fail(ERROR_INVALID_PARAMETER);
    std::unique_ptr<PendingWait> wait(new (std::nothrow) PendingWait);
    if (wait == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    *mask = 0;
    wait->overlapped = overlapped;
    wait->thread = ::GetCurrentThreadId();
    wait->mask = mask;
    BeginPending(overlapped);
    wait_ = std::move(wait);
    CompleteWhatCan();
    if (wait_ == nullptr) {
        if (overlapped->Internal == kStatusSuccess) return TRUE;
        return Fail(ErrorOfStatus(overlapped->Internal));
    }
    Watch();
    return Fail(ERROR_IO_PENDING);
}

BOOL NetworkPort::SetMask(DWORD mask) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The history is kept across mask changes: the receive loop ends a wait
    // by clearing the mask and setting it again, and a notification that
    // came in between must still end the next wait. A stale bit costs a
    // look at the lines and no event.
    commMask_ = mask;
    // A new mask ends the pending wait as a success with no events, as a serial driver does.
    if (wait_ != nullptr) {
        *wait_->mask = 0;
        Complete(wait_->overlapped, kStatusSuccess, 0);
        wait_.reset();
    }
    return TRUE;
}

BOOL NetworkPort::Purge(DWORD flags) {
    std::lock_guard<std::mutex> lock(mutex_);
    if ((flags & PURGE_RXABORT) != 0) CancelMatching(nullptr, false, true, false, false);
    if ((flags & PURGE_TXABORT) != 0) CancelMatching(nullptr, false, false, false, true);
    if ((flags & PURGE_RXCLEAR) != 0) {
        received_.clear();
        receivedOffset_ = 0;
        if (readingPaused_) ::SetEvent(wakeEvent_);
    }
    // 1 is the receive side, 2 the transmit side, 3 both.
    std::uint32_t serverPurge = ((flags & PURGE_RXCLEAR) != 0 ? 1u : 0u) | ((flags & PURGE_TXCLEAR) != 0 ? 2u : 0u);
    if (Telnet() && serverPurge != 0 && !gone_) {
        QueueOut(TelnetCodec::ComPortCommand(telnet::kPurgeData, serverPurge, 1));
        Flush();
        Watch();
    }
    return TRUE;
}

BOOL NetworkPort::ClearError(DWORD* errors, COMSTAT* status) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t queued = received_.size() - receivedOffset_;
    // Bytes that came before the connection was lost are still read first.
    if (gone_ && queued == 0) return Fail(ERROR_NOT_READY);
    // Each error is reported once: the flags are cleared even if the caller passed no place for
    // them.
    if (errors != nullptr) *errors = lineErrors_;
    lineErrors_ = 0;
    if (status != nullptr) {
        std::memset(status, 0, sizeof *status);
        status->cbInQue = static_cast<DWORD>(queued);
        // Counts bytes on the wire, so doubled 0xFF bytes and Telnet commands are included.
        status->cbOutQue = static_cast<DWORD>(std::min<std::uint64_t>(queuedTotal_ - sentTotal_, 0xFFFFFFFFu));
    }
    return TRUE;
}

BOOL NetworkPort::GetState(DCB* dcb) {
    if (dcb == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> lock(mutex_);
    if (gone_) return Fail(ERROR_NOT_READY);
    *dcb = dcb_;
    return TRUE;
}

BOOL NetworkPort::SetState(const DCB* dcb) {
    if (dcb == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> lock(mutex_);
    if (gone_) return Fail(ERROR_NOT_READY);
    // The ranges also guard the lookups in kParity and kStopBits, whose indexes are these fields.
    if (dcb->ByteSize < 5 || dcb->ByteSize > 8 || dcb->Parity > SPACEPARITY || dcb->StopBits > TWOSTOPBITS ||
        dcb->BaudRate == 0) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (!Telnet()) {
        // A raw TCP port's line is the device server's own: the opening's
        // line is taken as it is, and a later change cannot reach it.
        bool same = dcb->BaudRate == dcb_.BaudRate && dcb->ByteSize == dcb_.ByteSize &&
                    dcb->Parity == dcb_.Parity && dcb->StopBits == dcb_.StopBits &&
                    dcb->fOutxCtsFlow == dcb_.fOutxCtsFlow && dcb->fOutxDsrFlow == dcb_.fOutxDsrFlow &&
                    dcb->fOutX == dcb_.fOutX && dcb->fInX == dcb_.fInX &&
                    dcb->fDtrControl == dcb_.fDtrControl && dcb->fRtsControl == dcb_.fRtsControl;
        // The first call may bring any valid line, and repeating that line succeeds; fields
        // outside the comparison may change freely.
        if (lineSetOnce_ && !same) return Fail(ERROR_NOT_SUPPORTED);
        lineSetOnce_ = true;
        dcb_ = *dcb;
        return TRUE;
    }
    using namespace telnet;
    static const std::uint8_t kParity[] = {1, 2, 3, 4, 5};       // none, odd, even, mark, space
    static const std::uint8_t kStopBits[] = {1, 3, 2};           // 1, 1.5, 2
    std::uint8_t flow = kNoFlowControl;
    // One method is sent, so the first match wins: CTS output flow together with XON/XOFF goes out
    // as hardware flow control.
    if (dcb->fOutxCtsFlow || dcb->fRtsControl == RTS_CONTROL_HANDSHAKE) {
        flow = kHardwareFlowControl;
    } else if (dcb->fOutX || dcb->fInX) {
        flow = kXonXoffFlowControl;
    } else if (dcb->fOutxDsrFlow) {
        flow = kDsrFlowControl;
    }
    QueueOut(TelnetCodec::ComPortCommand(kSetBaudRate, dcb->BaudRate, 4));
    QueueOut(TelnetCodec::ComPortCommand(kSetDataSize, dcb->ByteSize, 1));
    QueueOut(TelnetCodec::ComPortCommand(kSetParity, kParity[dcb->Parity], 1));
    QueueOut(TelnetCodec::ComPortCommand(kSetStopSize, kStopBits[dcb->StopBits], 1));
    QueueOut(TelnetCodec::ComPortCommand(kSetControl, flow, 1));
    // A line under handshake control is not set by hand. RTS is left out below as well when it
    // toggles or hardware flow control is chosen.
    if (dcb->fDtrControl != DTR_CONTROL_HANDSHAKE) {
        QueueOut(TelnetCodec::ComPortCommand(kSetControl,
                                             dcb->fDtrControl == DTR_CONTROL_ENABLE ? kDtrOn : kDtrOff, 1));
    }
    if (flow != kHardwareFlowControl && dcb->fRtsControl != RTS_CONTROL_TOGGLE) {
        QueueOut(TelnetCodec::ComPortCommand(kSetControl,
                                             dcb->fRtsControl == RTS_CONTROL_ENABLE ? kRtsOn : kRtsOff, 1));
    }
    Flush();
    Watch();
    // Stored once the commands are queued; the server's answers are not waited for.
    dcb_ = *dcb;
    lineSetOnce_ = true;
    return TRUE;
}

// A write already pending keeps the limit worked out when it was issued.
BOOL NetworkPort::SetTimeouts(const COMMTIMEOUTS* timeouts) {
    if (timeouts == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> lock(mutex_);
    timeouts_ = *timeouts;
    return TRUE;
}

BOOL NetworkPort::GetTimeouts(COMMTIMEOUTS* timeouts) {
    if (timeouts == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> lock(mutex_);
    *timeouts = timeouts_;
    return TRUE;
}

BOOL NetworkPort::Escape(DWORD function) {
    if (!Telnet()) return Fail(ERROR_NOT_SUPPORTED);
    std::uint8_t value;
    switch (function) {
        case SETDTR: value = telnet::kDtrOn; break;
        case CLRDTR: value = telnet::kDtrOff; break;
        case SETRTS: value = telnet::kRtsOn; break;
        case CLRRTS: value = telnet::kRtsOff; break;
        case SETBREAK: value = 5; break;
        case CLRBREAK: value = 6; break;
        default: return Fail(ERROR_INVALID_PARAMETER);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (gone_) return Fail(ERROR_NOT_READY);
    QueueOut(TelnetCodec::ComPortCommand(telnet::kSetControl, value, 1));
    Flush();
    Watch();
    // Keeps GetState in line with what was asked for last.
    if (function == SETDTR || function == CLRDTR) {
        dcb_.fDtrControl = function == SETDTR ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
    } else if (function == SETRTS || function == CLRRTS) {
        dcb_.fRtsControl = function == SETRTS ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
    }
    return TRUE;
}

BOOL NetworkPort::ModemStatus(DWORD* status) {
    if (status == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (!Telnet()) return Fail(ERROR_NOT_SUPPORTED);
    // Early in an opening the server's first notification may still be on
    // its way: waited for here, not in Open, so that a host that never asks
    // pays nothing and no byte waits behind it.
    DWORD spent = ::GetTickCount() - opened_;
    // Waits without mutex_, which the thread needs to record the notification. If none comes in
    // time, the lines are reported as last known.
    if (spent < kFirstModemStateMs) ::WaitForSingleObject(modemKnownEvent_, kFirstModemStateMs - spent);
    std::lock_guard<std::mutex> lock(mutex_);
    if (gone_) return Fail(ERROR_NOT_READY);
    *status = modemLines_;
    return TRUE;
}

// The caller holds mutex_. A null overlapped matches any operation; ownThreadOnly limits the match
// to those the calling thread started.
void NetworkPort::CancelMatching(OVERLAPPED* overlapped, bool ownThreadOnly, bool reads, bool waits,
                                 bool writes) {
    DWORD self = ::GetCurrentThreadId();
    auto matches = [&](const Pending& pending) {
        if (overlapped != nullptr && pending.overlapped != overlapped) return false;
        return !ownThreadOnly || pending.thread == self;
    };
    if (reads && read_ != nullptr && matches(*read_)) {
        Complete(read_->overlapped, kStatusCancelled, 0);
        read_.reset();
    }
    if (waits && wait_ != nullptr && matches(*wait_)) {
        *wait_->mask = 0;
        Complete(wait_->overlapped, kStatusCancelled, 0);
        wait_.reset();
    }
    // Through EndWrite, so that unsent bytes leave out_ and the count tells what went.
    if (writes && write_ != nullptr && matches(*write_)) EndWrite(kStatusCancelled);
}

BOOL NetworkPort::CancelOwn() {
    std::lock_guard<std::mutex> lock(mutex_);
    CancelMatching(nullptr, true, true, true, true);
    return TRUE;
}

BOOL NetworkPort::Cancel(OVERLAPPED* overlapped) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Found out first, as CancelMatching empties the pointers.
    bool any = (read_ != nullptr && (overlapped == nullptr || read_->overlapped == overlapped)) ||
               (wait_ != nullptr && (overlapped == nullptr || wait_->overlapped == overlapped)) ||
               (write_ != nullptr && (overlapped == nullptr || write_->overlapped == overlapped));
    CancelMatching(overlapped, false, true, true, true);
    return any ? TRUE : Fail(ERROR_NOT_FOUND);
}

// Completes what is pending, so that Result works without the port, and tells the thread to leave.
// The socket is closed by the destructor, once the last reference is gone.
void NetworkPort::Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    CancelMatching(nullptr, false, true, true, true);
    closing_ = true;
    // A read's event belongs to its waiter, which may wait on it again for
    // another port once this one is closed.
    if (selected_ != socketEvent_ && ws_.eventSelect(socket_, socketEvent_, 0) == 0) selected_ = socketEvent_;
    ::SetEvent(wakeEvent_);
}

void NetworkPort::Progress(OVERLAPPED* overlapped) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (read_ == nullptr || read_->overlapped != overlapped || closing_) return;
    // The waiter looks at the status next, and waits for the event no more.
    readerHere_ = true;
    ReceiveForRead();
    // Cleared before Watch: if that finishes the read, the event is set after all.
    readerHere_ = false;
    Watch();
}

// Needs the OVERLAPPED alone, so it works for a port already closed. Without an event it looks
// again every millisecond or so.
BOOL NetworkPort::Result(OVERLAPPED* overlapped, DWORD* transferred, BOOL wait) {
    if (overlapped == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    for (;;) {
        ULONG_PTR status = *reinterpret_cast<volatile ULONG_PTR*>(&overlapped->Internal);
        if (status != kStatusPending) break;
        if (!wait) return Fail(ERROR_IO_INCOMPLETE);
        if (overlapped->hEvent != nullptr) {
            ::WaitForSingleObject(overlapped->hEvent, INFINITE);
        } else {
            ::Sleep(1);
        }
    }
    ::MemoryBarrier();
    // Read after the status and the barrier, the reverse of the order in which Complete writes
    // them.
    if (transferred != nullptr) *transferred = static_cast<DWORD>(overlapped->InternalHigh);
    ULONG_PTR status = overlapped->Internal;
    if (status == kStatusSuccess || status == kStatusTimeout) return TRUE;
    return Fail(ErrorOfStatus(status));
}

}  // namespace tev::platform
