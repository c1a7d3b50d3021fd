// GetPortList over an in-memory registry, a scripted version query and a heap
// that records and fails calls. Any call to the serial or thread seams fails
// the test.
#pragma once

#include "discovery/port_enumerator.h"
#include "fakes/fake_heap.h"
#include "fakes/fake_registry.h"
#include "fakes/fake_system.h"
#include "fakes/null_platform.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace tevtest {

using Entries = std::vector<std::pair<std::string, std::string>>;

// A last-error value no call here sets by itself.
constexpr DWORD kMarker = 0x4D41524B;

// A registry and heap of their own over a shared version and last-error value,
// for tables whose rows each need a fresh registry.
struct FreshEnumerator {
    FreshEnumerator(NullPlatform& null, tev::fakes::FakeSystem& system)
        : platform{null.Get().comm,
                   null.Get().sync,
                   null.Get().threads,
                   null.Get().clock,
                   registry,
                   system,
                   heap},
          enumerator(platform) {}

    tev::fakes::FakeRegistry registry;
    tev::fakes::FakeHeap heap;
    tev::platform::Platform platform;
    tev::discovery::PortEnumerator enumerator;
};

class DiscoveryTest : public ::testing::Test {
protected:
    static constexpr const char* kMap = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
    static constexpr const char* kNtEnum = "SYSTEM\\CurrentControlSet\\Enum";

    void TearDown() override {
        if (list != nullptr && heap.SizeOf(list) != 0) heap.Free(list);
    }

    void UseVersion(DWORD platformId, DWORD major, DWORD minor) {
        system.SetVersion(platformId, major, minor);
    }

    // GetPortList with the marker in the last-error value.
    int Run() {
        system.PutLastError(kMarker);
        return enumerator.GetPortList(&list, 0x5A5A);
    }

    // The entries of the block, which must be exactly count entries long.
    Entries Block(int count) {
        Entries entries;
        if (count == 0) return entries;
        EXPECT_NE(nullptr, list);
        if (list == nullptr) return entries;
        EXPECT_EQ(static_cast<std::size_t>(count) * sizeof(PortEntry), heap.SizeOf(list));
        for (int i = 0; i < count; ++i) {
            const PortEntry& entry = list[i];
            EXPECT_NE(nullptr, std::memchr(entry.port, 0, sizeof entry.port));
            EXPECT_NE(nullptr, std::memchr(entry.description, 0, sizeof entry.description));
            entries.emplace_back(std::string(entry.port, strnlen(entry.port, 256)),
                                 std::string(entry.description, strnlen(entry.description, 256)));
        }
        return entries;
    }

    NullPlatform null;
    tev::fakes::FakeRegistry registry;
    tev::fakes::FakeSystem system;
    tev::fakes::FakeHeap heap;
    tev::platform::Platform platform{null.Get().comm,
                                     null.Get().sync,
                                     null.Get().threads,
                                     null.Get().clock,
                                     registry,
                                     system,
                                     heap};
    tev::discovery::PortEnumerator enumerator{platform};
    PortEntry* list = nullptr;
};

}  // namespace tevtest
