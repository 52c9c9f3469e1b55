/*
 * Exercises the task log from its text format up to the server's listing. The first tests pin the
 * bytes FormatTaskLogEntry produces; those on TaskLogTest save entries through a FileStorage and
 * read them back from the dated files in one task's logs directory. Further groups check how
 * captured output is cut and quoted, hold the streamed JSON listing against one built from entries
 * in memory, and feed damaged text to ParseTaskLogText. The fixture captures the server log, so a
 * test can also demand that a failure is logged, or that nothing is. Random inputs come from fixed
 * seeds and repeat from run to run.
 */
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/unique_fd.hpp"
#include "storage/file_storage.hpp"
#include "storage/task_logs.hpp"
#include "storage_fixture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace dorvane::storage {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTask = "0123456789abcdef0123456789abcdef";
constexpr std::int64_t k20240131_130509 = 1706706309; // 2024-01-31 13:05:09 UTC

// `unixSeconds` is the UTC instant; the offset, in seconds, changes only the wall clock shown for
// it. Milliseconds become nanoseconds, 123 to 123'000'000, and must stay below 1000.
base::Time at(std::int64_t unixSeconds, std::int32_t millis = 0, std::int32_t offset = 0) {
    return base::Time{unixSeconds, millis * 1'000'000, offset};
}

// Fields default to an empty object. Callers that name a level have to fill the fields position
// too, and pass {} there.
models::LogEntry entry(base::Time when,
                       std::string message,
                       base::Value fields = base::Value::object(),
                       std::string level = "INFO") {
    return models::LogEntry{when, std::move(level), std::move(message), std::move(fields)};
}

std::vector<std::string> messagesOf(const std::vector<models::LogEntry>& entries) {
    std::vector<std::string> messages;
    for (const auto& e : entries) {
        messages.push_back(e.Message);
    }
    return messages;
}

std::string readFile(const fs::path& path) {
    auto text = base::ReadFile(path);
    return text ? *text : std::string();
}

// --- the entry format ------------------------------------------------------

struct FormatCase {
    std::string name;
    models::LogEntry entry;
    std::string text;
    std::string file;
};

class FormatEntry : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatEntry, WritesHeaderAndFieldsLines) {
    auto text = FormatTaskLogEntry(GetParam().entry);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, GetParam().text);
    EXPECT_EQ(TaskLogFileName(GetParam().entry.Timestamp), GetParam().file);
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    FormatEntry,
    ::testing::Values(FormatCase{"no_fields",
                                 entry(at(k20240131_130509, 123), "hello"),
                                 "[2024-01-31 13:05:09.123] INFO hello\n\n",
                                 "2024-01-31.log"},
                      FormatCase{"fields_compact_sorted_escaped",
                                 entry(at(k20240131_130509, 7),
                                       "step done",
                                       {{"step", 2}, {"detail", "<a & b>"}}),
                                 "[2024-01-31 13:05:09.007] INFO step done\n"
                                 "{\"detail\":\"\\u003ca \\u0026 b\\u003e\",\"step\":2}\n",
                                 "2024-01-31.log"},
                      // The wall clock and the date are those of the timestamp's own zone.
                      FormatCase{"own_zone_decides_the_day",
                                 entry(at(k20240131_130509, 999, 12 * 3600), "late"),
                                 "[2024-02-01 01:05:09.999] INFO late\n\n",
                                 "2024-02-01.log"},
                      FormatCase{"multi_line_message_verbatim",
                                 entry(at(k20240131_130509), "line one\nline two", {}, "WARN"),
                                 "[2024-01-31 13:05:09.000] WARN line one\nline two\n\n",
                                 "2024-01-31.log"}),
    [](const auto& param) { return param.param.name; });

// NaN has no JSON form, so the whole entry is refused with an error instead of being written with
// null or without its fields.
TEST(FormatEntryErrors, RefusesFieldsWithoutJSONForm) {
    auto text = FormatTaskLogEntry(entry(at(0), "x", {{"ratio", std::nan("")}}));
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), "json: unsupported value: NaN");
}

// --- appending and reading back -------------------------------------------

class TaskLogTest : public StorageTest {
protected:
    fs::path logsDir() const { return baseDir / "tasks" / kTask / "logs"; }
    base::Result<std::vector<models::LogEntry>> read(const models::LogFilter& filter = {}) {
        return storage->GetTaskLogs(std::string(kTask), filter);
    }
    // A fatal assertion in a helper ends the helper alone: the calling test is marked failed but
    // goes on to its next line. It also requires the void return type.
    void save(const models::LogEntry& e) {
        auto saved = storage->SaveTaskLog(std::string(kTask), e);
        ASSERT_TRUE(saved) << saved.error().message();
    }
};

