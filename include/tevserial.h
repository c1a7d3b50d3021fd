/*
 * tevserial.h - public interface of TEVSERIAL.dll, version 2.3.4.0.
 *
 * A Windows library through which a host talks to serial devices.
 * The host registers ports by name with their settings (AddSerialInfo),
 * connects (Connect), sends frames (SendData) and learns everything that
 * happens on a port through two callbacks registered per port: a RecvProc for
 * every block of received bytes and a StateProc for every state event.
 *
 * Two images: TEVSERIAL.dll for x86 (PE32) and for x64 (PE32+), with the same
 * exports, ordinals and behaviour. A process loads only the image of its own
 * bitness, whatever the bitness of Windows: a 32-bit host on 64-bit Windows
 * takes the x86 image. The records differ between them only in layout (see
 * "Record layouts" below).
 *
 * Conventions
 *   - Every function uses the C calling convention and returns a 32-bit int:
 *     1, a count or a stored value for success; 0 for failure or when the port
 *     is not registered. Records are passed by value; the library never writes
 *     into a record passed by value.
 *   - Per-port functions find their port by the text at SerialInfo.portName
 *     (SerialData.portName for SendData); GetSerialInfo and SetSerialInfo take
 *     the name as their first argument. Names are compared byte for byte,
 *     case-sensitively. A null name counts as the empty name, which is never
 *     found.
 *   - Only GetPortList sets the thread's last-error value.
 *   - Text is 8-bit, zero-terminated, in the system's ANSI code page.
 *
 * Threads
 *   - Every function runs on the host thread that calls it, and may be called
 *     from any thread. The host calls the functions that change the port
 *     table (AddSerialInfo, DeleteSerialInfo, SetSerialInfo) from one thread
 *     at a time, and not while another thread works on the same port.
 *   - Each open port has a receive thread (highest priority) and, when both the
 *     reply time-out and the retry count were non-zero at Connect, a retry
 *     thread (normal priority). Both sleep while there is nothing to do: the
 *     receive thread until bytes arrive (with TEVSERIAL_RECEIVE=poll it looks
 *     every 8 ms, and under reads or poll a port that watches its modem
 *     lines looks at them every 10 ms), the retry thread until the reply
 *     time-out of an unanswered frame has passed. While the retry count is
 *     used up, "Retry Over" is reported about every 10 ms.
 *   - RecvProc runs on the port's receive thread. While it runs, no further
 *     bytes of that port are read (they wait in the driver's queue).
 *   - StateProc runs on the thread that raised the event: "OnConnect" on the
 *     thread inside Connect, "SendData" on the thread inside SendData, "Retry
 *     Over" on the retry thread. State events of one port are delivered one
 *     at a time and in order, so every event reaches the host whole. A host
 *     thread outside any callback waits for a StateProc call of the port that
 *     is in progress, so its "SendData" or "OnConnect" has been delivered when
 *     SendData or Connect returns. Any other thread (the library's own, or a
 *     host thread inside a callback) never waits for it: its event is queued
 *     and delivered, on the thread of the call in progress, once that call
 *     has returned. An event raised from inside a StateProc on the same
 *     thread is delivered at once, nested; once it has returned, the
 *     outer call's StateEvent reads as it did before (its code and text).
 *   - From inside a callback a host may call any function of this library, for
 *     any port, including Disconnect, Connect and DeleteSerialInfo for the
 *     callback's own port. A thread inside a callback (and the library's own
 *     threads) never waits for another thread of the library: no mix of
 *     callbacks calling back in, on any number of ports and threads, makes
 *     two threads wait for each other. Connect and Disconnect called there
 *     return 0 at once when another thread is opening or closing that port
 *     (or setting its line); the port is then closed as that thread is
 *     done, as if Disconnect had waited: no callback of the port starts
 *     after Disconnect or DeleteSerialInfo has returned, from any thread,
 *     and a port that was opening by itself does not open.
 *   - Callbacks run on threads with 256 KB of stack reserved.
 *   - The library holds a reference on its own module while a port's threads
 *     run, so FreeLibrary with ports still open never unmaps code that is
 *     running; the module unloads when its last thread has ended. Ports that
 *     are still registered when the module unloads are closed then. That
 *     reference is the library's, not the host's: once the host's
 *     FreeLibrary has returned, the module may unload at any moment, and a
 *     function pointer the host saved from it (GetProcAddress) must not be
 *     called again; a call into an unloaded module crashes. To call the
 *     library again (to Disconnect a port left open, say), LoadLibrary it
 *     first and take the pointers afresh: a module that is still loaded comes
 *     back as it was, with its ports; one that has unloaded starts with none.
 *
 * What stays the host's job
 *   - Callbacks already running may still run after SetRecvProc, SetStateProc
 *     or SetSerialInfo have returned: each call reads the settings as it
 *     starts. Keep whatever a callback uses alive until the port is
 *     disconnected.
 *   - What Disconnect guarantees. It stops the port's threads, cancels every
 *     read, wait and write in flight on the port (whoever started it), takes
 *     its two pauses of 200 ms and closes the device: it takes 400 ms and a
 *     few more whatever the line does, nothing is written to the device once
 *     it has returned, and no callback of the port starts after that. Called
 *     from a host thread outside callbacks, it also waits for the callbacks
 *     still running on the port's threads to return. Called from inside a
 *     callback it does not wait for them: a callback of the closed port that
 *     had already started (on another thread) may still be running when it
 *     returns. The same holds for DeleteSerialInfo and for the close that
 *     Connect makes of a port that is open. DeleteSerialInfo("ALL") closes
 *     all ports together, in the time of one.
 *   - A device that goes away (a USB adapter unplugged, a cable's far end
 *     gone) closes its port: GetConnected returns 0, the retry thread stops,
 *     SendData returns 0 and raises nothing, no event is raised by default,
 *     and the next Connect opens the device afresh once it is back
 *     (SetLineWatch asks for "Device Gone" and for opening it again by
 *     itself). A closed
 *     port awaits no reply: a frame sent before Disconnect is never re-sent
 *     after the next Connect.
 *   - A "SendData" or "OnConnect" callback runs on the host's own thread and
 *     may still be running when another thread's Disconnect returns.
 *   - None of the functions may be called from the host's own DllMain (the
 *     loader lock is held there, and the library's threads could not start or
 *     end).
 *
 * Network ports
 *   A port name may be a network address instead of a COM port: a serial
 *   device server (an RS-232-to-Ethernet box, or ser2net) reached over TCP.
 *     tcp://HOST:PORT      raw TCP: the bytes of the line, nothing else;
 *     rfc2217://HOST:PORT  Telnet Com Port Control (RFC 2217), which also
 *                          carries the line settings and the modem lines.
 *   HOST is a host name, a dotted IPv4 address or an IPv6 address in
 *   brackets ("tcp://[fe80::1%3]:4001"); PORT is 1..65535; the scheme's case
 *   does not matter and nothing may follow PORT. The library only connects
 *   out; it never listens.
 *   Such a port behaves as a COM port in every call and event: Connect,
 *   Disconnect (its two pauses included), SendData with the reply timer and
 *   re-sends, blocks of at most 8193 bytes to the RecvProc on the receive
 *   thread, the same state events in the same order, GetConnected, SetLineWatch
 *   with "Device Gone", "Device Back" and coming back, DeleteSerialInfo("ALL")
 *   and unload. Differences:
 *   - Connect looks the name up and tries every address it resolves to
 *     within 3000 ms in all, and fails after that (GetPortError
 *     WSAETIMEDOUT, 10060); a lookup still running then finishes on a
 *     thread of the library by itself. A numeric address needs no lookup. The re-opening of a port whose server went away
 *     makes such a connect at each try: a Disconnect meanwhile waits for the
 *     try in progress, 3000 ms at most.
 *   - GetPortError after a failed Connect: ERROR_INVALID_NAME (123) for a
 *     malformed name (no host, no port, a port outside 1..65535, text after
 *     it, an unbracketed IPv6 address); ERROR_NOT_SUPPORTED (50) for a scheme
 *     other than tcp and rfc2217; otherwise the Winsock error:
 *     WSAHOST_NOT_FOUND (11001) and WSANO_DATA (11004) for a name that does
 *     not resolve, WSAECONNREFUSED (10061) for nothing listening,
 *     WSAETIMEDOUT (10060), WSAENETUNREACH (10051) and the like. AddSerialInfo
 *     takes any name, as always.
 *   - The device is gone when the connection is lost: closed or reset by the
 *     server, or silent to TCP keep-alive probes (after about 5 s idle, one
 *     a second). Bytes that arrived before still reach the RecvProc first.
 *   - rfc2217: SetLineSettings (speed, data bits, parity, stop bits, flow
 *     control), SetModemLines and the purges of each opening go to the
 *     server as RFC 2217 commands; GetModemStatus gives, and "Modem Lines"
 *     reports, the lines of the server's last NOTIFY-MODEMSTATE (none on
 *     until one came: in the first 250 ms after Connect, GetModemStatus
 *     waits for it); line errors come from NOTIFY-LINESTATE. The server
 *     is not asked to confirm: a setting it ignores is not reported.
 *   - tcp: the line is the device server's own. SetLineSettings on an open
 *     port that would change it, and SetModemLines, give 0 with
 *     GetPortError ERROR_NOT_SUPPORTED (50); GetModemStatus gives 0; no
 *     "Modem Lines" or "Line Error" event is raised. On a closed port
 *     SetLineSettings is stored as always (and the next Connect sends it
 *     nowhere).
 *   - The socket library (ws2_32.dll) is loaded when the first network port
 *     connects, and stays loaded; a host that opens only COM ports never
 *     loads it. Each open network port has one more thread of the library
 *     (no callback runs on it). The port's receive thread reads the socket
 *     itself while it waits for bytes with a pending read (reads, the
 *     default under Wine); the extra thread reads it otherwise (events,
 *     poll) and sends what the socket could not take at once.

 * How the receive thread waits (TEVSERIAL_RECEIVE)
 *   The environment variable TEVSERIAL_RECEIVE, read once when the module
 *   loads, picks how every receive thread of the process waits for bytes.
 *   It is a field setting: where a USB-serial driver's character waits are
 *   broken (they never end, or end at once without bytes), a site engineer
 *   sets it for the host process and restarts it, without a new build.
 *     events  overlapped WaitCommEvent(EV_RXCHAR), then a read of what is
 *             queued (the default on Windows);
 *     reads   one overlapped ReadFile kept pending until bytes arrive (the
 *             default under Wine). On Windows the port's read time-outs make
 *             such a read return at once, and the thread then looks again
 *             every few milliseconds;
 *     poll    ClearCommError's count of queued bytes, looked at every 8 ms,
 *             for drivers whose waits cannot be trusted at all.
 *   Case and blanks around the word do not matter ("set
 *   TEVSERIAL_RECEIVE=poll" in cmd.exe); any other value, or none, keeps the
 *   default. Hosts see the same callbacks, in the same order, with every loop.
 */
