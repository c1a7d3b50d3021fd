// Checks shared by the tests of what the library writes into a DCB.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

namespace tevtest {

// The DCB fields no line the library sets decides keep what the driver
// reported (before). XON/XOFF sets its characters and limits; other lines
// keep them too.
inline void ExpectDriverFieldsKept(const DCB& dcb, const DCB& before, bool xonXoffFieldsKept = true) {
    EXPECT_EQ(dcb.fDsrSensitivity, before.fDsrSensitivity);
    EXPECT_EQ(dcb.fTXContinueOnXoff, before.fTXContinueOnXoff);
    EXPECT_EQ(dcb.fErrorChar, before.fErrorChar);
    EXPECT_EQ(dcb.fAbortOnError, before.fAbortOnError);
    EXPECT_EQ(dcb.fDummy2, before.fDummy2);
    EXPECT_EQ(dcb.wReserved, before.wReserved);
    if (xonXoffFieldsKept) {
        EXPECT_EQ(dcb.XonLim, before.XonLim);
        EXPECT_EQ(dcb.XoffLim, before.XoffLim);
        EXPECT_EQ(dcb.XonChar, before.XonChar);
        EXPECT_EQ(dcb.XoffChar, before.XoffChar);
    }
    EXPECT_EQ(dcb.ErrorChar, before.ErrorChar);
    EXPECT_EQ(dcb.EofChar, before.EofChar);
    EXPECT_EQ(dcb.EvtChar, before.EvtChar);
    EXPECT_EQ(dcb.wReserved1, before.wReserved1);
}

}  // namespace tevtest
