/* A host built the way an MSVC project builds one, without MSVC: clang
 * compiles it for the MSVC target and lld-link links it against the kit's
 * TEVSERIAL.lib (on x86 with /safeseh, the default of Visual Studio's x86
 * projects). It needs no Windows SDK and no C runtime: the few kernel32
 * functions it calls are declared here and come from a kernel32.lib made for
 * the test.
 *
 * With no argument it calls every export once. Given a port name it also asks
 * the scale simulator on the far end of that port for one weight and checks
 * the records the callbacks receive: the records cross between two compilers
 * here, so a layout or calling-convention mismatch shows as wrong fields.
 * Exit code: the number of failed checks. */
#include "tevserial.h"

typedef void *HANDLE;
typedef unsigned long DWORD;
#define KERNEL32 __declspec(dllimport)
#define WINAPI __stdcall
#define STD_OUTPUT_HANDLE ((DWORD)-11)
#define WAIT_OBJECT_0 0
#define ERROR_INVALID_PARAMETER 87

KERNEL32 HANDLE WINAPI GetStdHandle(DWORD which);
KERNEL32 int WINAPI WriteFile(HANDLE file, const void *data, DWORD length, DWORD *written,
                              void *overlapped);
KERNEL32 HANDLE WINAPI CreateEventA(void *attributes, int manualReset, int initialState,
                                    const char *name);
KERNEL32 int WINAPI SetEvent(HANDLE event);
KERNEL32 DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds);
KERNEL32 int WINAPI CloseHandle(HANDLE handle);
KERNEL32 char *WINAPI GetCommandLineA(void);
KERNEL32 HANDLE WINAPI GetProcessHeap(void);
KERNEL32 int WINAPI HeapFree(HANDLE heap, DWORD flags, void *block);
KERNEL32 void WINAPI SetLastError(DWORD code);
KERNEL32 DWORD WINAPI GetLastError(void);
KERNEL32 __declspec(noreturn) void WINAPI ExitProcess(unsigned code);

/* The compiler may turn record copies and clears into calls of these; with no
 * C runtime the program brings its own. volatile keeps the loops from being
 * turned back into calls of themselves. */
void *memset(void *target, int value, size_t count)
{
    volatile unsigned char *p = (volatile unsigned char *)target;
    while (count-- > 0) *p++ = (unsigned char)value;
    return target;
}

void *memcpy(void *target, const void *source, size_t count)
{
    volatile unsigned char *p = (volatile unsigned char *)target;
    const unsigned char *q = (const unsigned char *)source;
    while (count-- > 0) *p++ = *q++;
    return target;
}

static HANDLE output;
static unsigned failures;

static size_t Length(const char *text)
{
    size_t n = 0;
    while (text[n] != '\0') ++n;
    return n;
}

static int Same(const char *a, const char *b)
{
    if (a == 0 || b == 0) return a == b;
    while (*a != '\0' && *a == *b) ++a, ++b;
    return *a == *b;
}

static void Print(const char *text)
{
    DWORD written = 0;
    WriteFile(output, text, (DWORD)Length(text), &written, 0);
}

