/*
 * Checks how the events of an Ansible run become counts per host, and how a run is told to write
 * them. On the reading side, single lines are parsed, a reader follows a growing file across
 * calls, and HostTally folds parsed events into counts. On the setup side, the callback plugin is
 * installed into a folder, callback settings are read from the workspace's config, and both kinds
 * of setting are merged into the server's environment.
 */
#include "base/json.hpp"
#include "log/logger.hpp"
#include "plugin/ansible_events.hpp"
#include "plugin/events_callback.hpp"
#include "support/log_recorder.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace dorvane::plugin {
namespace {

namespace fs = std::filesystem;

struct LineCase {
    std::string line;
    bool event;
};

TEST(ParseEventLine, OnlyObjectsWithATextEventCount) {
    // Blanks around the object are allowed, but a missing brace or text after it refuses the line.
    // The kind is not checked against a list, so custom passes, while a number or null as the kind
    // fails.
    const LineCase cases[] = {
        {R"({"event":"play_start","time":"2026-01-01T00:00:00.5Z","play":"all"})", true},
        {R"({"event":"custom"})", true},
        {R"(  {"event":"stats","hosts":{}}  )", true},
        {"", false},
        {"not json", false},
        {R"({"event":"task_start")", false},
        {R"(["event","x"])", false},
        {R"("event")", false},
        {R"({"time":"x"})", false},
        {R"({"event":5})", false},
        {R"({"event":null})", false},
        {R"({"event":"x"} trailing)", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseEventLine(c.line).has_value(), c.event) << c.line;
    }
}

class EventsFile : public ::testing::Test {
protected:
    void append(std::string_view text) const {
        std::ofstream out(file, std::ios::app | std::ios::binary);
        out << text;
    }
    std::vector<std::string> read() {
        std::vector<std::string> kinds;
        // The conversion to std::string relies on the reader handing over just events whose kind
        // is text. The reader keeps its place, so a call yields what became complete since the
        // previous one.
        reader.ReadNew([&](const base::Value& event) { kinds.push_back(event["event"]); });
        return kinds;
    }

