// The simulated scale: its lines and answers are what the demo and the tool
// tests check the library against, so they must be exactly what they claim.
#include "scale_model.h"

#include <gtest/gtest.h>

namespace {

using scalesim::FormatLine;
using scalesim::Reading;
using scalesim::ScaleConfig;
using scalesim::ScaleModel;

TEST(ScaleModel, LinesHaveTheFixedLayout) {
    struct Case {
        Reading reading;
        const char* line;
    } const cases[] = {
        {{"ST", "GS", 1.23}, "ST,GS,+0001.23,kg\r\n"},
        {{"US", "GS", 0.0}, "US,GS,+0000.00,kg\r\n"},
        {{"ST", "NT", -2.5}, "ST,NT,-0002.50,kg\r\n"},
        {{"ST", "NT", -0.001}, "ST,NT,+0000.00,kg\r\n"},  // no negative zero
        {{"ST", "GS", 1234.567}, "ST,GS,+1234.57,kg\r\n"},
        {{"OL", "GS", 123456.0}, "OL,GS,+9999.99,kg\r\n"},  // never wider than 8
        {{"ST", "GS", -123456.0}, "ST,GS,-9999.99,kg\r\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FormatLine(c.reading), c.line);
        EXPECT_EQ(FormatLine(c.reading).size(), 19u);
    }
}

TEST(ScaleModel, WeightsChangeSettleAndOverload) {
    ScaleConfig config;
    config.weights = {0.0, 1.25, 45.0};
    config.holdMs = 1000;
    config.settleMs = 400;
    config.capacity = 30.0;
    const ScaleModel scale(config);
    EXPECT_EQ(scale.LineAt(0), "ST,GS,+0000.00,kg\r\n");   // the first weight is on from the start
    EXPECT_EQ(scale.LineAt(999), "ST,GS,+0000.00,kg\r\n");
    EXPECT_EQ(scale.ReadingAt(1100).status, "US");         // settling after the change
    EXPECT_EQ(scale.LineAt(1400), "ST,GS,+0001.25,kg\r\n");
    EXPECT_EQ(scale.LineAt(2500), "OL,GS,+9999.99,kg\r\n");
    EXPECT_EQ(scale.ReadingAt(3350).status, "US");         // the list repeats: back to 0
    EXPECT_EQ(scale.LineAt(3500), "ST,GS,+0000.00,kg\r\n");
}

TEST(ScaleModel, CommandsAnswerAndChangeTheReading) {
    ScaleConfig config;
    config.weights = {1.25};
    ScaleModel scale(config);
    EXPECT_EQ(scale.Answer("W", 0), "ST,GS,+0001.25,kg\r\n");
    EXPECT_EQ(scale.Answer("X", 0), "?\r");
    EXPECT_EQ(scale.Answer("", 0), "?\r");
    EXPECT_EQ(scale.Answer("w", 0), "?\r");  // commands are upper case
    EXPECT_EQ(scale.Answer("T", 0), "ST,NT,+0000.00,kg\r\n");
    EXPECT_EQ(scale.Answer("W", 10), "ST,NT,+0000.00,kg\r\n");
    EXPECT_EQ(scale.Answer("Z", 20), "ST,GS,+0000.00,kg\r\n");  // zero ends the tare
    EXPECT_EQ(scale.Answer("W", 30), "ST,GS,+0000.00,kg\r\n");
}

TEST(ScaleModel, NetWeightFollowsTheLoadAfterATare) {
    ScaleConfig config;
    config.weights = {2.5, 0.0};
    config.holdMs = 1000;
    config.settleMs = 0;
    ScaleModel scale(config);
    scale.Tare(500);
    EXPECT_EQ(scale.LineAt(600), "ST,NT,+0000.00,kg\r\n");
    EXPECT_EQ(scale.LineAt(1500), "ST,NT,-0002.50,kg\r\n");
}

}  // namespace
