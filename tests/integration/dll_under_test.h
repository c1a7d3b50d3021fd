// The built TEVSERIAL.dll, loaded the way a host loads it: LoadLibraryA, then
// every export resolved by name with GetProcAddress and called through typed
// C-convention pointers with records by value.
#pragma once

#include "tevserial.h"

#include <windows.h>

namespace tevtest {

struct TevSerialApi {
    decltype(&::AddSerialInfo) AddSerialInfo = nullptr;
    decltype(&::Connect) Connect = nullptr;
    decltype(&::DeleteSerialInfo) DeleteSerialInfo = nullptr;
    decltype(&::Disconnect) Disconnect = nullptr;
    decltype(&::GetConnected) GetConnected = nullptr;
    decltype(&::GetLibraryInfo) GetLibraryInfo = nullptr;
    decltype(&::GetPortList) GetPortList = nullptr;
    decltype(&::GetRetryCount) GetRetryCount = nullptr;
    decltype(&::GetSerialCount) GetSerialCount = nullptr;
    decltype(&::GetSerialInfo) GetSerialInfo = nullptr;
    decltype(&::GetTimeOut) GetTimeOut = nullptr;
    decltype(&::Initialize) Initialize = nullptr;
    decltype(&::RunCommand) RunCommand = nullptr;
    decltype(&::ScanScale) ScanScale = nullptr;
    decltype(&::SendData) SendData = nullptr;
    decltype(&::SetCommand) SetCommand = nullptr;
    decltype(&::SetRecvProc) SetRecvProc = nullptr;
    decltype(&::SetRetryCount) SetRetryCount = nullptr;
    decltype(&::SetSerialInfo) SetSerialInfo = nullptr;
    decltype(&::SetSerialList) SetSerialList = nullptr;
    decltype(&::SetStateProc) SetStateProc = nullptr;
    decltype(&::SetTimeOut) SetTimeOut = nullptr;
    // Added after the 22.
    decltype(&::SetLineSettings) SetLineSettings = nullptr;
    decltype(&::GetLineSettings) GetLineSettings = nullptr;
    decltype(&::SetModemLines) SetModemLines = nullptr;
    decltype(&::GetModemStatus) GetModemStatus = nullptr;
    decltype(&::GetPortError) GetPortError = nullptr;
    decltype(&::SetLineWatch) SetLineWatch = nullptr;
    decltype(&::GetLineWatch) GetLineWatch = nullptr;
    decltype(&::SetWriteTimeout) SetWriteTimeout = nullptr;
    decltype(&::GetWriteTimeout) GetWriteTimeout = nullptr;
    decltype(&::GetPortIdentities) GetPortIdentities = nullptr;
    decltype(&::SetPortDevice) SetPortDevice = nullptr;
    decltype(&::GetOpenedPort) GetOpenedPort = nullptr;
    decltype(&::SetPortChangeProc) SetPortChangeProc = nullptr;
    decltype(&::SetTrace) SetTrace = nullptr;
    decltype(&::GetTraceState) GetTraceState = nullptr;
};

// Loads the DLL from the test program's own folder. Load() fails the calling
// test (gtest assertion) if the module or an export is missing.
class DllUnderTest {
public:
    static constexpr const char* kFileName = "TEVSERIAL.dll";

    DllUnderTest() = default;
    DllUnderTest(const DllUnderTest&) = delete;
    DllUnderTest& operator=(const DllUnderTest&) = delete;
    ~DllUnderTest() { Unload(); }

    // true when the module and every export were found.
    bool Load();
    void Unload();
    HMODULE Module() const { return module_; }
    // Whether the process has the module mapped (also after Unload, while a
    // worker still holds it).
    static bool IsLoaded() { return ::GetModuleHandleA(kFileName) != nullptr; }
    const TevSerialApi& Api() const { return api_; }
    const TevSerialApi* operator->() const { return &api_; }

private:
    HMODULE module_ = nullptr;
    TevSerialApi api_;
};

// A SerialInfo with every field zero but the name.
SerialInfo InfoFor(const char* portName);

}  // namespace tevtest
