/* Links every export through one of the kit's import libraries: the program
 * loads only if each import resolves in TEVSERIAL.dll by its exported name. */
#include <windows.h>
#include <stdio.h>
#include <string.h>

#include "tevserial.h"

static int failures;
#define CHECK(cond) \
    do { if (!(cond)) { printf("failed: %s\n", #cond); ++failures; } } while (0)

int main(void)
{
    unsigned char bytes[7] = {0x11, 0x55, 9, 9, 9, 9, 9};
    SerialInfo info, read;
    SerialData frame;
    PortEntry *list = NULL;

    CHECK(GetLibraryInfo(bytes) == 0x55);
    CHECK(bytes[2] == 0 && bytes[3] == 2 && bytes[4] == 6 && bytes[5] == 4 && bytes[6] == 28);
    CHECK(Initialize(1) == 1);
    CHECK(Initialize(0) == 0);
    CHECK(ScanScale() == 0);
    CHECK(SetCommand(5) == 0);
    CHECK(RunCommand(1, 2) == 0);
    CHECK(SetSerialList(1, 2) == 0);

    memset(&info, 0, sizeof info);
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
    CHECK(SetSerialInfo("COM69", 0, info) == 1);
    memset(&read, 0, sizeof read);
    CHECK(GetSerialInfo("COM69", 0, &read) == 0);
    CHECK(read.userWord == 0x1234 && read.replyTimeout == 250 && read.retryCount == 3);
    CHECK(Connect(info) == 0);
    CHECK(GetConnected(info) == 0);
    memset(&frame, 0, sizeof frame);
    frame.portName = "COM69";
    CHECK(SendData(frame) == 0);
    CHECK(Disconnect(info) == 0);
    CHECK(DeleteSerialInfo(info) == 1);
    CHECK(GetSerialCount() == 0);
    SetLastError(0);
    CHECK(GetPortList(NULL, 0) == 0 && GetLastError() == ERROR_INVALID_PARAMETER);
    GetPortList(&list, 0);
    if (list != NULL) HeapFree(GetProcessHeap(), 0, list);

    printf("%s\n", failures == 0 ? "all exports answered" : "some exports answered wrongly");
    return failures == 0 ? 0 : 1;
}
