// The port notices' thread and the module's life: the thread holds the
// module while notices are on, so a FreeLibrary never unmaps the code it
// runs; once they are stopped the thread ends and the module unloads.
// COM numbers of this executable: none (it opens no port).
#include "dll_under_test.h"
#include "rig/serial_rig.h"

#include <gtest/gtest.h>

namespace {

void __cdecl Ignore(int, const PortIdentity*, void*) {}

TEST(PortNoticeUnload, TheModuleStaysWhileNoticesAreOnAndGoesOnceTheyStop) {
    {
        tevtest::DllUnderTest dll;
        ASSERT_TRUE(dll.Load());
        ASSERT_EQ(1, dll->SetPortChangeProc(&Ignore, nullptr));
        dll.Unload();
    }
    ::Sleep(200);
    EXPECT_TRUE(tevtest::DllUnderTest::IsLoaded());

    tevtest::DllUnderTest again;
    ASSERT_TRUE(again.Load());
    ASSERT_EQ(1, again->SetPortChangeProc(nullptr, nullptr));
    again.Unload();
    EXPECT_TRUE(tevrig::WaitFor([] { return !tevtest::DllUnderTest::IsLoaded(); }, 5000));

    // Loaded afresh, it starts without notices: stopping them is a no-op.
    tevtest::DllUnderTest fresh;
    ASSERT_TRUE(fresh.Load());
    EXPECT_EQ(1, fresh->SetPortChangeProc(nullptr, nullptr));
}

}  // namespace
