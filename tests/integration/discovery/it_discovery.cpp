// GetPortList through the built DLL against Wine's own registry, under the
// Windows version this executable was built to see (one executable per
// version; see CMakeLists.txt). Each test writes the keys it needs and puts
// the registry back as it found it.
#include "dll_under_test.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// Put in the last-error value before a call, so that a test can tell a call that left it alone
// from one that set it.
constexpr DWORD kMarker = 0x4D41524B;
constexpr const char* kMapPath = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
// Given as ClassGUID to a device without a Class value, to test that the GUID alone marks it as a
// port.
constexpr const char* kPortsGuid = "{4d36e978-e325-11ce-bfc1-08002be10318}";

// minor is not compared when major is 0xFFFFFFFF.
struct ExpectedVersion {
    DWORD platformId;
    DWORD major;  // 0xFFFFFFFF: any from 6 on
    DWORD minor;
};

#if defined(TEV_WINE_VERSION_nt351)
constexpr ExpectedVersion kVersion{VER_PLATFORM_WIN32_NT, 3, 51};
#elif defined(TEV_WINE_VERSION_nt40)
constexpr ExpectedVersion kVersion{VER_PLATFORM_WIN32_NT, 4, 0};
// Selects the tests that expect the ports to come from the device map. A version defines this or
// TEV_READS_TREE, except nt351, which defines neither and has a test of its own.
#define TEV_READS_DEVICE_MAP 1
#elif defined(TEV_WINE_VERSION_win2k)
constexpr ExpectedVersion kVersion{VER_PLATFORM_WIN32_NT, 5, 0};
// Selects the device tree tests; the value is the root below HKEY_LOCAL_MACHINE where that version
// looks for devices.
#define TEV_READS_TREE "SYSTEM\\CurrentControlSet\\Enum"
#elif defined(TEV_WINE_VERSION_winxp)
constexpr ExpectedVersion kVersion{VER_PLATFORM_WIN32_NT, 5, 1};
#define TEV_READS_DEVICE_MAP 1
#elif defined(TEV_WINE_VERSION_win2003)
constexpr ExpectedVersion kVersion{VER_PLATFORM_WIN32_NT, 5, 2};
#define TEV_READS_TREE "SYSTEM\\CurrentControlSet\\Enum"
#elif defined(TEV_WINE_VERSION_win98)
constexpr ExpectedVersion kVersion{VER_PLATFORM_WIN32_WINDOWS, 4, 10};
#define TEV_READS_TREE "Enum"
#elif defined(TEV_WINE_VERSION_win10)
// Without a compatibility manifest Windows 10 reports 6.2; either is fine.
constexpr ExpectedVersion kVersion{VER_PLATFORM_WIN32_NT, 0xFFFFFFFF, 0};
#define TEV_READS_DEVICE_MAP 1
#else
#error "build with TEV_WINE_VERSION_<version> defined"
#endif

using Entries = std::vector<std::pair<std::string, std::string>>;

bool KeyExists(const std::string& path) {
    HKEY key = nullptr;
    if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return false;
    }
    ::RegCloseKey(key);
    return true;
}

// Deletes the children first, because RegDeleteKey on Windows NT refuses a key that still has
// subkeys. A key that does not exist is passed over in silence.
void DeleteTree(HKEY parent, const std::string& name) {
    HKEY key = nullptr;
    if (::RegOpenKeyExA(parent, name.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return;
    for (;;) {
        char child[256];
        DWORD length = sizeof child;
        // Stays at index 0, as each deletion moves the remaining subkeys down; a rising index
        // would skip every other one.
        if (::RegEnumKeyExA(key, 0, child, &length, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS) {
            break;
        }
        DeleteTree(key, child);
    }
    ::RegCloseKey(key);
    EXPECT_EQ(ERROR_SUCCESS, ::RegDeleteKeyA(parent, name.c_str())) << name;
}

// Creates missing keys along the path. A failed ASSERT leaves only this helper, not the test that
// called it.
void SetString(const std::string& path, const char* name, const std::string& text) {
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS,
              ::RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr,
                                REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr))
        << path;
    // The size counts the terminating zero, as REG_SZ data should.
    EXPECT_EQ(ERROR_SUCCESS,
              ::RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                               static_cast<DWORD>(text.size() + 1)));
    ::RegCloseKey(key);
}

