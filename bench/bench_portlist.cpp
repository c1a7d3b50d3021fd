// GetPortList on a device tree of 200 port instances, beside the same walk
// written directly against advapi32. run.sh makes Wine report Windows Server
// 2003 to this program (AppDefaults), so the library takes its device-tree
// walk. The instances live under Enum\TEVBENCH and are removed afterwards.
#include "bench_common.h"
#include "dll_under_test.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using tevrig::NowMs;

const char kEnumRoot[] = "SYSTEM\\CurrentControlSet\\Enum";
const char kBenchEnumerator[] = "SYSTEM\\CurrentControlSet\\Enum\\TEVBENCH";
// The texts of row 6 spell out the product, 200 instances, as a literal, so a change here needs
// the same change in the strings at the end of main.
constexpr int kDevices = 20;
constexpr int kInstancesPerDevice = 10;

// Registry values only: these COM names are never opened.
int PortNumberFor(int index) {
    // Indexes 0 to 19 give 70 to 89, 20 to 39 give 170 to 189, and index 40 starts again at 70.
    // The 200 instances therefore share 40 names, five instances to a name.
    int slot = index % 40;
    return slot < 20 ? 70 + slot : 170 + (slot - 20);
}

bool SetString(HKEY key, const char* name, const std::string& value) {
    // The size counts the terminating null, which a REG_SZ value is expected to store with its
    // text.
    return ::RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                            static_cast<DWORD>(value.size() + 1)) == ERROR_SUCCESS;
}

// Works depth first, because RegDeleteKeyA does not delete a key that still has subkeys. A path
// that cannot be opened, such as one that was never made, is passed over silently, so callers may
// use this before the tree exists.
void DeleteTree(HKEY parent, const char* path) {
    HKEY key;
    if (::RegOpenKeyExA(parent, path, 0, KEY_READ | KEY_WRITE, &key) != ERROR_SUCCESS) return;
    for (;;) {
        char name[256];
        DWORD length = sizeof name;
        // The index stays at 0: deleting a subkey moves the later ones down, and a rising index
        // would step over every other one.
        if (::RegEnumKeyExA(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        DeleteTree(key, name);
    }
    ::RegCloseKey(key);
    ::RegDeleteKeyA(parent, path);
}

bool MakeTree() {
    // What an interrupted run left behind has to go first, or its instances would be walked and
    // counted as well.
    DeleteTree(HKEY_LOCAL_MACHINE, kBenchEnumerator);
    int index = 0;
    for (int d = 0; d < kDevices; ++d) {
        for (int i = 0; i < kInstancesPerDevice; ++i, ++index) {
            char path[256];
            // The index runs on across the devices, so the instance names stay distinct: d = 1, i
            // = 2 is index 12 and gives BENCHDEV01\2&000C.
            std::snprintf(path, sizeof path, "%s\\BENCHDEV%02d\\%d&%04X", kBenchEnumerator, d, i, index);
            HKEY key;
            // This also creates the levels above the instance where they are missing, so the
            // enumerator and device keys need no calls of their own.
            if (::RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) !=
                ERROR_SUCCESS) {
                return false;
            }
            std::string port = "COM" + std::to_string(PortNumberFor(index));
            bool ok = SetString(key, "CLASS", "Ports") && SetString(key, "PORTNAME", port) &&
                      SetString(key, "FRIENDLYNAME", "Bench Serial Port (" + port + ")");
            ::RegCloseKey(key);
            // A failure leaves the part of the tree made so far in place; main deletes it.
            if (!ok) return false;
        }
    }
    return true;
}

// ---- the floor: the device-tree walk against advapi32 ----------------------

void Append(PortEntry** list, int& count, const char* port, const char* description) {
    // The block has to come from the process heap, because Walk::Run frees it there.
    HANDLE heap = ::GetProcessHeap();
    // HeapReAlloc needs an existing block, so the first entry takes HeapAlloc. After that the list
    // grows by one entry per call: 200 ports cost 200 heap calls. What *list held before the first
    // entry is overwritten unread.
    void* block = count == 0 ? ::HeapAlloc(heap, HEAP_ZERO_MEMORY, sizeof(PortEntry))
                             : ::HeapReAlloc(heap, HEAP_ZERO_MEMORY, *list, (count + 1) * sizeof(PortEntry));
    // A failed HeapReAlloc leaves the old block valid. Since neither *list nor count has changed
    // yet, the caller keeps the entries it has and loses only this one.
    if (block == nullptr) return;
    *list = static_cast<PortEntry*>(block);
    PortEntry& entry = (*list)[count];
    // snprintf cuts a text that is too long to fit the field and still terminates it.
    std::snprintf(entry.port, sizeof entry.port, "%s", port);
    std::snprintf(entry.description, sizeof entry.description, "%s", description);
    ++count;
}

// Reads a value as text into a fixed buffer. It returns false when the value is missing and also
// when its data is larger than the buffer, so callers see an overlong value as an absent one.
bool QueryText(HKEY key, const char* name, char* buffer, DWORD capacity) {
    DWORD length = capacity;
    if (::RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &length) != ERROR_SUCCESS) {
        return false;
    }
    // Registry text need not be stored with its null, so one is added behind the data, or over the
    // last byte when the data fills the buffer. "Ports" with its null is 6 bytes: in a 6-byte
    // buffer, byte 5 is set to the 0 it already held.
    buffer[length < capacity ? length : capacity - 1] = 0;
    return true;
}

