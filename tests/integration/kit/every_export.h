/* Calls every export of the kit once, with results that need no device.
 * Included by the kit's test hosts, each built with another toolchain; the
 * includer defines CHECK(condition), Same(text, text) and the few kernel32
 * functions and constants used here (SetLastError, GetLastError,
 * GetProcessHeap, HeapFree, ERROR_INVALID_PARAMETER). */
#ifndef TEVSERIAL_KIT_EVERY_EXPORT_H
#define TEVSERIAL_KIT_EVERY_EXPORT_H

#include "tevserial.h"

/* Runs one fixed sequence over a single port record: COM69 is added, its settings are written and
   read back, opening it fails, and it is deleted again. The order carries the expected values: the
   count goes 0, 1, 0, and later checks read what earlier calls stored. It needs a library with no
   port added and tracing off at the start. */
static void CheckEveryExport(void)
{
    static const SerialInfo noInfo;
    static const SerialData noData;
    /* The 9s are filler that differs from the values expected in those places, so a byte the call
       leaves unwritten fails the check. */
    unsigned char bytes[7] = {0x11, 0x55, 9, 9, 9, 9, 9};
    SerialInfo info = noInfo, read = noInfo;
    SerialData frame = noData;
    PortEntry *list = 0;
    LineSettings line = {0};
    unsigned int modem = 0xFFFFu;
    LineWatch watch = {0};
    PortIdentity *identities = 0;
    char name[16];
    TraceSettings traceSettings = {0};
    TraceState traceState = {0};

    CHECK(GetLibraryInfo(bytes) == 0x55);
    CHECK(bytes[2] == 0 && bytes[3] == 2 && bytes[4] == 6 && bytes[5] == 4 && bytes[6] == 28);
    CHECK(Initialize(1) == 1);
    CHECK(Initialize(0) == 0);
    CHECK(ScanScale() == 0);
    CHECK(SetCommand(5) == 0);
    CHECK(RunCommand(1, 2) == 0);
    CHECK(SetSerialList(1, 2) == 0);

    info.portName = "COM69"; /* never linked: opening it fails */
    info.baudCode = 7;
    CHECK(GetSerialCount() == 0);
    CHECK(AddSerialInfo(info) == 1);
    CHECK(GetSerialCount() == 1);
    info.replyTimeout = 250;
    CHECK(SetTimeOut(info) == 1);
    CHECK(GetTimeOut(info) == 250);
    info.retryCount = 3;
    CHECK(SetRetryCount(info) == 1);
    CHECK(GetRetryCount(info) == 3);
    CHECK(SetRecvProc(info) == 1);
    CHECK(SetStateProc(info) == 1);
    info.userWord = 0x1234;
    info.userText = "kept";
    info.infoValue4 = 0xCAFEF00Du;
    CHECK(SetSerialInfo("COM69", 0, info) == 1);
    /* read was cleared at the top, so the values checked next must come from the library. userText
       is compared as a pointer, not as text: the caller's own pointer comes back, so the string
       has to outlive the record, as a literal does. */
    CHECK(GetSerialInfo("COM69", 0, &read) == 0);
    CHECK(read.userWord == 0x1234 && read.replyTimeout == 250 && read.retryCount == 3);
    CHECK(Same(read.portName, "COM69") && read.userText == info.userText);
    CHECK(read.infoValue4 == 0xCAFEF00Du && read.baudCode == 7);
    line.size = sizeof line;
    CHECK(GetLineSettings("COM69", &line) == 1);
    CHECK(line.dataBits == 8 && line.parity == TEVSERIAL_PARITY_NONE && line.bitsPerSecond == 0);
    line.dataBits = 7;
    line.parity = TEVSERIAL_PARITY_EVEN;
    CHECK(SetLineSettings("COM69", &line) == 1);
    line.dataBits = 9;
    /* The && fixes the order: the error is fetched after the refused call. The 7 stored before
       must survive the refused 9, which the next read shows. */
    CHECK(SetLineSettings("COM69", &line) == 0 && GetPortError("COM69") == ERROR_INVALID_PARAMETER);
    CHECK(GetLineSettings("COM69", &line) == 1 && line.dataBits == 7);
    CHECK(SetModemLines("COM69", 1, -1) == 1);
    /* On the closed port the call fails and must leave the 0xFFFF filler in modem untouched. */
    CHECK(GetModemStatus("COM69", &modem) == 0 && modem == 0xFFFFu);
    watch.size = sizeof watch;
    watch.events = TEVSERIAL_WATCH_DEVICE | TEVSERIAL_WATCH_LINE_ERRORS;
    watch.reconnect = 1;
    CHECK(SetLineWatch("COM69", &watch) == 1);
    /* Cleared so that the 3 read back, the two watch bits set above, must come from the library.
       size stays set for the call. */
    watch.events = 0;
    CHECK(GetLineWatch("COM69", &watch) == 1 && watch.events == 3u && watch.reconnectMs == 0);
    watch.reconnect = 0;
    CHECK(SetLineWatch("COM69", &watch) == 1);
    CHECK(GetWriteTimeout("COM69") == 0);
    CHECK(SetWriteTimeout("COM69", 1500) == 1 && GetWriteTimeout("COM69") == 1500);
    CHECK(SetWriteTimeout("COM70", 1500) == 0 && GetWriteTimeout("COM70") == 0);
    CHECK(GetTraceState(0) == 0);
    CHECK(GetTraceState(&traceState) == 0); /* size not set: nothing written */
    traceState.size = sizeof traceState;
    CHECK(GetTraceState(&traceState) == 0 && traceState.on == 0);
    CHECK(SetTrace(0, 0) == 1);             /* off, as it was */
    /* One byte short, so the settings are refused, and tracing must still be off afterwards. */
    traceSettings.size = sizeof traceSettings - 1;
    CHECK(SetTrace("kit.trace", &traceSettings) == 0);
    CHECK(GetTraceState(&traceState) == 0 && traceState.on == 0);
    CHECK(Connect(info) == 0);
    CHECK(GetConnected(info) == 0);
    CHECK(GetPortError("COM69") != 0);
    frame.portName = "COM69";
    CHECK(SendData(frame) == 0);
    CHECK(Disconnect(info) == 0);
    CHECK(DeleteSerialInfo(info) == 1);
    CHECK(GetSerialCount() == 0);
    /* Cleared so that the code read next must come from this call and not from an earlier failure. */
    SetLastError(0);
    CHECK(GetPortList(0, 0) == 0 && GetLastError() == ERROR_INVALID_PARAMETER);
    /* The result is not checked, since the ports found depend on the machine. A block handed out
       belongs to the caller, who frees it from the process heap. */
    GetPortList(&list, 0);
    if (list != 0) HeapFree(GetProcessHeap(), 0, list);
    SetLastError(0);
    CHECK(GetPortIdentities(0, 0) == 0 && GetLastError() == ERROR_INVALID_PARAMETER);
    GetPortIdentities(&identities, 0);
    if (identities != 0) HeapFree(GetProcessHeap(), 0, identities);
    CHECK(SetPortDevice("COM69", "0403:6001") == 0);
    CHECK(GetOpenedPort("COM69", name, sizeof name) == 0);
    CHECK(SetPortChangeProc(0, 0) == 1);
}

#endif