#ifndef TEVSERIAL_H
#define TEVSERIAL_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_MSC_VER) || defined(__MINGW32__) || defined(__CYGWIN__)
#define TEVSERIAL_CALL __cdecl
#else
#define TEVSERIAL_CALL
#endif

#ifndef TEVSERIAL_API
#define TEVSERIAL_API
#endif

typedef struct SerialData SerialData;

/* Host callbacks. Both take one SerialData by value and return nothing. */
typedef void (TEVSERIAL_CALL *RecvProc)(SerialData data);
typedef void (TEVSERIAL_CALL *StateProc)(SerialData data);

/* Record layouts. The records use the compiler's natural layout for the
 * image's architecture: on x86 (TEVSERIAL.dll as PE32) pointers take 4 bytes;
 * on x64 (PE32+) they take 8 and are aligned to 8, which moves every later
 * field and adds padding that the library neither reads nor writes. The
 * offsets below give x86 first, then x64; the checks at the end of this
 * section hold the compiler to them. Byte ranges named elsewhere in this
 * header are x86 offsets; the fields they name are the same on x64. */

/* Settings of one port: 72 bytes on x86, 96 on x64. Stored whole by
 * AddSerialInfo and SetSerialInfo; no field is checked. */
typedef struct SerialInfo {          /* x86 x64 */
    short portNumber;                /*  0   0: copied into every record given to the host */
    unsigned short reserved0;        /*  2   2: not read, not returned */
    const char *portName;            /*  4   8: table key and device name; the text is copied */
    unsigned short userWord;         /*  8  16: kept and returned */
    short infoWord1;                 /* 10  18: copied into every record */
    short infoWord2;                 /* 12  20: copied into every record */
    unsigned short replyTimeout;     /* 14  22: ms without a reply before a re-send; 0: none */
    unsigned short retryCount;       /* 16  24: re-sends before "Retry Over"; 0: none */
    unsigned char userByte1;         /* 18  26: kept and returned */
    unsigned char notifyMode;        /* 19  27: 0 callbacks on; any other value: both off */
    unsigned char baudCode;          /* 20  28: 1..16, see the table below; Connect refuses others */
    unsigned char defaultCommand;    /* 21  29: command byte of received data before a frame is sent */
    unsigned short reserved1;        /* 22  30: not read, not returned */
    unsigned int recvValue;          /* 24  32: stored by SetRecvProc in notify mode 1 */
    unsigned int stateValue;         /* 28  36: stored by SetStateProc in notify mode 1 */
    unsigned char userByte2;         /* 32  40: kept and returned (this byte only) */
    unsigned char reserved2[3];      /* 33  41: not returned */
    const char *userText;            /* 36  48: pointer kept (text not copied) and returned */
    RecvProc recvProc;               /* 40  56: receive callback, or null */
    StateProc stateProc;             /* 44  64: state callback, or null */
    unsigned int infoValue1;         /* 48  72: copied into every received-data record */
    unsigned int infoValue2;         /* 52  76 */
    unsigned int infoValue3;         /* 56  80 */
    unsigned int infoValue4;         /* 60  84 */
    unsigned char reserved3[8];      /* 64  88: kept, never returned */
} SerialInfo;                        /* 72  96 bytes; x64 pads 4-7 and 44-47 */
/* baudCode: 1 110, 2 300, 3 600, 4 1200, 5 2400, 6 4800, 7 9600, 8 14400,
 * 9 19200, 10 38400, 11 56000, 12 57600, 13 115200, 14 230400, 15 128000,
 * 16 256000. Any other code is stored as given, and Connect refuses it (result
 * 0, nothing opened): it would mean 0 bits per second, unless SetLineSettings
 * gave the port a speed of its own. The line is 8 data bits, no parity, one
 * stop bit, no flow control, DTR and RTS off, unless SetLineSettings chose
 * another one. */

/* The record in which frames and notifications cross the boundary: 48 bytes
 * on x86, 64 on x64.
 *
 * SendData input: portName selects the port; command, frameTag, length, data
 * and longLength are read (longLength is the frame length when command is 'L',
 * 76; otherwise length is). data must stay valid only during the call.
 *
 * Received data (to RecvProc): recordKind 3, receivedFlag 1, command the last
 * frame's command byte (SerialInfo.defaultCommand while that is 0), frameTag
 * the last frame's tag, length 1..8193, data the bytes followed by one zero
 * byte, valid until RecvProc returns. portName is null when the port's name is
 * empty. Reserved fields and longLength are 0.
 *
 * State event (to StateProc): recordKind 3, command 4, length
 * sizeof(StateEvent) (8 on x86, 16 on x64), data the port's StateEvent (the
 * same address for every event of a port); receivedFlag, frameTag,
 * infoValue1..4 and longLength are 0, except in the "Device Back", "Line
 * Error" and "Modem Lines" events below. */