// Walks three levels below Enum: enumerator, device, instance. A failed enumeration or a key that
// cannot be opened ends the loop of its own level, and the level above goes on. When no port is
// found *list is left untouched, so the caller must set it to null beforehand.
int BareDeviceTreeWalk(PortEntry** list) {
    int count = 0;
    HKEY root;
    if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, kEnumRoot, 0, KEY_ENUMERATE_SUB_KEYS, &root) != ERROR_SUCCESS) return 0;
    // One buffer serves all three levels. That works because a name is used to open its key before
    // the next level overwrites it, and the loops continue by index, not by name.
    char name[256];
    for (DWORD e = 0;; ++e) {
        // RegEnumKeyExA replaces the length with that of the name it returned, so it must be set
        // back to the full buffer size before the next call.
        DWORD length = sizeof name;
        if (::RegEnumKeyExA(root, e, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        HKEY enumerator;
        if (::RegOpenKeyExA(root, name, 0, KEY_ENUMERATE_SUB_KEYS, &enumerator) != ERROR_SUCCESS) break;
        for (DWORD d = 0;; ++d) {
            length = sizeof name;
            if (::RegEnumKeyExA(enumerator, d, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
            HKEY device;
            if (::RegOpenKeyExA(enumerator, name, 0, KEY_ENUMERATE_SUB_KEYS, &device) != ERROR_SUCCESS) break;
            for (DWORD i = 0;; ++i) {
                length = sizeof name;
                if (::RegEnumKeyExA(device, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
                HKEY instance;
                if (::RegOpenKeyExA(device, name, 0, KEY_READ, &instance) != ERROR_SUCCESS) break;
                // Just large enough for "Ports" or "Modem" with the null. A longer class name does
                // not fit, QueryText returns false, and the test moves on to the class GUID.
                char cls[6];
                // The braced GUID text has 38 characters, plus its null.
                char guid[39];
                // The class name is tried first and the GUID is read only if that fails to match.
                // The GUID is that of the Ports setup class, so a modem is recognised by its class
                // name alone.
                bool isPort = (QueryText(instance, "CLASS", cls, sizeof cls) &&
                               (::lstrcmpiA(cls, "PORTS") == 0 || ::lstrcmpiA(cls, "MODEM") == 0)) ||
                              (QueryText(instance, "CLASSGUID", guid, sizeof guid) &&
                               ::lstrcmpiA(guid, "{4D36E978-E325-11CE-BFC1-08002BE10318}") == 0);
                char port[256];
                char friendly[256];
                bool havePort = false;
                if (isPort) {
                    // The port name may be on the instance itself or in its parameters subkey. The
                    // bench instances carry it on the instance, so they never pay for opening the
                    // subkey.
                    havePort = QueryText(instance, "PORTNAME", port, sizeof port);
                    if (!havePort) {
                        HKEY parameters;
                        if (::RegOpenKeyExA(instance, "DEVICE PARAMETERS", 0, KEY_READ, &parameters) == ERROR_SUCCESS) {
                            havePort = QueryText(parameters, "PORTNAME", port, sizeof port);
                            ::RegCloseKey(parameters);
                        }
                    }
                }
                // Only the first three characters are compared, without regard to case: "com7" is
                // taken, "LPT1" is not.
                if (havePort && ::CompareStringA(LOCALE_SYSTEM_DEFAULT, NORM_IGNORECASE, port, 3, "COM", 3) == CSTR_EQUAL) {
                    bool haveFriendly = QueryText(instance, "FRIENDLYNAME", friendly, sizeof friendly);
                    // Without a friendly name that fits, the port name doubles as the description.
                    Append(list, count, port, haveFriendly ? friendly : port);
                }
                ::RegCloseKey(instance);
            }
            ::RegCloseKey(device);
        }
        ::RegCloseKey(enumerator);
    }
    ::RegCloseKey(root);
    return count;
}

int CountBenchEntries(const PortEntry* list, int count) {
    int bench = 0;
    for (int i = 0; i < count; ++i) {
        // 19 is the length of the prefix, bracket included. It tells the entries made by MakeTree
        // from ports the machine has of its own.
        if (std::strncmp(list[i].description, "Bench Serial Port (", 19) == 0) ++bench;
    }
    return bench;
}

// Calls of one walk: their times, and what the last one found.
struct Walk {
    // Holds the kept calls only, whereas the two counts below are overwritten by every call,
    // warm-up calls included.
    std::vector<double> times;
    int entries = 0;
    int benchEntries = 0;

    // Only the call itself lies between the two clock readings; counting and freeing the list come
    // after, so they do not show in the times.
    void Run(const std::function<int(PortEntry**)>& call, bool keep) {
        PortEntry* list = nullptr;
        double start = NowMs();
        int count = call(&list);
        double took = NowMs() - start;
        if (keep) times.push_back(took);
        entries = count;
        benchEntries = list != nullptr ? CountBenchEntries(list, count) : 0;
        // Frees the lists of both walks, so the library's list must come from the process heap
        // just as Append's does.
        if (list != nullptr) ::HeapFree(::GetProcessHeap(), 0, list);
    }
};

// ---- identities: 64 USB ports, attached, beside a bare walk of the same keys ----

const char kIdentityEnumerator[] = "SYSTEM\\CurrentControlSet\\Enum\\TEVBENCHUSB";
// Windows lists the serial ports now attached here: the value name is the device, the data its COM
// name. A port counts as present in BareIdentityWalk when its name is among the data.
const char kMapPath[] = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
// The row name and note of RunIdentities say 64 in plain text and have to follow a change here.
// The ports must also fit into the 256 names BareIdentityWalk can hold.
constexpr int kIdentityPorts = 64;

// Gives COM300 to COM363, clear of the numbers PortNumberFor hands out.
std::string IdentityPort(int index) { return "COM" + std::to_string(300 + index); }
std::string IdentityMapValue(int index) { return "\\Device\\TevBench" + std::to_string(index); }

// Used before the keys are made, after a failure and after the run, so it has to cope with keys
// and values that are not there. The map key itself stays, as it may list real ports; only the
// bench's own value names are deleted.
void RemoveIdentities() {
    DeleteTree(HKEY_LOCAL_MACHINE, kIdentityEnumerator);
    HKEY map;
    if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, kMapPath, 0, KEY_ALL_ACCESS, &map) != ERROR_SUCCESS) return;
    for (int i = 0; i < kIdentityPorts; ++i) ::RegDeleteValueA(map, IdentityMapValue(i).c_str());
    ::RegCloseKey(map);
}

bool MakeIdentities() {
    RemoveIdentities();
    HKEY map;
    // Opens the map if it exists, in which case the volatile option has no effect. It matters when
    // the key must be made: under a volatile parent, a key that is not volatile is refused.
    if (::RegCreateKeyExA(HKEY_LOCAL_MACHINE, kMapPath, 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr,
                          &map, nullptr) != ERROR_SUCCESS) {
        return false;
    }
    bool ok = true;
    for (int i = 0; i < kIdentityPorts && ok; ++i) {
        char path[256];
        // The product id rises with the index, so every port is a device of its own with a single
        // instance: i = 10 gives VID_0403&PID_600A\TEVB0010.
        std::snprintf(path, sizeof path, "%s\\VID_0403&PID_%04X\\TEVB%04d", kIdentityEnumerator, 0x6000 + i, i);
        std::string port = IdentityPort(i);
        HKEY key, parameters;
        if (::RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) !=
            ERROR_SUCCESS) {
            ok = false;
            // Leaves before the close below, because key was never opened; the map is still closed
            // after the loop.
            break;
        }
        ok = SetString(key, "ClassGUID", "{4D36E978-E325-11CE-BFC1-08002BE10318}") &&
             SetString(key, "FriendlyName", "USB Serial Port (" + port + ")") && SetString(key, "Mfg", "FTDI") &&
             SetString(key, "LocationInformation", "Port_#" + std::to_string(i) + ".Hub_#0001");
        if (ok && ::RegCreateKeyExA(key, "Device Parameters", 0, nullptr, 0, KEY_WRITE, nullptr, &parameters,
                                    nullptr) == ERROR_SUCCESS) {
            // Here the port name goes into the parameters subkey, unlike in MakeTree, and that is
            // the only place BareIdentityWalk looks for it.
            ok = SetString(parameters, "PortName", port);
            ::RegCloseKey(parameters);
        }
        ::RegCloseKey(key);
        // This entry in the map is what makes the port attached; without it the record would lack
        // the present flag and not be counted.
        ok = ok && SetString(map, IdentityMapValue(i).c_str(), port);
    }
    ::RegCloseKey(map);
    return ok;
}

// The same keys and values read straight from advapi32 into the same
// records: the map's names, then every instance's class, port name, friendly
// name, manufacturer and location, its instance id's VID and PID, joined.
int BareIdentityWalk(PortIdentity** list) {
    char names[256][64];
    int attached = 0;
    HKEY map;
    if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, kMapPath, 0, KEY_READ, &map) == ERROR_SUCCESS) {
        for (DWORD v = 0; attached < 256; ++v) {
            char value[256];
            DWORD valueLength = sizeof value, dataLength = sizeof names[0];
            // The value's name is not used, but RegEnumValueA demands a buffer for it.
            if (::RegEnumValueA(map, v, value, &valueLength, nullptr, nullptr,
                                reinterpret_cast<BYTE*>(names[attached]), &dataLength) != ERROR_SUCCESS) {
                break;
            }
            // Terminates the name as QueryText does, within its 64 bytes.
            names[attached][dataLength < sizeof names[0] ? dataLength : sizeof names[0] - 1] = 0;
            ++attached;
        }
        ::RegCloseKey(map);
    }
    std::vector<PortIdentity> ports;
    HKEY root;
    if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, kEnumRoot, 0, KEY_ENUMERATE_SUB_KEYS, &root) != ERROR_SUCCESS) return 0;
    // Three buffers, not one shared by the levels as in BareDeviceTreeWalk, because the instance
    // id is put together from all three names at the innermost level.
    char bus[256], device[256], instance[256];
    for (DWORD b = 0;; ++b) {
        DWORD length = sizeof bus;
        if (::RegEnumKeyExA(root, b, bus, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        HKEY busKey;
        // An unopenable key is skipped and the loop goes on with the next index;
        // BareDeviceTreeWalk ends the level instead.
        if (::RegOpenKeyExA(root, bus, 0, KEY_ENUMERATE_SUB_KEYS, &busKey) != ERROR_SUCCESS) continue;
        for (DWORD d = 0;; ++d) {
            length = sizeof device;
            if (::RegEnumKeyExA(busKey, d, device, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
            HKEY deviceKey;
            if (::RegOpenKeyExA(busKey, device, 0, KEY_ENUMERATE_SUB_KEYS, &deviceKey) != ERROR_SUCCESS) continue;
            for (DWORD i = 0;; ++i) {
                length = sizeof instance;
                if (::RegEnumKeyExA(deviceKey, i, instance, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
                    break;
                HKEY key;
                if (::RegOpenKeyExA(deviceKey, instance, 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
                char guid[64];
                // Zeroed, so that a missing value leaves an empty text and the flags start from
                // none.
                PortIdentity identity{};
                bool isPort = QueryText(key, "ClassGUID", guid, sizeof guid) &&
                              ::lstrcmpiA(guid, "{4D36E978-E325-11CE-BFC1-08002BE10318}") == 0;
                HKEY parameters;
                if (isPort && ::RegOpenKeyExA(key, "Device Parameters", 0, KEY_READ, &parameters) == ERROR_SUCCESS) {
                    // isPort now takes on a second condition: a record is made only for an
                    // instance that has both the class GUID and a readable port name.
                    isPort = QueryText(parameters, "PortName", identity.port, sizeof identity.port);
                    ::RegCloseKey(parameters);
                } else {
                    isPort = false;
                }
                if (isPort) {
                    identity.size = sizeof identity;
                    QueryText(key, "FriendlyName", identity.friendlyName, sizeof identity.friendlyName);
                    QueryText(key, "Mfg", identity.manufacturer, sizeof identity.manufacturer);
                    QueryText(key, "LocationInformation", identity.location, sizeof identity.location);
                    std::snprintf(identity.instanceId, sizeof identity.instanceId, "%s\\%s\\%s", bus, device, instance);
                    std::snprintf(identity.bus, sizeof identity.bus, "%s", bus);
                    unsigned vid = 0, pid = 0;
                    const char* at = std::strstr(device, "VID_");
                    // Both numbers must be read, with the product id directly behind the vendor
                    // id, before the record counts as USB. Four hex digits at most keep them
                    // within 16 bits: VID_0403&PID_6005 gives 0x0403 and 0x6005.
                    if (at != nullptr && std::sscanf(at, "VID_%4x&PID_%4x", &vid, &pid) == 2) {
                        identity.vendorId = static_cast<unsigned short>(vid);
                        identity.productId = static_cast<unsigned short>(pid);
                        identity.flags |= TEVSERIAL_IDENTITY_USB;
                    }
                    for (int n = 0; n < attached; ++n) {
                        // Compared without regard to case, against the names collected before the
                        // walk began.
                        if (::lstrcmpiA(names[n], identity.port) == 0) identity.flags |= TEVSERIAL_IDENTITY_PRESENT;
                    }
                    ports.push_back(identity);
                }
                ::RegCloseKey(key);
            }
            ::RegCloseKey(deviceKey);
        }
        ::RegCloseKey(busKey);
    }
    ::RegCloseKey(root);
    if (ports.empty()) return 0;
    // Sized once from the finished vector, unlike Append's growth entry by entry. It needs no
    // zeroing because the copy fills it completely.
    void* block = ::HeapAlloc(::GetProcessHeap(), 0, ports.size() * sizeof(PortIdentity));
    if (block == nullptr) return 0;
    std::memcpy(block, ports.data(), ports.size() * sizeof(PortIdentity));
    *list = static_cast<PortIdentity*>(block);
    return static_cast<int>(ports.size());
}

int CountBenchIdentities(const PortIdentity* list, int count) {
    int bench = 0;
    for (int i = 0; i < count; ++i) {
        // 12 is the length of the prefix with its backslash, which keeps out instances of other
        // enumerators. Both flags are required too, so a record returned without its attached
        // state or USB ids counts as missing.
        if (std::strncmp(list[i].instanceId, "TEVBENCHUSB\\", 12) == 0 && (list[i].flags & TEVSERIAL_IDENTITY_PRESENT) != 0 &&
            (list[i].flags & TEVSERIAL_IDENTITY_USB) != 0) {
            ++bench;
        }
    }
    return bench;
}

int RunIdentities(tevtest::DllUnderTest& dll) {
    const int kCalls = 40;
    if (!MakeIdentities()) {
        std::fprintf(stderr, "bench_portlist: cannot write the identities' keys\n");
        RemoveIdentities();
        return 2;
    }
    std::vector<double> ours, floor;
    int oursBench = 0, floorBench = 0, oursCount = 0, floorCount = 0;
    // Does for identity lists what Walk::Run does for port lists: it times the call alone, then
    // counts and frees the list. count and bench keep the result of the latest call.
    auto once = [](const std::function<int(PortIdentity**)>& call, std::vector<double>& times, bool keep,
                   int& count, int& bench) {
        PortIdentity* list = nullptr;
        double start = NowMs();
        count = call(&list);
        double took = NowMs() - start;
        if (keep) times.push_back(took);
        bench = list != nullptr ? CountBenchIdentities(list, count) : 0;
        if (list != nullptr) ::HeapFree(::GetProcessHeap(), 0, list);
    };
    // Interleaved, each first in every other round, so that neither gains
    // from the registry state the other leaves.
    for (int i = 0; i < kCalls + 3; ++i) {
        // 43 rounds are run and the first three are not kept. Of the 40 kept, rounds 3 to 42, each
        // side goes first in 20.
        auto ourCall = [&] {
            once([&](PortIdentity** list) { return dll->GetPortIdentities(list, 0); }, ours, i >= 3, oursCount,
                 oursBench);
        };
        auto floorCall = [&] {
            once([](PortIdentity** list) { return BareIdentityWalk(list); }, floor, i >= 3, floorCount, floorBench);
        };
        if (i % 2 == 0) {
            ourCall();
            floorCall();
        } else {
            floorCall();
            ourCall();
        }
    }
    // The keys go before the results are worked out, since nothing below reads the registry.
    RemoveIdentities();
    double o = bench::Percentile(ours, 50);
    double f = bench::Percentile(floor, 50);
    char note[320];
    std::snprintf(note, sizeof note,
                  "records ours %d (%d of the 64 bench ports attached, with USB ids), floor %d (%d); p99 ours %s ms, "
                  "floor %s ms; %d calls; floor: the same keys and values read straight from advapi32",
                  oursCount, oursBench, floorCount, floorBench, bench::Format(bench::Percentile(ours, 99)).c_str(),
                  bench::Format(bench::Percentile(floor, 99)).c_str(), kCalls);
    // Completeness is judged before speed, as a walk that misses records has done less work. With
    // all 64 there, a floor of 10 ms allows up to 15 ms.
    std::string verdict = oursBench != kIdentityPorts ? "CHECK: records missing" : (o <= 1.5 * f ? "<= 1.5x: met" : "<= 1.5x: MISSED");
    bench::Row("6b", "GetPortIdentities, 64 attached USB ports p50 (ms)", bench::Format(o), bench::Format(f),
               bench::Ratio(o, f), verdict, note);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // This mode has its own keys and its own row; it returns before the version query and the
    // 200-instance tree below.
    if (argc > 1 && std::strcmp(argv[1], "identities") == 0) {
        tevtest::DllUnderTest dll;
        if (!dll.Load()) {
            std::fprintf(stderr, "bench_portlist: cannot load TEVSERIAL.dll\n");
            return 2;
        }
        int result = RunIdentities(dll);
        dll.Unload();
        return result;
    }
    const int kCalls = 40;
    OSVERSIONINFOA version{};
    // GetVersionExA fails unless the structure's size is set beforehand.
    version.dwOSVersionInfoSize = sizeof version;
    ::GetVersionExA(&version);
    char reported[64];
    std::snprintf(reported, sizeof reported, "%lu.%lu", version.dwMajorVersion, version.dwMinorVersion);
    // Shows whether the setting took effect: Windows Server 2003 is version 5.2.
    bench::Info(std::string("Windows version reported to this program: ") + reported);

    tevtest::DllUnderTest dll;
    // Loaded before the tree is made, so that a failure here leaves nothing in the registry to
    // remove.
    if (!dll.Load()) {
        std::fprintf(stderr, "bench_portlist: cannot load TEVSERIAL.dll\n");
        return 2;
    }
    if (!MakeTree()) {
        std::fprintf(stderr, "bench_portlist: cannot create the device tree under HKLM\\%s\n", kBenchEnumerator);
        DeleteTree(HKEY_LOCAL_MACHINE, kBenchEnumerator);
        return 2;
    }

    Walk oursWalk, floorWalk;
    // Interleaved, so that both see the same registry state and machine load;
    // the first calls warm the registry and are not kept.
    for (int i = 0; i < kCalls + 3; ++i) {
        // The library goes first in every round here, whereas RunIdentities swaps the order.
        oursWalk.Run([&](PortEntry** list) { return dll->GetPortList(list, 0); }, i >= 3);
        floorWalk.Run([](PortEntry** list) { return BareDeviceTreeWalk(list); }, i >= 3);
    }
    const std::vector<double>& ours = oursWalk.times;
    const std::vector<double>& floor = floorWalk.times;
    int oursEntries = oursWalk.entries, oursBench = oursWalk.benchEntries;
    int floorEntries = floorWalk.entries, floorBench = floorWalk.benchEntries;
    // Only after the last walk may the tree go; the counts and times needed below are already held
    // in the Walk objects.
    DeleteTree(HKEY_LOCAL_MACHINE, kBenchEnumerator);
    dll.Unload();

    double o = bench::Percentile(ours, 50);
    double f = bench::Percentile(floor, 50);
    char note[320];
    std::snprintf(note, sizeof note,
                  "Windows %s reported; entries ours %d (%d of the 200 bench instances), floor %d (%d); "
                  "p99 ours %s ms, floor %s ms; %d calls",
                  reported, oursEntries, oursBench, floorEntries, floorBench,
                  bench::Format(bench::Percentile(ours, 99)).c_str(), bench::Format(bench::Percentile(floor, 99)).c_str(),
                  kCalls);
    // This row has no speed target: the verdict stays empty when all 200 instances were found by
    // the last library call. The floor's own count appears only in the note.
    std::string verdict = oursBench == kDevices * kInstancesPerDevice ? "" : "CHECK: entries missing";
    bench::Row("6", "GetPortList, 200-instance device tree p50 (ms)", bench::Format(o), bench::Format(f),
               bench::Ratio(o, f), verdict, note);
    // The exit status is 0 even when the verdict is a CHECK, so a caller has to read the row to
    // notice missing entries; 2 means the benchmark could not run.
    return 0;
}
