// The trace's queue and writer over a disk in memory: a writer held up by a
// slow disk never holds up the threads that record, and says how many
// records it had to drop; files roll over at their size and only the
// chosen number is kept; a file that cannot be created or written leaves
// the trace off with the reason; the environment picks what is recorded.
#include "fakes/fake_trace_api.h"
#include "platform/platform.h"
#include "trace/line.h"
#include "trace/tracer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using tev::fakes::FakeTraceApi;
using tev::trace::Line;
using tev::trace::Options;
using tev::trace::Tracer;

constexpr const char* kPath = "C:\\t\\scale.trace";

class TraceTest : public testing::Test {
protected:
    TraceTest() = default;

    std::unique_ptr<Tracer> Make(std::size_t queueLimit = 8192, DWORD passMs = 5) {
        tev::platform::Platform& real = tev::platform::Win32Platform();
        return std::make_unique<Tracer>(disk, real.threads, real.sync, queueLimit, passMs);
    }
    static void Record(Tracer& tracer, int number, const std::string& port = "COM1") {
        Line(tracer, "call", port).Int("number", number).Submit();
    }
    static TraceState StateOf(Tracer& tracer) {
        TraceState state{};
        state.size = sizeof state;
        tracer.Fill(&state);
        return state;
    }
    static bool Has(const std::string& line, const std::string& part) {
        return line.find(part) != std::string::npos;
    }

    FakeTraceApi disk;
};

TEST_F(TraceTest, ASlowDiskHoldsUpNoRecorderAndTheNextRecordSaysHowManyWereDropped) {
    auto tracer = Make(16);
    Options options;
    ASSERT_TRUE(tracer->Start(kPath, options));
    disk.HoldWrites(true);
    // The first record starts the writer, which then sits in a write that
    // does not end until the test lets it.
    Record(*tracer, 0);
    disk.AwaitWrites(2);  // the header, then the first batch

    auto begin = std::chrono::steady_clock::now();
    for (int i = 1; i <= 100; ++i) Record(*tracer, i);
    auto took = std::chrono::steady_clock::now() - begin;
    // The writer is still stuck: the 100 records were queued or dropped
    // without waiting for it.
    EXPECT_LT(took, std::chrono::seconds(1));
    EXPECT_EQ(StateOf(*tracer).dropped, 100u - 16u);

    disk.HoldWrites(false);
    // Once the writer has caught up, the queue has room again.
    for (int i = 0; i < 500 && StateOf(*tracer).written < 17; ++i) ::Sleep(2);
    Record(*tracer, 101);
    tracer->Stop();

    std::vector<std::string> lines = disk.Lines(kPath);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_TRUE(Has(lines.front(), "\"k\":\"trace\",\"op\":\"start\""));
    EXPECT_TRUE(Has(lines.back(), "\"op\":\"stop\""));
    // Records 0..16 were kept, 17..100 dropped; 101 comes next and says so.
    std::vector<std::string> records(lines.begin() + 1, lines.end() - 1);
    ASSERT_EQ(records.size(), 18u);
    for (int i = 0; i <= 16; ++i) {
        EXPECT_TRUE(Has(records[i], "\"number\":" + std::to_string(i) + "}")) << records[i];
        EXPECT_FALSE(Has(records[i], "\"lost\"")) << records[i];
    }
    EXPECT_TRUE(Has(records[17], "\"k\":\"call\",\"lost\":84,\"number\":101}")) << records[17];
    EXPECT_EQ(StateOf(*tracer).on, 0u);
}

TEST_F(TraceTest, RecordsDroppedAtTheEndAreCountedOnTheLastRecord) {
    auto tracer = Make(4);
    ASSERT_TRUE(tracer->Start(kPath, Options{}));
    disk.HoldWrites(true);
    Record(*tracer, 0);
    disk.AwaitWrites(2);
    for (int i = 1; i <= 10; ++i) Record(*tracer, i);
    disk.HoldWrites(false);
    tracer->Stop();
    std::vector<std::string> lines = disk.Lines(kPath);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(Has(lines.back(), "\"lost\":6,\"op\":\"stop\"")) << lines.back();
}

TEST_F(TraceTest, RollsOverAtTheSizeAndKeepsOnlyTheChosenNumberOfFiles) {
    auto tracer = Make();
    Options options;
    options.fileBytes = 2000;
    options.files = 3;
    ASSERT_TRUE(tracer->Start(kPath, options));
    for (int i = 0; i < 200; ++i) Record(*tracer, i, "COM" + std::to_string(i % 3));
    tracer->Stop();

    std::map<std::string, std::string> files = disk.Files();
    const std::string path = kPath;
    ASSERT_EQ(files.size(), 3u) << "FILE, FILE.1, FILE.2, and nothing older";
    ASSERT_TRUE(files.count(path) && files.count(path + ".1") && files.count(path + ".2"));
    long long lastTime = -1;
    int lastNumber = -1;
    int lastFile = 0;
    for (const std::string& name : {path + ".2", path + ".1", path}) {
        SCOPED_TRACE(name);
        EXPECT_LE(files[name].size(), 2000u);
        std::vector<std::string> lines = disk.Lines(name);
        ASSERT_FALSE(lines.empty());
        // Every file starts with a record that says where it stands.
        EXPECT_TRUE(Has(lines[0], "\"op\":\"continue\"")) << lines[0];
        int file = std::stoi(lines[0].substr(lines[0].find("\"file\":") + 7));
        EXPECT_GT(file, lastFile);
        lastFile = file;
        for (const std::string& line : lines) {
            long long t = std::stoll(line.substr(5));
            EXPECT_GE(t, lastTime) << "time went back: " << line;
            lastTime = t;
            std::size_t at = line.find("\"number\":");
            if (at == std::string::npos) continue;
            int number = std::stoi(line.substr(at + 9));
            EXPECT_EQ(number, lastNumber == -1 ? number : lastNumber + 1) << "a record is missing";
            lastNumber = number;
        }
    }
    EXPECT_EQ(lastNumber, 199);
    EXPECT_TRUE(Has(disk.Lines(path).back(), "\"op\":\"stop\""));
    EXPECT_EQ(StateOf(*tracer).dropped, 0u);
}

