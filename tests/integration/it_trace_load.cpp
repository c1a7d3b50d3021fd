// The trace across loads of the module, each load the test's own: a module
// unloaded with the trace on writes what it had queued and a last record;
// TEVSERIAL_TRACE read at load, and a file it names that cannot be created.
// Three loads in one process: under Wine this runs with the default receive
// loop only (see rig/serial_rig.h on WaitCommEvent and the loader).
// COM numbers of this executable: 563 (far end 663).
#include "dll_under_test.h"
#include "it_trace_reading.h"
#include "rig/dll_port.h"
#include "rig/serial_rig.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tevrig::DllPort;

class TraceLoad : public ::testing::Test {};

TEST_F(TraceLoad, UnloadWithTheTraceOnWritesWhatWasQueuedAndALastRecord) {
    const std::string path = TracePath("unload");
    Remove(path);
    {
        tevtest::DllUnderTest dll;
        ASSERT_TRUE(dll.Load());
        const tevtest::TevSerialApi& api = dll.Api();
        ASSERT_EQ(1, api.SetTrace(path.c_str(), nullptr));
        DllPort port(api, 563, 663, 0);
        ASSERT_TRUE(port.Add()) << port.Error();
        ASSERT_EQ(1, port.Connect());
        ASSERT_EQ(2u, port.Far().Write("hi"));
        ASSERT_TRUE(port.Recorder().WaitForReceivedBytes(2, 3000));
        ASSERT_EQ(1, port.Disconnect());
        EXPECT_EQ(1, port.Delete());
        // The port's threads have ended; the trace's writer may still run.
    }
    ASSERT_TRUE(tevrig::WaitFor([] { return !tevtest::DllUnderTest::IsLoaded(); }, 10000))
        << "the module stays loaded";
    std::vector<std::string> lines = LinesOf(path);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ("unload", Field(lines.back(), "op"));
    bool deleted = false;
    for (const std::string& line : lines) {
        EXPECT_TRUE(WellFormed(line)) << line;
        if (Field(line, "fn") == "DeleteSerialInfo") deleted = true;
    }
    EXPECT_TRUE(deleted) << "the last call before the unload is there";
    Remove(path);
}

TEST_F(TraceLoad, TheEnvironmentVariableSwitchesItOnAtLoad) {
    const std::string path = TracePath("environment");
    Remove(path);
    ::SetEnvironmentVariableA("TEVSERIAL_TRACE", (" " + path + " ").c_str());
    ::SetEnvironmentVariableA("TEVSERIAL_TRACE_RECORD", "calls");
    {
        tevtest::DllUnderTest dll;
        ASSERT_TRUE(dll.Load());
        TraceState state = StateOf(dll.Api());
        EXPECT_EQ(1u, state.on);
        EXPECT_EQ(path, state.path);
        EXPECT_EQ(TEVSERIAL_TRACE_CALLS, state.record);
        EXPECT_EQ(0, dll.Api().GetSerialCount());
    }
    ::SetEnvironmentVariableA("TEVSERIAL_TRACE_RECORD", nullptr);
    ASSERT_TRUE(tevrig::WaitFor([] { return !tevtest::DllUnderTest::IsLoaded(); }, 10000));
    std::vector<std::string> lines = LinesOf(path);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ("start", Field(lines[0], "op"));
    EXPECT_EQ("calls", Field(lines[0], "record"));
    EXPECT_EQ("GetSerialCount", Field(lines[1], "fn"));

    // A file that cannot be created: off, with the reason, and the host's
    // calls work as ever.
    const std::string nowhere = TracePath("no-folder") + "\\z\\t.trace";
    ::SetEnvironmentVariableA("TEVSERIAL_TRACE", nowhere.c_str());
    {
        tevtest::DllUnderTest dll;
        ASSERT_TRUE(dll.Load());
        TraceState state = StateOf(dll.Api());
        EXPECT_EQ(0u, state.on);
        EXPECT_EQ(static_cast<unsigned>(ERROR_PATH_NOT_FOUND), state.error);
        EXPECT_EQ(nowhere, state.path);
        EXPECT_EQ(0, dll.Api().GetSerialCount());
    }
    ::SetEnvironmentVariableA("TEVSERIAL_TRACE", nullptr);
    Remove(path);
}

}  // namespace