TEST_F(TaskLogTest, AppendsEntriesAndReadsThemBack) {
    save(entry(at(k20240131_130509, 123), "hello"));
    save(entry(at(k20240131_130509 + 1), "step", {{"step", 1}, {"plugin", "nginx"}}));
    EXPECT_EQ(ModeOf(baseDir / "tasks" / kTask), 0700u);
    EXPECT_EQ(ModeOf(logsDir()), 0700u);
    EXPECT_EQ(ModeOf(logsDir() / "2024-01-31.log"), 0600u);
    EXPECT_EQ(readFile(logsDir() / "2024-01-31.log"),
              "[2024-01-31 13:05:09.123] INFO hello\n\n"
              "[2024-01-31 13:05:10.000] INFO step\n{\"plugin\":\"nginx\",\"step\":1}\n");
    // What the metrics report as written: every byte appended, no more.
    EXPECT_EQ(storage->LogBytesWritten(), readFile(logsDir() / "2024-01-31.log").size());

    auto logs = read();
    ASSERT_TRUE(logs) << logs.error().message();
    ASSERT_EQ(logs->size(), 2u);
    EXPECT_EQ((*logs)[0].Timestamp, at(k20240131_130509, 123));
    EXPECT_EQ((*logs)[0].Level, "INFO");
    EXPECT_EQ((*logs)[0].Message, "hello");
    EXPECT_EQ((*logs)[0].Fields, base::Value::object());
    // Saved as the integer 1, the number comes back as a float; the type check on the next line
    // pins that down apart from the value.
    EXPECT_EQ((*logs)[1].Fields, (base::Value{{"plugin", "nginx"}, {"step", 1.0}}));
    EXPECT_TRUE((*logs)[1].Fields["step"].is_number_float());
    EXPECT_TRUE(recorder->JSONLines().empty());
}

TEST_F(TaskLogTest, EntriesOfTwoDatesLandInTwoFilesReadOldestFirst) {
    // Saved newest first and 86400 seconds, one day, apart, so the expected order cannot come from
    // the order of saving.
    save(entry(at(k20240131_130509 + 86400), "next day"));
    save(entry(at(k20240131_130509), "first day"));
    EXPECT_TRUE(fs::exists(logsDir() / "2024-01-31.log"));
    EXPECT_TRUE(fs::exists(logsDir() / "2024-02-01.log"));
    EXPECT_EQ(messagesOf(*read()), (std::vector<std::string>{"first day", "next day"}));
}

TEST_F(TaskLogTest, MultiLineMessagesAreJoinedWithSpaces) {
    // The message is stored verbatim over four lines. Reading trims them, drops the blank one and
    // joins the rest with single spaces.
    save(entry(at(k20240131_130509), "PLAY [all]\r\n  TASK ok  \n\nrecap"));
    save(entry(at(k20240131_130509 + 1), "output\n{\"changed\": true}"));
    auto logs = read();
    ASSERT_TRUE(logs);
    ASSERT_EQ(logs->size(), 2u);
    EXPECT_EQ((*logs)[0].Message, "PLAY [all] TASK ok recap");
    // A continuation line that looks like a JSON object is taken as the fields.
    EXPECT_EQ((*logs)[1].Message, "output");
    // The entry itself had no fields, and the empty fields line written after the message does not
    // wipe out the object already picked up.
    EXPECT_EQ((*logs)[1].Fields, (base::Value{{"changed", true}}));
}

TEST_F(TaskLogTest, TheServerZoneIsReadBackAsUTC) {
    // Written at 21:05:09 in a +08:00 zone, read back as 21:05:09 UTC.
    save(entry(at(k20240131_130509, 0, 8 * 3600), "zoned"));
    auto logs = read();
    ASSERT_TRUE(logs);
    ASSERT_EQ(logs->size(), 1u);
    // The file holds no zone, so the digits are taken as UTC and the instant shifts by 8 * 3600 =
    // 28800 seconds.
    EXPECT_EQ((*logs)[0].Timestamp, at(k20240131_130509 + 8 * 3600));
    EXPECT_EQ((*logs)[0].Timestamp.offset, 0);
}

TEST_F(TaskLogTest, MissingLogsAndClearing) {
    // A task without a logs directory is no error: reading gives an empty list, and clearing
    // succeeds with nothing to remove.
    auto none = read();
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_TRUE(storage->ClearTaskLogs(std::string(kTask)));

    save(entry(at(k20240131_130509), "x"));
    ASSERT_TRUE(storage->ClearTaskLogs(std::string(kTask)));
    EXPECT_FALSE(fs::exists(logsDir()));
    EXPECT_TRUE(read()->empty());
    // The next entry brings the directory back.
    save(entry(at(k20240131_130509), "again"));
    EXPECT_EQ(messagesOf(*read()), (std::vector<std::string>{"again"}));
}

