/*
 * Runs the Ansible executor against a shell script that takes the place of ansible-playbook, and
 * checks what reaches the program and what comes back. The fixture puts the script first on PATH
 * and gives it a record directory; a test runs an action through a fresh executor, then reads the
 * recorded arguments, environment, directory and input. Results come back by two ways, the
 * returned outcome with its status and id, and the sink that receives output and host counts.
 * PATH, the other variables and the global log output are state of the whole process, so tests
 * change them for a limited scope and put them back. The last test uses the real program when it
 * is installed.
 */
#include "base/files.hpp"
#include "base/json.hpp"
#include "log/logger.hpp"
#include "plugin/ansible_executor.hpp"
#include "plugin/events_callback.hpp"
#include "support/log_recorder.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace dorvane::plugin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using dorvane::testing::ScopedEnv;

// Keeps what the executor reports. Writing takes the lock, so Record may be called from another
// thread; the tests read entries without it, once the run has returned.
class RecordingSink : public ExecutorOutput {
public:
    struct Entry {
        std::string message;
        base::Value fields;
    };
    void Record(const std::string& message, const base::Value& fields) override {
        std::lock_guard lock(mu);
        entries.push_back({message, fields});
    }
    std::vector<Entry> entries;
    std::mutex mu;
};

// A stand-in `ansible-playbook` first on PATH. It writes its arguments (one
// per line), working directory, environment and standard input into the
// record directory, prints to both output streams, optionally sleeps (as a
// child of its own, so killing must reach the whole group) and exits with
// $STANDIN_EXIT.
constexpr std::string_view kStandIn = R"(#!/bin/sh
rec="$STANDIN_RECORD"
: > "$rec/argv.tmp"
for arg in "$@"; do printf '%s\n' "$arg" >> "$rec/argv.tmp"; done
pwd > "$rec/cwd"
env > "$rec/env"
cat > "$rec/stdin"
mv "$rec/argv.tmp" "$rec/argv"
echo "PLAY [all]"
echo "warning on stderr" >&2
echo "PLAY RECAP"
if [ -n "$DORVANE_EVENTS_FILE" ]; then printf '%s' "$STANDIN_EVENTS" >> "$DORVANE_EVENTS_FILE"; fi
if [ -n "$STANDIN_SLEEP" ]; then sleep "$STANDIN_SLEEP"; fi
exit "${STANDIN_EXIT:-0}"
)";

// Gives a test its own directory tree and the script on PATH. Settings such as STANDIN_EXIT are
// passed through the environment, which the executor hands on to the program.
class AnsibleExecutorTest : public ::testing::Test {
protected:
    // The old PATH stays behind the new folder because the script itself needs cat, env, mv and
    // sleep.
    AnsibleExecutorTest()
        : path("PATH", (dir / "bin").string() + ":" + std::getenv("PATH")),
          record("STANDIN_RECORD", (dir / "record").string()) {
        // The file must be executable, or the lookup on PATH would not accept it.
        const auto script = dir.Write("bin/ansible-playbook", kStandIn);
        ::chmod(script.c_str(), 0755);
        // The script redirects into record without creating it, and the run starts in work, so
        // both must exist before the first run.
        fs::create_directories(dir / "record");
        fs::create_directories(dir / "work");
    }

    // Makes a new executor for each call, so the program is looked up with the PATH of that
    // moment. It uses the sink member as it is at the call, which lets a test put in another sink
    // first.
    ExecutionOutcome run(const models::Action& action,
                         const base::Value& config,
                         const base::Context& ctx = base::Context::Background()) {
        auto executor = DefaultExecutorFactory().CreateExecutor("ansible");
        EXPECT_TRUE(executor);
        (*executor)->SetExecutorLog(sink);
        return (*executor)->ExecuteWithContext(ctx, action, config);
    }

    models::Action action(std::string playbook = "site.yml", std::string inventory = "") const {
        return models::Action{.Name = "deploy",
                              .Description = "",
                              .WorkingDir = (dir / "work").string(),
                              .Playbook = std::move(playbook),
                              .Inventory = std::move(inventory),
                              .Timeout = ""};
    }

