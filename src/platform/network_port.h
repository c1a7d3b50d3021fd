// A network port behind the comm calls: a TCP connection to a serial device
// server that answers ReadFile, WriteFile, WaitCommEvent, ClearCommError and
// the rest as a COM port's driver does, with overlapped operations that
// pend, complete, signal their event and cancel the same way. So the
// receive loops, the re-sends and the close run over it unchanged.
//
// A read takes what the socket has at once, on the caller's thread. A read
// that pends, while nothing else waits on the port, has the socket signal
// that read's own event, and the woken waiter finishes it (Progress): the
// bytes go from the socket to the waiter with no thread between them, the
// way a blocking recv would. Otherwise (a wait for comm events, a write the
// socket cannot take yet, queue polling) a thread of the port's own watches
// the socket, takes the Telnet layer off (RFC 2217), queues the data and
// completes what waits for it. The socket is non-blocking throughout: no
// call a host or a worker makes waits for the network, except the connect
// (kConnectTimeoutMs at most).
#pragma once

#include "platform/network_name.h"
#include "platform/platform.h"
#include "platform/telnet_codec.h"
#include "platform/winsock_functions.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace tev::platform {

// Every address a name resolves to is tried within this time, in all.
constexpr DWORD kConnectTimeoutMs = 3000;
// The connection counts as lost when the server's side stays silent to
// keep-alive probes for about this long after it last answered.
constexpr DWORD kKeepAliveIdleMs = 5000;
constexpr DWORD kKeepAliveIntervalMs = 1000;
// How long after connecting a read of the modem lines waits for the
// server's first modem-state notification, so that the lines read right
// after Connect are the line's and not "none on" (ser2net sends it within
// milliseconds; a server that sends none until a line changes costs this
// once per opening, and only to a port that reads its lines).
constexpr DWORD kFirstModemStateMs = 250;

class NetworkPort : public std::enable_shared_from_this<NetworkPort> {
public:
    // Connects and starts the port's thread; null, with the reason in
    // *error (a Winsock code, or ERROR_NOT_ENOUGH_MEMORY), otherwise.
    static std::shared_ptr<NetworkPort> Open(const NetworkAddress& address, ThreadApi& threads,
                                             DWORD* error);
    ~NetworkPort();
    NetworkPort(const NetworkPort&) = delete;
    NetworkPort& operator=(const NetworkPort&) = delete;

    // The comm calls, with the results and last-error values of a driver's.
    BOOL Read(void* buffer, DWORD size, DWORD* transferred, OVERLAPPED* overlapped);
    BOOL Write(const void* buffer, DWORD size, DWORD* transferred, OVERLAPPED* overlapped);
    BOOL WaitEvent(DWORD* mask, OVERLAPPED* overlapped);
    BOOL SetMask(DWORD mask);
    BOOL Purge(DWORD flags);
    BOOL ClearError(DWORD* errors, COMSTAT* status);
    BOOL GetState(DCB* dcb);
    BOOL SetState(const DCB* dcb);
    BOOL SetTimeouts(const COMMTIMEOUTS* timeouts);
    BOOL GetTimeouts(COMMTIMEOUTS* timeouts);
    BOOL Escape(DWORD function);
    BOOL ModemStatus(DWORD* status);
    // The operations the calling thread issued (CancelIo), or one operation
    // whoever issued it, or all of them (CancelIoEx with and without one).
    BOOL CancelOwn();
    BOOL Cancel(OVERLAPPED* overlapped);
    // For a waiter woken by the event of its pending read: receives what the
    // socket has into it, and completes it when there is data (or the
    // connection is lost). Anything else: nothing.
    void Progress(OVERLAPPED* overlapped);
    // Ends every operation, cancelled, and tells the thread to close the
    // socket and end.
    void Close();

    // GetOverlappedResult for an operation of a network port; it needs no
    // port, so it also serves one completed by Close.
    static BOOL Result(OVERLAPPED* overlapped, DWORD* transferred, BOOL wait);

private:
    struct Pending {
        OVERLAPPED* overlapped = nullptr;
        DWORD thread = 0;
    };
    struct PendingRead : Pending {
        unsigned char* buffer = nullptr;
        DWORD size = 0;
    };
    struct PendingWait : Pending {
        DWORD* mask = nullptr;
    };
    struct PendingWrite : Pending {
        std::string data;
        // The write's bytes on the wire: [start, end) of everything queued.
        std::uint64_t start = 0;
        std::uint64_t end = 0;
        // GetTickCount when it was issued, and how long it may take (0: no limit).
        DWORD issued = 0;
        DWORD limitMs = 0;
    };

    NetworkPort(const WinsockFunctions& winsock, NetworkScheme scheme);

    static DWORD Run(void* self);
    DWORD IoLoop();

    // All below with mutex_ held.
    void QueueOut(const std::string& bytes);
    void Flush();
    void CompleteWhatCan();
    // One non-blocking recv: into the pending read's buffer when nothing is
    // queued before it (raw TCP), else into the queue. False when nothing
    // came (and gone_ when the connection was lost).
    bool ReceiveNow();
    // Receives for the pending read until it completes or the socket has
    // nothing more.
    void ReceiveForRead();
    // Points the socket's readiness at the pending read's event or at the
    // thread's, as the operations outstanding need.
    void Watch();
    void DeliverFromQueue(PendingRead& read);
    void EndWrite(ULONG_PTR status);
    void NoteServerState();
    void CancelMatching(OVERLAPPED* overlapped, bool ownThreadOnly, bool reads, bool waits, bool writes);
    bool Telnet() const { return scheme_ == NetworkScheme::Rfc2217; }

    const WinsockFunctions& ws_;
    const NetworkScheme scheme_;
    SOCKET socket_ = INVALID_SOCKET;
    HANDLE socketEvent_ = nullptr;
    HANDLE wakeEvent_ = nullptr;
    // The event the socket signals now: socketEvent_ (the thread watches)
    // or a pending read's own.
    HANDLE selected_ = nullptr;
    // Set at the first modem-state notification.
    HANDLE modemKnownEvent_ = nullptr;
    // GetTickCount when the connection was made.
    DWORD opened_ = 0;

    std::mutex mutex_;
    bool closing_ = false;
    bool gone_ = false;
    bool readingPaused_ = false;
    // The pending read completes on the thread that is in Read or Progress
    // for it, which takes the result from its status: no need to signal.
    bool readerHere_ = false;
    std::string received_;
    std::size_t receivedOffset_ = 0;
    std::string out_;
    std::uint64_t queuedTotal_ = 0;
    std::uint64_t sentTotal_ = 0;
    DWORD commMask_ = 0;
    DWORD eventHistory_ = 0;
    DWORD lineErrors_ = 0;
    DCB dcb_{};
    bool lineSetOnce_ = false;
    COMMTIMEOUTS timeouts_{};
    DWORD modemLines_ = 0;
    std::uint32_t modemNotifications_ = 0;
    std::unique_ptr<PendingRead> read_;
    std::unique_ptr<PendingWait> wait_;
    std::unique_ptr<PendingWrite> write_;

    // Whoever receives, with mutex_ held.
    TelnetCodec codec_;
    std::string block_;
    std::string decoded_;
    std::string reply_;
};

}  // namespace tev::platform