TEST_F(TaskLogTest, UnreadableFilesAreSkipped) {
    save(entry(at(k20240131_130509), "kept"));
    // Three odd neighbours of the one good file. The dangling link has a log's name and fails to
    // open, whichever user runs the test, so it is the one reported. The directory with a log's
    // name is passed over silently, and notes.txt holds a well-formed entry but lacks the .log
    // ending.
    fs::create_symlink(dir / "nowhere", logsDir() / "2024-01-01.log");
    fs::create_directories(logsDir() / "2024-01-02.log");
    ASSERT_TRUE(
        base::WriteFile(logsDir() / "notes.txt", "[2024-01-31 13:05:09.000] INFO x\n", 0600));
    EXPECT_EQ(messagesOf(*read()), (std::vector<std::string>{"kept"}));
    auto lines = Logged("Failed to read log file");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["file_path"], (logsDir() / "2024-01-01.log").string());
}

TEST_F(TaskLogTest, WriteFailuresNameTheirStage) {
    const std::string id(kTask);
    ASSERT_TRUE(base::MakeDirs(baseDir / "tasks" / id, 0700));
    // A plain file where the logs directory belongs makes mkdir fail, even for a user whom
    // permission bits would not stop.
    ASSERT_TRUE(base::WriteFile(logsDir(), "not a directory", 0600));
    auto noDir = storage->SaveTaskLog(id, entry(at(k20240131_130509), "x"));
    ASSERT_FALSE(noDir);
    EXPECT_EQ(noDir.error().message(),
              "failed to create task log directory: mkdir " + logsDir().string() +
                  ": not a directory");
    ASSERT_EQ(Logged("Failed to create task log directory").size(), 1u);
    EXPECT_EQ(Logged("Failed to create task log directory")[0]["task_log_dir"], logsDir().string());

    fs::remove(logsDir());
    // Now the logs directory exists, but another directory bears the day's file name, so the
    // failure moves on to opening the file.
    fs::create_directories(logsDir() / "2024-01-31.log");
    auto noOpen = storage->SaveTaskLog(id, entry(at(k20240131_130509), "x"));
    ASSERT_FALSE(noOpen);
    const std::string file = (logsDir() / "2024-01-31.log").string();
    EXPECT_EQ(noOpen.error().message(),
              "failed to open log file: open " + file + ": is a directory");
    ASSERT_EQ(Logged("Failed to open log file").size(), 1u);
    EXPECT_EQ(Logged("Failed to open log file")[0]["log_file_path"], file);

    // A day later the target is 2024-02-01.log, which does not exist yet. Its absence afterwards
    // shows that fields which cannot be encoded stop the save before the file is created.
    auto nan =
        storage->SaveTaskLog(id, entry(at(k20240131_130509 + 86400), "x", {{"v", INFINITY}}));
    ASSERT_FALSE(nan);
    EXPECT_EQ(nan.error().message(), "failed to marshal log fields: json: unsupported value: +Inf");
    EXPECT_EQ(Logged("Failed to marshal log fields").size(), 1u);
    EXPECT_FALSE(fs::exists(logsDir() / "2024-02-01.log"));
}

TEST_F(TaskLogTest, ListingFailureIsAnError) {
    ASSERT_TRUE(base::MakeDirs(baseDir / "tasks" / kTask, 0700));
    // Unlike a missing directory, which reads as an empty log, a logs path that cannot be listed
    // has to surface as an error.
    ASSERT_TRUE(base::WriteFile(logsDir(), "x", 0600));
    auto logs = read();
    ASSERT_FALSE(logs);
    EXPECT_EQ(logs.error().message(),
              "failed to read task log directory: open " + logsDir().string() +
                  ": not a directory");
    EXPECT_EQ(Logged("Failed to read task log directory").size(), 1u);
}

// --- filters and paging ---------------------------------------------------

