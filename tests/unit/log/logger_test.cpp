/*
 * Checks the logger end to end: level filtering, the text and JSON line formats, field quoting,
 * failure reports, child loggers and the global forwarders. Most tests send output to a
 * LogRecorder and compare whole writes, one per log line, after removing the time stamp, which
 * changes from run to run. Caller names and line numbers are part of the output, so renaming a
 * test or moving a log call can change what is expected. Tests of standard error capture it
 * instead, and the global tests restore shared settings when they end.
 */
#include "base/json.hpp"
#include "log/logger.hpp"
#include "support/log_recorder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace dorvane::log {
namespace {

using dorvane::testing::LogRecorder;

const std::regex kTimePrefix(R"(^\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\])");

// `line` without its "[time]" prefix, which is checked for shape.
std::string withoutTime(const std::string& line) {
    std::smatch m;
    // On a mismatch the helper records a failure and returns the line untouched, so the caller's
    // own comparison still runs and shows the text.
    if (!std::regex_search(line, m, kTimePrefix)) {
        ADD_FAILURE() << "no time stamp at the start of: " << line;
        return line;
    }
    return line.substr(m.length(0));
}

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override { logger->SetOutput(out); }

    // The one line written so far, without its time stamp.
    std::string onlyLine() const {
        const auto writes = out->Writes();
        // ASSERT cannot be used in a function that returns a string, so the failure is recorded
        // and an empty line is returned.
        if (writes.size() != 1) {
            ADD_FAILURE() << "want one write, got " << writes.size();
            return {};
        }
        return withoutTime(writes.front());
    }

    std::shared_ptr<LogRecorder> out = std::make_shared<LogRecorder>();
    // It starts at DEBUG so that no level is filtered out, and without colours so that lines can
    // be compared as plain text.
    std::shared_ptr<TarvoLogger> logger = NewSimpleLoggerWithConfig("DEBUG", "text", true, false);
};

// Parsing and storing are listed apart because they differ: ParseLogLevel maps to a known level,
// while SetLevel keeps the given text in capitals.
struct LevelCase {
    std::string input;
    std::string parsed;  // ParseLogLevel
    std::string stored;  // SetLevel then GetLevel
    std::string written; // which of Debug, Info, Warn, Error write a line
};

class LevelTest : public LoggerTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(LevelTest, ParsesStoresAndFilters) {
    const auto& c = GetParam();
    EXPECT_EQ(ParseLogLevel(c.input), c.parsed);
    logger->SetLevel(c.input);
    EXPECT_EQ(logger->GetLevel(), c.stored);
    logger->Debug("D");
    logger->Info("I");
    logger->Warn("W");
    logger->Error("E");
    std::string written;
    for (const auto& line : out->Writes()) {
        // The first "] " ends the caller block, so the character two places on is the first of the
        // message. The messages D, I, W and E thus spell out which calls got through.
        written += line[line.find("] ") + 2];
    }
    EXPECT_EQ(written, c.written);
}

// SetLevel keeps "warning" as WARNING, which filters like INFO, although ParseLogLevel gives WARN
// for it. Other unknown names also filter like INFO, spaces around a name are not trimmed, and a
// blank value is stored as INFO. At FATAL and PANIC none of the four calls writes.
INSTANTIATE_TEST_SUITE_P(Cases,
                         LevelTest,
                         ::testing::Values(LevelCase{"debug", "DEBUG", "DEBUG", "DIWE"},
                                           LevelCase{"Info", "INFO", "INFO", "IWE"},
                                           LevelCase{"WARN", "WARN", "WARN", "WE"},
                                           LevelCase{"warning", "WARN", "WARNING", "IWE"},
                                           LevelCase{"error", "ERROR", "ERROR", "E"},
                                           LevelCase{"fatal", "FATAL", "FATAL", ""},
                                           LevelCase{"panic", "PANIC", "PANIC", ""},
                                           LevelCase{"verbose", "INFO", "VERBOSE", "IWE"},
                                           LevelCase{" debug", "INFO", " DEBUG", "IWE"},
                                           LevelCase{"  ", "INFO", "INFO", "IWE"}),
                         [](const auto& param) {
                             std::string name;
                             for (char ch : param.param.input) {
                                 // Test names may hold only letters, digits and underscores. The
                                 // cast is needed because isalnum is undefined for negative char
                                 // values.
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             }
                             // The index keeps names unique and readable when the input is mostly
                             // replaced: " debug" becomes "_debug_8".
                             return name + "_" + std::to_string(param.index);
                         });

