// A GoogleTest suite that loads TEVSERIAL.dll once for all its tests, as a
// host loads it once, and stops each test early when it did not load.
#pragma once

#include "dll_under_test.h"

#include <gtest/gtest.h>

namespace tevtest {

class DllSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dll_ = new DllUnderTest();
        dll_->Load();
        // GoogleTest starts a watcher thread at the first SCOPED_TRACE; start
        // it now, so that thread counts taken by the tests hold still.
        SCOPED_TRACE("");
    }
    static void TearDownTestSuite() {
        delete dll_;
        dll_ = nullptr;
    }
    void SetUp() override { ASSERT_NE(nullptr, dll_->Module()) << "TEVSERIAL.dll did not load"; }

    static const TevSerialApi& Api() { return dll_->Api(); }

    static inline DllUnderTest* dll_ = nullptr;
};

}  // namespace tevtest