TEST_F(TaskLogTest, FiltersByExactLevelAndInclusiveTimeBounds) {
    save(entry(at(k20240131_130509), "a", {}, "INFO"));
    save(entry(at(k20240131_130509 + 1), "b", {}, "ERROR"));
    save(entry(at(k20240131_130509 + 2), "c", {}, "info"));
    save(entry(at(k20240131_130509 + 3), "d", {}, "INFO"));

    models::LogFilter levels;
    levels.Levels = {"INFO"};
    EXPECT_EQ(messagesOf(*read(levels)), (std::vector<std::string>{"a", "d"}));

    // Both bounds coincide with entries, b and c, and both are returned. Despite OrderDesc the
    // result stays oldest first.
    models::LogFilter window;
    window.StartTime = at(k20240131_130509 + 1);
    window.EndTime = at(k20240131_130509 + 2);
    window.OrderBy = "timestamp"; // accepted, not consulted
    window.OrderDesc = true;
    EXPECT_EQ(messagesOf(*read(window)), (std::vector<std::string>{"b", "c"}));
}

struct LogPagingCase {
    std::string name;
    std::int64_t limit;
    std::int64_t offset;
    int first; // 1-based number of the first entry returned
    int count;
};

// The fixture already supplies the ::testing::Test base, so only the parameter interface is added;
// TestWithParam would bring in a second one.
class LogPaging : public TaskLogTest, public ::testing::WithParamInterface<LogPagingCase> {};

TEST_P(LogPaging, PagesLikeTheTaskListing) {
    // Entry number i lies i seconds after the base time, all on one date, so first = 4 and count =
    // 5 stand for m4 to m8.
    for (int i = 1; i <= 20; ++i) {
        save(entry(at(k20240131_130509 + i), "m" + std::to_string(i)));
    }
    models::LogFilter filter;
    filter.Limit = GetParam().limit;
    filter.Offset = GetParam().offset;
    std::vector<std::string> want;
    for (int i = 0; i < GetParam().count; ++i) {
        want.push_back("m" + std::to_string(GetParam().first + i));
    }
    EXPECT_EQ(messagesOf(*read(filter)), want);
}

// The offset counts only when the limit is below the number of entries: with limit 0, or limit 50
// over 20 entries, the offsets 3 and 7 are ignored and all 20 come back. Limit 5 with offset 18
// leaves m19 and m20, and offset 25 gives an empty list without an error.
INSTANTIATE_TEST_SUITE_P(Cases,
                         LogPaging,
                         ::testing::Values(LogPagingCase{"no_limit", 0, 3, 1, 20},
                                           LogPagingCase{"fourth_to_eighth", 5, 3, 4, 5},
                                           LogPagingCase{"limit_above_count", 50, 7, 1, 20},
                                           LogPagingCase{"tail", 5, 18, 19, 2},
                                           LogPagingCase{"past_the_end", 5, 25, 1, 0}),
                         [](const auto& param) { return param.param.name; });

// --- bounded playbook output ---------------------------------------------------

std::string marker(std::uint64_t omitted) {
    // The count is in bytes, not characters. The marker ends its own line, so the tail starts on a
    // fresh one.
    return "[\u2026 " + std::to_string(omitted) + " bytes omitted \u2026]\n";
}

struct CutCase {
    std::string name;
    std::string output;
    // Limits the bytes of output kept; the marker comes on top. 0 means no limit.
    std::uint64_t cap;
    std::string stored; // the "output" an entry keeps
};

class OutputCap : public TaskLogTest, public ::testing::WithParamInterface<CutCase> {};

// The same text whether the output is collected in memory or stored from the
// run's output file.
TEST_P(OutputCap, KeepsHeadMarkerAndTailOnCharacterBoundaries) {
    const auto& c = GetParam();
    CappedOutput memory(c.cap);
    // Fed in small pieces, as a pipe hands them over.
    for (std::size_t i = 0; i < c.output.size(); i += 3) {
        // Pieces of three bytes split characters between calls: the four-byte one at the start of
        // its case arrives as three bytes and then one. The cut must not depend on where a piece
        // ends. substr shortens the last piece by itself.
        memory.Append(std::string_view(c.output).substr(i, 3));
    }
    // Counts the whole output fed in, not what was kept.
    EXPECT_EQ(memory.Size(), c.output.size());
    EXPECT_EQ(memory.Text(), c.stored);

    const fs::path outputFile = dir / "run.log";
    ASSERT_TRUE(base::WriteFile(outputFile, c.output, 0600));
    storage->SetMaxLogOutput(c.cap);
    auto saved = storage->SaveTaskLogOutput(
        std::string(kTask),
        entry(at(k20240131_130509), "ansible-playbook", {{"exec_id", "playbook-1-deploy"}}),
        outputFile);
    ASSERT_TRUE(saved) << saved.error().message();
    auto logs = read();
    ASSERT_TRUE(logs) << logs.error().message();
    ASSERT_EQ(logs->size(), 1u);
    // Stored as the JSON writer stores any text (invalid bytes become U+FFFD).
    auto expected = base::json::Parse(base::json::Encode(base::Value(c.stored)));
    ASSERT_TRUE(expected);
    EXPECT_EQ((*logs)[0].Fields,
              (base::Value{{"exec_id", "playbook-1-deploy"}, {"output", *expected}}));
}

