/*
 * Runs ChooseReceiveStrategy over one table of setting strings, twice per row with the Wine flag
 * off and then on, so each row pins both answers.
 */
#include "platform/receive_strategy.h"

#include <gtest/gtest.h>

namespace {

using tev::platform::ChooseReceiveStrategy;
using tev::platform::ReceiveStrategy;

// A row with the same value in both columns names a loop; a row with events and reads falls back
// to the automatic choice. Case and surrounding blanks or tabs are ignored, but the whole word
// must match: " \tpoll\t " gives poll, while "polling" and "re ads" fall back.
TEST(ReceiveStrategy, TheSettingOverridesTheAutomaticChoiceOnlyWhenItNamesALoop) {
    struct Case {
        const char* setting;
        ReceiveStrategy onWindows;
        ReceiveStrategy underWine;
    };
    constexpr ReceiveStrategy events = ReceiveStrategy::CommEvents;
    constexpr ReceiveStrategy reads = ReceiveStrategy::PendingReads;
    constexpr ReceiveStrategy poll = ReceiveStrategy::QueuePoll;
    const Case cases[] = {
        {nullptr, events, reads},
        {"", events, reads},
        {"events", events, events},
        {"reads", reads, reads},
        {"poll", poll, poll},
        {"POLL", poll, poll},
        {"Events", events, events},
        {"reads ", reads, reads},     // cmd's set keeps a trailing blank
        {" \tpoll\t ", poll, poll},
        {"   ", events, reads},
        {"event", events, reads},
        {"eventsx", events, reads},
        {"read", events, reads},
        {"polling", events, reads},
        {"events,reads", events, reads},
        {"re ads", events, reads},
        {"auto", events, reads},
        {"1", events, reads},
        {"\xE9vents", events, reads},
    };
    for (const Case& c : cases) {
        // Only the trace label replaces null; the calls below still receive the null pointer.
        SCOPED_TRACE(c.setting == nullptr ? "(unset)" : c.setting);
        EXPECT_EQ(ChooseReceiveStrategy(c.setting, false), c.onWindows);
        EXPECT_EQ(ChooseReceiveStrategy(c.setting, true), c.underWine);
    }
}

}  // namespace