struct SerialData {                  /* x86 x64 */
    short portNumber;                /*  0   0 */
    unsigned short reserved0;        /*  2   2 */
    const char *portName;            /*  4   8: valid while the port exists and until its settings are next applied */
    unsigned char recordKind;        /*  8  16 */
    unsigned char receivedFlag;      /*  9  17 */
    unsigned char command;           /* 10  18 */
    unsigned char reserved1;         /* 11  19 */
    short infoWord1;                 /* 12  20 */
    short infoWord2;                 /* 14  22 */
    unsigned short frameTag;         /* 16  24 */
    unsigned short length;           /* 18  26 */
    void *data;                      /* 20  32 */
    unsigned int infoValue1;         /* 24  40 */
    unsigned int infoValue2;         /* 28  44 */
    unsigned int infoValue3;         /* 32  48 */
    unsigned int infoValue4;         /* 36  52 */
    unsigned int longLength;         /* 40  56 */
    unsigned int reserved2;          /* 44  60 */
};                                   /* 48  64 bytes; x64 pads 4-7 and 28-31 */

/* State event codes and their texts. */
#define TEVSERIAL_EVENT_ON_CONNECT 1   /* "OnConnect" */
#define TEVSERIAL_EVENT_SEND_DATA  5   /* "SendData" */
#define TEVSERIAL_EVENT_RETRY_OVER 8   /* "Retry Over" */
/* Raised only on a port that asked for them with SetLineWatch, through the
 * same StateProc, one at a time with the others and with the same
 * StateEvent address:
 * "Device Gone": the port's device went away (a USB adapter pulled out, the
 *   far end of a virtual port ended); the port is closed (GetConnected gives
 *   0) before the event. On the port's receive thread, which ends after it;
 *   when another thread was opening, closing or setting the line of the
 *   port as the device went, on that thread once it is done. The last event
 *   of that opening: a Disconnect, Connect or DeleteSerialInfo before it
 *   has started drops it.
 * "Device Back": the library re-opened the port after its device went away
 *   (LineWatch.reconnect); "OnConnect" follows. On the port's re-opening
 *   thread (normal priority), which "OnConnect" of a re-opening also runs on
 *   and which ends after it. infoValue1 holds the number of the COM port it
 *   opened (0 for a name without one), infoValue2 1 when that is another
 *   COM port than before (a port named by its device, SetPortDevice).
 * "Line Error": the driver reported framing, parity, overrun or break
 *   conditions; infoValue1 to infoValue4 of the record hold how many times
 *   each was seen since the port was last opened (framing, parity, overrun
 *   of the device or of the input queue, break). On the receive thread.
 *   Two raised while another event of the port is being delivered on
 *   another thread are delivered as one, with the later counts.
 * "Modem Lines": CTS, DSR, ring or carrier changed; infoValue1 holds the
 *   TEVSERIAL_MODEM_* lines that are on now, infoValue2 those that changed.
 *   On the receive thread, with every receive loop (the reads and poll
 *   loops look at the lines every 10 ms while the port watches them). Two
 *   raised while another event is being delivered on another thread are
 *   delivered as one: the lines now, every line that changed.
 * "Retry Over" repeats while it is due: while one waits to be delivered
 * behind another thread's event, no second one is added. */
#define TEVSERIAL_EVENT_DEVICE_GONE 20 /* "Device Gone" */
#define TEVSERIAL_EVENT_DEVICE_BACK 21 /* "Device Back" */
#define TEVSERIAL_EVENT_LINE_ERROR  22 /* "Line Error" */
#define TEVSERIAL_EVENT_MODEM_LINES 23 /* "Modem Lines" */

/* 8 bytes on x86, 16 on x64. text is valid until StateProc returns; copy it
 * to keep it. */
typedef struct StateEvent {          /* x86 x64 */
    unsigned short code;             /*  0   0 */
    unsigned short reserved;         /*  2   2 */
    const char *text;                /*  4   8 */
} StateEvent;                        /*  8  16 bytes; x64 pads 4-7 */

/* One entry of the GetPortList block: 512 bytes on both. Each field holds at
 * most 255 characters and a terminator; longer registry values are cut to
 * 255. */
typedef struct PortEntry {
    char port[256];                  /*   0: e.g. "COM1" */
    char description[256];           /* 256: friendly name, or the port name again */
} PortEntry;

/* The line of one port, for SetLineSettings and GetLineSettings: 16 bytes on
 * both. size comes first so that later versions can grow the record: set it
 * to sizeof(LineSettings); a call given another size reads and writes
 * nothing and returns 0. A port whose host never called SetLineSettings has
 * the line below with every field at its default, which is the line
 * described at SerialInfo.baudCode. Every field's 0 is its default, so a
 * record of zeros with only size set asks for that line. */
typedef struct LineSettings {
    unsigned int size;               /*  0: sizeof(LineSettings) */
    unsigned int bitsPerSecond;      /*  4: any speed the driver takes; 0 (default): the baudCode's */
    unsigned char dataBits;          /*  8: 5..8; 0 (default): 8 */
    unsigned char parity;            /*  9: TEVSERIAL_PARITY_*; default none */
    unsigned char stopBits;          /* 10: TEVSERIAL_STOP_BITS_*; default 1 */
    unsigned char flowControl;       /* 11: TEVSERIAL_FLOW_*; default none */
    unsigned char dtr;               /* 12: DTR level, 1 on, 0 off (default) */
    unsigned char rts;               /* 13: RTS level, 1 on, 0 off (default) */
    unsigned char reserved[2];       /* 14: write 0; not read, returned as 0 */
} LineSettings;
/* The values are those of the Windows DCB. 1.5 stop bits go only with 5
 * data bits, and 2 stop bits not with 5. With TEVSERIAL_FLOW_RTS_CTS the
 * driver drives RTS (rts is not used), with TEVSERIAL_FLOW_DTR_DSR DTR (dtr
 * is not used); TEVSERIAL_FLOW_XON_XOFF uses the characters 0x11 (XON) and
 * 0x13 (XOFF) both ways and sends XOFF when less than 1024 bytes of the
 * library's 8193-byte input queue are free. */
#define TEVSERIAL_PARITY_NONE  0
#define TEVSERIAL_PARITY_ODD   1
#define TEVSERIAL_PARITY_EVEN  2
#define TEVSERIAL_PARITY_MARK  3
#define TEVSERIAL_PARITY_SPACE 4
#define TEVSERIAL_STOP_BITS_1   0
#define TEVSERIAL_STOP_BITS_1_5 1
#define TEVSERIAL_STOP_BITS_2   2
#define TEVSERIAL_FLOW_NONE     0
#define TEVSERIAL_FLOW_RTS_CTS  1
#define TEVSERIAL_FLOW_DTR_DSR  2
#define TEVSERIAL_FLOW_XON_XOFF 3

/* Bits of the modem status that GetModemStatus gives (the Windows MS_*
 * values). */
#define TEVSERIAL_MODEM_CTS  0x10u   /* clear to send */
#define TEVSERIAL_MODEM_DSR  0x20u   /* data set ready */
#define TEVSERIAL_MODEM_RING 0x40u   /* ring indicator */
#define TEVSERIAL_MODEM_DCD  0x80u   /* carrier detect (RLSD) */

/* What a port watches, for SetLineWatch and GetLineWatch: 16 bytes on both,
 * size first as in LineSettings. A port whose host never called
 * SetLineWatch watches nothing and never re-opens by itself: it sees only
 * the three events above. */
