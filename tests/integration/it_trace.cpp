// The trace, through the built DLL: a host's whole story (connect, send, a
// re-send, "Retry Over", an answer, the device gone and back) is in the
// file in order, on the right threads and ports, with the bytes the far end
// saw; the trace switched on and off while ports are busy loses no host
// data and leaves every file whole; a file that cannot be created.
// COM numbers of this executable: 560..562 (far ends 660..662).
#include "dll_suite.h"
#include "it_trace_reading.h"
#include "line_record.h"
#include "rig/dll_port.h"
#include "rig/serial_rig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using tevrig::DllPort;
using tevtest::Watch;

// Three tests drive the trace through the DLL's own API and then read the file back with Field,
// LinesOf and WellFormed. The first plays one port's story and holds the records to an ordered
// list of predicates, with thread ids taken from what the callback recorder saw. The second
// switches between two files while two ports stream, then checks both the received byte counts and
// the files. The third takes calls that must be refused. Files are read only after the trace is
// switched off, when their last record has been written.
class Trace : public tevtest::DllSuite {
protected:
    // A failed ASSERT leaves the test at once, so the trace may still be on here and would run on
    // into the next test.
    void TearDown() override { Api().SetTrace(nullptr, nullptr); }
};

// One expected record: its kind and what else must hold of it.
struct Step {
    // Shown in the failure message as the first step that was not found.
    const char* what;
    std::function<bool(const std::string&)> matches;
};

