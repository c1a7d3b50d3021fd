/*
 * Gets the DLL into the process and fills one table of typed function pointers, which the tests
 * call through. Load maps the module first, then looks up each export by name and stores the
 * address in the matching member of api_. Unload empties both, so Load must succeed before a
 * pointer is called, and again after an Unload.
 */
#include "dll_under_test.h"

namespace tevtest {

namespace {

template <typename Pointer>
bool Resolve(HMODULE module, const char* name, Pointer& target) {
    target = reinterpret_cast<Pointer>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
    return target != nullptr;
}

}  // namespace

bool DllUnderTest::Load() {
    if (module_ != nullptr) return true;
    module_ = ::LoadLibraryA(kFileName);
    if (module_ == nullptr) return false;
    bool all = true;
// Resolve stands left of && so that it runs even after an earlier miss; with all first, one
// missing export would leave the later pointers null.
#define TEV_RESOLVE(name) all = Resolve(module_, #name, api_.name) && all
    TEV_RESOLVE(AddSerialInfo);
    TEV_RESOLVE(Connect);
    TEV_RESOLVE(DeleteSerialInfo);
    TEV_RESOLVE(Disconnect);
    TEV_RESOLVE(GetConnected);
    TEV_RESOLVE(GetLibraryInfo);
    TEV_RESOLVE(GetPortList);
    TEV_RESOLVE(GetRetryCount);
    TEV_RESOLVE(GetSerialCount);
    TEV_RESOLVE(GetSerialInfo);
    TEV_RESOLVE(GetTimeOut);
    TEV_RESOLVE(Initialize);
    TEV_RESOLVE(RunCommand);
    TEV_RESOLVE(ScanScale);
    TEV_RESOLVE(SendData);
    TEV_RESOLVE(SetCommand);
    TEV_RESOLVE(SetRecvProc);
    TEV_RESOLVE(SetRetryCount);
    TEV_RESOLVE(SetSerialInfo);
    TEV_RESOLVE(SetSerialList);
    TEV_RESOLVE(SetStateProc);
    TEV_RESOLVE(SetTimeOut);
    TEV_RESOLVE(SetLineSettings);
    TEV_RESOLVE(GetLineSettings);
    TEV_RESOLVE(SetModemLines);
    TEV_RESOLVE(GetModemStatus);
    TEV_RESOLVE(GetPortError);
    TEV_RESOLVE(SetLineWatch);
    TEV_RESOLVE(GetLineWatch);
    TEV_RESOLVE(SetWriteTimeout);
    TEV_RESOLVE(GetWriteTimeout);
    TEV_RESOLVE(GetPortIdentities);
    TEV_RESOLVE(SetPortDevice);
    TEV_RESOLVE(GetOpenedPort);
    TEV_RESOLVE(SetPortChangeProc);
    TEV_RESOLVE(SetTrace);
    TEV_RESOLVE(GetTraceState);
#undef TEV_RESOLVE
    return all;
}

void DllUnderTest::Unload() {
    if (module_ != nullptr) ::FreeLibrary(module_);
    module_ = nullptr;
    // The old addresses point into the released module, so they go back to null.
    api_ = TevSerialApi{};
}

// Only the pointer is stored, so the caller's string must outlive the record.
SerialInfo InfoFor(const char* portName) {
    SerialInfo info{};
    info.portName = portName;
    return info;
}

}  // namespace tevtest