TEST_F(LoggerTest, TextLineShowsCallerMessageAndSortedQuotedFields) {
    const std::string blank = "x y";
    const std::string empty;
    const base::Error err("disk full");
    const std::vector<std::string> list = {"a", "b"};
    const base::Value nothing;
    const base::Value map = {{"k", "v"}, {"a", 1.5}};
    const Fields fields = {
        {"b", blank},
        {"a", empty},
        {"eq", "k=v"},
        {"plain", "ok"},
        {"ctl", "tab\there\n"},
        {"uni", "h\xC3\xA9llo"},
        {"quote", "say \"hi\""},
        {"backslash", "a\\b c"},
        {"float", 1e21},
        {"small", 0.5},
        {"int", -5},
        {"uint", 7u},
        {"bool", true},
        {"error", err},
        {"list", list},
        {"nil", nothing},
        {"map", map},
        {"dur", std::chrono::seconds(90)},
    };
    // Adding one gives the line of the log call, so that call must stay directly below.
    const auto line = std::source_location::current().line() + 1;
    logger->Info("hello world", fields);

    // Fields are sorted by key, not by the order given. Quotes appear around values that are empty
    // or hold a space, an equals sign, a quote or a control character, while the accented word
    // stays bare. The list and the map are quoted for the spaces in their text, and 90 seconds
    // read as 1m30s.
    EXPECT_EQ(
        onlyLine(),
        "[INFO][logger_test.cpp][log.LoggerTest_TextLineShowsCallerMessageAndSortedQuotedFields_"
        "Test.TestBody\xEF\xBC\x9A" +
            std::to_string(line) +
            "] hello world a=\"\" b=\"x y\" backslash=\"a\\\\b c\" bool=true ctl=\"tab\\there\\n\" "
            "dur=1m30s "
            "eq=\"k=v\" error=\"disk full\" float=1e+21 int=-5 list=\"[a b]\" "
            "map=\"map[a:1.5 k:v]\" nil=<nil> plain=ok quote=\"say \\\"hi\\\"\" small=0.5 "
            "uint=7 uni=h\xC3\xA9llo\n");
}

TEST_F(LoggerTest, ColoursTheLevelOnly) {
    logger->EnableColors(true);
    logger->Debug("m");
    logger->Info("m");
    logger->Warn("m");
    logger->Error("m");
    // Panic throws after it has written, so its line is still among the writes compared below.
    EXPECT_THROW(logger->Panic("m"), std::runtime_error);
    const std::vector<std::string> want = {"[\x1b[36mDEBUG\x1b[0m][",
                                           "[\x1b[32mINFO\x1b[0m][",
                                           "[\x1b[33mWARN\x1b[0m][",
                                           "[\x1b[31mERROR\x1b[0m][",
                                           "[\x1b[35;1mPANIC\x1b[0m]["};
    const auto writes = out->Writes();
    // Must stop the test on a mismatch, because the loop below indexes both lists with the same
    // counter.
    ASSERT_EQ(writes.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_TRUE(withoutTime(writes[i]).starts_with(want[i])) << writes[i];
    }
}

TEST_F(LoggerTest, ReservedKeysAreNeverPrinted) {
    auto child = logger->WithFields({{"output", "/x"}, {"dir", "/d"}, {"keep", 1}});
    // The reserved names come from both sides, output and dir from the child and the rest from the
    // call. Only keep and also are left, and the caller shown is the real one, not the "f.go"
    // passed as a field.
    child->Info("m", {{"file", "f.go"}, {"line", 9}, {"func", "main.main"}, {"also", 2}});
    const std::string line = onlyLine();
    EXPECT_TRUE(line.starts_with("[INFO][logger_test.cpp][log.LoggerTest_ReservedKeys")) << line;
    EXPECT_TRUE(line.ends_with("] m also=2 keep=1\n")) << line;
}