    // Members are initialised in this order: file needs dir, and reader needs file.
    testing::TempDir dir;
    fs::path file = dir / "0.events";
    EventsReader reader{file};
};

TEST_F(EventsFile, ReadsOnlyWhatWasAppendedAndWaitsForAPartialLastLine) {
    EXPECT_TRUE(read().empty()); // no file yet
    append("{\"event\":\"a\"}\n{\"event\":\"b\"}\n{\"event\":");
    EXPECT_EQ(read(), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(read().empty());
    // The blank line yields no event and is not counted as skipped. The d line is already valid
    // JSON, yet it waits: a line is complete at its newline, not when it parses.
    append("\"c\"}\n\n{\"event\":\"d\"}");
    EXPECT_EQ(read(), std::vector<std::string>{"c"});
    append("\n");
    EXPECT_EQ(read(), std::vector<std::string>{"d"});
    EXPECT_EQ(reader.Skipped(), 0U);
}

TEST_F(EventsFile, MalformedLinesAreSkippedWithOneWarning) {
    auto captured = std::make_shared<testing::LogRecorder>();
    const auto previous = log::GetGlobalOutput();
    log::SetGlobalOutput(captured);
    append("garbage\n{\"event\":\"a\"}\n[1]\n{\"event\":7}\n{\"event\":\"b\"}\n");
    const auto kinds = read();
    // The output is global, so it goes back before the checks; a failed ASSERT returns at once and
    // would leave the recorder in place for later tests.
    log::SetGlobalOutput(previous);
    EXPECT_EQ(kinds, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(reader.Skipped(), 3U);
    const std::string text = captured->Text();
    const auto first = text.find("Skipping malformed lines of an events file");
    // The test must stop here when nothing is found: npos + 1 wraps to 0, and the search below
    // would start from the beginning.
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find("Skipping malformed", first + 1), std::string::npos) << text;
}

TEST_F(EventsFile, AnOverlongLineIsDroppedWithoutHoldingIt) {
    // Longer than the cap and written over several reads: only the lines
    // around it come through.
    append("{\"event\":\"a\"}\n{\"event\":\"big\",\"pad\":\"");
    EXPECT_EQ(read(), std::vector<std::string>{"a"});
    // With the 22 bytes already written, this takes the line past the cap before its newline has
    // come.
    append(std::string(kMaxEventLine, 'x'));
    EXPECT_TRUE(read().empty());
    // The first two characters still belong to the dropped line. Taken as a line of their own,
    // they would make the skipped count 2.
    append("\"}\n{\"event\":\"b\"}\n");
    EXPECT_EQ(read(), std::vector<std::string>{"b"});
    EXPECT_EQ(reader.Skipped(), 1U);
}

base::Value event(std::string_view json) {
    auto parsed = base::json::Parse(json);
    // EXPECT, because ASSERT returns without a value and does not compile in a function that
    // returns one.
    EXPECT_TRUE(parsed) << json;
    return parsed ? *parsed : base::Value();
}

TEST(HostTally, CountsResultsAsAnsibleDoesUntilTheStatsReplaceThem) {
    HostTally tally;
    EXPECT_FALSE(tally.Apply(event(R"({"event":"task_start","task":"t"})")));
    for (const char* line : {
             R"({"event":"host_result","host":"h1","status":"ok"})",
             R"({"event":"host_result","host":"h1","status":"changed"})",
             R"({"event":"host_result","host":"h1","status":"failed","ignored":true})",
             R"({"event":"host_result","host":"h1","status":"skipped"})",
             R"({"event":"host_result","host":"h2","status":"failed","msg":"boom"})",
             R"({"event":"host_result","host":"h3","status":"unreachable"})",
         }) {
        EXPECT_TRUE(tally.Apply(event(line))) << line;
    }
    // These must leave the counts alone: an unknown status, a missing or numeric host, and stats
    // whose hosts are not an object. Such stats do not make the tally final either.
    for (const char* line : {
             R"({"event":"host_result","host":"h1","status":"exploded"})",
             R"({"event":"host_result","status":"ok"})",
             R"({"event":"host_result","host":7,"status":"ok"})",
             R"({"event":"stats","hosts":[]})",
         }) {
        EXPECT_FALSE(tally.Apply(event(line))) << line;
    }
    // h1 gets its 3 ok from one ok, one changed and one ignored failure: a changed result also
    // counts as ok, and an ignored failure counts as ok and ignored but not as failed.
    EXPECT_EQ(tally.Hosts(),
              (std::map<std::string, models::HostCounts>{
                  {"h1", {.Ok = 3, .Changed = 1, .Skipped = 1, .Ignored = 1}},
                  {"h2", {.Failed = 1}},
                  {"h3", {.Unreachable = 1}}}));
    EXPECT_FALSE(tally.Final());

    // The stats know about rescues; odd figures count as zero.
    EXPECT_TRUE(tally.Apply(
        event(R"({"event":"stats","hosts":{"h1":{"ok":4,"changed":1,"failed":0,"skipped":1,)"
              R"("unreachable":0,"rescued":1,"ignored":1},"h2":{"ok":1,"failed":-3,"changed":"2"},)"
              R"("h4":5}})")));
    // The stats are now the whole answer: h3 is gone because they do not name it, h4 is left out
    // because 5 is not an object, and a later host_result is refused.
    EXPECT_TRUE(tally.Final());
    EXPECT_FALSE(tally.Apply(event(R"({"event":"host_result","host":"h1","status":"ok"})")));
    EXPECT_EQ(tally.Hosts(),
              (std::map<std::string, models::HostCounts>{
                  {"h1", {.Ok = 4, .Changed = 1, .Skipped = 1, .Rescued = 1, .Ignored = 1}},
                  {"h2", {.Ok = 1}}}));
}

struct EnvCase {
    std::string name;
    std::vector<std::string> env;
    std::string plugins;
    std::string enabled;
};

TEST(WithEventsCallback, AddsOurFolderAndNameToWhatTheServerHas) {
    // The callback's folder goes in front of the folders already set, its name behind the names. A
    // list that already has the name is kept as it is, spaces included.
    const EnvCase cases[] = {
        {"nothing set", {"PATH=/bin"}, "/rt/cb", "dorvane_events"},
        {"both set",
         {"ANSIBLE_CALLBACK_PLUGINS=/mine:/theirs",
          "ANSIBLE_CALLBACKS_ENABLED=timer, profile_tasks"},
         "/rt/cb:/mine:/theirs",
         "timer, profile_tasks,dorvane_events"},
        {"already enabled",
         {"ANSIBLE_CALLBACKS_ENABLED=timer, dorvane_events"},
         "/rt/cb",
         "timer, dorvane_events"},
        {"later entry wins",
         {"ANSIBLE_CALLBACKS_ENABLED=old", "ANSIBLE_CALLBACKS_ENABLED=new"},
         "/rt/cb",
         "new,dorvane_events"},
        {"empty values",
         {"ANSIBLE_CALLBACK_PLUGINS=", "ANSIBLE_CALLBACKS_ENABLED="},
         "/rt/cb",
         "dorvane_events"},
    };
    for (const auto& c : cases) {
        const auto env = WithEventsCallback(c.env, "/rt/cb", "/t/output/0.events");
        // Three entries are appended and the server's stay in place, so a variable can appear
        // twice and the later one has to win. The size is checked first because std::equal below
        // reads as many entries as the input has.
        ASSERT_EQ(env.size(), c.env.size() + 3) << c.name;
        EXPECT_TRUE(std::equal(c.env.begin(), c.env.end(), env.begin())) << c.name;
        EXPECT_EQ(env[c.env.size()], "ANSIBLE_CALLBACK_PLUGINS=" + c.plugins) << c.name;
        EXPECT_EQ(env[c.env.size() + 1], "ANSIBLE_CALLBACKS_ENABLED=" + c.enabled) << c.name;
        EXPECT_EQ(env[c.env.size() + 2], "DORVANE_EVENTS_FILE=/t/output/0.events") << c.name;
    }
}

TEST(ReadWorkspaceCallbacks, TakesTheDefaultsOfTheConfigTheRunReads) {
    struct CfgCase {
        std::string name;
        std::string cfg; // workspace/ansible.cfg; nothing when empty
        std::vector<std::string> env;
        std::string enabled;
        std::string plugins; // "@" stands for the folder of the config file read
    };
    // A relative folder is resolved against the config's own folder, so cb:/abs/cb becomes
    // @/cb:/abs/cb. Keys match in any case, and a semicolon after a blank ends the value.
    const CfgCase cases[] = {
        {"both",
         "[defaults]\ncallbacks_enabled = timer, profile_tasks\ncallback_plugins = cb:/abs/cb\n",
         {},
         "timer, profile_tasks",
         "@/cb:/abs/cb"},
        {"old name, comments, colon, case",
         "# top\n[defaults]\n; note\nCallback_Whitelist: timer ; inline\n",
         {},
         "timer",
         ""},
        {"another section only", "[ssh_connection]\ncallbacks_enabled = timer\n", {}, "", ""},
        {"continuation lines are not keys",
         "[defaults]\ncallbacks_enabled = timer\n  callback_plugins = x\n",
         {},
         "timer",
         ""},
        {"no file", "", {}, "", ""},
        {"ANSIBLE_CONFIG names another file",
         "[defaults]\ncallbacks_enabled = ignored\n",
         {"ANSIBLE_CONFIG=../etc/other.cfg"},
         "yaml",
         "@/plugins"},
    };
    for (const auto& c : cases) {
        testing::TempDir dir;
        fs::create_directories(dir / "ws");
        if (!c.cfg.empty()) {
            dir.Write("ws/ansible.cfg", c.cfg);
        }
        // Written in every case, so the cases without ANSIBLE_CONFIG also show that this file is
        // not picked up.
        dir.Write("etc/other.cfg",
                  "[defaults]\ncallbacks_enabled=yaml\ncallback_plugins=plugins\n");
        const auto got = ReadWorkspaceCallbacks(c.env, dir / "ws");
        std::string plugins = c.plugins;
        if (const auto at = plugins.find('@'); at != std::string::npos) {
            // The expected folder keeps the dots of ../etc: the path is joined to the workspace
            // without being normalised.
            plugins.replace(at, 1, (c.env.empty() ? dir / "ws" : dir / "ws/../etc").string());
        }
        EXPECT_EQ(got.enabled, c.enabled) << c.name;
        EXPECT_EQ(got.plugins, plugins) << c.name;
    }
}

TEST(WithEventsCallback, MergesTheWorkspaceSettingsAfterTheServers) {
    const auto env =
        WithEventsCallback({"ANSIBLE_CALLBACK_PLUGINS=/srv", "ANSIBLE_CALLBACKS_ENABLED=timer"},
                           "/rt/cb",
                           "/t/output/0.events",
                           {"timer, yaml,dorvane_events", "/ws/cb"});
    ASSERT_EQ(env.size(), 5U);
    // The callback's own folder comes first, then the server's, then the workspace's.
    EXPECT_EQ(env[2], "ANSIBLE_CALLBACK_PLUGINS=/rt/cb:/srv:/ws/cb");
    // timer is on both sides and stays once; the callback's name is moved from the workspace list
    // to the end.
    EXPECT_EQ(env[3], "ANSIBLE_CALLBACKS_ENABLED=timer,yaml,dorvane_events");
    const auto alone = WithEventsCallback({}, "/rt/cb", "/e", {"yaml", ""});
    // The empty workspace folder adds no trailing colon.
    EXPECT_EQ(alone[0], "ANSIBLE_CALLBACK_PLUGINS=/rt/cb");
    EXPECT_EQ(alone[1], "ANSIBLE_CALLBACKS_ENABLED=yaml,dorvane_events");
}

TEST(InstallEventsCallback, WritesThePluginIntoTheRuntimeDirectoryEachTime) {
    testing::TempDir dir;
    dir.Write("runtime/ansible/callback_plugins/dorvane_events.py", "stale");
    auto installed = InstallEventsCallback(dir / "runtime");
    ASSERT_TRUE(installed) << installed.error().message();
    EXPECT_EQ(*installed, dir / "runtime/ansible/callback_plugins");
    EXPECT_EQ(EventsCallbackDir(), *installed);
    EXPECT_EQ(dir.Read("runtime/ansible/callback_plugins/dorvane_events.py"),
              std::string(EventsCallbackSource()));
    // Ansible enables a callback by its name, so the plugin text must carry the same name that
    // goes into ANSIBLE_CALLBACKS_ENABLED.
    EXPECT_NE(EventsCallbackSource().find("CALLBACK_NAME = 'dorvane_events'"),
              std::string_view::npos);
}

} // namespace
} // namespace dorvane::plugin
