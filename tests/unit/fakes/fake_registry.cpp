/*
 * Keeps a tree of nodes for the keys and a table that maps each open handle to a node and the
 * access it was opened with. The scripting methods build the tree through Make, which creates what
 * is missing. The registry calls resolve their handle through Lookup, write a log line, and then
 * apply access rights, scripted errors and the stored data in that order; opening a key stores the
 * access without checking it. Handles must be closed before the fake is destroyed, or the
 * destructor reports each one.
 */
#include "fakes/fake_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace tev::fakes {

struct FakeRegistry::Node {
    std::string name;
    std::string path;  // from HKEY_LOCAL_MACHINE, as added
    // Owned through pointers, so a node keeps its address when the vector grows; open handles hold
    // raw Node pointers and rely on this.
    std::vector<std::unique_ptr<Node>> children;
    std::vector<std::pair<std::string, std::string>> values;
    LONG openError = ERROR_SUCCESS;
    // Keyed by the index the caller asks for. It is looked up before the end-of-list test, so an
    // index past the last child can be given an error as well.
    std::map<DWORD, LONG> enumKeyErrors;
    std::map<DWORD, LONG> enumValueErrors;
    std::map<std::string, LONG> queryErrors;  // upper-case names
};

namespace {

// Folds the ASCII letters a to z and leaves other bytes alone, so the result does not depend on
// the locale.
std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    });
    return text;
}

// Empty components are dropped: a path with a leading, doubled or trailing backslash gives the
// same parts as without it, and an empty path gives none, which leaves a walk at its starting
// node.
std::vector<std::string> Split(const std::string& path) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : path) {
        if (c == '\\') {
            if (!part.empty()) parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty()) parts.push_back(part);
    return parts;
}

FakeRegistry::Node* Child(FakeRegistry::Node* node, const std::string& name) {
    for (auto& child : node->children) {
        if (Upper(child->name) == Upper(name)) return child.get();
    }
    return nullptr;
}

}  // namespace

FakeRegistry::FakeRegistry() : root_(new Node) {}

FakeRegistry::~FakeRegistry() {
    for (auto& [handle, open] : handles_) {
        ADD_FAILURE() << "registry key left open: " << open.node->path;
    }
}

FakeRegistry::Node* FakeRegistry::Find(const std::string& path) {
    Node* node = root_.get();
    for (const std::string& part : Split(path)) {
        node = Child(node, part);
        if (node == nullptr) return nullptr;
    }
    return node;
}

FakeRegistry::Node* FakeRegistry::Make(const std::string& path) {
    Node* node = root_.get();
    for (const std::string& part : Split(path)) {
        Node* child = Child(node, part);
        if (child == nullptr) {
            node->children.push_back(std::unique_ptr<Node>(new Node));
            child = node->children.back().get();
            child->name = part;
            // The root's path is empty, so a first-level key gets its bare name without a leading
            // backslash.
            child->path = node->path.empty() ? part : node->path + "\\" + part;
        }
        node = child;
    }
    return node;
}

void FakeRegistry::AddKey(const std::string& path) { Make(path); }

void FakeRegistry::SetString(const std::string& path, const std::string& name,
                             const std::string& text) {
    // The extra byte is the terminator that c_str() guarantees: "COM3" is stored as 5 bytes.
    SetBytes(path, name, std::string(text.c_str(), text.size() + 1));
}

void FakeRegistry::SetBytes(const std::string& path, const std::string& name,
                            const std::string& bytes) {
    Node* node = Make(path);
    for (auto& value : node->values) {
        // Replacing in place keeps the value's enumeration index and the spelling of its name from
        // when it was first added.
        if (Upper(value.first) == Upper(name)) {
            value.second = bytes;
            return;
        }
    }
    node->values.emplace_back(name, bytes);
}

// Make adds the key if it is not there yet, so scripting an error also makes the key show up in
// its parent's enumeration.
void FakeRegistry::FailOpen(const std::string& path, LONG error) { Make(path)->openError = error; }
void FakeRegistry::FailEnumKey(const std::string& path, DWORD index, LONG error) {
    Make(path)->enumKeyErrors[index] = error;
}
void FakeRegistry::FailEnumValue(const std::string& path, DWORD index, LONG error) {
    Make(path)->enumValueErrors[index] = error;
}
void FakeRegistry::FailQuery(const std::string& path, const std::string& name, LONG error) {
    Make(path)->queryErrors[Upper(name)] = error;
}

const FakeRegistry::Open* FakeRegistry::Lookup(HKEY key) {
    // A null node stands for the root. HKEY_LOCAL_MACHINE is thus usable without being opened and
    // is not counted among the open keys.
    static const Open kMachine{nullptr, KEY_READ};
    if (key == HKEY_LOCAL_MACHINE) return &kMachine;
    auto it = handles_.find(key);
    if (it == handles_.end()) {
        ADD_FAILURE() << "registry call on a key that is not open: " << key;
        return nullptr;
    }
    return &it->second;
}

LONG FakeRegistry::RegOpenKeyExA(HKEY parent, const char* subKey, REGSAM access, HKEY* result) {
    ++openCalls_;
    // Whatever a failed open leaves behind must not be taken for a key.
    *result = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0xBAD0));
    const Open* from = Lookup(parent);
    if (from == nullptr) return ERROR_INVALID_HANDLE;
    Node* node = from->node != nullptr ? from->node : root_.get();
    std::string path = node->path;
    for (const std::string& part : Split(subKey != nullptr ? subKey : "")) {
        // The walk goes on after a missing component so that the log line still shows the whole
        // path asked for.
        node = node != nullptr ? Child(node, part) : nullptr;
        path += (path.empty() ? "" : "\\") + part;
    }
    log_.push_back("Open " + path + " " + std::to_string(access));
    if (node == nullptr) return ERROR_FILE_NOT_FOUND;
    if (node->openError != ERROR_SUCCESS) return node->openError;
    HKEY key = reinterpret_cast<HKEY>(nextHandle_);
    // Each open gets a fresh handle, even for the same key: 0x10000, then 0x10004. Values are not
    // reused, so a call on a closed handle is noticed.
    nextHandle_ += 4;
    handles_[key] = Open{node, access};
    maxOpen_ = std::max(maxOpen_, static_cast<int>(handles_.size()));
    *result = key;
    return ERROR_SUCCESS;
}