    // Returns the arguments in order, without the program name. The script writes one per line, so
    // an argument with a newline inside would come back as several.
    std::vector<std::string> recordedArgs() const {
        std::vector<std::string> out;
        std::istringstream in(dir.Read("record/argv"));
        for (std::string line; std::getline(in, line);) {
            out.push_back(line);
        }
        return out;
    }

    // Returns the values of every entry for the key, so a variable passed twice would show up as
    // two elements and a missing one as an empty list.
    std::vector<std::string> recordedEnv(std::string_view key) const {
        std::vector<std::string> out;
        std::istringstream in(dir.Read("record/env"));
        for (std::string line; std::getline(in, line);) {
            // The equals sign keeps a longer name with the same beginning from matching.
            if (line.starts_with(std::string(key) + "=")) {
                out.push_back(line.substr(key.size() + 1));
            }
        }
        return out;
    }

    // Must stay ahead of path and record: members are initialised in this order, and both take
    // their values from dir. It is also destroyed after them, so PATH is restored before the
    // directory goes.
    testing::TempDir dir;
    ScopedEnv path;
    ScopedEnv record;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
};

struct VectorCase {
    std::string name;
    std::string inventory;
    std::string config; // JSON
    // The whole expected vector, in order, without the program name.
    std::vector<std::string> args;
};

class AnsibleArgs : public AnsibleExecutorTest, public ::testing::WithParamInterface<VectorCase> {};

// Compares the full vector, because order and absence matter as much as content: inventories come
// first, then the playbook, then the config as one JSON argument after -e.
TEST_P(AnsibleArgs, PassesTheExactVector) {
    const auto& c = GetParam();
    auto config = base::json::Parse(c.config);
    ASSERT_TRUE(config);
    const auto outcome = run(action("site.yml", c.inventory), *config);
    ASSERT_TRUE(outcome.status) << outcome.status.error().message();
    EXPECT_EQ(recordedArgs(), c.args);
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    AnsibleArgs,
    ::testing::Values(
        VectorCase{"host_text",
                   "",
                   R"({"targets":"10.0.0.5"})",
                   {"-i", "10.0.0.5,", "site.yml", "-e", R"({"targets":"10.0.0.5"})"}},
        VectorCase{"host_list_text_with_comma",
                   "",
                   R"({"targets":"a,b,"})",
                   {"-i", "a,b,", "site.yml", "-e", R"({"targets":"a,b,"})"}},
        VectorCase{"targets_list_only_in_json",
                   "",
                   R"({"targets":["a","b"]})",
                   {"site.yml", "-e", R"({"targets":["a","b"]})"}},
        VectorCase{
            "empty_targets", "", R"({"targets":""})", {"site.yml", "-e", R"({"targets":""})"}},
        VectorCase{"empty_config", "", "{}", {"site.yml"}},
        VectorCase{"null_config", "", "null", {"site.yml"}},
        VectorCase{"inventory_only", "inventory.ini", "{}", {"-i", "inventory.ini", "site.yml"}},
        VectorCase{
            "everything",
            "hosts.ini",
            R"({"z":{"b":true,"a":null},"targets":"h","port":8080,"ratio":0.5,"html":"<a&b>"})",
            {"-i",
             "h,",
             "-i",
             "hosts.ini",
             "site.yml",
             "-e",
             R"({"html":"\u003ca\u0026b\u003e","port":8080,"ratio":0.5,"targets":"h","z":{"a":null,"b":true}})"}}),
    [](const auto& p) { return p.param.name; });