typedef struct LineWatch {
    unsigned int size;               /*  0: sizeof(LineWatch) */
    unsigned int events;             /*  4: TEVSERIAL_WATCH_* bits; default 0 */
    unsigned int reconnect;          /*  8: 1: re-open by itself after its device went away; default 0 */
    unsigned int reconnectMs;        /* 12: time between attempts in ms; 0 (default): 500 */
} LineWatch;
#define TEVSERIAL_WATCH_DEVICE      0x1u  /* "Device Gone" and "Device Back" */
#define TEVSERIAL_WATCH_LINE_ERRORS 0x2u  /* "Line Error" */
#define TEVSERIAL_WATCH_MODEM_LINES 0x4u  /* "Modem Lines" */

/* A compiler that lays a record out otherwise (packing pragmas, other
 * alignment options in force where this header is included) stops here
 * rather than handing the library records it reads wrongly. */
#if defined(_WIN32)
#define TEVSERIAL_CHECK(name, cond) typedef char tevserial_check_##name[(cond) ? 1 : -1]
#if defined(_WIN64)
#define TEVSERIAL_AT(x86, x64) (x64)
#else
#define TEVSERIAL_AT(x86, x64) (x86)
#endif
TEVSERIAL_CHECK(serial_info_size, sizeof(SerialInfo) == TEVSERIAL_AT(72, 96));
TEVSERIAL_CHECK(serial_info_port_number, offsetof(SerialInfo, portNumber) == 0);
TEVSERIAL_CHECK(serial_info_reserved0, offsetof(SerialInfo, reserved0) == 2);
TEVSERIAL_CHECK(serial_info_port_name, offsetof(SerialInfo, portName) == TEVSERIAL_AT(4, 8));
TEVSERIAL_CHECK(serial_info_user_word, offsetof(SerialInfo, userWord) == TEVSERIAL_AT(8, 16));
TEVSERIAL_CHECK(serial_info_info_word1, offsetof(SerialInfo, infoWord1) == TEVSERIAL_AT(10, 18));
TEVSERIAL_CHECK(serial_info_info_word2, offsetof(SerialInfo, infoWord2) == TEVSERIAL_AT(12, 20));
TEVSERIAL_CHECK(serial_info_reply_timeout, offsetof(SerialInfo, replyTimeout) == TEVSERIAL_AT(14, 22));
TEVSERIAL_CHECK(serial_info_retry_count, offsetof(SerialInfo, retryCount) == TEVSERIAL_AT(16, 24));
TEVSERIAL_CHECK(serial_info_user_byte1, offsetof(SerialInfo, userByte1) == TEVSERIAL_AT(18, 26));
TEVSERIAL_CHECK(serial_info_notify_mode, offsetof(SerialInfo, notifyMode) == TEVSERIAL_AT(19, 27));
TEVSERIAL_CHECK(serial_info_baud_code, offsetof(SerialInfo, baudCode) == TEVSERIAL_AT(20, 28));
TEVSERIAL_CHECK(serial_info_default_command, offsetof(SerialInfo, defaultCommand) == TEVSERIAL_AT(21, 29));
TEVSERIAL_CHECK(serial_info_reserved1, offsetof(SerialInfo, reserved1) == TEVSERIAL_AT(22, 30));
TEVSERIAL_CHECK(serial_info_recv_value, offsetof(SerialInfo, recvValue) == TEVSERIAL_AT(24, 32));
TEVSERIAL_CHECK(serial_info_state_value, offsetof(SerialInfo, stateValue) == TEVSERIAL_AT(28, 36));
TEVSERIAL_CHECK(serial_info_user_byte2, offsetof(SerialInfo, userByte2) == TEVSERIAL_AT(32, 40));
TEVSERIAL_CHECK(serial_info_reserved2, offsetof(SerialInfo, reserved2) == TEVSERIAL_AT(33, 41));
TEVSERIAL_CHECK(serial_info_user_text, offsetof(SerialInfo, userText) == TEVSERIAL_AT(36, 48));
TEVSERIAL_CHECK(serial_info_recv_proc, offsetof(SerialInfo, recvProc) == TEVSERIAL_AT(40, 56));
TEVSERIAL_CHECK(serial_info_state_proc, offsetof(SerialInfo, stateProc) == TEVSERIAL_AT(44, 64));
TEVSERIAL_CHECK(serial_info_info_value1, offsetof(SerialInfo, infoValue1) == TEVSERIAL_AT(48, 72));
TEVSERIAL_CHECK(serial_info_info_value2, offsetof(SerialInfo, infoValue2) == TEVSERIAL_AT(52, 76));
TEVSERIAL_CHECK(serial_info_info_value3, offsetof(SerialInfo, infoValue3) == TEVSERIAL_AT(56, 80));
TEVSERIAL_CHECK(serial_info_info_value4, offsetof(SerialInfo, infoValue4) == TEVSERIAL_AT(60, 84));
TEVSERIAL_CHECK(serial_info_reserved3, offsetof(SerialInfo, reserved3) == TEVSERIAL_AT(64, 88));
TEVSERIAL_CHECK(serial_data_size, sizeof(SerialData) == TEVSERIAL_AT(48, 64));
TEVSERIAL_CHECK(serial_data_port_number, offsetof(SerialData, portNumber) == 0);
TEVSERIAL_CHECK(serial_data_reserved0, offsetof(SerialData, reserved0) == 2);
TEVSERIAL_CHECK(serial_data_port_name, offsetof(SerialData, portName) == TEVSERIAL_AT(4, 8));
TEVSERIAL_CHECK(serial_data_record_kind, offsetof(SerialData, recordKind) == TEVSERIAL_AT(8, 16));
TEVSERIAL_CHECK(serial_data_received_flag, offsetof(SerialData, receivedFlag) == TEVSERIAL_AT(9, 17));
TEVSERIAL_CHECK(serial_data_command, offsetof(SerialData, command) == TEVSERIAL_AT(10, 18));
TEVSERIAL_CHECK(serial_data_reserved1, offsetof(SerialData, reserved1) == TEVSERIAL_AT(11, 19));
TEVSERIAL_CHECK(serial_data_info_word1, offsetof(SerialData, infoWord1) == TEVSERIAL_AT(12, 20));
TEVSERIAL_CHECK(serial_data_info_word2, offsetof(SerialData, infoWord2) == TEVSERIAL_AT(14, 22));
TEVSERIAL_CHECK(serial_data_frame_tag, offsetof(SerialData, frameTag) == TEVSERIAL_AT(16, 24));
TEVSERIAL_CHECK(serial_data_length, offsetof(SerialData, length) == TEVSERIAL_AT(18, 26));
TEVSERIAL_CHECK(serial_data_data, offsetof(SerialData, data) == TEVSERIAL_AT(20, 32));
TEVSERIAL_CHECK(serial_data_info_value1, offsetof(SerialData, infoValue1) == TEVSERIAL_AT(24, 40));
TEVSERIAL_CHECK(serial_data_info_value2, offsetof(SerialData, infoValue2) == TEVSERIAL_AT(28, 44));
TEVSERIAL_CHECK(serial_data_info_value3, offsetof(SerialData, infoValue3) == TEVSERIAL_AT(32, 48));
TEVSERIAL_CHECK(serial_data_info_value4, offsetof(SerialData, infoValue4) == TEVSERIAL_AT(36, 52));
TEVSERIAL_CHECK(serial_data_long_length, offsetof(SerialData, longLength) == TEVSERIAL_AT(40, 56));
TEVSERIAL_CHECK(serial_data_reserved2, offsetof(SerialData, reserved2) == TEVSERIAL_AT(44, 60));
TEVSERIAL_CHECK(state_event_size, sizeof(StateEvent) == TEVSERIAL_AT(8, 16));
TEVSERIAL_CHECK(state_event_code, offsetof(StateEvent, code) == 0);
TEVSERIAL_CHECK(state_event_reserved, offsetof(StateEvent, reserved) == 2);
TEVSERIAL_CHECK(state_event_text, offsetof(StateEvent, text) == TEVSERIAL_AT(4, 8));
TEVSERIAL_CHECK(port_entry_size, sizeof(PortEntry) == 512);
TEVSERIAL_CHECK(port_entry_port, offsetof(PortEntry, port) == 0);
TEVSERIAL_CHECK(port_entry_description, offsetof(PortEntry, description) == 256);
TEVSERIAL_CHECK(line_settings_size, sizeof(LineSettings) == 16);
TEVSERIAL_CHECK(line_settings_bits_per_second, offsetof(LineSettings, bitsPerSecond) == 4);
TEVSERIAL_CHECK(line_settings_data_bits, offsetof(LineSettings, dataBits) == 8);
TEVSERIAL_CHECK(line_settings_parity, offsetof(LineSettings, parity) == 9);
TEVSERIAL_CHECK(line_settings_stop_bits, offsetof(LineSettings, stopBits) == 10);
TEVSERIAL_CHECK(line_settings_flow_control, offsetof(LineSettings, flowControl) == 11);
TEVSERIAL_CHECK(line_settings_dtr, offsetof(LineSettings, dtr) == 12);
TEVSERIAL_CHECK(line_settings_rts, offsetof(LineSettings, rts) == 13);
TEVSERIAL_CHECK(line_settings_reserved, offsetof(LineSettings, reserved) == 14);
TEVSERIAL_CHECK(line_watch_size, sizeof(LineWatch) == 16);
TEVSERIAL_CHECK(line_watch_events, offsetof(LineWatch, events) == 4);
TEVSERIAL_CHECK(line_watch_reconnect, offsetof(LineWatch, reconnect) == 8);
TEVSERIAL_CHECK(line_watch_reconnect_ms, offsetof(LineWatch, reconnectMs) == 12);
#undef TEVSERIAL_AT
#undef TEVSERIAL_CHECK
#endif