// The device map's values for the length of a test. Wine's mount manager
// fills this volatile key when the server starts; its values are kept and
// written back afterwards.
class DeviceMapValues {
public:
    DeviceMapValues() {
        LONG status = ::RegOpenKeyExA(HKEY_LOCAL_MACHINE, kMapPath, 0, KEY_ALL_ACCESS, &key_);
        // Only a missing key is created; any other failure is reported by the check below.
        if (status == ERROR_FILE_NOT_FOUND) {
            created_ = true;
            status =
                ::RegCreateKeyExA(HKEY_LOCAL_MACHINE, kMapPath, 0, nullptr, REG_OPTION_VOLATILE,
                                  KEY_ALL_ACCESS, nullptr, &key_, nullptr);
        }
        EXPECT_EQ(ERROR_SUCCESS, status) << "device map not writable";
        for (DWORD index = 0;; ++index) {
            char name[512];
            BYTE data[1024];
            // Both lengths are set again in each pass, because the call overwrites them with the
            // sizes it found.
            DWORD nameLength = sizeof name;
            DWORD dataLength = sizeof data;
            DWORD type = 0;
            if (::RegEnumValueA(key_, index, name, &nameLength, nullptr, &type, data,
                                &dataLength) != ERROR_SUCCESS) {
                break;
            }
            // Type and raw bytes are kept, so that values other than strings also come back
            // unchanged.
            saved_.push_back(
                Saved{name, type, std::string(reinterpret_cast<char*>(data), dataLength)});
        }
        // Only now, with everything saved, is the map emptied, so a test sees no ports but its
        // own.
        Clear();
    }
    ~DeviceMapValues() {
        Clear();
        // A key this object made is removed whole, since there was nothing before it to restore.
        if (created_) {
            ::RegCloseKey(key_);
            ::RegDeleteKeyA(HKEY_LOCAL_MACHINE, kMapPath);
            return;
        }
        for (const Saved& value : saved_) {
            ::RegSetValueExA(key_, value.name.c_str(), 0, value.type,
                             reinterpret_cast<const BYTE*>(value.data.data()),
                             static_cast<DWORD>(value.data.size()));
        }
        ::RegCloseKey(key_);
    }
    void Set(const char* name, const std::string& port) {
        EXPECT_EQ(ERROR_SUCCESS, ::RegSetValueExA(key_, name, 0, REG_SZ,
                                                  reinterpret_cast<const BYTE*>(port.c_str()),
                                                  static_cast<DWORD>(port.size() + 1)));
    }
    void Clear() {
        for (;;) {
            char name[512];
            DWORD length = sizeof name;
            // Index 0 again and again, as each deletion moves the rest down.
            if (::RegEnumValueA(key_, 0, name, &length, nullptr, nullptr, nullptr, nullptr) !=
                ERROR_SUCCESS) {
                break;
            }
            // Without this exit a value that cannot be deleted would be found at index 0 forever.
            if (::RegDeleteValueA(key_, name) != ERROR_SUCCESS) break;
        }
    }

private:
    struct Saved {
        std::string name;
        DWORD type;
        std::string data;
    };
    HKEY key_ = nullptr;
    bool created_ = false;
    std::vector<Saved> saved_;
};

// A device tree of our own below root: an enumerator key that is removed
// again, with root itself when the test made it.
class ScratchTree {
public:
    // root_ is declared before madeRoot_ and so is set first; KeyExists reads the member after the
    // argument was moved into it. The check has to happen before Set creates anything.
    explicit ScratchTree(std::string root) : root_(std::move(root)), madeRoot_(!KeyExists(root_)) {}
    ~ScratchTree() {
        HKEY rootKey = nullptr;
        if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, root_.c_str(), 0, KEY_ALL_ACCESS, &rootKey) ==
            ERROR_SUCCESS) {
            // Removes only our enumerator, so devices that were already below root stay.
            DeleteTree(rootKey, kEnumerator);
            ::RegCloseKey(rootKey);
        }
        // When the test wrote nothing the root was never made, and DeleteTree simply returns.
        if (madeRoot_) DeleteTree(HKEY_LOCAL_MACHINE, root_);
    }
    // With the root "Enum", a relative path of "MODEM\\0000" becomes Enum\TEVTEST\MODEM\0000:
    // enumerator, device, instance.
    void Set(const std::string& relative, const char* name, const std::string& text) {
        SetString(root_ + "\\" + kEnumerator + "\\" + relative, name, text);
    }

    static constexpr const char* kEnumerator = "TEVTEST";

