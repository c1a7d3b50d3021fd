// The library loaded from a folder whose path an ANSI call cannot name: a
// folder name outside the ANSI code page, and a full path longer than
// MAX_PATH. The library keeps itself loaded while a port's threads run by
// taking a reference on its own module; wherever it was loaded from, a port
// must then still receive. Each case loads its own copy of the DLL (this
// executable never loads the one beside it) and unloads it again.
// COM numbers of this executable: 207 (far end 227).
#include "dll_under_test.h"
#include "rig/serial_rig.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using tevrig::WaitFor;

using tevrig::CallbackRecorder;

std::wstring Widen(const std::string& text) {
    int length = ::MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, &wide[0], length);
    wide.resize(static_cast<std::size_t>(length) - 1);
    return wide;
}

std::string Utf8(const std::wstring& text) {
    int length = ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, &narrow[0], length, nullptr, nullptr);
    narrow.resize(static_cast<std::size_t>(length) - 1);
    return narrow;
}

// true when the ANSI code page has no character for some of text.
bool OutsideAnsi(const std::wstring& text) {
    BOOL usedDefault = FALSE;
    ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.c_str(), -1, nullptr, 0, nullptr,
                          &usedDefault);
    return usedDefault != FALSE;
}

std::wstring OwnFolder() {
    wchar_t path[MAX_PATH];
    DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, length);
    return folder.substr(0, folder.find_last_of(L'\\'));
}

template <typename Fn>
Fn Export(HMODULE module, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

struct FolderCase {
    const char* name;
    std::vector<std::wstring> folders;  // made one inside the other under the build folder
};

void PrintTo(const FolderCase& c, std::ostream* out) { *out << c.name; }

class ModulePath : public ::testing::TestWithParam<FolderCase> {};

TEST_P(ModulePath, APortOfALibraryLoadedFromThereReceives) {
    const FolderCase& c = GetParam();
    // \\?\ lets the folder calls pass MAX_PATH; LoadLibraryW gets the same path.
    std::wstring folder = L"\\\\?\\" + Widen(tevrig::WindowsPathOf(tevrig::Env("TEV_BINARY_DIR")));
    for (const std::wstring& name : c.folders) {
        folder += L"\\" + name;
        ::CreateDirectoryW(folder.c_str(), nullptr);
    }
    std::wstring dll = folder + L"\\" + Widen(tevtest::DllUnderTest::kFileName);
    ASSERT_TRUE(::CopyFileW((OwnFolder() + L"\\" + Widen(tevtest::DllUnderTest::kFileName)).c_str(),
                            dll.c_str(), FALSE))
        << "cannot copy the DLL to " << Utf8(dll) << ": error " << ::GetLastError();
    std::printf("ANSI code page %u; the path has %zu characters%s\n", ::GetACP(), dll.size() - 4,
                OutsideAnsi(dll) ? ", some outside the ANSI code page" : "");

    HMODULE module = ::LoadLibraryW(dll.c_str());
    if (module == nullptr) {
        DWORD error = ::GetLastError();
        ::DeleteFileW(dll.c_str());
        GTEST_SKIP() << "this system does not load a module from " << Utf8(dll) << " (error " << error << ")";
    }
    wchar_t loadedFrom[4096] = L"";
    ::GetModuleFileNameW(module, loadedFrom, 4096);
    std::printf("loaded from %s\n", Utf8(loadedFrom).c_str());
    auto add = Export<decltype(&::AddSerialInfo)>(module, "AddSerialInfo");
    auto connect = Export<decltype(&::Connect)>(module, "Connect");
    auto disconnect = Export<decltype(&::Disconnect)>(module, "Disconnect");
    auto remove = Export<decltype(&::DeleteSerialInfo)>(module, "DeleteSerialInfo");
    ASSERT_TRUE(add != nullptr && connect != nullptr && disconnect != nullptr && remove != nullptr);

    tevrig::PtyPair pair(207, 227);
    ASSERT_TRUE(pair.Start()) << pair.Error();
    tevrig::FarEnd device;
    ASSERT_TRUE(device.Open(pair.FarDevice())) << device.LastError();
    CallbackRecorder& recorder = CallbackRecorder::Slot(0);
    recorder.Clear();
    std::string name = pair.NearName();
    SerialInfo info = tevtest::InfoFor(name.c_str());
    info.baudCode = 13;
    info.recvProc = recorder.RecvCallback();
    info.stateProc = recorder.StateCallback();
    ASSERT_EQ(1, add(info));
    EXPECT_EQ(1, tevrig::ReturnsWithin("Connect", [&] { return connect(info); }));
    EXPECT_EQ(1u, recorder.CountStates(TEVSERIAL_EVENT_ON_CONNECT));
    ASSERT_EQ(4u, device.Write("ping"));
    EXPECT_TRUE(recorder.WaitForReceivedBytes(4, 3000)) << "no receive thread reads the port";

    tevrig::ReturnsWithin("Disconnect", [&] { return disconnect(info); });
    EXPECT_EQ(1, tevrig::ReturnsWithin("DeleteSerialInfo ALL", [&] { return remove(tevtest::InfoFor("ALL")); }));
    tevrig::ReturnsWithin("FreeLibrary", [&] { return ::FreeLibrary(module); });
    EXPECT_TRUE(WaitFor([&] { return ::GetModuleHandleW(dll.c_str()) == nullptr; }, 5000))
        << "the module stayed loaded";
    ::DeleteFileW(dll.c_str());
    for (std::size_t i = c.folders.size(); i > 0; --i) {
        ::RemoveDirectoryW(folder.c_str());
        folder = folder.substr(0, folder.find_last_of(L'\\'));
    }
}

std::wstring Repeat(const wchar_t* text, int times) {
    std::wstring all;
    for (int i = 0; i < times; ++i) all += text;
    return all;
}

INSTANTIATE_TEST_SUITE_P(
    Folders, ModulePath,
    ::testing::Values(
        // The control: a path the ANSI calls can name.
        FolderCase{"PlainFolderName", {L"module-paths", L"plain"}},
        FolderCase{"NonAnsiFolderName",
                   {L"module-paths", L"\x03A9\x03BC\x03AD\x03B3\x03B1-\x042E\x043D\x0438\x043A\x043E\x0434-\x6F22\x5B57"}},
        FolderCase{"PathLongerThanMaxPath",
                   {L"module-paths", Repeat(L"long-folder-", 6), Repeat(L"longer-folder-", 6),
                    Repeat(L"longest-folder-", 6)}}),
    [](const ::testing::TestParamInfo<FolderCase>& info) { return std::string(info.param.name); });

}  // namespace
