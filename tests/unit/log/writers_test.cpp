/*
 * Checks the log writers one at a time, then server logging set-up as a whole. In the writer tests
 * a LogRecorder stands at the end of the chain, showing what got through and injecting failures.
 * The set-up tests capture standard error, call InitServerLoggingWithOptions, and compare the
 * captured text, the file on disk and the global logger's state. Because that state outlives a
 * test, those fixtures derive from GlobalStateTest, whose TearDown resets it.
 */
#include "log/logger.hpp"
#include "log/writers.hpp"
#include "support/log_recorder.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <regex>
#include <string>

namespace dorvane::log {
namespace {

using dorvane::testing::LogRecorder;
using dorvane::testing::TempDir;

// The name becomes part of the generated test's name, so it must be unique among the cases and
// hold just letters, digits and underscores.
struct StripCase {
    std::string name;
    std::string in;
    std::string out;
};

class AnsiStripTest : public ::testing::TestWithParam<StripCase> {};

TEST_P(AnsiStripTest, PassesTextWithoutSequencesAndReportsFullLength) {
    auto inner = std::make_shared<LogRecorder>();
    ansiStrippingWriter writer(inner);
    auto written = writer.Write(GetParam().in);
    ASSERT_TRUE(written);
    // The count covers the caller's bytes, not those passed on. For "red_word" 12 bytes go in (5 +
    // 3 + 4), 3 reach the recorder, and 12 must come back. Returning 3 would look like a short
    // write to a caller that compares the count with what it sent.
    EXPECT_EQ(*written, GetParam().in.size());
    // One call makes exactly one inner write, even for the "empty" case, where the recorded entry
    // is an empty string.
    ASSERT_EQ(inner->Writes().size(), 1u);
    EXPECT_EQ(inner->Writes().front(), GetParam().out);
}

// The cases fix where a sequence begins: ESC must be followed by "[", so "\x1b(b" and a final lone
// ESC stay in the text. Once begun, a sequence that never ends is dropped up to the end of the
// input, so "ab\x1b[12;3" leaves "ab".
INSTANTIATE_TEST_SUITE_P(
    Cases,
    AnsiStripTest,
    ::testing::Values(StripCase{"red_word", "\x1b[31mred\x1b[0m", "red"},
                      StripCase{"bold_magenta", "[\x1b[35;1mPANIC\x1b[0m] x", "[PANIC] x"},
                      StripCase{"unfinished_sequence_dropped", "ab\x1b[12;3", "ab"},
                      StripCase{"esc_without_bracket_kept", "a\x1b(b", "a\x1b(b"},
                      StripCase{"esc_last_kept", "ab\x1b", "ab\x1b"},
                      StripCase{"plain", "no colour\n", "no colour\n"},
                      StripCase{"empty", "", ""}),
    [](const auto& param) { return param.param.name; });

// An error from the inner writer comes back with its message unchanged. With no inner writer the
// data is discarded, yet the full length is still reported, so the caller sees a success.
TEST(AnsiStrippingWriterTest, FailureAndMissingTarget) {
    auto inner = std::make_shared<LogRecorder>();
    inner->failWith = "no space left on device";
    auto failed = ansiStrippingWriter(inner).Write("\x1b[31mx\x1b[0m");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "no space left on device");

    auto dropped = ansiStrippingWriter(nullptr).Write("abc");
    ASSERT_TRUE(dropped);
    EXPECT_EQ(*dropped, 3u);
}

TEST(FanOutWriterTest, WritesInOrderAndStopsAtFirstFailureOrShortWrite) {
    auto first = std::make_shared<LogRecorder>();
    auto second = std::make_shared<LogRecorder>();
    auto third = std::make_shared<LogRecorder>();
    FanOutWriter fan({first, second, third});
    ASSERT_EQ(fan.Write("one\n").value_or(0), 4u);

    // The second writer now reports 3 of the 4 bytes without returning an error. The fan-out has
    // to notice the difference itself, turn it into "short write" and not go on to the third
    // writer.
    second->shortBy = 1;
    auto shortWrite = fan.Write("two\n");
    ASSERT_FALSE(shortWrite);
    EXPECT_EQ(shortWrite.error().message(), "short write");

    // Clearing shortBy leaves the explicit error as the sole cause of the next failure.
    second->shortBy = 0;
    second->failWith = "broken pipe";
    auto failed = fan.Write("three\n");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "broken pipe");