// Head and tail get half the cap apiece. At cap 8, nine bytes keep abcd and fghi with 1 omitted,
// and a newline precedes the marker because the head does not end a line. In the two-byte case, 18
// bytes with cap 6 allow 3 and 3, but both cuts would split é, so the head shrinks to ab and the
// tail to yz: 18 - 2 - 2 = 14 omitted. Ten bytes of \x80 with cap 4 lose both halves, as the cuts
// walk outward over continuation bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    OutputCap,
    ::testing::Values(
        CutCase{"empty", "", 8, ""},
        CutCase{"under_the_cap", "abc", 8, "abc"},
        CutCase{"exactly_the_cap", "abcdefgh", 8, "abcdefgh"},
        CutCase{"one_byte_over", "abcdefghi", 8, "abcd\n" + marker(1) + "fghi"},
        CutCase{"head_ending_a_line", "abc\nXXXXXXXX1234", 8, "abc\n" + marker(8) + "1234"},
        // "é" is two bytes: neither cut splits it.
        CutCase{"two_byte_characters_at_both_cuts",
                "ab\xc3\xa9"
                "0123456789\xc3\xa9yz",
                6,
                "ab\n" + marker(14) + "yz"},
        CutCase{"four_byte_character_at_the_head_cut",
                "\xf0\x9f\x98\x80"
                "abcdef",
                4,
                marker(8) + "ef"},
        CutCase{"invalid_bytes_move_a_cut_at_most_three",
                "\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80",
                4,
                marker(10)},
        CutCase{"invalid_bytes_in_the_head",
                "\xff\xfe"
                "abcdefgh",
                4,
                "\xff\xfe\n" + marker(6) + "gh"},
        CutCase{"no_cap", std::string(100, 'x'), 0, std::string(100, 'x')}),
    [](const auto& param) { return param.param.name; });

// The output joins the entry's own fields under the key "output" and is sorted in with them. Its
// newline is stored as an escape, so the entry still takes two lines.
TEST_F(TaskLogTest, OutputEntryKeepsItsOtherFieldsAndTheLogFormat) {
    const fs::path outputFile = dir / "run.log";
    ASSERT_TRUE(base::WriteFile(outputFile, "ok <1>\n", 0600));
    auto saved = storage->SaveTaskLogOutput(std::string(kTask),
                                            entry(at(k20240131_130509, 5),
                                                  "ansible-playbook",
                                                  {{"exec_id", "e"}, {"error", "exit status 2"}}),
                                            outputFile);
    ASSERT_TRUE(saved) << saved.error().message();
    // A missing output file is a run that printed nothing.
    saved = storage->SaveTaskLogOutput(
        std::string(kTask),
        entry(at(k20240131_130509, 6), "ansible-playbook", {{"exec_id", "f"}}),
        dir / "missing.log");
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(
        readFile(logsDir() / "2024-01-31.log"),
        "[2024-01-31 13:05:09.005] INFO ansible-playbook\n"
        "{\"error\":\"exit status 2\",\"exec_id\":\"e\",\"output\":\"ok \\u003c1\\u003e\\n\"}\n"
        "[2024-01-31 13:05:09.006] INFO ansible-playbook\n"
        "{\"exec_id\":\"f\",\"output\":\"\"}\n");
    EXPECT_EQ(storage->LogBytesWritten(), readFile(logsDir() / "2024-01-31.log").size());
}

// Pieces of text that matter to the escaping: multi-byte characters, broken
// ones, characters written as escapes.
const std::vector<std::string> kTextPieces = {"a",
                                              "\n",
                                              "<",
                                              "&",
                                              "\"",
                                              "\\",
                                              std::string(1, '\0'),
                                              "\x1f",
                                              "\xc3\xa9",
                                              "\xe2\x80\xa8",
                                              "\xf0\x9f\x98\x80",
                                              "\xef\xbf\xbd",
                                              "\xff",
                                              "\xc3",
                                              "\xe2\x80",
                                              "\xf0\x9f\x98",
                                              "\x80"};

// The length counts pieces, not bytes. Neighbours can combine: \xc3 followed by \x80 makes a valid
// character, while \xc3 before a stays broken. Taking the engine's numbers directly with % keeps
// the text the same across standard libraries, which the library's distributions do not promise.
std::string randomText(std::mt19937& random, int pieces) {
    std::string text;
    for (int i = 0; i < pieces; ++i) {
        text += kTextPieces[random() % kTextPieces.size()];
    }
    return text;
}