TEST_F(LoggerTest, PanicWritesWhateverTheLevelThenThrowsTheMessage) {
    logger->SetLevel("ERROR");
    try {
        logger->Panic("it broke", {{"id", "t1"}});
        // Reached only if Panic comes back without throwing; the catch block then does not run.
        FAIL() << "Panic returned";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "it broke");
    }
    EXPECT_TRUE(onlyLine().starts_with("[PANIC]"));
    EXPECT_TRUE(onlyLine().ends_with("] it broke id=t1\n"));
}

TEST_F(LoggerTest, FatalWritesWhateverTheLevelThenExitsWithOne) {
    // The threadsafe style runs the test binary afresh for the dying child instead of continuing
    // from a fork, which matters when other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    logger->SetLevel("PANIC");
    logger->SetOutput(nullptr); // standard error, which the death test reads
    // The exit status must be 1 whatever the fields say; code=7 is only text in the line.
    EXPECT_EXIT(logger->Fatal("bye", {{"code", 7}}),
                ::testing::ExitedWithCode(1),
                "\\[FATAL\\]\\[logger_test.cpp\\].* bye code=7");
}

TEST_F(LoggerTest, JSONLineHasSortedKeysLineAsTextAndCallerOverrides) {
    logger->SetFormat("json");
    const auto line = std::source_location::current().line() + 1;
    // A field named msg replaces the message itself, so "original" must not be the msg that is
    // read back.
    logger->Warn("original", {{"msg", "replaced"}, {"zeta", 1.5}, {"alpha", "<a&b>"}, {"n", 3}});
    const auto writes = out->Writes();
    ASSERT_EQ(writes.size(), 1u);
    const std::string& raw = writes.front();
    ASSERT_TRUE(raw.ends_with("}\n")) << raw;

    auto parsed = base::json::Parse(raw);
    ASSERT_TRUE(parsed) << parsed.error().message();
    const base::Value& v = *parsed;
    EXPECT_EQ(v["msg"], "replaced");
    EXPECT_EQ(v["level"], "warn");
    EXPECT_EQ(v["line"], std::to_string(line)); // a string, not a number
    EXPECT_EQ(v["file"], "logger_test.cpp");
    EXPECT_EQ(v["func"],
              "log.LoggerTest_JSONLineHasSortedKeysLineAsTextAndCallerOverrides_Test."
              "TestBody");
    EXPECT_EQ(v["zeta"], 1.5);
    EXPECT_EQ(v["n"], 3.0);
    EXPECT_TRUE(
        std::regex_match(v["time"].get<std::string>(),
                         std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z")))
        << v["time"];
    // Searched in the raw text because parsing turns the escapes back into the plain characters.
    EXPECT_NE(raw.find(R"("alpha":"\u003ca\u0026b\u003e")"), std::string::npos) << raw;

    std::vector<std::size_t> positions;
    for (const char* key : {"alpha", "file", "func", "level", "line", "msg", "n", "time", "zeta"}) {
        positions.push_back(raw.find(std::string("\"") + key + "\":"));
    }
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end())) << raw;
    // A missing key gives npos, the largest possible value, which would still look sorted at the
    // end of the list. Since the positions are in order, a last one that is not npos proves that
    // all nine keys were found.
    EXPECT_EQ(positions.back() != std::string::npos, true) << raw;
}

TEST_F(LoggerTest, JSONFallsBackToTextForValuesWithoutJSONForm) {
    logger->SetFormat("json");
    logger->Info("m", {{"ratio", std::numeric_limits<double>::quiet_NaN()}});
    const auto writes = out->Writes();
    // The failed encoding gives two writes: first a report without a time stamp, then the entry
    // itself as a text line, so the message is not lost.
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0],
              "[ERROR] Failed to marshal log entry to JSON: json: unsupported value: NaN\n");
    EXPECT_TRUE(withoutTime(writes[1]).ends_with("] m ratio=NaN\n")) << writes[1];
}

TEST_F(LoggerTest, FailedWriteIsReportedOnStandardError) {
    out->failWith = "disk gone";
    ::testing::internal::CaptureStderr();
    logger->Info("m");
    logger->SetFormat("json");
    logger->Info("n");
    const std::string err = ::testing::internal::GetCapturedStderr();

    const std::string textReport = "[ERROR] Failed to write log to output: disk gone\n";
    // A failed JSON write is followed by the entry itself on standard error, hence the opening
    // brace here; a failed text write leaves only its report.
    const std::string jsonReport = "[ERROR] Failed to write JSON log to output: disk gone\n{";
    ASSERT_TRUE(err.starts_with(textReport)) << err;
    const std::string rest = err.substr(textReport.size());
    EXPECT_TRUE(rest.starts_with(jsonReport)) << err;
    EXPECT_TRUE(rest.ends_with("}\n")) << err;
    EXPECT_NE(rest.find(R"("msg":"n")"), std::string::npos) << err;
}