static void PrintNumber(unsigned long value)
{
    char digits[12];
    int at = sizeof digits - 1;
    digits[at] = '\0';
    do {
        digits[--at] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    Print(digits + at);
}

static void Check(int ok, const char *what, int line)
{
    if (ok) return;
    ++failures;
    Print("failed (line ");
    PrintNumber((unsigned long)line);
    Print("): ");
    Print(what);
    Print("\r\n");
}
#define CHECK(cond) Check((cond) ? 1 : 0, #cond, __LINE__)

/* ---- What the callbacks saw (written on the library's threads) ---- */

static HANDLE replyDone;
static char reply[256];
static volatile size_t replyLength;
static volatile unsigned receiveFailures;
static volatile unsigned stateCount;
static unsigned stateCodes[16];
static volatile unsigned stateFailures;

static void TEVSERIAL_CALL OnReceive(SerialData data)
{
    size_t i;
    if (data.recordKind != 3 || data.receivedFlag != 1 || data.portNumber != 7 ||
        data.infoWord1 != -2 || data.infoWord2 != 300 || data.frameTag != 1 ||
        data.infoValue1 != 0x11223344u || data.infoValue4 != 0x55667788u ||
        data.longLength != 0 || data.length == 0 || data.data == 0 ||
        ((const char *)data.data)[data.length] != '\0') {
        ++receiveFailures;
    }
    for (i = 0; i < data.length && replyLength < sizeof reply - 1; ++i) {
        char c = ((const char *)data.data)[i];
        reply[replyLength++] = c;
        if (c == '\n') SetEvent(replyDone);
    }
}

static void TEVSERIAL_CALL OnState(SerialData data)
{
    const StateEvent *event = (const StateEvent *)data.data;
    if (data.recordKind != 3 || data.command != 4 || data.portNumber != 7 ||
        data.length != sizeof(StateEvent) || event == 0 || data.frameTag != 0 ||
        data.infoValue1 != 0 || data.longLength != 0) {
        ++stateFailures;
        return;
    }
    if (event->code == TEVSERIAL_EVENT_ON_CONNECT && !Same(event->text, "OnConnect")) ++stateFailures;
    if (event->code == TEVSERIAL_EVENT_SEND_DATA && !Same(event->text, "SendData")) ++stateFailures;
    if (stateCount < sizeof stateCodes / sizeof stateCodes[0]) stateCodes[stateCount] = event->code;
    ++stateCount;
}

#include "every_export.h"

static void AskScale(const char *port)
{
    static const SerialInfo noInfo;
    static const SerialData noData;
    static char request[] = "W\r";
    static const char expected[] = "ST,GS,+0001.25,kg\r\n";
    SerialInfo info = noInfo;
    SerialData frame = noData;

    replyDone = CreateEventA(0, 1, 0, 0);
    info.portNumber = 7;
    info.portName = port;
    info.infoWord1 = -2;
    info.infoWord2 = 300;
    info.baudCode = 7;
    info.replyTimeout = 500;
    info.retryCount = 2;
    info.infoValue1 = 0x11223344u;
    info.infoValue4 = 0x55667788u;
    info.recvProc = OnReceive;
    info.stateProc = OnState;
    CHECK(AddSerialInfo(info) == 1);
    CHECK(SetRecvProc(info) == 1);
    CHECK(SetStateProc(info) == 1);
    CHECK(Connect(info) == 1);
    CHECK(GetConnected(info) == 1);

    frame.portName = port;
    frame.frameTag = 1;
    frame.length = 2;
    frame.data = request;
    CHECK(SendData(frame) == 1);
    CHECK(WaitForSingleObject(replyDone, 5000) == WAIT_OBJECT_0);
    CHECK(Disconnect(info) == 1);
    CHECK(DeleteSerialInfo(info) == 1);
    CloseHandle(replyDone);

    /* Disconnect has stopped the library's threads: what they wrote is settled. */
    reply[replyLength] = '\0';
    Print("reply: ");
    Print(reply);
    CHECK(Same(reply, expected));
    CHECK(receiveFailures == 0);
    CHECK(stateFailures == 0);
    CHECK(stateCount >= 2 && stateCodes[0] == TEVSERIAL_EVENT_ON_CONNECT &&
          stateCodes[1] == TEVSERIAL_EVENT_SEND_DATA);
}

/* The last word of the command line, or null when there is only the program. */
static const char *PortArgument(void)
{
    static char word[64];
    const char *line = GetCommandLineA();
    size_t n = 0;
    if (*line == '"') {
        ++line;
        while (*line != '\0' && *line != '"') ++line;
        if (*line == '"') ++line;
    } else {
        while (*line != '\0' && *line != ' ' && *line != '\t') ++line;
    }
    while (*line == ' ' || *line == '\t') ++line;
    while (*line != '\0' && *line != ' ' && *line != '\t' && n < sizeof word - 1) word[n++] = *line++;
    word[n] = '\0';
    return n != 0 ? word : 0;
}

void mainCRTStartup(void)
{
    const char *port;
    output = GetStdHandle(STD_OUTPUT_HANDLE);
    port = PortArgument();
    CheckEveryExport();
    if (port != 0) AskScale(port);
    Print(failures == 0 ? "all checks passed\r\n" : "some checks failed\r\n");
    ExitProcess(failures);
}