TEST(QuotedStreamTest, EscapesPiecesAsTheWholeTextAtOnce) {
    std::mt19937 random(7);
    for (int round = 0; round < 2000; ++round) {
        const std::string text = randomText(random, static_cast<int>(random() % 30));
        std::string whole;
        // AppendQuoted writes the surrounding quotes as well, while QuotedStream writes just the
        // body, so the quotes are added by hand around it.
        base::json::AppendQuoted(whole, text);
        std::string streamed = "\"";
        QuotedStream quoted;
        std::size_t at = 0;
        while (at < text.size()) {
            // One to five bytes, which cuts through characters at arbitrary points. `at` may step
            // past the end on the last round; substr shortens that piece.
            const std::size_t n = 1 + random() % 5;
            quoted.Feed(std::string_view(text).substr(at, n), streamed);
            at += n;
        }
        // Needed when the text stops inside a character: after a final \xc3 the stream cannot tell
        // a broken byte from one whose rest is still to come until it learns that the input is
        // over.
        quoted.Finish(streamed);
        streamed += '"';
        ASSERT_EQ(streamed, whole) << base::json::Encode(base::Value(text));
    }
}

// --- the log listing written as a stream -----------------------------------------

// What WriteTaskLogsJSON writes, read back from an unnamed file.
std::string streamedLogs(const Storage& store, std::int64_t* count = nullptr) {
    // O_TMPFILE makes a file without a name that vanishes once its descriptor closes. It is
    // specific to Linux and needs a temporary directory whose filesystem supports it.
    base::UniqueFd fd(::open(fs::temp_directory_path().c_str(), O_TMPFILE | O_RDWR, 0600));
    auto written = store.WriteTaskLogsJSON(std::string(kTask), {}, fd.get());
    EXPECT_TRUE(written) << written.error().message();
    // Left alone on failure, so a caller's initial -1 shows that no count arrived.
    if (count != nullptr && written) {
        *count = *written;
    }
    std::string text;
    std::array<char, 65536> buf{};
    for (off_t at = 0;;) {
        // pread takes its own offset, so the file position left by the writing does not matter.
        // End of file and an error both end the loop.
        const ssize_t n = ::pread(fd.get(), buf.data(), buf.size(), at);
        if (n <= 0) {
            break;
        }
        text.append(buf.data(), static_cast<std::size_t>(n));
        at += n;
    }
    return text;
}

struct StreamCase {
    std::string name;
    std::string content; // the log file
};

class StreamedListing : public TaskLogTest, public ::testing::WithParamInterface<StreamCase> {};

// The streamed listing is byte for byte the listing of the entries read
// whole, for long fields lines (copied piece by piece) as for short ones.
TEST_P(StreamedListing, MatchesTheEntriesReadWhole) {
    // The files are written directly, since SaveTaskLog would not produce several of these texts,
    // such as the broken escapes.
    ASSERT_TRUE(base::MakeDirs(logsDir(), 0700));
    ASSERT_TRUE(base::WriteFile(logsDir() / "2024-01-31.log", GetParam().content, 0600));
    // A second date puts an entry after the case's own, so the listing has to carry on into the
    // next file even after a rejected fields line.
    ASSERT_TRUE(base::WriteFile(
        logsDir() / "2024-02-01.log", "[2024-02-01 00:00:00.000] INFO next\n{\"n\":1}\n", 0600));
    auto logs = read();
    ASSERT_TRUE(logs) << logs.error().message();
    base::UniqueFd fd(::open(fs::temp_directory_path().c_str(), O_TMPFILE | O_RDWR, 0600));
    ASSERT_TRUE(WriteLogEntriesJSON(*logs, fd.get()));
    const std::string whole = [&] {
        std::string text(static_cast<std::size_t>(::lseek(fd.get(), 0, SEEK_END)), '\0');
        EXPECT_EQ(::pread(fd.get(), text.data(), text.size(), 0),
                  static_cast<ssize_t>(text.size()));
        return text;
    }();
    std::int64_t count = -1;
    const std::string streamed = streamedLogs(*storage, &count);
    EXPECT_EQ(count, static_cast<std::int64_t>(logs->size()));
    EXPECT_EQ(streamed.size(), whole.size());
    // Compared as a bool, because EXPECT_EQ would print both texts on a mismatch, and these can
    // run past a megabyte.
    EXPECT_TRUE(streamed == whole)
        << "first difference at "
        << std::mismatch(streamed.begin(), streamed.end(), whole.begin()).first - streamed.begin();
}