TEST_F(LoggerTest, ConsoleSwitchOnlyGatesStandardErrorItself) {
    logger->EnableConsoleOutput(false);
    logger->Info("to the recorder");
    EXPECT_EQ(out->Writes().size(), 1u);

    // A null output stands for standard error, so both forms must give the same GetOutput and both
    // must obey the console switch.
    for (auto output : {std::shared_ptr<Writer>(), StandardError()}) {
        logger->SetOutput(output);
        EXPECT_EQ(logger->GetOutput(), StandardError());
        ::testing::internal::CaptureStderr();
        logger->Error("hidden");
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    }

    logger->EnableConsoleOutput(true);
    ::testing::internal::CaptureStderr();
    logger->Error("shown");
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("] shown\n"), std::string::npos);
}

TEST_F(LoggerTest, WithFieldsOverlaysAndThenStaysIndependent) {
    // static_pointer_cast does no check at run time: it relies on WithFields of a TarvoLogger
    // returning a TarvoLogger.
    auto parent = std::static_pointer_cast<TarvoLogger>(logger->WithFields({{"a", 1}, {"b", 1}}));
    std::shared_ptr<Logger> child;
    {
        // The child keeps its own copies of values that go away after the call.
        const std::string temporary = "two words";
        const base::Value object = {{"k", "v"}};
        const base::Error err("gone");
        child = parent->WithFields({{"b", temporary}, {"o", object}, {"e", err}});
    }
    // Changes made to the parent after the child exists must not reach it: the child still writes
    // its Info line as text, while the parent drops its own.
    parent->SetLevel("ERROR");
    parent->SetFormat("json");
    child->Info("child");
    parent->Info("suppressed");
    parent->Error("parent");

    const auto writes = out->Writes();
    ASSERT_EQ(writes.size(), 2u);
    // The child inherits a, overrides b and adds e and o. The map is not quoted here because its
    // text holds no space.
    EXPECT_TRUE(writes[0].ends_with("] child a=1 b=\"two words\" e=gone o=map[k:v]\n"))
        << writes[0];
    auto parsed = base::json::Parse(writes[1]);
    ASSERT_TRUE(parsed);
    // The override in the child must leave the parent's own b at 1.
    EXPECT_EQ((*parsed)["b"], 1.0);
    EXPECT_FALSE(parsed->contains("o"));
    EXPECT_EQ(child->GetLevel(), "DEBUG");
    EXPECT_EQ(child->GetFormat(), "text");
}

TEST_F(LoggerTest, SettingsFallBackOnBlankValues) {
    logger->SetFormat(" ");
    EXPECT_EQ(logger->GetFormat(), "text");
    logger->SetFormat("JSON"); // kept as given; only "json" selects JSON lines
    EXPECT_EQ(logger->GetFormat(), "JSON");
    logger->SetTimeFormat("  ");
    logger->Info("a");
    logger->SetTimeFormat("%H|%M");
    logger->Info("b");
    const auto writes = out->Writes();
    ASSERT_EQ(writes.size(), 2u);
    // The first write must still have the default time stamp, as a blank format falls back to it,
    // and must be a text line although the format is stored as "JSON".
    EXPECT_EQ(withoutTime(writes[0]).substr(0, 7), "[INFO][");
    EXPECT_TRUE(std::regex_search(writes[1], std::regex(R"(^\[[0-9]{2}\|[0-9]{2}\]\[INFO\])")))
        << writes[1];
}