private:
    std::string root_;
    bool madeRoot_;
};

// The DLL is loaded anew for each test, as gtest builds a fresh fixture every time; a failed load
// ends the test in SetUp.
class PortList : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dll_.Load()) << "TEVSERIAL.dll did not load"; }

    // GetPortList with the marker in the last-error value; the entries are
    // read, checked to fill the process-heap block exactly, and the block is
    // released the way a host releases it.
    int List(Entries& entries, DWORD& lastError) {
        PortEntry* list = nullptr;
        ::SetLastError(kMarker);
        int count = dll_->GetPortList(&list, 0);
        // Read straight after the call, before the string and heap work below can change it.
        lastError = ::GetLastError();
        entries.clear();
        if (count > 0) {
            // EXPECT and not ASSERT, because gtest allows ASSERT only in functions that return
            // void.
            EXPECT_NE(nullptr, list);
        }
        if (list == nullptr) return count;
        EXPECT_EQ(static_cast<SIZE_T>(count) * sizeof(PortEntry),
                  ::HeapSize(::GetProcessHeap(), 0, list));
        for (int i = 0; i < count; ++i) {
            // Reading stops after 256 characters even if a field has no terminator.
            entries.emplace_back(
                std::string(list[i].port, strnlen(list[i].port, 256)),
                std::string(list[i].description, strnlen(list[i].description, 256)));
        }
        EXPECT_TRUE(::HeapFree(::GetProcessHeap(), 0, list));
        return count;
    }

    tevtest::DllUnderTest dll_;
};

TEST_F(PortList, RunsUnderTheVersionItWasBuiltFor) {
    OSVERSIONINFOA info;
    std::memset(&info, 0, sizeof info);
    // GetVersionEx fails unless the size is filled in beforehand.
    info.dwOSVersionInfoSize = sizeof info;
    ASSERT_TRUE(::GetVersionExA(&info));
    EXPECT_EQ(kVersion.platformId, info.dwPlatformId);
    if (kVersion.major == 0xFFFFFFFF) {
        EXPECT_GE(info.dwMajorVersion, 6u);
    } else {
        EXPECT_EQ(kVersion.major, info.dwMajorVersion);
        EXPECT_EQ(kVersion.minor, info.dwMinorVersion);
    }
}

TEST_F(PortList, NullListIsInvalid) {
    ::SetLastError(kMarker);
    // Runs under every version, nt351 included, so the argument check is expected to come before
    // the version check.
    EXPECT_EQ(0, dll_->GetPortList(nullptr, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), ::GetLastError());
}

#if defined(TEV_WINE_VERSION_nt351)
TEST_F(PortList, Nt3IsTooOld) {
    DeviceMapValues map;
    // A port is present in the map, so the failure below cannot come from an empty registry.
    map.Set("\\Device\\Serial0", "COM30");
    PortEntry sentinel;
    PortEntry* list = &sentinel;
    ::SetLastError(kMarker);
    EXPECT_EQ(0, dll_->GetPortList(&list, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_OLD_WIN_VERSION), ::GetLastError());
    // A list pointer still at the sentinel shows that the failed call did not write to it.
    EXPECT_EQ(&sentinel, list);
}
#endif