TEST_F(TraceTest, AFileThatCannotBeCreatedLeavesTheTraceOffWithTheReason) {
    auto tracer = Make();
    disk.FailCreates(ERROR_PATH_NOT_FOUND);
    EXPECT_FALSE(tracer->Start("Q:\\nowhere\\x.trace", Options{}));
    Record(*tracer, 1);
    TraceState state = StateOf(*tracer);
    EXPECT_EQ(state.on, 0u);
    EXPECT_EQ(state.error, static_cast<unsigned>(ERROR_PATH_NOT_FOUND));
    EXPECT_STREQ(state.path, "Q:\\nowhere\\x.trace");
    EXPECT_TRUE(disk.Files().empty());

    // The same when the environment asked for it.
    disk.SetEnvironment("TEVSERIAL_TRACE", "  Q:\\nowhere\\y.trace ");
    tracer->StartFromEnvironment();
    state = StateOf(*tracer);
    EXPECT_EQ(state.on, 0u);
    EXPECT_EQ(state.error, static_cast<unsigned>(ERROR_PATH_NOT_FOUND));
    EXPECT_STREQ(state.path, "Q:\\nowhere\\y.trace");

    // A later start that works clears the reason.
    disk.FailCreates(0);
    ASSERT_TRUE(tracer->Start(kPath, Options{}));
    state = StateOf(*tracer);
    EXPECT_EQ(state.on, 1u);
    EXPECT_EQ(state.error, 0u);
}

TEST_F(TraceTest, AFullDiskSwitchesTheTraceOffAndTheRecordersGoOn) {
    auto tracer = Make();
    ASSERT_TRUE(tracer->Start(kPath, Options{}));
    disk.FailWrites(ERROR_DISK_FULL);
    Record(*tracer, 1);
    // The writer meets the full disk on its next pass.
    for (int i = 0; i < 200 && StateOf(*tracer).on != 0; ++i) ::Sleep(10);
    TraceState state = StateOf(*tracer);
    EXPECT_EQ(state.on, 0u);
    EXPECT_EQ(state.error, static_cast<unsigned>(ERROR_DISK_FULL));
    for (int i = 2; i < 100; ++i) Record(*tracer, i);
    tracer->Stop();
    EXPECT_EQ(disk.Lines(kPath).size(), 1u) << "only the header went before the disk filled";
}

TEST_F(TraceTest, TheEnvironmentChoosesWhatIsRecordedHowManyBytesAndTheFiles) {
    disk.SetEnvironment("TEVSERIAL_TRACE", kPath);
    disk.SetEnvironment("TEVSERIAL_TRACE_RECORD", " Data , FRAMES,nonsense");
    disk.SetEnvironment("TEVSERIAL_TRACE_BYTES", "4");
    auto tracer = Make();
    tracer->StartFromEnvironment();
    TraceState state = StateOf(*tracer);
    EXPECT_EQ(state.on, 1u);
    EXPECT_EQ(state.record, TEVSERIAL_TRACE_DATA | TEVSERIAL_TRACE_FRAMES);
    const unsigned char block[] = {0x02, '+', '1', '"', '\\', 0x03};
    Line(*tracer, "rx", "COM1").Bytes(block, sizeof block).Submit();
    tracer->Stop();
    std::vector<std::string> lines = disk.Lines(kPath);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(Has(lines[0], "\"record\":\"data,frames\",\"bytes\":4,\"file\":1}")) << lines[0];
    EXPECT_TRUE(Has(lines[1], "\"k\":\"rx\",\"n\":6,\"hex\":\"02 2b 31 22\",\"text\":\".+1\\\"\",\"cut\":true}"))
        << lines[1];
}

TEST(TraceRecordWords, ReadsTheListAsDocumented) {
    struct Row {
        const char* words;
        unsigned bits;
    };
    const Row rows[] = {
        {"", TEVSERIAL_TRACE_ALL},
        {"all", TEVSERIAL_TRACE_ALL},
        {"calls", TEVSERIAL_TRACE_CALLS},
        {"EVENTS,line", TEVSERIAL_TRACE_EVENTS | TEVSERIAL_TRACE_LINE},
        {" data ,, frames ", TEVSERIAL_TRACE_DATA | TEVSERIAL_TRACE_FRAMES},
        {"bytes,nothing", TEVSERIAL_TRACE_ALL},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(tev::trace::RecordBitsFrom(row.words), row.bits) << '"' << row.words << '"';
    }
    EXPECT_EQ(tev::trace::RecordWords(TEVSERIAL_TRACE_ALL), "calls,events,data,frames,line");
}

TEST(TraceText, EscapesWhatJsonNeedsAndKeepsEveryByteReadable) {
    struct Row {
        std::string in;
        std::string out;
    };
    const Row rows[] = {
        {"COM5", "COM5"},
        {"a\"b\\c", "a\\\"b\\\\c"},
        {std::string("\r\n\x01", 3), "\\u000d\\u000a\\u0001"},
        {"\xe9\x7f", "\\u00e9\\u007f"},
        {std::string("\0x", 2), "\\u0000x"},
    };
    for (const Row& row : rows) {
        std::string out;
        tev::trace::AppendEscaped(out, row.in.data(), row.in.size());
        EXPECT_EQ(out, row.out);
    }
}

}  // namespace
