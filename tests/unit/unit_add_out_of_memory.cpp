// AddSerialInfo when memory runs out: it returns 0 and the table is exactly as
// before. Global operator new is replaced so that allocation can be made to
// fail from a chosen allocation on; every allocation a successful add makes is
// failed in turn.
#include "ports/serial_port_manager.h"

#include "fakes/null_platform.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

namespace {

// Allocations still allowed before every further one fails; negative: no limit.
long g_allocationsLeft = -1;
long g_refused = 0;

void* Allocate(std::size_t size) {
    if (g_allocationsLeft == 0) {
        ++g_refused;
        return nullptr;
    }
    if (g_allocationsLeft > 0) --g_allocationsLeft;
    return std::malloc(size != 0 ? size : 1);
}

// Lets `allowed` allocations succeed and fails the rest, for one scope.
class FailAllocationsAfter {
public:
    explicit FailAllocationsAfter(long allowed) {
        g_refused = 0;
        g_allocationsLeft = allowed;
    }
    ~FailAllocationsAfter() { g_allocationsLeft = -1; }
    long Refused() const { return g_refused; }
};

}  // namespace

// The replacements pair with each other: malloc below, free in every delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    void* block = Allocate(size);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}
void* operator new[](std::size_t size) {
    void* block = Allocate(size);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }

namespace {

using tev::connection::SerialConnection;
using tev::ports::SerialPortManager;

SerialInfo Info(const char* name, unsigned short replyTimeout) {
    SerialInfo info{};
    info.portName = name;
    info.replyTimeout = replyTimeout;
    return info;
}

int TimeOutOf(SerialPortManager& table, const char* name) {
    int result = -1;
    table.WithPort(name, [&](SerialConnection& port) { return result = port.GetTimeOut(); });
    return result;
}

TEST(AddOutOfMemory, TheSwitchFailsAllocations) {
    {
        FailAllocationsAfter guard(0);
        EXPECT_THROW(static_cast<void>(new int(1)), std::bad_alloc);
        EXPECT_EQ(new (std::nothrow) int(1), nullptr);
    }
    int* block = new int(1);
    EXPECT_NE(block, nullptr);
    delete block;
}

// For each name: registered already (a re-add) or not, short or long enough to
// need a heap block for its text.
struct Case {
    const char* name;
    bool registered;
};

class AddOutOfMemory : public testing::TestWithParam<Case> {};

TEST_P(AddOutOfMemory, ReturnsZeroAndAddsNothing) {
    const Case& c = GetParam();
    tevtest::NullPlatform platform;
    SerialPortManager table(platform.Get());
    ASSERT_EQ(table.AddSerialInfo(Info("OTHER", 11)), 1);
    if (c.registered) {
        ASSERT_EQ(table.AddSerialInfo(Info(c.name, 22)), 1);
    }
    const int count = table.GetSerialCount();
    const int slot = table.FindPortIndex(-1, c.name);

    const SerialInfo info = Info(c.name, 33);
    int failuresSeen = 0;
    for (long allowed = 0;; ++allowed) {
        ASSERT_LT(allowed, 100) << "AddSerialInfo never succeeded";
        int result;
        long refused;
        {
            FailAllocationsAfter guard(allowed);
            result = table.AddSerialInfo(info);
            refused = guard.Refused();
        }
        if (result == 1) {
            // Every allocation it needed was granted: the add went through.
            EXPECT_EQ(refused, 0) << "succeeded although an allocation failed";
            EXPECT_EQ(table.GetSerialCount(), count + 1);
            EXPECT_EQ(table.FindPortIndex(-1, c.name), count);
            EXPECT_EQ(TimeOutOf(table, c.name), 33);
            break;
        }
        SCOPED_TRACE(testing::Message() << "allocation " << allowed << " failed");
        ++failuresSeen;
        EXPECT_GT(refused, 0);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(table.GetSerialCount(), count);
        EXPECT_EQ(table.FindPortIndex(-1, c.name), slot);
        EXPECT_EQ(TimeOutOf(table, c.name), c.registered ? 22 : -1);
        EXPECT_EQ(TimeOutOf(table, "OTHER"), 11);
    }
    EXPECT_GT(failuresSeen, 0);
    EXPECT_TRUE(platform.Calls().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Names, AddOutOfMemory,
    testing::Values(Case{"COM1", false}, Case{"COM1", true},
                    Case{"A port name longer than any short-string buffer", false},
                    Case{"A port name longer than any short-string buffer", true}));

}  // namespace
