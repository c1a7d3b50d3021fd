#include "connection/line_settings.h"

#include <gtest/gtest.h>

namespace {

using tev::connection::BaudRateFromIndex;

TEST(BaudRateFromIndex, MapsCodesToRates) {
    EXPECT_EQ(BaudRateFromIndex(7), 9600u);
}

}  // namespace