TEST_F(Trace, AHostsWholeStoryIsThereInOrderOnItsThreadsWithTheBytesOfTheLine) {
    const std::string path = TracePath("story");
    Remove(path);
    ASSERT_EQ(1, Api().SetTrace(path.c_str(), nullptr));
    EXPECT_EQ(1u, StateOf(Api()).on);

    DllPort port(Api(), 560, 660, 0);
    // One re-send, 300 ms without an answer apart, keeps the story short: the frame goes out twice
    // and then Retry Over follows.
    port.Info().replyTimeout = 300;
    port.Info().retryCount = 1;
    ASSERT_TRUE(port.Add()) << port.Error();
    const char* name = port.Info().portName;
    LineWatch watch = Watch(TEVSERIAL_WATCH_DEVICE, 1, 100);
    ASSERT_EQ(1, Api().SetLineWatch(name, &watch));
    tevrig::CallbackRecorder& recorder = port.Recorder();

    ASSERT_EQ(1, port.Connect());
    ASSERT_EQ(1, port.Send(0x50, 7, "PING"));
    // PING is 4 bytes on the line, so 8 bytes mean the first send and its one re-send.
    ASSERT_TRUE(port.Far().WaitForBytes(8, 5000)) << "the frame and its re-send";
    ::Sleep(100);
    // The far end forgets what it had once its pair is made again.
    std::vector<std::uint8_t> lineBytes = port.Far().Received();
    // The answer is written only after Retry Over. An earlier one could end the retries, and the
    // order of the records would no longer be fixed.
    ASSERT_TRUE(recorder.WaitForStates(TEVSERIAL_EVENT_RETRY_OVER, 1, 5000));
    ASSERT_EQ(3u, port.Far().Write("OK\r"));
    ASSERT_TRUE(recorder.WaitForReceivedBytes(3, 3000));

    ASSERT_TRUE(port.Pair().Vanish());
    // The loss must have been reported before the pair is made again, or the port might never
    // notice that it was gone.
    ASSERT_TRUE(recorder.WaitForStates(TEVSERIAL_EVENT_DEVICE_GONE, 1, 5000));
    port.Far().Close();
    ASSERT_TRUE(port.Pair().Start()) << port.Pair().Error();
    ASSERT_TRUE(port.Far().Open(port.Pair().FarDevice())) << port.Far().LastError();
    // The count is 2 because the recorder still holds the OnConnect of the first Connect.
    ASSERT_TRUE(recorder.WaitForStates(TEVSERIAL_EVENT_ON_CONNECT, 2, 5000));
    // On this thread, so that its records are the host thread's.
    EXPECT_EQ(1, port.Disconnect());
    // Switching off ends the file with its stop record, the last step expected below.
    ASSERT_EQ(1, Api().SetTrace(nullptr, nullptr));
    EXPECT_EQ(0u, StateOf(Api()).on);

    // The threads the host saw, to hold the trace's threads to.
    const std::string host = std::to_string(::GetCurrentThreadId());
    std::string retry, receive, reopen;
    for (const auto& state : recorder.States()) {
        // The first Retry Over counts; for Device Back the last one seen is kept.
        if (state.code == TEVSERIAL_EVENT_RETRY_OVER && retry.empty()) retry = std::to_string(state.threadId);
        if (state.code == TEVSERIAL_EVENT_DEVICE_BACK) reopen = std::to_string(state.threadId);
    }
    ASSERT_FALSE(recorder.ReceivedRecords().empty());
    receive = std::to_string(recorder.ReceivedRecords()[0].threadId);

    // Builds a predicate rather than testing at once. It captures by copy, so the thread strings
    // and the nested predicate stay valid inside the steps.
    auto is = [](const char* kind, std::string thread, const char* role,
                 std::function<bool(const std::string&)> more = nullptr) {
        return [=](const std::string& line) {
            return Field(line, "k") == kind && Field(line, "thr") == thread && Field(line, "role") == role &&
                   (more == nullptr || more(line));
        };
    };
    auto field = [](const char* key, std::string value) {
        return [=](const std::string& line) { return Field(line, key) == value; };
    };
    auto event = [&](const char* text, const std::string& thread, const char* role) {
        return is("event", thread, role, field("text", text));
    };
    // The host makes its calls on the test's own thread, so thread and role are fixed here.
    auto call = [&](const char* fn, const char* result) {
        return is("call", host, "host", [=](const std::string& line) {
            return Field(line, "fn") == fn && Field(line, "result") == result;
        });
    };
    // The steps need not be neighbours: other records may stand between them, but their order must
    // hold. The two OnConnect events differ by thread and role, host for the first and reopen for
    // the second.
    const std::vector<Step> steps = {
        {"AddSerialInfo", call("AddSerialInfo", "1")},
        {"SetLineWatch", call("SetLineWatch", "1")},
        {"open", is("open", host, "host", field("result", "1"))},
        // As the driver took them: read back, not the values asked for.
        {"timeouts", is("timeouts", host, "host", field("WriteTotalTimeoutConstant", "2000"))},
        {"dcb at 9600", is("dcb", host, "host", field("BaudRate", "9600"))},
        {"OnConnect", event("OnConnect", host, "host")},
        {"Connect", call("Connect", "1")},
        {"frame written", is("tx", host, "host", [](const std::string& l) {
             return Field(l, "send") == "0" && Field(l, "hex") == "50 49 4e 47" && Field(l, "written") == "4";
         })},
        {"SendData event", event("SendData", host, "host")},
        {"SendData", call("SendData", "1")},
        {"re-send", is("tx", retry, "retry", field("send", "1"))},
        {"Retry Over", event("Retry Over", retry, "retry")},
        {"answer", is("rx", receive, "receive", [](const std::string& l) {
             // The carriage return is 0d in hex and shows as a dot in text.
             return Field(l, "n") == "3" && Field(l, "hex") == "4f 4b 0d" && Field(l, "text") == "OK.";
         })},
        {"gone", is("gone", receive, "receive")},
        {"close", [](const std::string& l) { return Field(l, "k") == "close"; }},
        {"Device Gone", event("Device Gone", receive, "receive")},
        {"re-opened", is("open", reopen, "reopen", field("result", "1"))},
        {"back", is("back", reopen, "reopen")},
        {"Device Back", event("Device Back", reopen, "reopen")},
        {"OnConnect again", event("OnConnect", reopen, "reopen")},
        {"closed by Disconnect", is("close", host, "host")},
        {"Disconnect", call("Disconnect", "1")},
        {"stop", [](const std::string& l) { return Field(l, "op") == "stop"; }},
    };

    std::vector<std::string> lines = LinesOf(path);
    ASSERT_GT(lines.size(), 10u);
    EXPECT_EQ("start", Field(lines.front(), "op"));
    std::size_t next = 0;
    std::string sent;
    for (const std::string& line : lines) {
        EXPECT_TRUE(WellFormed(line)) << line;
        // Records of kind trace, such as start and stop, are about the trace itself and are not
        // held to a port name.
        if (Field(line, "k") != "trace") {
            EXPECT_EQ(name, Field(line, "port")) << line;
        }
        EXPECT_EQ("<none>", Field(line, "lost")) << line;
        // Both frames join to "50 49 4e 47 50 49 4e 47", the same form Hex gives for the bytes at
        // the far end.
        if (Field(line, "k") == "tx") sent += (sent.empty() ? "" : " ") + Field(line, "hex");
        // A record can meet one step at most. When a step is missing, next stays on it to the end,
        // so the message names the right one.
        if (next < steps.size() && steps[next].matches(line)) ++next;
    }
    std::string tail;
    // The size is unsigned, so a file of 12 lines or fewer starts at 0 instead of wrapping round.
    for (std::size_t i = lines.size() > 12 ? lines.size() - 12 : 0; i < lines.size(); ++i) tail += lines[i] + "\n";
    EXPECT_EQ(steps.size(), next) << "missing, or out of order: " << (next < steps.size() ? steps[next].what : "")
                                  << "\nthe trace ends:\n" << tail;
    EXPECT_EQ(Hex(lineBytes), sent) << "the frames in the trace are the bytes at the far end";
    Remove(path);
}