TEST_F(AnsibleExecutorTest, RunsInTheWorkingDirectoryWithTheEnvironment) {
    // Set to the opposite of what the executor passes, so the check below can tell whose value
    // arrived.
    ScopedEnv skipped("ANSIBLE_DISPLAY_SKIPPED_HOSTS", "True");
    ScopedEnv extra("DORVANE_TEST_MARKER", "kept");
    const auto outcome = run(action(), base::Value::object());
    ASSERT_TRUE(outcome.status) << outcome.status.error().message();

    // The expected path has its symlinks resolved, and the newline is the one pwd prints.
    EXPECT_EQ(dir.Read("record/cwd"), fs::canonical(dir / "work").string() + "\n");
    // The appended value wins over the server's and reaches the program once.
    EXPECT_EQ(recordedEnv("ANSIBLE_DISPLAY_SKIPPED_HOSTS"), std::vector<std::string>{"False"});
    EXPECT_EQ(recordedEnv("DORVANE_TEST_MARKER"), std::vector<std::string>{"kept"});
    // Standard input is at its end from the start; otherwise the script's cat would wait for input
    // and the run would hang.
    EXPECT_EQ(dir.Read("record/stdin"), "");
    EXPECT_TRUE(std::regex_match(outcome.id, std::regex("playbook-[0-9]{19}-deploy")))
        << outcome.id;
    // A sink without an events file: the run is not given the callback.
    EXPECT_TRUE(recordedEnv("DORVANE_EVENTS_FILE").empty());
    // Holds as long as the process running the tests does not have this variable set itself, since
    // the environment is passed on.
    EXPECT_TRUE(recordedEnv("ANSIBLE_CALLBACKS_ENABLED").empty());
}

// Adds an events file to the sink, which makes the executor enable the callback and follow that
// file. HostResults receives the full counts so far and not a difference, so the last update is
// the final state.
class EventsSink : public RecordingSink {
public:
    fs::path EventsFile() override { return events; }
    void HostResults(const std::map<std::string, models::HostCounts>& hosts) override {
        updates.push_back(hosts);
    }
    fs::path events;
    std::vector<std::map<std::string, models::HostCounts>> updates;
};

TEST_F(AnsibleExecutorTest, EventsReachTheSinkAndTheExitStatusStillDecides) {
    // Has to come before the run: the executor names the installed folder in
    // ANSIBLE_CALLBACK_PLUGINS.
    ASSERT_TRUE(InstallEventsCallback(dir / "runtime"));
    auto eventsSink = std::make_shared<EventsSink>();
    // Leftover stats from an earlier run. If they were read, the host old would appear and the
    // tally would be final, so the new host results would be refused.
    eventsSink->events =
        dir.Write("output/0.events", "{\"event\":\"stats\",\"hosts\":{\"old\":{}}}\n");
    sink = eventsSink;
    // Four pieces: a good result, a line that is not JSON, another good result, and a last line
    // cut off in the middle and without a newline. Only h1 and h2 may be counted.
    const std::string lines = "{\"event\":\"host_result\",\"host\":\"h1\",\"status\":\"ok\"}\n"
                              "broken {\n"
                              "{\"event\":\"host_result\",\"host\":\"h2\",\"status\":\"failed\"}\n"
                              "{\"event\":\"host_result\",\"host\":\"h3\",\"sta";
    ScopedEnv events("STANDIN_EVENTS", lines);
    ScopedEnv exitCode("STANDIN_EXIT", "2");

    const auto outcome = run(action(), base::Value::object());
    ASSERT_FALSE(outcome.status);
    // One failed host is in the events, yet the message comes from the exit status alone.
    EXPECT_EQ(outcome.status.error().message(), "ansible execution failed: exit status 2");
    EXPECT_EQ(recordedEnv("DORVANE_EVENTS_FILE"),
              std::vector<std::string>{eventsSink->events.string()});
    EXPECT_EQ(recordedEnv("ANSIBLE_CALLBACKS_ENABLED"), std::vector<std::string>{"dorvane_events"});
    ASSERT_EQ(recordedEnv("ANSIBLE_CALLBACK_PLUGINS").size(), 1U);
    // Only the start is compared, as other folders may follow the installed one.
    EXPECT_TRUE(recordedEnv("ANSIBLE_CALLBACK_PLUGINS")[0].starts_with(
        (dir / "runtime/ansible/callback_plugins").string()));
    // The previous run's events were emptied; the malformed line and the
    // unfinished last one count for nothing.
    EXPECT_EQ(dir.Read("output/0.events"), lines);
    ASSERT_FALSE(eventsSink->updates.empty());
    EXPECT_EQ(
        eventsSink->updates.back(),
        (std::map<std::string, models::HostCounts>{{"h1", {.Ok = 1}}, {"h2", {.Failed = 1}}}));
    // The events do not replace the ordinary report; the combined output still arrives in one
    // entry.
    ASSERT_EQ(eventsSink->entries.size(), 1U);
    EXPECT_EQ(eventsSink->entries[0].fields["output"],
              "PLAY [all]\nwarning on stderr\nPLAY RECAP\n");
}