/* ---- Port table ---- */

/* Registers a port under info.portName with the settings of info; opens
 * nothing. Adding a name again moves the name to a new slot; the old slot keeps
 * its connection, unreachable, until DeleteSerialInfo "ALL". A null or empty
 * name adds a slot too, which no per-port function can reach and only
 * DeleteSerialInfo "ALL" removes.
 * Result: 1; 0 when memory runs out (nothing is added). */
TEVSERIAL_API int TEVSERIAL_CALL AddSerialInfo(SerialInfo info);

/* Closes and removes the port named info.portName, or every port when the name
 * is exactly "ALL". Result: 1 if one or all ports were deleted; 0 when the
 * name is not registered, and for "ALL" on an empty table. */
TEVSERIAL_API int TEVSERIAL_CALL DeleteSerialInfo(SerialInfo info);

/* Result: number of slots in the port table, emptied and unreachable slots
 * included; 0 after the last port was deleted. */
TEVSERIAL_API int TEVSERIAL_CALL GetSerialCount(void);

/* ---- Per-port functions ---- */

/* Opens and configures the port with its stored settings (closing it first if
 * it is open), starts its receive thread, and its retry thread when the stored
 * reply time-out and retry count are both non-zero, then raises "OnConnect" on
 * the calling thread before returning. Result: 1 opened; 0 when the name is
 * empty or not registered, the stored baudCode is outside 1..16, the device
 * cannot be opened or configured, another registered port of this process
 * holds the same device open (under any name that resolves to it: "COM5",
 * "com5", "\\.\COM5"), or the port's threads cannot be started. On 0 the
 * port is left closed and no event is raised. Each opening starts with empty
 * queues: what the device sent before it is discarded, and so, when Connect
 * closes an open port first, is what the device sent during that close
 * (about 400 ms); the bytes after the new "OnConnect" are the new opening's. */
TEVSERIAL_API int TEVSERIAL_CALL Connect(SerialInfo info);

/* Stops the port's threads, cancels every read, wait and write in flight on
 * it, pauses twice 200 ms (what was written still goes out) and closes it:
 * 400 ms on an open port, whatever the line does. A SendData cut short this
 * way returns 0, as for a short write; nothing is written once Disconnect has
 * returned, and no callback of the port starts after that (see Threads for
 * what it waits for). Result: 1 if it was open and is now closed; 0 if it was
 * not open (also after its device went away), or when called from a callback
 * while another thread opens or closes the same port. */
TEVSERIAL_API int TEVSERIAL_CALL Disconnect(SerialInfo info);

/* Result: 1 while the port is open, else 0. */
TEVSERIAL_API int TEVSERIAL_CALL GetConnected(SerialInfo info);

/* Writes one frame (see SerialData), keeps a copy for re-sending, raises
 * "SendData" on the calling thread and starts the reply timer. Bytes that
 * arrive at any time after the write, also while the "SendData" callback
 * still runs, count as the reply. Result: 1 when every byte was written; 0
 * when the port is not open or not registered, or a Disconnect or Connect of
 * it has begun, when length is non-zero but data is null, or when memory for
 * the copy runs out (in these cases nothing is written and no event is
 * raised), and 0 when the write failed or was short (the frame is still kept
 * and re-sent). */
TEVSERIAL_API int TEVSERIAL_CALL SendData(SerialData data);

/* notifyMode 0: stores info.recvProc (null removes it) and turns both
 * callbacks on; notifyMode 1: stores info.recvValue and turns both off.
 * Result: 1 for mode 0 or 1; 0 for any other mode and when the port is not
 * registered (nothing changes). */
TEVSERIAL_API int TEVSERIAL_CALL SetRecvProc(SerialInfo info);

/* The same with stateProc and stateValue. */
TEVSERIAL_API int TEVSERIAL_CALL SetStateProc(SerialInfo info);

/* Stores info.replyTimeout; a running retry thread keeps the value it started
 * with. Result: 1; 0 when the port is not registered. */
TEVSERIAL_API int TEVSERIAL_CALL SetTimeOut(SerialInfo info);

/* Result: the stored reply time-out in ms (0..65535); 0 when the port is not
 * registered. */
TEVSERIAL_API int TEVSERIAL_CALL GetTimeOut(SerialInfo info);

/* Stores info.retryCount; takes effect at the retry thread's next step.
 * Result: 1; 0 when the port is not registered. */
TEVSERIAL_API int TEVSERIAL_CALL SetRetryCount(SerialInfo info);

/* Result: the stored retry count (0..65535); 0 when the port is not
 * registered. */
TEVSERIAL_API int TEVSERIAL_CALL GetRetryCount(SerialInfo info);

/* Fills *info from the settings of the port named portName. portName in the
 * result points to the library's copy of the name (valid until the settings
 * are next applied); a null userText reads back as "". reserved0, reserved1,
 * reserved2, reserved3 and the padding the compiler puts between fields are
 * left as they were. Result: 0 in every case; a null portName or info writes
 * nothing. */
TEVSERIAL_API int TEVSERIAL_CALL GetSerialInfo(const char *portName, int unused, SerialInfo *info);

/* Applies info to the port registered as portName (the table keeps finding it
 * under portName; info.portName is the device opened at the next Connect).
 * An open port stays open. Result: 1 applied, else 0. */
TEVSERIAL_API int TEVSERIAL_CALL SetSerialInfo(const char *portName, int unused, SerialInfo info);

/* ---- Port list ---- */

/* Lists the machine's serial ports. On success *list receives a block of
 * PortEntry records allocated on the process heap; release it with
 * HeapFree(GetProcessHeap(), 0, *list) whenever *list is not null after the
 * call, also when the result is 0. *list is written only when an entry is
 * stored, so set it to null before the call.
 * Result: the number of entries. On failure the result is 0 (or the number of
 * entries stored before the failure, for the device-tree walk of Windows 9x,
 * 2000 and 2003) and the thread's last-error value says why; a successful call
 * does not set the last-error value. A null list gives 0 with
 * ERROR_INVALID_PARAMETER. */
TEVSERIAL_API int TEVSERIAL_CALL GetPortList(PortEntry **list, int unused);

/* ---- Fixed results ---- */