TEST_F(Trace, SwitchingItOnAndOffWhilePortsAreBusyLosesNoDataAndLeavesEveryFileWhole) {
    const std::string first = TracePath("switch-a");
    const std::string second = TracePath("switch-b");
    Remove(first);
    Remove(second);
    DllPort a(Api(), 561, 661, 0);
    DllPort b(Api(), 562, 662, 1);
    ASSERT_TRUE(a.Add()) << a.Error();
    ASSERT_TRUE(b.Add()) << b.Error();
    ASSERT_EQ(1, a.Connect());
    ASSERT_EQ(1, b.Connect());

    std::atomic<bool> done{false};
    // Each thread writes only its own slot, and the totals are read after the join, so plain
    // integers will do.
    std::size_t streamed[2] = {0, 0};
    std::vector<std::thread> busy;
    DllPort* ports[2] = {&a, &b};
    for (int i = 0; i < 2; ++i) {
        // The index is captured by value, since the loop changes it while the thread runs.
        busy.emplace_back([&, i] {
            while (!done.load()) {
                // Adds what Write says it took, not the 16 bytes asked for, so a short write does
                // not spoil the total.
                streamed[i] += ports[i]->Far().Write("0123456789abcdef");
                ports[i]->Send(0x41, 1, "frame");
                ::Sleep(2);
            }
        });
    }
    // On to one file, to the other while on, and off now and then.
    for (int i = 0; i < 30; ++i) {
        const std::string& path = i % 2 == 0 ? first : second;
        EXPECT_EQ(1, Api().SetTrace(path.c_str(), nullptr));
        ::Sleep(15);
        // Off after i = 0, 3, 6 and so on. Thus 1 starts from off, while 2 and 3 change files with
        // the trace on. The last, 29, leaves it on.
        if (i % 3 == 0) {
            EXPECT_EQ(1, Api().SetTrace(nullptr, nullptr));
        }
    }
    // The streams end before the totals are compared, or the expected count would still be
    // growing.
    done.store(true);
    for (std::thread& thread : busy) thread.join();
    ASSERT_EQ(1, Api().SetTrace(nullptr, nullptr));

    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(ports[i]->Recorder().WaitForReceivedBytes(streamed[i], 5000))
            << "port " << i << ": " << ports[i]->Recorder().ReceivedBytes().size() << " of " << streamed[i];
    }
    for (const std::string& path : {first, second}) {
        std::vector<std::string> lines = LinesOf(path);
        ASSERT_GE(lines.size(), 2u) << path;
        EXPECT_EQ("start", Field(lines.front(), "op")) << path;
        // A file left by a direct change to the other one must also end in a stop record.
        EXPECT_EQ("stop", Field(lines.back(), "op")) << path;
        std::size_t rx = 0;
        for (const std::string& line : lines) {
            EXPECT_TRUE(WellFormed(line)) << line;
            if (Field(line, "k") == "rx") {
                ++rx;
            }
        }
        EXPECT_GT(rx, 0u) << path << ": the ports' blocks were recorded";
    }
    EXPECT_EQ(1, a.Disconnect());
    EXPECT_EQ(1, b.Disconnect());
    Remove(first);
    Remove(second);
}

TEST_F(Trace, AFileThatCannotBeCreatedLeavesItOffAndSaysWhy) {
    // TracePath only makes a name, so the folder in this path does not exist.
    const std::string path = TracePath("no-such-folder") + "\\x\\y.trace";
    EXPECT_EQ(0, Api().SetTrace(path.c_str(), nullptr));
    TraceState state = StateOf(Api());
    EXPECT_EQ(0u, state.on);
    EXPECT_EQ(static_cast<unsigned>(ERROR_PATH_NOT_FOUND), state.error);
    // The refused path is still reported, so a host can see which file failed.
    EXPECT_EQ(path, state.path);
    TraceSettings wrong{};
    // A size that does not match the structure is refused, here 4 bytes too many.
    wrong.size = sizeof wrong + 4;
    EXPECT_EQ(0, Api().SetTrace(TracePath("wrong-size").c_str(), &wrong));
    TraceState small{};
    // Too small to hold the whole state, so the call must answer 0.
    small.size = 8;
    EXPECT_EQ(0, Api().GetTraceState(&small));
    EXPECT_EQ(0u, small.on);
}

}  // namespace