TEST_F(AnsibleExecutorTest, EmptyWorkingDirectoryMeansTheCurrentOne) {
    auto a = action();
    a.WorkingDir = "";
    // An empty name is allowed and leaves the id ending in its separator.
    a.Name = "";
    const auto previous = fs::current_path();
    fs::current_path(dir / "work");
    const auto outcome = run(a, base::Value::object());
    // The current directory belongs to the whole process, so it is put back before an ASSERT can
    // leave the test.
    fs::current_path(previous);
    ASSERT_TRUE(outcome.status) << outcome.status.error().message();
    EXPECT_EQ(dir.Read("record/cwd"), fs::canonical(dir / "work").string() + "\n");
    EXPECT_TRUE(outcome.id.ends_with("-")) << outcome.id;
}

TEST_F(AnsibleExecutorTest, SinkGetsTheCombinedOutputOnceAfterTheRun) {
    const auto outcome = run(action(), base::Value::object());
    ASSERT_TRUE(outcome.status);
    ASSERT_EQ(sink->entries.size(), 1U);
    EXPECT_EQ(sink->entries[0].message, "ansible-playbook");
    // The stderr line stands between the two stdout lines, in the order the script wrote them, so
    // both streams must go to one place. The id matches the outcome's, and a successful run has no
    // error field.
    EXPECT_EQ(sink->entries[0].fields,
              (base::Value{{"exec_id", outcome.id},
                           {"output", "PLAY [all]\nwarning on stderr\nPLAY RECAP\n"}}));
}

TEST_F(AnsibleExecutorTest, NonZeroExitFailsWithOutputStillReported) {
    ScopedEnv exitCode("STANDIN_EXIT", "2");
    const auto outcome = run(action(), base::Value::object());
    ASSERT_FALSE(outcome.status);
    EXPECT_EQ(outcome.status.error().message(), "ansible execution failed: exit status 2");
    // The prefix wraps the exit error without hiding it: callers can still reach the code through
    // As. The sink below gets the bare text, "exit status 2", without the prefix.
    const auto* exit = outcome.status.error().As<base::ExitError>();
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->exitCode, 2);
    EXPECT_FALSE(outcome.id.empty());

    ASSERT_EQ(sink->entries.size(), 1U);
    EXPECT_EQ(sink->entries[0].fields,
              (base::Value{{"exec_id", outcome.id},
                           {"output", "PLAY [all]\nwarning on stderr\nPLAY RECAP\n"},
                           {"error", "exit status 2"}}));
    // Callers that only want a Result see the failure.
    base::Result<std::string> asResult = outcome;
    EXPECT_FALSE(asResult);
}

TEST_F(AnsibleExecutorTest, MissingProgramWarnsAtCreationAndFailsAtRun) {
    auto captured = std::make_shared<testing::LogRecorder>();
    const auto previousOutput = log::GetGlobalOutput();
    log::SetGlobalOutput(captured);
    // Replaces PATH completely, so neither the script nor an installed Ansible can be found. It is
    // destroyed before the fixture's own setting, which therefore comes back in the right order.
    ScopedEnv emptyPath("PATH", (dir / "record").string()); // no ansible-playbook here
    auto executor = DefaultExecutorFactory().CreateExecutor("ansible");
    log::SetGlobalOutput(previousOutput);
    // A missing program does not stop creation; it is just logged, and the run reports the
    // failure.
    ASSERT_TRUE(executor);
    EXPECT_NE(captured->Text().find("ansible-playbook not found in PATH"), std::string::npos)
        << captured->Text();

    (*executor)->SetExecutorLog(sink);
    const auto outcome = (*executor)->ExecuteWithContext(
        base::Context::Background(), action(), base::Value::object());
    ASSERT_FALSE(outcome.status);
    EXPECT_EQ(
        outcome.status.error().message(),
        R"(ansible execution failed: exec: "ansible-playbook": executable file not found in $PATH)");
    // Unlike a refused action, this attempt gets an id and one entry in the sink, with empty
    // output.
    EXPECT_FALSE(outcome.id.empty());
    ASSERT_EQ(sink->entries.size(), 1U);
    EXPECT_EQ(sink->entries[0].fields["output"], "");
}