const std::string kHeader = "[2024-01-31 13:05:09.123] INFO ansible-playbook\n";
// A string body longer than what the reader holds in memory at once.
std::string longBody(char fill) {
    return std::string(600 * 1024, fill);
}
// Returns the escaped inside of a JSON string: AppendQuoted adds the quotes and substr takes them
// off again. The seed is fixed, so two calls give the same text.
std::string mixedBody() {
    std::mt19937 random(11);
    std::string text = randomText(random, 200000);
    std::string quoted;
    base::json::AppendQuoted(quoted, text);
    return quoted.substr(1, quoted.size() - 2);
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    StreamedListing,
    ::testing::Values(
        StreamCase{"short_entries",
                   kHeader + "{\"exec_id\":\"a\",\"output\":\"ok\"}\n" + kHeader + "\n" +
                       "[2024-01-31 13:05:10.000] WARN two\nlines\n{\"n\":1e21}\n"},
        StreamCase{"long_output_with_every_kind_of_character",
                   kHeader + "{\"exec_id\":\"a\",\"output\":\"" + mixedBody() + mixedBody() +
                       "\"}\n" + kHeader + "{\"x\":1}\n"},
        StreamCase{"escapes_the_writer_does_not_use",
                   kHeader + "{\"output\":\"\\/\\b\\f\\u00e9\\ud83d\\ude00\\uFFFD" + longBody('y') +
                       longBody('z') + "\"}\n"},
        StreamCase{"long_values_out_of_key_order_and_long_keys",
                   kHeader + "{\"z\":\"" + longBody('z') + "\",\"" + longBody('k') +
                       "\":1,\"a\":[\"" + longBody('a') + "\",{\"b\":\"" + longBody('b') +
                       "\"}],\"a\":\"dup\"}\n"},
        StreamCase{"invalid_escape_leaves_no_fields",
                   kHeader + "{\"output\":\"" + longBody('x') + "\\x" + longBody('x') + "\"}\n"},
        StreamCase{"lone_surrogate_leaves_no_fields",
                   kHeader + "{\"output\":\"" + longBody('x') + "\\ud800" + longBody('x') +
                       "\"}\n"},
        StreamCase{"raw_control_character_leaves_no_fields",
                   kHeader + "{\"output\":\"" + longBody('x') + "\t" + longBody('x') + "\"}\n"},
        StreamCase{"invalid_utf8_leaves_no_fields",
                   kHeader + "{\"output\":\"" + longBody('x') + "\xc3(" + longBody('x') + "\"}\n"},
        StreamCase{"not_an_object_leaves_no_fields",
                   kHeader + "{\"output\":\"" + longBody('x') + longBody('x') + "\"]}\n"},
        StreamCase{"long_line_that_is_not_fields", kHeader + longBody('w') + longBody('w') + "\n"},
        StreamCase{"many_short_strings_in_a_long_line",
                   kHeader + "{\"a\":[" +
                       [] {
                           std::string items;
                           for (int i = 0; i < 300000; ++i) {
                               // The first item takes 3 bytes and the others 4 with their comma:
                               // 300000 * 4 - 1 = 1199999 bytes, a long line without a single long
                               // string.
                               items += i == 0 ? "\"s\"" : ",\"s\"";
                           }
                           return items;
                       }() +
                       "]}\n"}),
    [](const auto& param) { return param.param.name; });

TEST_F(TaskLogTest, StreamedListingOfATaskWithoutLogsIsEmpty) {
    std::int64_t count = -1;
    EXPECT_EQ(streamedLogs(*storage, &count), "[]");
    EXPECT_EQ(count, 0);
}

// --- the lenient reader ---------------------------------------------------

struct ReadCase {
    std::string name;
    std::string content;
    std::vector<std::string> messages;
    std::vector<std::string> logged; // messages of the server log lines
};

class ReadLogText : public StorageTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadLogText, KeepsWhatParsesAndLogsWhatDoesNot) {
    auto entries = ParseTaskLogText(GetParam().content, {}, "/x/2024-01-31.log");
    EXPECT_EQ(messagesOf(entries), GetParam().messages);
    EXPECT_EQ(LoggedMessages(), GetParam().logged);
}

// Ends before the level, so a case can leave out the level or the message.
const std::string kHead = "[2024-01-31 13:05:09.123] ";