TEST_F(LoggerTest, ConcurrentLinesStayWholeWhileSettingsChange) {
    std::atomic<bool> stop{false};
    std::jthread toggler([&] {
        for (int i = 0; !stop; ++i) {
            // The settings change at different rhythms, every second and every third round, so the
            // writers meet them in varied combinations.
            logger->SetFormat(i % 2 == 0 ? "json" : "text");
            logger->EnableColors(i % 3 == 0);
            logger->SetTimeFormat(i % 2 == 0 ? "%H:%M:%S" : "%Y-%m-%d %H:%M:%S");
        }
    });
    std::vector<std::jthread> writers;
    for (int t = 0; t < 2; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                logger->Info("line", {{"thread", t}, {"i", i}});
            }
        });
    }
    // Clearing the vector destroys the jthreads, and that joins them, so all lines are written
    // while the settings are still changing.
    writers.clear();
    // The flag must be set before the join, since the loop of the toggler ends on nothing else.
    stop = true;
    toggler.join();

    const auto writes = out->Writes();
    // Two writers with 300 lines each make 600 writes; a lost or split line would change the
    // count.
    ASSERT_EQ(writes.size(), 600u);
    for (const auto& line : writes) {
        ASSERT_TRUE(line.ends_with("\n")) << line;
        // Exactly one newline, at the very end, shows that no two lines ran into each other.
        // Whether a line is JSON or text depends on the setting it met, so each is checked by its
        // own form.
        ASSERT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
        if (line.starts_with("{")) {
            ASSERT_TRUE(base::json::Parse(line)) << line;
        } else {
            // Fields are sorted, so i comes straight after the message and before thread.
            ASSERT_NE(line.find("] line i="), std::string::npos) << line;
        }
    }
}

// The global forwarders name the code that called them, not themselves.
class GlobalLoggerTest : public ::testing::Test {
protected:
    void SetUp() override { SetGlobalOutput(out); }
    void TearDown() override {
        // The global logger is shared by the whole process, so its settings and output are put
        // back for whichever test runs next.
        ConfigureGlobalLogger("INFO", "text", true, true);
        SetGlobalOutput(nullptr);
    }
    std::shared_ptr<LogRecorder> out = std::make_shared<LogRecorder>();
};

TEST_F(GlobalLoggerTest, NamesTheCallerOfTheForwarders) {
    EnableGlobalConsoleOutput(false); // a replaced output does not depend on it
    Warn("direct");
    [] { Error("from a lambda"); }();
    WithFields({{"task_id", "t1"}})->Warn("with fields");
    const auto writes = out->Writes();
    ASSERT_EQ(writes.size(), 3u);
    // The closing bracket is left off because the text goes on with either the separator before
    // the line number or ".func1" for the lambda.
    const std::string func = "[log.GlobalLoggerTest_NamesTheCallerOfTheForwarders_Test.TestBody";
    EXPECT_NE(writes[0].find("[logger_test.cpp]" + func + "\xEF\xBC\x9A"), std::string::npos)
        << writes[0];
    EXPECT_NE(writes[1].find(func + ".func1\xEF\xBC\x9A"), std::string::npos) << writes[1];
    EXPECT_NE(writes[2].find(func + "\xEF\xBC\x9A"), std::string::npos) << writes[2];
    EXPECT_TRUE(writes[2].ends_with("] with fields task_id=t1\n")) << writes[2];
    // Colours are on for the global logger from the start.
    EXPECT_NE(writes[0].find("\x1b[33mWARN\x1b[0m"), std::string::npos) << writes[0];
}

TEST_F(GlobalLoggerTest, ConfigureFromStringNormalisesLevelAndFormat) {
    ConfigureGlobalLoggerFromString("warning", "JSON", false, false);
    // The pointer is fetched once and used again after the second call, so the global logger must
    // be changed in place, not replaced.
    auto global = std::dynamic_pointer_cast<TarvoLogger>(GetGlobalLogger());
    ASSERT_TRUE(global);
    EXPECT_EQ(global->GetLevel(), "WARN");
    EXPECT_EQ(global->GetFormat(), "json");
    EXPECT_FALSE(global->IsConsoleOutputEnabled());
    EXPECT_FALSE(global->IsColorsEnabled());

    // An unknown level falls back to INFO and an unknown format to text.
    ConfigureGlobalLoggerFromString("nonsense", "yaml", true, true);
    EXPECT_EQ(global->GetLevel(), "INFO");
    EXPECT_EQ(global->GetFormat(), "text");
    // Configuring must leave the output alone, so the recorder from SetUp is still in place.
    EXPECT_EQ(GetGlobalOutput(), out);
}

} // namespace
} // namespace dorvane::log