TEST_F(AnsibleExecutorTest, LookupHappensOnEveryCreation) {
    {
        ScopedEnv emptyPath("PATH", (dir / "record").string());
        // Made while the program cannot be found and then thrown away. The scope ends here so that
        // PATH has the script again for the run below.
        ASSERT_TRUE(DefaultExecutorFactory().CreateExecutor("ansible"));
    }
    // Installed later: the next executor finds it without a restart.
    const auto outcome = run(action(), base::Value::object());
    EXPECT_TRUE(outcome.status) << outcome.status.error().message();
}

TEST_F(AnsibleExecutorTest, DebugLogMasksSecretsButTheProgramGetsThem) {
    auto captured = std::make_shared<testing::LogRecorder>();
    const auto previousOutput = log::GetGlobalOutput();
    // The level is as global as the output. Both are saved, and both are restored right after the
    // run, before the checks.
    const std::string previousLevel = log::GetGlobalLogger()->GetLevel();
    log::SetGlobalOutput(captured);
    log::SetGlobalLogLevel("DEBUG");
    // One secret sits at the top level and one inside a nested object under a key in mixed case,
    // so masking has to look at every depth and ignore case.
    const base::Value config = {
        {"targets", "h"}, {"vault", {{"API_Token", "s3cr3t"}}}, {"db_password", "hunter2"}};
    const auto outcome = run(action(), config);
    log::SetGlobalLogLevel(previousLevel);
    log::SetGlobalOutput(previousOutput);
    ASSERT_TRUE(outcome.status);

    // The last argument is the JSON after -e, with the real values: masking works on what is
    // logged, not on what is passed.
    EXPECT_EQ(recordedArgs().back(),
              R"({"db_password":"hunter2","targets":"h","vault":{"API_Token":"s3cr3t"}})");
    const std::string text = captured->Text();
    EXPECT_NE(text.find("Ansible execution details"), std::string::npos) << text;
    // The backslashes are part of the expected text, since quotes are escaped in the log. The
    // target is not a secret and stays readable.
    EXPECT_NE(
        text.find(
            R"(-e {\"db_password\":\"******\",\"targets\":\"h\",\"vault\":{\"API_Token\":\"******\"}})"),
        std::string::npos)
        << text;
    // Searches everything captured, so a secret in another log line would fail the test too.
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
}