// A short bracketed line opens a new entry: [WARNING]: fails as a timestamp, and the text after it
// is lost with it rather than joined to run. The 62-character bracket is no header, so it is
// dropped unlogged and more joins run. One space separates level and message, so a second stays in
// the message. Of the seven odd timestamps just the padded one is accepted, which leaves six
// logged lines. The noise case passes its length, 8, because the text begins with a zero byte.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    ReadLogText,
    ::testing::Values(
        ReadCase{"empty", "", {}, {}},
        ReadCase{"blank_lines_only", "\n\n \r\n\t\n", {}, {}},
        ReadCase{"crlf_and_surrounding_blanks",
                 "  " + kHead + "INFO a  \r\n\r\n" + kHead + "INFO b\r\n",
                 {"a", "b"},
                 {}},
        ReadCase{"lines_before_the_first_header_are_dropped",
                 "stray\n{\"k\":1}\n" + kHead + "INFO kept\n",
                 {"kept"},
                 {}},
        ReadCase{
            "truncated_last_line", kHead + "INFO one\n\n" + kHead + "INFO tw", {"one", "tw"}, {}},
        ReadCase{"bracketed_line_starts_a_new_entry_that_is_dropped",
                 kHead + "INFO run\n[WARNING]: no inventory\nrest of output\n" + kHead +
                     "INFO next\n",
                 {"run", "next"},
                 {"Invalid timestamp"}},
        ReadCase{"long_bracketed_line_is_dropped",
                 kHead + "INFO run\n[" + std::string(60, 'x') + "] note\nmore\n",
                 {"run more"},
                 {}},
        ReadCase{"missing_level_or_message",
                 kHead + "INFO\n\n" + kHead + "\n\n" + kHead + "INFO fine\n",
                 {"fine"},
                 {"Invalid log line format: missing level or message",
                  "Invalid log line format: missing level or message"}},
        ReadCase{"bad_timestamps",
                 "[2024-13-01 00:00:00.000] INFO month\n"
                 "[2024-02-30 00:00:00.000] INFO day\n"
                 "[2024-01-31 13:05:09] INFO no millis\n"
                 "[2024-01-31 3:05:09.123] INFO short hour\n"
                 "[2024-01-31T13:05:09.123] INFO iso\n"
                 "[] INFO empty\n"
                 "[ 2024-01-31 13:05:09.123 ] INFO padded\n",
                 {"padded"},
                 {"Invalid timestamp",
                  "Invalid timestamp",
                  "Invalid timestamp",
                  "Invalid timestamp",
                  "Invalid timestamp",
                  "Invalid timestamp"}},
        ReadCase{"message_keeps_inner_spaces", kHead + "INFO  two  spaces\n", {" two  spaces"}, {}},
        ReadCase{"binary_noise",
                 std::string("\0\xff\xfe\n[\x01]\n", 8) + kHead + "INFO \xc3\xa9t\xc3\xa9\n",
                 {"\xc3\xa9t\xc3\xa9"},
                 {"Invalid timestamp"}}),
    [](const auto& param) { return param.param.name; });

TEST_F(StorageTest, UndecodableFieldsBecomeAnEmptyMap) {
    const std::string head = "[2024-01-31 13:05:09.123] INFO ";
    auto entries =
        ParseTaskLogText(head + "a\n{not json}\n" + head + "b\n{\"x\":1}\n{\"y\":2}\n", {});
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].Fields, base::Value::object());
    // A later fields line replaces an earlier one.
    EXPECT_EQ(entries[1].Fields, (base::Value{{"y", 2.0}}));
    // Undecodable fields are dropped without a server log line, unlike a bad timestamp or a
    // missing level.
    EXPECT_TRUE(recorder->JSONLines().empty());
}

// Whatever the bytes, the reader returns; what it returns was read from a
// header line. Inputs are built from fragments that matter to it.
TEST_F(StorageTest, ReaderSurvivesRandomInput) {
    const std::vector<std::string> pieces = {"[",
                                             "]",
                                             "{",
                                             "}",
                                             "\n",
                                             "\r\n",
                                             " ",
                                             "INFO ",
                                             "2024-01-31 13:05:09.123",
                                             "[2024-01-31 13:05:09.123] INFO x",
                                             std::string(1, '\0'),
                                             "\xff",
                                             "\xc2\xa0",
                                             "\xe2\x80",
                                             "{\"a\":",
                                             "9"};
    std::mt19937 random(20240131);
    for (int round = 0; round < 2000; ++round) {
        std::string content;
        const int length = static_cast<int>(random() % 40);
        for (int i = 0; i < length; ++i) {
            content += pieces[random() % pieces.size()];
        }
        for (const auto& e : ParseTaskLogText(content, {})) {
            // Holds because a header without a level gives no entry, as missing_level_or_message
            // shows.
            EXPECT_FALSE(e.Level.empty());
            EXPECT_TRUE(e.Fields.is_object());
        }
    }
}

} // namespace
} // namespace dorvane::storage