    // The three histories prove the order. The first writer precedes the trouble and gets
    // everything, the second keeps the short write but not the failed one, and the third sees just
    // the write that succeeded throughout. Writes already made are not undone when a later writer
    // fails.
    EXPECT_EQ(first->Writes(), (std::vector<std::string>{"one\n", "two\n", "three\n"}));
    EXPECT_EQ(second->Writes(), (std::vector<std::string>{"one\n", "two\n"}));
    EXPECT_EQ(third->Writes(), (std::vector<std::string>{"one\n"}));
}

// Tests that change the global logger put it back as the process starts it.
class GlobalStateTest : public ::testing::Test {
protected:
    // gtest runs this even when an ASSERT has ended the test body early, so a failing test doesn't
    // pass its logger settings on to the next one.
    void TearDown() override {
        ConfigureGlobalLogger("INFO", "text", true, true);
        SetGlobalOutput(nullptr);
    }
};

using StderrGateWriterTest = GlobalStateTest;

// The gate is built before either switch change, so it must consult the switch at each write
// rather than remember it. A hidden write still reports its full 7 bytes, which keeps a fan-out
// from taking it for a short write.
TEST_F(StderrGateWriterTest, FollowsTheGlobalConsoleSwitch) {
    stderrGateWriter gate;
    EnableGlobalConsoleOutput(false);
    ::testing::internal::CaptureStderr();
    auto hidden = gate.Write("hidden\n");
    EnableGlobalConsoleOutput(true);
    auto shown = gate.Write("shown\n");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "shown\n");
    EXPECT_EQ(hidden.value_or(0), 7u);
    EXPECT_EQ(shown.value_or(0), 6u);
}

class InitServerLoggingTest : public GlobalStateTest {
protected:
    // Members are destroyed after TearDown, so the global output is replaced while the directory
    // still exists.
    TempDir dir;
};

TEST_F(InitServerLoggingTest, AppendsUncolouredLinesToAPrivateFile) {
    const auto path = dir / "logs/nested/dorvane.log";
    ::testing::internal::CaptureStderr();
    // The empty format is deliberate: the file is expected to say format=text, which shows the
    // fallback.
    auto status = InitServerLoggingWithOptions("debug", "", path.string(), true, true);
    Info("after init", {{"k", "v w"}});
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(status) << status.error().message();

    // gtest builds the class name from suite and test name plus "_Test", so renaming this test
    // means changing this string and the pattern below. The set-up code's own lines carry this
    // function too, as the location logged is that of its caller.
    const std::string func = "[log.InitServerLoggingTest_AppendsUncolouredLinesToAPrivateFile_"
                             "Test.TestBody\xEF\xBC\x9A";
    // Before the file joins the output only standard error sees the lines.
    EXPECT_NE(err.find("[\x1b[32mINFO\x1b[0m][writers_test.cpp]" + func), std::string::npos) << err;
    EXPECT_NE(
        err.find("] Opening log file mode=append|create|writeonly path=" + path.string() + "\n"),
        std::string::npos)
        << err;
    EXPECT_NE(err.find("] Log file opened successfully path=" + path.string() + "\n"),
              std::string::npos)
        << err;

    const std::string file = dir.Read("logs/nested/dorvane.log");
    // regex_match must consume the whole file, so it holds exactly these two lines, without the
    // two opening messages and without colour codes. The fields come in alphabetical order, and "v
    // w" is quoted because of its space.
    const std::regex want(
        R"(\[[0-9-]{10} [0-9:]{8}\]\[INFO\]\[writers_test\.cpp\]\[log\.InitServerLoggingTest_[^\]]*\] )"
        "Logging system initialized echo=true file_path=" +
        path.string() +
        " format=text has_file=true level=debug num_writers=2\n"
        R"(\[[0-9-]{10} [0-9:]{8}\]\[INFO\]\[writers_test\.cpp\]\[[^\]]*\] after init k="v w")"
        "\n");
    EXPECT_TRUE(std::regex_match(file, want)) << file;
    EXPECT_NE(err.find("num_writers=2"), std::string::npos) << err;
    EXPECT_NE(err.find("after init"), std::string::npos) << err;

    // Both missing parent directories were created on the way, and each must be closed to group
    // and others, like the file itself.
    EXPECT_EQ(dir.Mode("logs/nested/dorvane.log"), 0600u);
    EXPECT_EQ(dir.Mode("logs/nested"), 0700u);
    EXPECT_EQ(dir.Mode("logs"), 0700u);
    EXPECT_EQ(GetGlobalLogger()->GetLevel(), "DEBUG");
}