#if defined(TEV_READS_DEVICE_MAP)
TEST_F(PortList, DeviceMapValuesInRegistryOrder) {
    DeviceMapValues map;
    // Wine enumerates by value name, so the data are deliberately out of order.
    map.Set("\\Device\\Serial1", "COM30");
    map.Set("\\Device\\Serial0", "COM35");
    map.Set("\\Device\\VirtualSerial", "COM31");
    // A complete port in the device tree as a decoy: COM39 in the result would mean that the wrong
    // source was read.
    ScratchTree tree("SYSTEM\\CurrentControlSet\\Enum");
    tree.Set("PNP0501\\0", "Class", "Ports");
    tree.Set("PNP0501\\0", "PortName", "COM39");

    Entries entries;
    DWORD lastError = 0;
    ASSERT_EQ(3, List(entries, lastError));
    // Serial0, Serial1, VirtualSerial is the order by name, hence COM35, COM30, COM31. The map
    // holds no friendly names, so the port name is also the description.
    EXPECT_EQ((Entries{{"COM35", "COM35"}, {"COM30", "COM30"}, {"COM31", "COM31"}}), entries);
    EXPECT_EQ(kMarker, lastError);
}

// The constructor of DeviceMapValues has emptied the map. As 0 is also what a failure returns, the
// untouched last-error value is what marks this as success.
TEST_F(PortList, EmptyDeviceMapIsAnEmptySuccess) {
    DeviceMapValues map;
    PortEntry* list = nullptr;
    ::SetLastError(kMarker);
    EXPECT_EQ(0, dll_->GetPortList(&list, 0));
    EXPECT_EQ(kMarker, ::GetLastError());
    EXPECT_EQ(nullptr, list);
}
#endif

#if defined(TEV_READS_TREE)
TEST_F(PortList, CraftedDeviceTreeGivesPortAndFriendlyName) {
    DeviceMapValues map;
    // The decoy for this direction: COM38 stands only in the device map and must not be listed.
    map.Set("\\Device\\Serial0", "COM38");
    ScratchTree tree(TEV_READS_TREE);
    tree.Set("PNP0501\\0000", "Class", "Ports");
    tree.Set("PNP0501\\0000", "PortName", "COM31");
    tree.Set("PNP0501\\0000", "FriendlyName", "Test Port (COM31)");
    tree.Set("PNP0501\\0001", "ClassGUID", kPortsGuid);
    // Lower case is accepted and returned as written. With no FriendlyName the description falls
    // back to the port name.
    tree.Set("PNP0501\\0001", "PortName", "com32");
    tree.Set("PNP0501\\0002", "Class", "Ports");
    // In the ports class but not a COM port, so it is left out.
    tree.Set("PNP0501\\0002", "PortName", "LPT3");
    tree.Set("MODEM\\0000", "Class", "Modem");
    tree.Set("MODEM\\0000", "FriendlyName", "Test Modem");
    // For the modem, PortName stands in the Device Parameters subkey and not on the device key
    // itself.
    tree.Set("MODEM\\0000\\Device Parameters", "PortName", "COM33");
    tree.Set("MOUSE\\0000", "Class", "Mouse");
    // Has a COM name but the wrong class, so the name alone is not enough.
    tree.Set("MOUSE\\0000", "PortName", "COM34");

    Entries entries;
    DWORD lastError = 0;
    ASSERT_EQ(3, List(entries, lastError));
    // Wine enumerates subkeys by name: MODEM before PNP0501.
    EXPECT_EQ(
        (Entries{{"COM33", "Test Modem"}, {"COM31", "Test Port (COM31)"}, {"com32", "com32"}}),
        entries);
    EXPECT_EQ(kMarker, lastError);
}
#endif

#if defined(TEV_WINE_VERSION_win98)
TEST_F(PortList, MissingEnumRootFails) {
    // The test relies on the key being absent and stops here if it is not, since the call would
    // then find a root to read.
    ASSERT_FALSE(KeyExists("Enum")) << "this prefix has an HKLM\\Enum of its own";
    PortEntry* list = nullptr;
    ::SetLastError(kMarker);
    EXPECT_EQ(0, dll_->GetPortList(&list, 0));
    // Unlike an empty device map, a missing root is an error and replaces the marker.
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), ::GetLastError());
    EXPECT_EQ(nullptr, list);
}
#endif

}  // namespace