/* Writes 0, 2, 6, 4, 28 into bytes 2..6 of a 7-byte array and returns byte 1.
 * A null pointer gives 0. */
TEVSERIAL_API int TEVSERIAL_CALL GetLibraryInfo(unsigned char *bytes);

/* Result: 1 if mode is 1, else 0. Changes nothing. */
TEVSERIAL_API int TEVSERIAL_CALL Initialize(int mode);

/* These do nothing and return 0. RunCommand and SetSerialList are one
 * function. */
TEVSERIAL_API int TEVSERIAL_CALL ScanScale(void);
TEVSERIAL_API int TEVSERIAL_CALL SetCommand(int value);
TEVSERIAL_API int TEVSERIAL_CALL RunCommand(int value1, int value2);
TEVSERIAL_API int TEVSERIAL_CALL SetSerialList(int value1, int value2);

/* ---- Line settings, modem lines, errors and line events (ordinals 23 and up) ----
 *
 * Later additions to the 22 functions above, which they leave as they were:
 * a port that uses none of them has the line, the events and the results it
 * always had. They find the port by the name given as the first argument
 * (compared as for the functions above; a null name finds nothing), run on
 * the calling thread, and may be called from any thread, also from inside a
 * callback of any port, its own included. SetLineSettings and SetModemLines
 * for a port that another thread is connecting or disconnecting wait until
 * that has ended; from inside a callback (or on a thread of the library)
 * they return 0 at once instead, with GetPortError ERROR_BUSY (170).
 * SetLineWatch with reconnect 0 waits likewise for a re-opening in progress
 * to end; from inside a callback it only tells it to stop. GetPortError says
 * why a Connect or one of the setters failed. */

/* Stores *line as the port's line; an open port takes it at once, a closed
 * one at the next Connect (also the re-opening of LineWatch.reconnect).
 * GetSerialInfo, SetSerialInfo and baudCode are unaffected: with bitsPerSecond 0 the speed
 * still comes from baudCode, as it stands at each Connect.
 * Result: 1 stored (and, on an open port, applied); 0 when the port is not
 * registered, line is null or its size is not sizeof(LineSettings), a value
 * is out of range or a combination invalid (GetPortError then gives
 * ERROR_INVALID_PARAMETER, 87), or the open port's driver refused the line:
 * then the port keeps the line it had, and the stored one is unchanged. */
TEVSERIAL_API int TEVSERIAL_CALL SetLineSettings(const char *portName, const LineSettings *line);

/* Fills *line with the port's stored line (line->size must be
 * sizeof(LineSettings)). Result: 1 filled; 0 when the port is not
 * registered, line is null or its size is not sizeof(LineSettings) (nothing
 * is written). */
TEVSERIAL_API int TEVSERIAL_CALL GetLineSettings(const char *portName, LineSettings *line);

/* Sets DTR and RTS: each 1 on, 0 off, -1 left as it is. Stored with the
 * port's line (GetLineSettings shows them; the next Connect raises them
 * again) and, on an open port, set at once. Result: 1 done; 0 when the port
 * is not registered, a value is not -1, 0 or 1, or the line is the
 * handshake's (DTR with TEVSERIAL_FLOW_DTR_DSR, RTS with
 * TEVSERIAL_FLOW_RTS_CTS; GetPortError gives ERROR_INVALID_PARAMETER), or
 * the open port's driver refused (a pty under Wine refuses, error 50). A
 * line that could not be set keeps its stored level. */
TEVSERIAL_API int TEVSERIAL_CALL SetModemLines(const char *portName, int dtr, int rts);

/* Reads the modem status of an open port into *status: TEVSERIAL_MODEM_*
 * bits for the lines that are on. Result: 1 read; 0 when the port is not
 * registered or not open, status is null, or the driver refused (nothing is
 * written). */
TEVSERIAL_API int TEVSERIAL_CALL GetModemStatus(const char *portName, unsigned int *status);

/* Result: the Windows error code (as GetLastError gives it; FormatMessage
 * turns it into words) with which the port's last failed Connect,
 * SetLineSettings or SetModemLines failed, and 0 before any failure and
 * after any of the three succeeded; also 0 when the port is not registered.
 * The usual ones: ERROR_FILE_NOT_FOUND (2), no such port; ERROR_ACCESS_DENIED
 * (5), another program holds the port, or another registered port of this
 * process holds the same device; ERROR_INVALID_NAME (123), the port's name is
 * empty or a malformed network name; ERROR_INVALID_PARAMETER (87), a line
 * setting the driver or this library does not take;
 * TEVSERIAL_ERROR_DEVICE_NOT_FOUND and TEVSERIAL_ERROR_DEVICE_AMBIGUOUS, for
 * a port opened by its device (SetPortDevice); for network ports also the
 * codes under "Network ports" at the top of this file. Connect's own result
 * and the thread's last-error
 * value are as they always were. */
TEVSERIAL_API int TEVSERIAL_CALL GetPortError(const char *portName);

/* Stores what the port watches. Everything takes effect at once, also on an
 * open port (its receive thread asks the driver for the events it now
 * needs; a watch of the modem lines counts changes from the lines as they
 * are then): reconnect 0 stops a re-opening in progress. With reconnect 1, once the
 * port's device went away, a thread of the port tries to open it again with
 * its stored settings every reconnectMs ms until it opens, then raises
 * "Device Back" (when watched) and "OnConnect" on that thread, and runs as
 * after Connect. Disconnect, Connect and DeleteSerialInfo stop the trying
 * (Disconnect then returns 0: the port was not open). Result: 1 stored; 0
 * when the port is not registered, watch is null, its size is not
 * sizeof(LineWatch), events holds other bits or reconnect is not 0 or 1
 * (nothing is stored). */
TEVSERIAL_API int TEVSERIAL_CALL SetLineWatch(const char *portName, const LineWatch *watch);

/* Fills *watch with what the port watches (watch->size must be
 * sizeof(LineWatch)). Result: 1 filled; 0 when the port is not registered,
 * watch is null or its size is not sizeof(LineWatch). */
TEVSERIAL_API int TEVSERIAL_CALL GetLineWatch(const char *portName, LineWatch *watch);

/* ---- Write time-out (ordinals 30 and 31) ----
 *
 * A write of a frame (SendData, and each re-send) ends when its last byte
 * has gone to the driver, or when its time-out has passed: then SendData
 * returns 0 (the bytes that went stay sent) and the frame is kept and
 * awaited as after any send. A Disconnect ends a write in flight at once,
 * whatever its time-out. By default a write may take twice the time its
 * bytes take on the line (12 bits a byte, rounded up to whole milliseconds
 * a byte) plus 2000 ms; a line whose handshake holds the bytes back (CTS
 * low, XOFF) therefore makes SendData wait that long at most. */

/* Stores milliseconds as the longest a write of the port may take, whatever
 * its length; 0 restores the default. An open port takes it at once (a
 * write in flight keeps the time-out it began with), a closed one at the
 * next Connect. Result: 1 stored; 0 when the port is not registered. */
TEVSERIAL_API int TEVSERIAL_CALL SetWriteTimeout(const char *portName, unsigned int milliseconds);

/* Result: the time-out SetWriteTimeout stored, 0 for the default (also when
 * the port is not registered). */
TEVSERIAL_API int TEVSERIAL_CALL GetWriteTimeout(const char *portName);

/* ---- Port identities, ports named by their device, port notices (ordinals 32 to 35) ----
 *
 * What a port is, beside its COM name: the device behind it as the device
 * tree of Windows knows it. A port that uses none of these functions opens
 * by its name as it always did, and nothing of this runs for it.
 *
 * The device tree is read from the registry (SYSTEM\CurrentControlSet\Enum,
 * or ENUM on Windows 9x), the keys SetupAPI itself reads; where some of
 * them cannot be opened by the host's account, through SetupAPI instead,
 * which setupapi.dll is loaded for then (a host whose account reads the
 * tree, or that never lists identities, never loads it). Whether a port is
 * attached now comes from the
 * serial-device map (HARDWARE\DEVICEMAP\SERIALCOMM), which lists exactly the
 * ports that can be opened. */