LONG FakeRegistry::RegEnumValueA(HKEY key, DWORD index, char* name, DWORD* nameLength, BYTE* data,
                                 DWORD* dataLength) {
    const Open* open = Lookup(key);
    // The predefined root has no node here, so reading values from it is refused, while
    // RegEnumKeyExA accepts it.
    if (open == nullptr || open->node == nullptr) return ERROR_INVALID_HANDLE;
    Node* node = open->node;
    log_.push_back("EnumValue " + node->path + " " + std::to_string(index) + " " +
                   std::to_string(*nameLength) + " " + std::to_string(*dataLength));
    if ((open->access & KEY_QUERY_VALUE) != KEY_QUERY_VALUE) return ERROR_ACCESS_DENIED;
    auto failure = node->enumValueErrors.find(index);
    if (failure != node->enumValueErrors.end()) return failure->second;
    if (index >= node->values.size()) return ERROR_NO_MORE_ITEMS;
    const auto& [valueName, bytes] = node->values[index];
    bool overflow = false;
    // The capacity must also hold the terminator: a name of 4 characters fails with 4 and fits
    // with 5, after which the length returned is 4.
    if (valueName.size() >= *nameLength) {
        overflow = true;
    } else {
        std::memcpy(name, valueName.c_str(), valueName.size() + 1);
        *nameLength = static_cast<DWORD>(valueName.size());
    }
    if (data != nullptr && bytes.size() > *dataLength) overflow = true;
    // Data is copied when both name and data fit, but its size is reported either way. A null data
    // pointer asks for the size alone and cannot overflow.
    if (!overflow && data != nullptr) std::memcpy(data, bytes.data(), bytes.size());
    *dataLength = static_cast<DWORD>(bytes.size());
    return overflow ? ERROR_MORE_DATA : ERROR_SUCCESS;
}

LONG FakeRegistry::RegEnumKeyExA(HKEY key, DWORD index, char* name, DWORD* nameLength) {
    const Open* open = Lookup(key);
    if (open == nullptr) return ERROR_INVALID_HANDLE;
    Node* node = open->node != nullptr ? open->node : root_.get();
    log_.push_back("EnumKey " + node->path + " " + std::to_string(index) + " " +
                   std::to_string(*nameLength));
    if ((open->access & KEY_ENUMERATE_SUB_KEYS) != KEY_ENUMERATE_SUB_KEYS) {
        return ERROR_ACCESS_DENIED;
    }
    auto failure = node->enumKeyErrors.find(index);
    if (failure != node->enumKeyErrors.end()) return failure->second;
    if (index >= node->children.size()) return ERROR_NO_MORE_ITEMS;
    const std::string& childName = node->children[index]->name;
    // As with value names, the terminator needs room, and a name that does not fit leaves the
    // buffer and length untouched.
    if (childName.size() >= *nameLength) return ERROR_MORE_DATA;
    std::memcpy(name, childName.c_str(), childName.size() + 1);
    *nameLength = static_cast<DWORD>(childName.size());
    return ERROR_SUCCESS;
}

LONG FakeRegistry::RegQueryValueExA(HKEY key, const char* valueName, BYTE* data,
                                    DWORD* dataLength) {
    const Open* open = Lookup(key);
    if (open == nullptr || open->node == nullptr) return ERROR_INVALID_HANDLE;
    Node* node = open->node;
    std::string wanted = valueName != nullptr ? valueName : "";
    log_.push_back("Query " + node->path + " " + wanted + " " +
                   std::to_string(dataLength != nullptr ? *dataLength : 0));
    if ((open->access & KEY_QUERY_VALUE) != KEY_QUERY_VALUE) return ERROR_ACCESS_DENIED;
    // Checked before the search, so a query for a value that does not exist can fail with a chosen
    // error too.
    auto failure = node->queryErrors.find(Upper(wanted));
    if (failure != node->queryErrors.end()) return failure->second;
    for (const auto& [name, bytes] : node->values) {
        if (Upper(name) != Upper(wanted)) continue;
        // A null buffer is a size query and succeeds whatever length was passed in.
        if (data == nullptr) {
            if (dataLength != nullptr) *dataLength = static_cast<DWORD>(bytes.size());
            return ERROR_SUCCESS;
        }
        if (bytes.size() > *dataLength) {
            *dataLength = static_cast<DWORD>(bytes.size());
            return ERROR_MORE_DATA;
        }
        std::memcpy(data, bytes.data(), bytes.size());
        *dataLength = static_cast<DWORD>(bytes.size());
        return ERROR_SUCCESS;
    }
    return ERROR_FILE_NOT_FOUND;
}

LONG FakeRegistry::RegCloseKey(HKEY key) {
    // HKEY_LOCAL_MACHINE is not in the table, so closing it is reported like a second close of the
    // same handle.
    auto it = handles_.find(key);
    if (it == handles_.end()) {
        ADD_FAILURE() << "RegCloseKey of a key that is not open: " << key;
        return ERROR_INVALID_HANDLE;
    }
    handles_.erase(it);
    return ERROR_SUCCESS;
}

}  // namespace tev::fakes
