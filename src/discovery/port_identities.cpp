/*
 * Builds a sorted list of port identities by joining two sources. The device tree supplies names,
 * makers and ids, also for devices that are not attached; the device map tells which ports are
 * present now. ListPortIdentities reads the map first, then the tree, marks the ports found in
 * both and adds a bare identity for a name found only in the map. GetPortIdentities copies the
 * result into one heap block for the caller and looks after the last-error value.
 */
#include "discovery/port_identities.h"

#include "discovery/device_identity.h"
#include "discovery/os_version_class.h"
#include "discovery/port_sources.h"
#include "platform/owners.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

namespace tev::discovery {
namespace {

constexpr char kPortsClassGuid[] = "{4D36E978-E325-11CE-BFC1-08002BE10318}";
constexpr char kModemClassGuid[] = "{4D36E96D-E325-11CE-BFC1-08002BE10318}";

// Compares whole texts without regard to letter case; the lengths must agree, so "COM1" does not
// equal "COM10".
bool SameText(const std::string& a, const char* b) {
    std::size_t length = std::strlen(b);
    if (a.size() != length) return false;
    for (std::size_t i = 0; i < length; ++i) {
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// Gets the name of the subkey at an index. The buffer goes from 256 by fours to 65536, and a name
// that does not fit even then is returned as ERROR_MORE_DATA, which ends the caller's loop like
// any other failure.
LONG KeyName(platform::RegistryApi& registry, HKEY key, DWORD index, std::string& name) {
    DWORD capacity = 256;
    for (;;) {
        name.assign(capacity, '\0');
        DWORD length = capacity;
        LONG status = registry.RegEnumKeyExA(key, index, &name[0], &length);
        if (status == ERROR_MORE_DATA && capacity < 65536) {
            capacity *= 4;
            continue;
        }
        if (status != ERROR_SUCCESS) return status;
        // Drops the unused rest of the buffer and anything after a first zero, so the name can be
        // joined into an instance id.
        name.resize(std::min<std::size_t>(length, std::strlen(name.c_str())));
        return ERROR_SUCCESS;
    }
}

// The value as text, whatever its type, up to its first zero byte. Empty when
// the value is missing or cannot be read.
std::string Text(platform::RegistryApi& registry, HKEY key, const char* valueName) {
    std::string data(256, '\0');
    for (;;) {
        DWORD length = static_cast<DWORD>(data.size());
        LONG status = registry.RegQueryValueExA(key, valueName, reinterpret_cast<BYTE*>(&data[0]), &length);
        // Retries only when the size asked for is larger than the buffer, so each round grows it
        // and the loop must end. A value of 65536 bytes or more counts as unreadable.
        if (status == ERROR_MORE_DATA && length > data.size() && length < 65536) {
            data.assign(length, '\0');
            continue;
        }
        if (status != ERROR_SUCCESS) return std::string();
        // Registry text need not end with a zero; the string's own terminator stops strlen in that
        // case.
        data.resize(std::min<std::size_t>(length, data.size()));
        return data.substr(0, std::strlen(data.c_str()));
    }
}

// Manufacturers and descriptions written by an INF may be an indirect string,
// "@oem12.inf,%ftdi%;FTDI": the text after the last ';' is what Windows shows.
std::string Shown(std::string text) {
    if (!text.empty() && text[0] == '@') {
        // Without a semicolon there is no readable text, and the empty result lets the caller fall
        // back to another value.
        std::size_t semicolon = text.rfind(';');
        text = semicolon == std::string::npos ? std::string() : text.substr(semicolon + 1);
    }
    return text;
}

// Opens a key for the length of a scope and keeps the status, so that a caller can tell a missing
// key from one it may not open.
class OpenKey {
public:
    OpenKey(platform::RegistryApi& registry, HKEY parent, const std::string& name, REGSAM access)
        : key_(registry) {
        HKEY* slot = key_.Receive();
        status_ = registry.RegOpenKeyExA(parent, name.c_str(), access, slot);
        // A failed open must leave no handle behind for the owner to close.
        if (status_ != ERROR_SUCCESS) *slot = nullptr;
    }
    bool Valid() const { return key_.Valid(); }
    LONG Status() const { return status_; }
    HKEY Get() const { return key_.Get(); }

private:
    platform::OwnedRegKey key_;
    LONG status_;
};

// Adds one identity if the instance is of the ports or modem class and has a COM name; otherwise
// the list stays as it was.
void AddInstance(platform::RegistryApi& registry, HKEY instance, const std::string& instanceId,
                 std::vector<PortIdentity>& ports) {
    std::string classGuid = Text(registry, instance, "ClassGUID");
    if (!SameText(classGuid, kPortsClassGuid) && !SameText(classGuid, kModemClassGuid)) {
        // Windows 9x names the class instead.
        std::string className = Text(registry, instance, "Class");
        if (!SameText(className, "Ports") && !SameText(className, "Modem")) return;
    }
    // Windows 2000 and later keep the name with the device's parameters,
    // Windows 9x on the instance itself.
    std::string port;
    {
        OpenKey parameters(registry, instance, "Device Parameters", KEY_READ);
        if (parameters.Valid()) port = Text(registry, parameters.Get(), "PortName");
    }
    // Also reached when the parameters key opens but holds no name or an empty one.
    if (port.empty()) port = Text(registry, instance, "PortName");
    // Modem and port classes also hold names such as "LPT1", which end here. The length is tested
    // first, so the three characters compared exist.
    if (port.size() < 3 || !SameText(port.substr(0, 3), "COM")) return;

    // Starts with all fields zero, so texts that are not found stay empty.
    PortIdentity identity{};
    identity.size = sizeof(PortIdentity);
    identity.flags = TEVSERIAL_IDENTITY_DEVICE;
    CopyText(identity.port, port);
    std::string friendly = Shown(Text(registry, instance, "FriendlyName"));
    // The friendly name comes first, then the device description, then the port name, so the field
    // is not left empty.
    if (friendly.empty()) friendly = Shown(Text(registry, instance, "DeviceDesc"));
    CopyText(identity.friendlyName, friendly.empty() ? port : friendly);
    CopyText(identity.manufacturer, Shown(Text(registry, instance, "Mfg")));
    CopyText(identity.location, Text(registry, instance, "LocationInformation"));
    CopyText(identity.instanceId, instanceId);
    // Clears only its own three flags, so the device flag set above survives the call.
    DescribeInstanceId(instanceId, identity);
    ports.push_back(identity);
}

// false when a key of the tree exists but could not be opened: the walk
// missed devices that the user may not read.
bool WalkTree(platform::RegistryApi& registry, const char* rootPath, std::vector<PortIdentity>& ports) {
    bool complete = true;
    auto opened = [&](const OpenKey& key) {
        // A key can vanish between being listed and being opened, so a missing one does not count
        // as a gap; any other failure does, and the walk goes on with the next key.
        if (!key.Valid() && key.Status() != ERROR_FILE_NOT_FOUND) complete = false;
        return key.Valid();
    };
    OpenKey root(registry, HKEY_LOCAL_MACHINE, rootPath, KEY_ENUMERATE_SUB_KEYS);
    // A root that does not exist gives an empty but complete walk; one that may not be opened
    // gives an incomplete one.
    if (!opened(root)) return complete;
    std::string bus, device, instance;
    for (DWORD b = 0; KeyName(registry, root.Get(), b, bus) == ERROR_SUCCESS; ++b) {
        OpenKey busKey(registry, root.Get(), bus, KEY_ENUMERATE_SUB_KEYS);
        if (!opened(busKey)) continue;
        for (DWORD d = 0; KeyName(registry, busKey.Get(), d, device) == ERROR_SUCCESS; ++d) {
            OpenKey deviceKey(registry, busKey.Get(), device, KEY_ENUMERATE_SUB_KEYS);
            if (!opened(deviceKey)) continue;
            for (DWORD i = 0; KeyName(registry, deviceKey.Get(), i, instance) == ERROR_SUCCESS; ++i) {
                OpenKey instanceKey(registry, deviceKey.Get(), instance, KEY_READ);
                if (!opened(instanceKey)) continue;
                // The three key names joined by backslashes form the instance id that
                // DescribeInstanceId takes apart again.
                AddInstance(registry, instanceKey.Get(), bus + "\\" + device + "\\" + instance, ports);
            }
        }
    }
    return complete;
}

// SetupAPI's answer for one class; false when the class list could not be
// had at all (the caller then walks the registry).
bool ListSetupClass(platform::Platform& platform, const GUID& classGuid, std::vector<PortIdentity>& ports) {
    platform::DeviceSetupApi& setup = *platform.setup;
    // The flags are 0, without the one that limits the list to present devices, so detached
    // devices are listed as in the registry walk. The device map decides later which are present.
    HDEVINFO list = setup.GetClassDevs(&classGuid, 0);
    if (list == INVALID_HANDLE_VALUE) return false;
    // Frees the list on each way out, including an allocation failure thrown while a string is
    // built.
    struct Destroy {
        platform::DeviceSetupApi& setup;
        HDEVINFO list;
        ~Destroy() { setup.DestroyDeviceInfoList(list); }
    } destroy{setup, list};

    auto property = [&](SP_DEVINFO_DATA& device, DWORD which) {
        BYTE buffer[512];
        DWORD required = 0;
        // One byte is held back so that a zero can be put after the text. A property that is
        // missing or longer than that gives an empty string, and the caller's fallbacks apply.
        if (!setup.GetDeviceRegistryProperty(list, &device, which, buffer, sizeof buffer - 1, &required))
            return std::string();
        buffer[required < sizeof buffer - 1 ? required : sizeof buffer - 1] = 0;
        return Shown(reinterpret_cast<const char*>(buffer));
    };
    for (DWORD index = 0;; ++index) {
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        // The first index that fails is taken as the end of the list.
        if (!setup.EnumDeviceInfo(list, index, &device)) break;
        char id[512];
        DWORD required = 0;
        if (!setup.GetDeviceInstanceId(list, &device, id, sizeof id, &required)) continue;
        id[sizeof id - 1] = 0;

        std::string port;
        HKEY parameters = setup.OpenDeviceKey(list, &device, KEY_READ);
        // SetupAPI reports a failed open as INVALID_HANDLE_VALUE, not as null, so both are tested
        // before the key is read and closed.
        if (parameters != INVALID_HANDLE_VALUE && parameters != nullptr) {
            port = Text(platform.registry, parameters, "PortName");
            platform.registry.RegCloseKey(parameters);
        }
        // The name is taken from the device's parameters key alone; here the instance key is not
        // tried as it is in AddInstance.
        if (port.size() < 3 || !SameText(port.substr(0, 3), "COM")) continue;

        PortIdentity identity{};
        identity.size = sizeof(PortIdentity);
        identity.flags = TEVSERIAL_IDENTITY_DEVICE;
        CopyText(identity.port, port);
        std::string friendly = property(device, SPDRP_FRIENDLYNAME);
        if (friendly.empty()) friendly = property(device, SPDRP_DEVICEDESC);
        CopyText(identity.friendlyName, friendly.empty() ? port : friendly);
        CopyText(identity.manufacturer, property(device, SPDRP_MFG));
        CopyText(identity.location, property(device, SPDRP_LOCATION_INFORMATION));
        CopyText(identity.instanceId, id);
        DescribeInstanceId(id, identity);
        ports.push_back(identity);
    }
    return true;
}

// The same two classes as the GUID texts above, in binary form; a change to one form has to be
// made in the other.
constexpr GUID kPortsClass = {0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
constexpr GUID kModemClass = {0x4D36E96D, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

// The device tree: the registry walk, which reads the same keys SetupAPI
// reads at a fraction of its cost (measured under Wine: SetupAPI 2.2x a bare
// walk for 64 ports); SetupAPI, loaded then, where the system has it and the
// walk met keys the user may not open, since SetupAPI sees those devices.
void ListDeviceTree(platform::Platform& platform, OsVersionClass os, std::vector<PortIdentity>& ports) {
    // A complete walk has already filled the list, so SetupAPI is not asked.
    if (WalkTree(platform.registry, os == OsVersionClass::OsWin9x ? kWin9xTreeRoot : kNtTreeRoot, ports)) return;
    if (os == OsVersionClass::OsNt4 || platform.setup == nullptr || !platform.setup->Available()) return;
    // Collected apart from the walk's result and moved over only if both classes were listed. If
    // either fails, the ports found by the walk remain.
    std::vector<PortIdentity> found;
    if (ListSetupClass(platform, kPortsClass, found) && ListSetupClass(platform, kModemClass, found))
        ports = std::move(found);
}

// Sorts by number, so COM2 comes before COM10, where plain text order would reverse them. Equal
// numbers fall back to the name and then the instance id. Names without a usable number count as 0
// and come first.
bool ComOrder(const PortIdentity& a, const PortIdentity& b) {
    unsigned int na = ComNumber(a.port), nb = ComNumber(b.port);
    if (na != nb) return na < nb;
    int byName = std::strcmp(a.port, b.port);
    if (byName != 0) return byName < 0;
    return std::strcmp(a.instanceId, b.instanceId) < 0;
}

}  // namespace

LONG ListDeviceMapNames(platform::Platform& platform, std::vector<std::string>& names) {
    names.clear();
    platform::RegistryApi& registry = platform.registry;
    OpenKey map(registry, HKEY_LOCAL_MACHINE, kDeviceMapPath, KEY_READ);
    // A missing map means no ports and is no error.
    if (!map.Valid()) return map.Status() == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : map.Status();
    std::string name(256, '\0');
    std::string data(256, '\0');
    // The index moves on only after a value was read, so a retry with larger buffers asks for the
    // same value again.
    for (DWORD index = 0;;) {
        DWORD nameLength = static_cast<DWORD>(name.size());
        DWORD dataLength = static_cast<DWORD>(data.size());
        LONG status = registry.RegEnumValueA(map.Get(), index, &name[0], &nameLength,
                                             reinterpret_cast<BYTE*>(&data[0]), &dataLength);
        // The name buffer grows by four each time, because the call does not say how long a name
        // it needs; the data buffer grows to the size reported. At 65536 the retries stop and the
        // list ends with that value.
        if (status == ERROR_MORE_DATA && name.size() < 65536) {
            name.assign(name.size() * 4, '\0');
            if (dataLength > data.size()) data.assign(dataLength, '\0');
            continue;
        }
        if (status == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
        if (status != ERROR_SUCCESS) return ERROR_SUCCESS;  // the list ends there, as GetPortList's
        std::size_t stored = std::min<std::size_t>(dataLength, data.size());
        std::string text = data.substr(0, stored);
        text.resize(std::strlen(text.c_str()));
        if (!text.empty()) names.push_back(text);
        ++index;
    }
}

LONG ListPortIdentities(platform::Platform& platform, std::vector<PortIdentity>& ports) {
    try {
        ports.clear();
        std::vector<std::string> attached;
        LONG status = ListDeviceMapNames(platform, attached);
        // A map that cannot be read fails the whole call, whereas trouble in the device tree only
        // costs detail.
        if (status != ERROR_SUCCESS) return status;

        OsVersionClass os = GetOsVersionClass(platform.system);
        // On these two classes of system no tree is read, and the ports come from the map alone.
        if (os != OsVersionClass::OsNtBefore4 && os != OsVersionClass::OsOther) ListDeviceTree(platform, os, ports);

        std::vector<bool> inTree(attached.size(), false);
        // Several devices in the tree may carry the same port name, for instance adapters used one
        // after another. Each of them is marked present, since the map gives only the name and
        // cannot tell them apart.
        for (PortIdentity& identity : ports) {
            for (std::size_t i = 0; i < attached.size(); ++i) {
                if (SameText(attached[i], identity.port)) {
                    identity.flags |= TEVSERIAL_IDENTITY_PRESENT;
                    inTree[i] = true;
                }
            }
        }
        for (std::size_t i = 0; i < attached.size(); ++i) {
            if (inTree[i]) continue;
            PortIdentity identity{};
            identity.size = sizeof(PortIdentity);
            identity.flags = TEVSERIAL_IDENTITY_PRESENT;
            // DescribeInstanceId does not run for these, so the value for no interface is set
            // here; the zero from the initialization would read as interface 0.
            identity.interfaceNumber = -1;
            CopyText(identity.port, attached[i]);
            CopyText(identity.friendlyName, attached[i]);
            ports.push_back(identity);
        }
        std::stable_sort(ports.begin(), ports.end(), ComOrder);
        return ERROR_SUCCESS;
    } catch (const std::bad_alloc&) {
        // An allocation failure leaves an empty list, not a partial one.
        ports.clear();
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

int GetPortIdentities(platform::Platform& platform, PortIdentity** list) {
    platform::SystemApi& system = platform.system;
    if (list == nullptr) {
        system.SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const DWORD lastErrorBefore = system.LastError();
    std::vector<PortIdentity> ports;
    LONG status = ListPortIdentities(platform, ports);
    // An empty result allocates nothing and leaves the caller's pointer untouched; the return
    // value 0 then comes without an error.
    if (status == ERROR_SUCCESS && !ports.empty()) {
        void* block = platform.heap.Allocate(ports.size() * sizeof(PortIdentity), false);
        if (block == nullptr) {
            status = ERROR_NOT_ENOUGH_MEMORY;
        } else {
            // The caller's pointer is set only after the copy, so it does not point to a block
            // that is not yet filled.
            std::memcpy(block, ports.data(), ports.size() * sizeof(PortIdentity));
            *list = static_cast<PortIdentity*>(block);
        }
    }
    if (status != ERROR_SUCCESS) {
        system.SetLastError(static_cast<DWORD>(status));
        return 0;
    }
    // Puts back the value from before the call if the registry or heap calls changed it, so a
    // success leaves no trace there.
    if (system.LastError() != lastErrorBefore) system.SetLastError(lastErrorBefore);
    return static_cast<int>(ports.size());
}

}  // namespace tev::discovery