/* One port: 1296 bytes on both images (no pointers). size comes first so
 * that later versions can grow the record: a block of them is read by
 * stepping size bytes from one record to the next. Text fields are
 * zero-terminated, cut to the field's size less one, and empty when Windows
 * has nothing for them. */
typedef struct PortIdentity {
    unsigned int size;               /*    0: sizeof(PortIdentity) */
    unsigned int flags;              /*    4: TEVSERIAL_IDENTITY_* bits */
    unsigned short vendorId;         /*    8: USB vendor id, with TEVSERIAL_IDENTITY_USB; else 0 */
    unsigned short productId;        /*   10: USB product id, with TEVSERIAL_IDENTITY_USB; else 0 */
    short interfaceNumber;           /*   12: interface of a composite USB device (MI_xx); -1 none */
    unsigned short reserved;         /*   14: 0 */
    char port[64];                   /*   16: "COM7" */
    char friendlyName[256];          /*   80: "USB Serial Port (COM7)"; the port name when the tree has none */
    char manufacturer[256];          /*  336: "FTDI" */
    char bus[64];                    /*  592: the enumerator: "USB", "FTDIBUS", "PCI", "ACPI", "BTHENUM", ... */
    char instanceId[256];            /*  656: "USB\VID_0403&PID_6001\A5XK3RJT" */
    char serialNumber[128];          /*  912: "A5XK3RJT", with TEVSERIAL_IDENTITY_SERIAL; else "" */
    char location[256];              /* 1040: "Port_#0002.Hub_#0001" as Windows shows it */
} PortIdentity;                      /* 1296 */
#if defined(_WIN32)
#define TEVSERIAL_CHECK(name, cond) typedef char tevserial_check_##name[(cond) ? 1 : -1]
TEVSERIAL_CHECK(port_identity_size, sizeof(PortIdentity) == 1296);
TEVSERIAL_CHECK(port_identity_flags, offsetof(PortIdentity, flags) == 4);
TEVSERIAL_CHECK(port_identity_vendor_id, offsetof(PortIdentity, vendorId) == 8);
TEVSERIAL_CHECK(port_identity_product_id, offsetof(PortIdentity, productId) == 10);
TEVSERIAL_CHECK(port_identity_interface_number, offsetof(PortIdentity, interfaceNumber) == 12);
TEVSERIAL_CHECK(port_identity_port, offsetof(PortIdentity, port) == 16);
TEVSERIAL_CHECK(port_identity_friendly_name, offsetof(PortIdentity, friendlyName) == 80);
TEVSERIAL_CHECK(port_identity_manufacturer, offsetof(PortIdentity, manufacturer) == 336);
TEVSERIAL_CHECK(port_identity_bus, offsetof(PortIdentity, bus) == 592);
TEVSERIAL_CHECK(port_identity_instance_id, offsetof(PortIdentity, instanceId) == 656);
TEVSERIAL_CHECK(port_identity_serial_number, offsetof(PortIdentity, serialNumber) == 912);
TEVSERIAL_CHECK(port_identity_location, offsetof(PortIdentity, location) == 1040);
#undef TEVSERIAL_CHECK
#endif
/* The port is in the serial-device map now: its device is attached and the
 * port can be opened. A port whose device was unplugged keeps its identity
 * in the device tree and is listed without this bit. */
#define TEVSERIAL_IDENTITY_PRESENT   0x1u
/* vendorId and productId hold the ids from the instance id (VID_xxxx,
 * PID_xxxx; also the "VID_xxxx+PID_xxxx" form of USB bridges' own buses). */
#define TEVSERIAL_IDENTITY_USB       0x2u
/* serialNumber holds the device's own serial number. Windows names the
 * instance of a USB device without one after its place on the bus
 * ("5&2a3c1f0&0&2", with an '&'): that name is not a serial number, and
 * the bit is clear. */
#define TEVSERIAL_IDENTITY_SERIAL    0x4u
/* interfaceNumber holds the MI_xx of a composite device's interface. */
#define TEVSERIAL_IDENTITY_INTERFACE 0x8u
/* The device tree has an instance for the port; without it (a port only the
 * serial-device map lists, such as a virtual port) only port,
 * friendlyName and the present bit are filled. */
#define TEVSERIAL_IDENTITY_DEVICE    0x10u

/* Lists every serial port the machine has, attached or not: each instance of
 * the ports class in the device tree that has a COM port name, and each
 * port of the serial-device map that the tree does not have. *list receives
 * a block of PortIdentity records on the process heap, in the order of the
 * COM numbers; release it with HeapFree(GetProcessHeap(), 0, *list)
 * whenever *list is not null after the call, also when the result is 0,
 * exactly as for GetPortList. *list is written only when a record is
 * stored, so set it to null before the call.
 * Result: the number of records. On failure 0 and the thread's last-error
 * value says why (ERROR_NOT_ENOUGH_MEMORY, or a registry error); a
 * successful call does not set it. A null list gives 0 with
 * ERROR_INVALID_PARAMETER. Runs on the calling thread, from any thread,
 * also from inside a callback. */
TEVSERIAL_API int TEVSERIAL_CALL GetPortIdentities(PortIdentity **list, int unused);

/* Names the device that the port registered as portName opens: from now on
 * Connect, and every re-opening of LineWatch.reconnect, looks the device up
 * among the attached ports (TEVSERIAL_IDENTITY_PRESENT) and opens the COM
 * port it has at that moment, instead of the port's name. A device that
 * comes back on another COM number is therefore followed there. The port
 * keeps the name it was registered under: every record given to the host
 * carries that name, and the per-port functions find it by that name. The
 * host may register the port under the identity itself (portName
 * "0403:6001:A5XK3RJT") or under any other name.
 * device is one of:
 *   - a device instance id, as PortIdentity.instanceId shows it
 *     ("USB\VID_0403&PID_6001\A5XK3RJT"), compared regardless of case;
 *   - "VVVV:PPPP": the USB vendor and product id in hexadecimal (4 digits
 *     each, case does not matter), which one attached device must have;
 *   - "VVVV:PPPP:SERIAL": the same with the serial number, compared
 *     regardless of case. A USB bridge's own bus that adds the channel
 *     letter to the serial ("A5XK3RJTA" for channel A) matches as well.
 * A null or empty device makes the port open by its name again.
 * A Connect that finds no attached device that matches returns 0 with
 * GetPortError TEVSERIAL_ERROR_DEVICE_NOT_FOUND; one that finds two or more
 * returns 0 with TEVSERIAL_ERROR_DEVICE_AMBIGUOUS, and opens none of them (a
 * pattern without a serial number is ambiguous when two such adapters are
 * plugged in). A re-opening that finds none or several keeps trying.
 * Takes effect at the next Connect or re-opening; an open port stays open.
 * Result: 1 stored; 0 when the port is not registered, or device is not
 * one of the forms above (GetPortError then gives ERROR_INVALID_PARAMETER,
 * and nothing is stored). Runs on the calling thread, from any thread, also
 * from inside a callback. */
TEVSERIAL_API int TEVSERIAL_CALL SetPortDevice(const char *portName, const char *device);
#define TEVSERIAL_ERROR_DEVICE_NOT_FOUND 2      /* ERROR_FILE_NOT_FOUND */
#define TEVSERIAL_ERROR_DEVICE_AMBIGUOUS 15250  /* ERROR_AMBIGUOUS_SYSTEM_DEVICE */

