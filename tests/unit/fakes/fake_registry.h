// A registry below HKEY_LOCAL_MACHINE held in memory. Keys and values are
// enumerated in the order they were added and found without regard to case,
// as the registry finds them. Access rights are enforced the way Windows does
// (a key opened with KEY_ENUMERATE_SUB_KEYS alone cannot be read), open keys
// are counted, and any open, enumeration or query can be made to fail with a
// chosen error. The length rules of ERROR_MORE_DATA follow Windows and Wine:
// a value name that does not fit leaves its length as it was, data that does
// not fit reports the size it needs.
#pragma once

#include "platform/platform.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tev::fakes {

class FakeRegistry final : public platform::RegistryApi {
public:
    FakeRegistry();
    ~FakeRegistry() override;

    // Paths are below HKEY_LOCAL_MACHINE, components separated by '\'.
    void AddKey(const std::string& path);
    // The text and its terminator.
    void SetString(const std::string& path, const std::string& name, const std::string& text);
    // Exactly these bytes (no terminator added).
    void SetBytes(const std::string& path, const std::string& name, const std::string& bytes);

    void FailOpen(const std::string& path, LONG error);
    void FailEnumKey(const std::string& path, DWORD index, LONG error);
    void FailEnumValue(const std::string& path, DWORD index, LONG error);
    void FailQuery(const std::string& path, const std::string& name, LONG error);

    int OpenCalls() const { return openCalls_; }
    int OpenKeys() const { return static_cast<int>(handles_.size()); }
    int MaxOpenKeys() const { return maxOpen_; }
    // One line per call: "EnumValue <path> <index> <nameCap> <dataCap>",
    // "EnumKey <path> <index> <cap>", "Query <path> <name> <cap>",
    // "Open <path> <access>".
    const std::vector<std::string>& Log() const { return log_; }

    LONG RegOpenKeyExA(HKEY parent, const char* subKey, REGSAM access, HKEY* result) override;
    LONG RegEnumValueA(HKEY key, DWORD index, char* name, DWORD* nameLength, BYTE* data,
                       DWORD* dataLength) override;
    LONG RegEnumKeyExA(HKEY key, DWORD index, char* name, DWORD* nameLength) override;
    LONG RegQueryValueExA(HKEY key, const char* valueName, BYTE* data, DWORD* dataLength) override;
    LONG RegCloseKey(HKEY key) override;

    struct Node;

private:
    struct Open {
        Node* node;
        REGSAM access;
    };
    Node* Find(const std::string& path);
    Node* Make(const std::string& path);
    const Open* Lookup(HKEY key);

    std::unique_ptr<Node> root_;
    std::map<HKEY, Open> handles_;
    std::uintptr_t nextHandle_ = 0x10000;
    int openCalls_ = 0;
    int maxOpen_ = 0;
    std::vector<std::string> log_;
};

}  // namespace tev::fakes