TEST_F(InitServerLoggingTest, FileThatCannotBeOpenedFallsBackToTheConsole) {
    // A directory in the file's place: open(2) refuses it even for root.
    std::filesystem::create_directories(dir / "taken.log");
    const std::string path = (dir / "taken.log").string();
    for (bool echo : {false, true}) {
        SCOPED_TRACE(echo ? "echo on" : "echo off");
        // Each round starts from the same state. Without this the second round would inherit the
        // console output that the first round's fallback had switched on.
        ConfigureGlobalLogger("INFO", "text", false, false);
        ::testing::internal::CaptureStderr();
        auto status = InitServerLoggingWithOptions("info", "text", path, echo, false);
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(status) << status.error().message();

        // With echo off, console output was still off when the failure was logged.
        EXPECT_EQ(err.find("Opening log file") != std::string::npos, echo) << err;
        EXPECT_EQ(err.find("] Failed to open log file error=\"open " + path +
                           ": is a directory\" path=" + path + "\n") != std::string::npos,
                  echo)
            << err;
        // The summary reports the outcome, not the request: echo=true appears even when echo was
        // passed as false, since the console is the last output left. has_file stays true because
        // a path was given, while num_writers=1 shows that the file didn't join.
        EXPECT_NE(err.find("] Logging system initialized echo=true file_path=" + path +
                           " format=text has_file=true level=info num_writers=1\n"),
                  std::string::npos)
            << err;
        EXPECT_TRUE(GetGlobalLogger()->IsConsoleOutputEnabled());
        EXPECT_TRUE(std::dynamic_pointer_cast<stderrGateWriter>(GetGlobalOutput()));
    }
}

TEST_F(InitServerLoggingTest, WithoutFileLogsToStandardErrorOnly) {
    ::testing::internal::CaptureStderr();
    // Blank level and format count as absent and give INFO and text, as checked below.
    auto status = InitServerLoggingWithOptions(" ", " ", "", false, false);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(status);
    // Echo off and no file: standard error itself, behind the console switch (off).
    EXPECT_EQ(GetGlobalOutput(), StandardError());
    EXPECT_EQ(err, "");
    EXPECT_EQ(GetGlobalLogger()->GetLevel(), "INFO");
    EXPECT_EQ(GetGlobalLogger()->GetFormat(), "text");

    ConfigureGlobalLogger("INFO", "text", true, false);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(InitServerLoggingWithOptions("", "", "", true, false));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                  "] Logging system initialized echo=true file_path=\"\" format=text "
                  "has_file=false level=info num_writers=1\n"),
              std::string::npos);
}

// A regular file stands where a directory is needed, so the path below it can't be created. The
// level and format passed differ from the INFO and text in force, so the last two checks would
// expose settings applied before the failure.
TEST_F(InitServerLoggingTest, DirectoryThatCannotBeCreatedIsAnError) {
    dir.Write("file", "x");
    const std::string path = (dir / "file/sub/dorvane.log").string();
    auto status = InitServerLoggingWithOptions("debug", "json", path, true, true);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "mkdir " + (dir / "file").string() + ": not a directory");
    // Nothing was configured.
    EXPECT_EQ(GetGlobalLogger()->GetLevel(), "INFO");
    EXPECT_EQ(GetGlobalLogger()->GetFormat(), "text");
}

} // namespace
} // namespace dorvane::log