/* Copies the name of the COM port that the port opened last ("COM7"; the
 * port's own name for a port without SetPortDevice) into buffer, with its
 * terminator. Kept after the port closed or its device went away, until the
 * next opening; inside "Device Back" and the "OnConnect" after it, it is
 * the port the device came back on.
 * Result: the name's length without the terminator; 0 when the port is not
 * registered or has never opened, buffer is null, or size is smaller than
 * the length plus 1 (nothing is written then). Runs on the calling thread,
 * from any thread, also from inside a callback. */
TEVSERIAL_API int TEVSERIAL_CALL GetOpenedPort(const char *portName, char *buffer, unsigned int size);

/* "Device Back" of a port (see the events above) carries, in infoValue1,
 * the number of the COM port it was opened on (7 for "COM7"; 0 for a name
 * without a number), and in infoValue2 1 when that is another COM port than
 * the one the port had opened before, else 0. */

/* A notice that a port appeared (TEVSERIAL_PORT_ARRIVED) in the
 * serial-device map or went away from it (TEVSERIAL_PORT_REMOVED). port
 * points to the port's identity as GetPortIdentities would list it (for a
 * removed port the present bit is clear, and a port the device tree does
 * not know has only its name); it is valid until the callback returns.
 * context is the value given to SetPortChangeProc. */
typedef void (TEVSERIAL_CALL *PortChangeProc)(int change, const PortIdentity *port, void *context);
#define TEVSERIAL_PORT_ARRIVED 1
#define TEVSERIAL_PORT_REMOVED 2

/* Starts, replaces or stops (proc null) the process's port notices. While a
 * proc is set, one thread of the library (normal priority) waits for the
 * registry's change notification on the serial-device map; no window and no
 * message loop are involved. On each change it lists the ports again and
 * calls proc once for each port that appeared and each that went away
 * since the last look, on that thread, one call at a time, in the order of
 * the COM numbers (the ports that went away first). The ports attached when
 * the proc was set are not announced. A port that comes and goes between two
 * looks may not be seen.
 * From inside proc the host may call any function of this library,
 * SetPortChangeProc included (a null proc then stops the notices once proc
 * returns; a new one takes over from the next call). proc must not wait for
 * another thread that is inside SetPortChangeProc.
 * Called from a host thread outside callbacks, SetPortChangeProc(null, ...)
 * waits for a call of the old proc in progress to return, and no call of
 * the old proc starts after it has returned; from inside a callback it does
 * not wait. The thread holds a reference on the module, like a port's
 * threads: stop the notices before the FreeLibrary that is meant to unload
 * the library. At process exit nothing needs to be stopped.
 * Where the system gives no registry change notification (Windows 9x), the
 * thread looks at the map once a second instead.
 * Result: 1 done; 0 when the thread could not be started (nothing is
 * changed then; the thread's last-error value is left as it was). */
TEVSERIAL_API int TEVSERIAL_CALL SetPortChangeProc(PortChangeProc proc, void *context);
/* ---- Trace (ordinals 36 and 37) ----
 *
 * An opt-in record of what happened on the lines: every export call with
 * its arguments and result, every state event, every block received, every
 * frame written and re-sent, and the settings the driver took, one JSON
 * object a line (HOSTS.md, "Tracing what happened on the line", gives the
 * format). Off unless switched on, by the environment variable
 * TEVSERIAL_TRACE (read once when the module loads) or by SetTrace. While
 * it is off nothing is recorded and no file is touched.
 *
 *   TEVSERIAL_TRACE         the trace file; empty or unset: off
 *   TEVSERIAL_TRACE_RECORD  what to record: words among calls, events, data,
 *                           frames, line, all, separated by commas; default all
 *   TEVSERIAL_TRACE_BYTES   bytes of each block or frame shown; 0 (default) all
 *   TEVSERIAL_TRACE_SIZE    MB a file holds before it rolls over; default 16
 *   TEVSERIAL_TRACE_FILES   files kept (FILE, FILE.1, ...); default 2
 *
 * Records are queued in memory and written by a thread of the trace, so no
 * thread of the host or of a port waits for the disk; when the queue is
 * full, records are dropped and the next one written says how many. The
 * writer hands what it has to the system at least every 100 ms, so a host
 * that crashes loses at most that much of the trace. A file that cannot be
 * written any more (a full disk) switches the trace off; GetTraceState then
 * gives the error. Unloading the module with the trace on writes what is
 * queued and a last record, then closes the file; the writer thread holds
 * the module while it runs and ends after a second with nothing to write,
 * so the module unloads about a second after the last record. */

#define TEVSERIAL_TRACE_CALLS  0x01u  /* every export call */
#define TEVSERIAL_TRACE_EVENTS 0x02u  /* every state event */
#define TEVSERIAL_TRACE_DATA   0x04u  /* every block received */
#define TEVSERIAL_TRACE_FRAMES 0x08u  /* every frame written and re-sent */
#define TEVSERIAL_TRACE_LINE   0x10u  /* open, close, purge, DCB, COMMTIMEOUTS, modem lines set,
                                         device gone and back, line errors, modem lines */
#define TEVSERIAL_TRACE_ALL    0x1Fu

/* What SetTrace records: 20 bytes on both, size first as in LineSettings.
 * A record of zeros with only size set, or a null pointer, gives the
 * defaults. */
typedef struct TraceSettings {
    unsigned int size;               /*  0: sizeof(TraceSettings) */
    unsigned int record;             /*  4: TEVSERIAL_TRACE_* bits; 0 (default): all */
    unsigned int dataBytes;          /*  8: bytes of each block or frame shown; 0 (default): all */
    unsigned int fileBytes;          /* 12: size at which a file rolls over; 0 (default): 16 MB */
    unsigned int files;              /* 16: files kept, the one being written included (at most 100); 0 (default): 2 */
} TraceSettings;

/* The trace's state, for GetTraceState: 284 bytes on both, size first. */
typedef struct TraceState {
    unsigned int size;               /*   0: sizeof(TraceState) */
    unsigned int on;                 /*   4: 1 while recording, else 0 */
    unsigned int error;              /*   8: the Windows error that stopped or refused the trace
                                               (its file could not be created or written); 0 none */
    unsigned int dropped;            /*  12: records dropped since the trace was last switched on */
    unsigned int written;            /*  16: records written since then */
    unsigned int record;             /*  20: TEVSERIAL_TRACE_* bits recorded */
    unsigned int reserved;           /*  24: 0 */
    char path[256];                  /*  28: the file written (or that failed), cut to 255 characters; "" none */
} TraceState;

#if defined(_WIN32)
typedef char tevserial_check_trace_settings_size[sizeof(TraceSettings) == 20 ? 1 : -1];
typedef char tevserial_check_trace_state_size[sizeof(TraceState) == 284 ? 1 : -1];
typedef char tevserial_check_trace_state_path[offsetof(TraceState, path) == 28 ? 1 : -1];
#endif

/* Switches the trace on (to path, with *settings), to another file (a trace
 * that is on is closed first, with what it had queued), or off (a null or
 * empty path; settings is then not read). The file is created afresh (an
 * existing one is replaced). May be called from any thread, also from inside
 * a callback, while ports are open and busy. It waits for the disk only to
 * create the file and, when a trace was on, to write what that trace still
 * had queued and close it; no other thread of a port waits meanwhile
 * (called from inside a callback, the thread that runs the callback does).
 * Result: 1 on (or off, as asked); 0 when settings->size is not
 * sizeof(TraceSettings), or the file could not be created: the trace is then
 * off and GetTraceState gives the error and the path. */
TEVSERIAL_API int TEVSERIAL_CALL SetTrace(const char *path, const TraceSettings *settings);

/* Fills *state (state->size must be sizeof(TraceState)). This is where a
 * host reads why a trace the environment variable asked for is off.
 * Result: 1 while the trace is on, 0 while it is off (*state filled in
 * both cases); 0 when state is null or its size is wrong (nothing written). */
TEVSERIAL_API int TEVSERIAL_CALL GetTraceState(TraceState *state);

#ifdef __cplusplus
}
#endif

#endif /* TEVSERIAL_H */
