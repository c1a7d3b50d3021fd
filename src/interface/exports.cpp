// The exported functions: the 22 of the first version and those added after
// them. Each finds its target and forwards; no exception crosses into the
// host.
#include "interface/library.h"

#include "tevserial.h"

#include "platform/platform.h"

namespace {

using tev::connection::SerialConnection;
using tev::interface::Manager;

template <typename Call>
int Guarded(Call&& call) noexcept {
    try {
        return call();
    } catch (...) {
        return 0;
    }
}

// Only GetPortList reports through the thread's last-error value. The system
// calls behind the other exports (a CreateFileA that fails in Connect, the
// TlsGetValue behind thread-local data, which clears the value) must not
// leave theirs for the host to find.
class LastErrorKept {
public:
    LastErrorKept() : saved_(tev::platform::Win32Platform().system.LastError()) {}
    LastErrorKept(const LastErrorKept&) = delete;
    LastErrorKept& operator=(const LastErrorKept&) = delete;
    ~LastErrorKept() { tev::platform::Win32Platform().system.SetLastError(saved_); }

private:
    DWORD saved_;
};

template <typename Call>
int Kept(Call&& call) noexcept {
    LastErrorKept kept;
    return Guarded(call);
}

template <typename Operation>
int OnPort(const char* name, Operation&& operation) noexcept {
    return Kept([&] {
        tev::ports::SerialPortManager* manager = Manager();
        return manager != nullptr ? manager->WithPort(name, operation) : 0;
    });
}

}  // namespace

extern "C" {

int __cdecl AddSerialInfo(SerialInfo info) {
    return Kept([&] { return Manager() != nullptr ? Manager()->AddSerialInfo(info) : 0; });
}

int __cdecl DeleteSerialInfo(SerialInfo info) {
    return Kept([&] { return Manager() != nullptr ? Manager()->DeleteSerialInfo(info) : 0; });
}

int __cdecl GetSerialCount(void) {
    return Kept([&] { return Manager() != nullptr ? Manager()->GetSerialCount() : 0; });
}

int __cdecl Connect(SerialInfo info) {
    return OnPort(info.portName, [](SerialConnection& port) { return port.Open(); });
}

int __cdecl Disconnect(SerialInfo info) {
    return OnPort(info.portName, [](SerialConnection& port) { return port.Close(); });
}

int __cdecl GetConnected(SerialInfo info) {
    return OnPort(info.portName, [](SerialConnection& port) { return port.GetConnected(); });
}

int __cdecl SendData(SerialData data) {
    return OnPort(data.portName, [&](SerialConnection& port) { return port.Send(data); });
}

int __cdecl SetRecvProc(SerialInfo info) {
    return OnPort(info.portName, [&](SerialConnection& port) { return port.SetRecvProc(info); });
}

int __cdecl SetStateProc(SerialInfo info) {
    return OnPort(info.portName, [&](SerialConnection& port) { return port.SetStateProc(info); });
}

int __cdecl SetTimeOut(SerialInfo info) {
    return OnPort(info.portName,
                  [&](SerialConnection& port) { return port.SetTimeOut(info.replyTimeout); });
}

int __cdecl GetTimeOut(SerialInfo info) {
    return OnPort(info.portName, [](SerialConnection& port) { return port.GetTimeOut(); });
}

int __cdecl SetRetryCount(SerialInfo info) {
    return OnPort(info.portName,
                  [&](SerialConnection& port) { return port.SetRetryCount(info.retryCount); });
}

int __cdecl GetRetryCount(SerialInfo info) {
    return OnPort(info.portName, [](SerialConnection& port) { return port.GetRetryCount(); });
}

int __cdecl GetSerialInfo(const char* portName, int /*unused*/, SerialInfo* info) {
    if (portName == nullptr || info == nullptr) return 0;
    return OnPort(portName, [&](SerialConnection& port) { return port.ReadInfo(info); });
}

int __cdecl SetSerialInfo(const char* portName, int /*unused*/, SerialInfo info) {
    if (portName == nullptr) return 0;
    return OnPort(portName, [&](SerialConnection& port) { return port.ApplyInfo(info); });
}

int __cdecl GetPortList(PortEntry** list, int unused) {
    return Guarded([&] { return tev::interface::Enumerator().GetPortList(list, unused); });
}

int __cdecl GetLibraryInfo(unsigned char* bytes) {
    if (bytes == nullptr) return 0;
    int result = bytes[1];
    bytes[2] = 0;
    bytes[3] = 2;
    bytes[4] = 6;
    bytes[5] = 4;
    bytes[6] = 28;
    return result;
}

int __cdecl Initialize(int mode) { return mode == 1 ? 1 : 0; }

int __cdecl ScanScale(void) { return 0; }

int __cdecl SetCommand(int /*value*/) { return 0; }

// Also exported as SetSerialList (the .def file gives it both names).
int __cdecl RunCommand(int /*value1*/, int /*value2*/) { return 0; }

// ---- Added after the 22 (ordinals 23 and up) ----

int __cdecl SetLineSettings(const char* portName, const LineSettings* line) {
    return OnPort(portName, [&](SerialConnection& port) { return port.SetLineSettings(line); });
}

int __cdecl GetLineSettings(const char* portName, LineSettings* line) {
    return OnPort(portName, [&](SerialConnection& port) { return port.GetLineSettings(line); });
}

int __cdecl SetModemLines(const char* portName, int dtr, int rts) {
    return OnPort(portName, [&](SerialConnection& port) { return port.SetModemLines(dtr, rts); });
}

int __cdecl GetModemStatus(const char* portName, unsigned int* status) {
    return OnPort(portName, [&](SerialConnection& port) { return port.GetModemStatus(status); });
}

int __cdecl GetPortError(const char* portName) {
    return OnPort(portName, [](SerialConnection& port) { return port.GetPortError(); });
}

int __cdecl SetLineWatch(const char* portName, const LineWatch* watch) {
    return OnPort(portName, [&](SerialConnection& port) { return port.SetLineWatch(watch); });
}

int __cdecl GetLineWatch(const char* portName, LineWatch* watch) {
    return OnPort(portName, [&](SerialConnection& port) { return port.GetLineWatch(watch); });
}

int __cdecl SetWriteTimeout(const char* portName, unsigned int milliseconds) {
    return OnPort(portName, [&](SerialConnection& port) { return port.SetWriteTimeout(milliseconds); });
}

int __cdecl GetWriteTimeout(const char* portName) {
    return OnPort(portName, [&](SerialConnection& port) { return port.GetWriteTimeout(); });
}

}  // extern "C"

extern "C" {

int __cdecl SetTrace(const char* path, const TraceSettings* settings) {
    (void)path;
    (void)settings;
    return 0;
}

int __cdecl GetTraceState(TraceState* state) {
    (void)state;
    return 0;
}

}  // extern "C"