TEST_F(AnsibleExecutorTest, CancellationKillsTheRun) {
    // Much longer than the 10 seconds allowed below. A kill that reached just the shell could
    // leave the sleep holding the output streams, and the run waiting for it.
    ScopedEnv sleepFor("STANDIN_SLEEP", "30");
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::jthread canceller([this, cancel = cancel] {
        // The script renames argv into place after writing its other records, so once the file
        // exists the program is known to be running and the cancel hits a live process.
        while (!fs::exists(dir / "record/argv")) {
            std::this_thread::sleep_for(5ms);
        }
        cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    const auto outcome = run(action(), base::Value::object(), ctx);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    ASSERT_FALSE(outcome.status);
    EXPECT_EQ(outcome.status.error().message(), "ansible execution failed: signal: killed");
    // A killed run is still reported once, with the signal as its error.
    ASSERT_EQ(sink->entries.size(), 1U);
    EXPECT_EQ(sink->entries[0].fields["error"], "signal: killed");
}

TEST_F(AnsibleExecutorTest, RefusalsBeforeTheProcessHaveNoID) {
    struct Case {
        std::string name;
        std::string program;
        models::Action action;
        base::Value config;
        std::string error;
    };
    // One value is at the top level and one is nested with a negative sign, so the check has to go
    // through the whole config. JSON has no form for either.
    base::Value nan = {{"ratio", std::numeric_limits<double>::quiet_NaN()}};
    base::Value inf = {{"a", {{"b", -std::numeric_limits<double>::infinity()}}}};
    std::vector<Case> cases;
    // /bin/true would succeed if it were started, so a failed status shows that the action was
    // refused before that.
    cases.push_back({"no_playbook",
                     "/bin/true",
                     action(""),
                     base::Value::object(),
                     "playbook must be specified"});
    cases.push_back({"nan",
                     "/bin/true",
                     action(),
                     nan,
                     "failed to marshal config: json: unsupported value: NaN"});
    cases.push_back({"infinity",
                     "/bin/true",
                     action(),
                     inf,
                     "failed to marshal config: json: unsupported value: -Inf"});
    cases.push_back({"no_program",
                     "",
                     action(),
                     base::Value::object(),
                     "ansible-playbook path not configured"});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built directly with a given path, because the factory would look the program up on PATH.
        AnsibleExecutorImpl executor(c.program);
        executor.SetExecutorLog(sink);
        const auto outcome =
            executor.ExecuteWithContext(base::Context::Background(), c.action, c.config);
        ASSERT_FALSE(outcome.status);
        EXPECT_EQ(outcome.status.error().message(), c.error);
        EXPECT_EQ(outcome.id, "");
    }
    // The sink is shared by the cases, so one check after the loop covers them together.
    EXPECT_TRUE(sink->entries.empty());
    // The script is on PATH here, so this also shows that an empty program path does not fall back
    // to it.
    EXPECT_FALSE(fs::exists(dir / "record/argv"));
}

TEST(DefaultExecutorFactory, KnowsOnlyAnsible) {
    DefaultExecutorFactory factory;
    auto first = factory.CreateExecutor("ansible");
    auto second = factory.CreateExecutor("ansible");
    ASSERT_TRUE(first && second);
    // Executors are not shared: each call makes its own, so a sink set on one does not reach the
    // other.
    EXPECT_NE(first->get(), second->get());
    // The type must match exactly: another case, a trailing space or an empty text is refused, and
    // the message repeats the text as given.
    for (const std::string type : {"Ansible", "", "shell", "ansible "}) {
        auto made = factory.CreateExecutor(type);
        ASSERT_FALSE(made) << type;
        EXPECT_EQ(made.error().message(), "unsupported executor type: " + type);
    }
}

// One run of the real program on a local playbook, end to end.
TEST(RealAnsiblePlaybook, RunsALocalPlaybook) {
    if (!base::LookPath("ansible-playbook")) {
        GTEST_SKIP() << "ansible-playbook is not installed (Debian package ansible-core)";
    }
    testing::TempDir dir;
    // The connection is local, so no SSH is needed, and without fact gathering the debug task is
    // the single task that can count as ok.
    dir.Write("plugin/site.yml", R"(- hosts: all
  connection: local
  gather_facts: false
  tasks:
    - name: Greet from the dorvane test
      ansible.builtin.debug:
        msg: "hello {{ greeting }}"
)");
    // Keep ansible's scratch files inside the test directory.
    ScopedEnv localTemp("ANSIBLE_LOCAL_TEMP", (dir / "ansible-tmp").string());
    ScopedEnv home("ANSIBLE_HOME", (dir / "ansible-home").string());
    auto sink = std::make_shared<RecordingSink>();
    auto executor = NewAnsibleExecutor();
    executor->SetExecutorLog(sink);
    const models::Action action{.Name = "greet",
                                .Description = "",
                                .WorkingDir = (dir / "plugin").string(),
                                .Playbook = (dir / "plugin/site.yml").string(),
                                .Inventory = "",
                                .Timeout = ""};
    // Both ways of passing config are used: localhost becomes the inventory "localhost,", and
    // greeting fills the template in msg, giving "hello world".
    const base::Value config = {{"targets", "localhost"}, {"greeting", "world"}};
    const auto outcome = executor->ExecuteWithContext(base::Context::Background(), action, config);
    ASSERT_EQ(sink->entries.size(), 1U);
    // Taken out before the status is checked, so that a failed run prints what Ansible said.
    const std::string output = sink->entries[0].fields["output"].get<std::string>();
    ASSERT_TRUE(outcome.status) << outcome.status.error().message() << "\n" << output;
    EXPECT_NE(output.find("Greet from the dorvane test"), std::string::npos) << output;
    EXPECT_NE(output.find("hello world"), std::string::npos) << output;
    EXPECT_NE(output.find("ok=1"), std::string::npos) << output;
}

} // namespace
} // namespace dorvane::plugin
