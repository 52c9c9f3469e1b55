/*
 * Runs plugin actions through a real PluginManagerImpl, with a shell script standing in for
 * ansible-playbook, and checks what that script was given and what is left on disk. The
 * ActionRunner tests install archives, open a manager and run an action; the script records its
 * arguments, directory and workspace file, which the helpers read back. Background runs have to be
 * waited for or stopped before their records and logs are checked. The Substitution tests fill
 * placeholders in files directly, and the remaining tests cover path resolution and placeholder
 * matching without a manager.
 */
#include "base/json.hpp"
#include "plugin/action_runner.hpp"
#include "plugin/definition.hpp"
#include "plugin/manager.hpp"
#include "plugin/substitution.hpp"
#include "plugin_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

namespace dorvane::plugin {
namespace {

namespace fs = std::filesystem;
using testing::MetaYAML;
using testing::PluginArchive;

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* key, const std::string& value) : name(key) {
        // The old value is copied into a string before the variable changes, because the pointer
        // from getenv may no longer be valid after setenv.
        if (const char* old = std::getenv(key)) {
            saved = old;
        }
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        // A variable that did not exist is removed again and not set to empty text, since programs
        // can tell the two apart.
        if (saved) {
            ::setenv(name, saved->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    // A copy would restore the variable a second time, possibly while the other object is still
    // meant to hold it.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // Only the pointer is kept, so the name must outlive the object; the callers here pass string
    // literals.
    const char* name;
    std::optional<std::string> saved;
};

// A stand-in ansible-playbook first on PATH: records its arguments, its
// working directory and the workspace file as it saw it, then exits with
// $STANDIN_EXIT.
constexpr std::string_view kStandIn = R"(#!/bin/sh
rec="$STANDIN_RECORD"
: > "$rec/argv"
for arg in "$@"; do printf '%s\n' "$arg" >> "$rec/argv"; done
pwd > "$rec/cwd"
if [ -f workspace/conf.txt ]; then cp workspace/conf.txt "$rec/conf"; fi
sleep "${STANDIN_SLEEP:-0}"
exit "${STANDIN_EXIT:-0}"
)";

// Gives port a default and maps model to model_path. A request with {"model":"/m"} therefore
// reaches the playbook with model and model_path both "/m" and port 8000.
constexpr std::string_view kSettings = R"(settings:
  could:
    - {key: port, type: int, default: 8000}
  map:
    model: model_path
)";

// Each line tries one form of placeholder: with and without blanks, split over lines with a tab
// and a carriage return, in the wrong case, and with names that are not to be replaced. The split
// line shows that white space around a name includes line breaks.
constexpr std::string_view kConf = "root={{ PersistRootDir }}\n"
                                   "model={{model}}\n"
                                   "path={{ model_path }}\n"
                                   "split={{\n\tPersistRootDir\r\n}}\n"
                                   "lower={{ persistrootdir }}\n"
                                   "other={{ port }}\n";

// Gives each test a plugin directory, a recording playbook and a TMPDIR of its own, so that a run
// can be observed from outside and forgotten temporary files can be found. Inside this namespace
// the plain name ActionRunner means this fixture; the class under test has to be written
// plugin::ActionRunner.
class ActionRunner : public ::testing::Test {
protected:
    ActionRunner()
        : path("PATH", (tmp / "bin").string() + ":" + std::getenv("PATH")),
          record("STANDIN_RECORD", (tmp / "record").string()),
          tmpdir("TMPDIR", (tmp / "tmp").string()) {
        // The script must be executable as well as present, or the search through PATH would not
        // run it; the mode is therefore set right after writing.
        auto script = tmp.Write("bin/ansible-playbook", kStandIn);
        ::chmod(script.c_str(), 0755);
        // The script redirects its output into this directory and does not create it, so it has to
        // exist before the first run.
        fs::create_directories(tmp / "record");
        fs::create_directories(tmp / "tmp");
    }

    // Tests that need an archive call this before open(), so that it is in place when the manager
    // is built.
    void install(const std::string& file, const std::string& bytes) {
        tmp.Write("base/template/plugins/" + file, bytes);
    }

    std::shared_ptr<PluginManagerImpl> open() {
        auto manager = NewPluginManagerWithExtractor(
            (tmp / "base").string(), std::make_shared<archive::DefaultArchiveExtractor>());
        // This is an EXPECT because an ASSERT would return without a value, which a function with
        // a result does not allow. Callers get a null pointer on failure and stop with their own
        // ASSERT_TRUE.
        EXPECT_TRUE(manager) << manager.error().message();
        return manager ? *manager : nullptr;
    }

    // The script writes one argument per line, so an argument that contains a line break would
    // come back as several.
    std::vector<std::string> recordedArgs() const {
        std::vector<std::string> out;
        std::istringstream in(tmp.Read("record/argv"));
        for (std::string line; std::getline(in, line);) {
            out.push_back(line);
        }
        return out;
    }
    // pwd ends its output with a line break, which is cut off here so that the path can be
    // compared and extended.
    std::string recordedCwd() const {
        auto cwd = tmp.Read("record/cwd");
        return cwd.empty() ? cwd : cwd.substr(0, cwd.size() - 1);
    }

    // Entries left in the temporary directory.
    std::vector<std::string> leftovers() const {
        // The names come in whatever order the directory yields them; the tests only ask whether
        // there are none.
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(tmp / "tmp")) {
            names.push_back(e.path().filename().string());
        }
        return names;
    }

    // Members are built in this order and destroyed in reverse. The directory has to come first
    // because the variables after it are set to paths inside it, and it is then removed only after
    // they have been restored.
    testing::TempDir tmp;
    ScopedEnv path;
    ScopedEnv record;
    ScopedEnv tmpdir;
    testing::CapturedLog logs{"json"};
};

TEST_F(ActionRunner, RunsInATemporaryDirectoryWithValuesFilledIn) {
    install("p.tar.gz",
            PluginArchive(MetaYAML("p", "1.0", std::string(kSettings)),
                          {{"workspace/conf.txt", std::string(kConf)}, {"site.yml", "---\n"}}));
    auto manager = open();
    ASSERT_TRUE(manager);

    // The last field is the task ID. Left empty, it makes the run use a temporary directory that
    // goes away afterwards.
    ActionRequest request{
        "p", "1.0", "deploy", *base::json::Parse(R"({"model":"/m"})"), nullptr, ""};
    auto ran = manager->Actions()->RunAction(base::Context::Background(), request);
    ASSERT_TRUE(ran) << ran.error().message();

    // The caller's map carries the built-in key.
    EXPECT_EQ(request.Config["PersistRootDir"], "$HOME/.dorvane");
    // Only source keys of the map and PersistRootDir are placeholders; a
    // mapped target and a plain setting are not.
    EXPECT_EQ(tmp.Read("record/conf"),
              "root=$HOME/.dorvane\n"
              "model=/m\n"
              "path={{ model_path }}\n"
              "split=$HOME/.dorvane\n"
              "lower={{ persistrootdir }}\n"
              "other={{ port }}\n");

    // The middle of the path is chosen at run time, so only its start and its end, the plugin's
    // name and version, are compared.
    std::string cwd = recordedCwd();
    EXPECT_TRUE(cwd.starts_with((tmp / "tmp" / "dorvane-task-plugins-").string())) << cwd;
    EXPECT_TRUE(cwd.ends_with("/p-1.0")) << cwd;
    // The settings travel as one JSON argument after -e, with sorted keys. It joins the built-in
    // key, the given model, its mapped copy model_path and the default port.
    EXPECT_EQ(
        recordedArgs(),
        (std::vector<std::string>{
            cwd + "/site.yml",
            "-e",
            R"({"PersistRootDir":"$HOME/.dorvane","model":"/m","model_path":"/m","port":8000})"}));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(ActionRunner, TaskDirectoryIsKeptAndCanBeRunAgain) {
    install("p.tar.gz",
            PluginArchive(MetaYAML("p", "1.0"),
                          {{"workspace/conf.txt", std::string(kConf)}, {"site.yml", "---\n"}}));
    auto manager = open();
    ASSERT_TRUE(manager);
    // A run with a task ID works in tasks/<task ID>/plugins/<name>-<version> under the base
    // directory.
    fs::path workDir = tmp / "base" / "tasks" / "t1" / "plugins" / "p-1.0";

    ActionRequest request{"p", "1.0", "deploy", base::Value(), nullptr, "t1"};
    ASSERT_TRUE(manager->Actions()->RunAction(base::Context::Background(), request));
    EXPECT_EQ(recordedCwd(), workDir.string());
    EXPECT_TRUE(fs::exists(workDir / "meta.yaml"));
    EXPECT_TRUE(fs::exists(workDir / "workspace" / "conf.txt"));
    // A file that is not in the archive marks the old directory. The helper takes paths relative
    // to the test directory, hence the conversion.
    tmp.Write(fs::relative(workDir / "workspace" / "stale.txt", tmp.path()).string(), "old run");

    // A second run of the task (or a second step naming the same plugin
    // version) starts from a fresh extraction.
    ActionRequest again{"p", "1.0", "deploy", base::Value(), nullptr, "t1"};
    auto ran = manager->Actions()->RunAction(base::Context::Background(), again);
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_FALSE(fs::exists(workDir / "workspace" / "stale.txt"));
    EXPECT_TRUE(tmp.Read(fs::relative(workDir / "workspace" / "conf.txt", tmp.path()).string())
                    .starts_with("root=$HOME/.dorvane\n"));
}

TEST_F(ActionRunner, FailuresAreWrappedAndLeaveNothingBehind) {
    install("p.tar.gz",
            PluginArchive(
                MetaYAML("p", "1.0", "settings:\n  could: [{key: hosts, type: 'string[]'}]\n"),
                {{"site.yml", "---\n"}}));
    auto manager = open();
    ASSERT_TRUE(manager);
    // The context is cancelled before any run begins, so the case that uses it must stop without
    // starting the playbook.
    auto [cancelled, cancel] = base::WithCancel(base::Context::Background());
    cancel();

    struct Case {
        std::string name;
        ActionRequest request;
        base::Context ctx;
        std::string error;
    };
    // The check after the loop picks the cancelled case as cases[3], so a new case has to go after
    // it or that index has to change. In the injection case "a,,b" splits into a, an empty item
    // and b, and the empty one is refused.
    std::vector<Case> cases{
        {"unknown_plugin",
         {"q", "2", "deploy", base::Value(), nullptr, ""},
         base::Context::Background(),
         "plugin q-2 not found: plugin q pluginVersion 2 not found"},
        {"unknown_action",
         {"p", "1.0", "nope", base::Value(), nullptr, "t2"},
         base::Context::Background(),
         "action nope not found in plugin p"},
        {"injection",
         {"p", "1.0", "deploy", *base::json::Parse(R"({"hosts":"a,,b"})"), nullptr, "t2"},
         base::Context::Background(),
         R"(config injection failed: Invalid value for field "hosts": string[] contains empty item)"},
        {"cancelled",
         {"p", "1.0", "deploy", base::Value(), nullptr, ""},
         cancelled,
         "context canceled"},
        {"unsafe_task_id",
         {"p", "1.0", "deploy", base::Value(), nullptr, "../x"},
         base::Context::Background(),
         R"(invalid task ID "../x" for a directory name)"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ran = manager->Actions()->RunAction(c.ctx, c.request);
        ASSERT_FALSE(ran);
        EXPECT_EQ(ran.error().message(), c.error);
        EXPECT_TRUE(leftovers().empty());
        // Two of the cases name task t2 and one names ../x, so this shows that a refused request
        // leaves no task directory.
        EXPECT_FALSE(fs::exists(tmp / "base" / "tasks"));
        // The record directory is shared by the cases, so a single start of the playbook would
        // make this fail from then on.
        EXPECT_FALSE(fs::exists(tmp / "record" / "argv"));
    }
    // The type is checked besides the text, so callers can recognise a cancellation without
    // comparing messages.
    EXPECT_TRUE(manager->Actions()
                    ->RunAction(cancelled, cases[3].request)
                    .error()
                    .Is<base::ContextCanceled>());
}

// The entry for callers that looked the plugin up and injected already: the
// configuration reaches the playbook exactly as given, with no built-in key
// or defaults added and no second injection.
TEST_F(ActionRunner, ResolvedRunUsesTheConfigurationAsGiven) {
    install("p.tar.gz",
            PluginArchive(MetaYAML("p", "1.0", std::string(kSettings)),
                          {{"workspace/conf.txt", std::string(kConf)}, {"site.yml", "---\n"}}));
    auto manager = open();
    ASSERT_TRUE(manager);
    auto definition = manager->GetPlugin("p", "1.0");
    ASSERT_TRUE(definition);

    ActionRequest request{
        "p", "1.0", "deploy", *base::json::Parse(R"({"model":"/m"})"), nullptr, "t1"};
    // Drops what was logged while opening the manager and looking up the plugin, so that the next
    // check sees just this run.
    logs.Clear();
    // The first star takes the pointer out of the result, the second gives the definition itself.
    auto ran = manager->Actions()->RunResolved(base::Context::Background(), **definition, request);
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_TRUE(logs.With("Plugin configuration injection trace").empty());
    EXPECT_EQ(recordedCwd(), (tmp / "base" / "tasks" / "t1" / "plugins" / "p-1.0").string());
    EXPECT_EQ(recordedArgs(),
              (std::vector<std::string>{recordedCwd() + "/site.yml", "-e", R"({"model":"/m"})"}));
    // model is in the given configuration and gets filled in. PersistRootDir is not, so its
    // placeholder stays, where RunAction would have added the key and replaced it.
    EXPECT_TRUE(tmp.Read("record/conf").starts_with("root={{ PersistRootDir }}\nmodel=/m\n"));
}

// A run's time limit: the request's, else the action's, else the runner's
// default; a definition whose action limit does not read is refused.
TEST_F(ActionRunner, TimeLimitComesFromRequestThenActionThenDefault) {
    using namespace std::chrono_literals;
    auto manager = open();
    ASSERT_TRUE(manager);
    auto runner = manager->Actions();
    runner->SetRunLimits({.grace = 1s, .defaultTimeout = 2h});
    models::Action limited;
    limited.Name = "deploy";
    limited.Timeout = "1m30s";
    const models::Action unlimited;
    // The result holds an optional: the outer star opens the result, and an empty optional inside
    // means no limit. Here the request's 5 seconds win over the action's 90.
    EXPECT_EQ(*runner->timeLimit(limited, 5s), std::optional(std::chrono::milliseconds(5s)));
    EXPECT_EQ(*runner->timeLimit(limited, std::nullopt),
              std::optional(std::chrono::milliseconds(90s)));
    EXPECT_EQ(*runner->timeLimit(unlimited, std::nullopt),
              std::optional(std::chrono::milliseconds(2h)));
    runner->SetRunLimits({.grace = 1s, .defaultTimeout = std::nullopt});
    // With no limit in the request, the action or the runner, the run is unlimited, which is not
    // an error.
    EXPECT_EQ(*runner->timeLimit(unlimited, std::nullopt), std::nullopt);

    for (const std::string bad : {"soon", "0s", "-1m"}) {
        SCOPED_TRACE(bad);
        // The line is appended to the end of the YAML with six blanks, which makes it one more key
        // of the deploy action. "0s" and "-1m" are well-formed durations and still refused,
        // because a limit has to be longer than nothing.
        auto definition =
            LoadDefinitionFromYAML(MetaYAML("p", "1.0") + "      timeout: " + bad + "\n");
        ASSERT_FALSE(definition);
        EXPECT_NE(definition.error().message().find("action deploy: "), std::string::npos)
            << definition.error().message();
    }
    EXPECT_TRUE(LoadDefinitionFromYAML(MetaYAML("p", "1.0") + "      timeout: 20m\n"));
}

TEST_F(ActionRunner, PlaybookFailureNamesTheAction) {
    install("p.tar.gz", PluginArchive(MetaYAML("p", "1.0"), {{"site.yml", "---\n"}}));
    auto manager = open();
    ASSERT_TRUE(manager);
    // The script inherits this variable and exits with 2. It is restored when the test ends,
    // before the fixture is taken down.
    ScopedEnv exitCode("STANDIN_EXIT", "2");
    ActionRequest request{"p", "1.0", "deploy", base::Value(), nullptr, ""};
    auto ran = manager->Actions()->RunAction(base::Context::Background(), request);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().message(),
              "action Deploy failed: ansible execution failed: exit status 2");
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(ActionRunner, SubstitutionProblemsOnlyWarn) {
    // Without a workspace there is nothing to fill and nothing to say.
    install("bare.tar.gz", PluginArchive(MetaYAML("bare", "1"), {{"site.yml", "---\n"}}));
    // Two top-level directories: nothing is stripped, so no root meta.yaml.
    install("two.tar.gz",
            testing::BuildTarGz({testing::File("a/meta.yaml", MetaYAML("two", "1")),
                                 testing::File("b/workspace/x.txt", "{{ PersistRootDir }}")}));
    auto manager = open();
    ASSERT_TRUE(manager);

    ActionRequest bare{"bare", "1", "deploy", base::Value(), nullptr, ""};
    ASSERT_TRUE(manager->Actions()->RunAction(base::Context::Background(), bare));
    EXPECT_TRUE(logs.With("Failed to apply variable substitution").empty());

    ActionRequest two{"two", "1", "deploy", base::Value(), nullptr, ""};
    // The run succeeds although the substitution failed: the problem goes to the log and the
    // playbook starts with its files unfilled.
    auto ran = manager->Actions()->RunAction(base::Context::Background(), two);
    ASSERT_TRUE(ran) << ran.error().message();
    // The log is captured as JSON, which lets the tests look up single keys of an entry.
    auto warnings = logs.With("Failed to apply variable substitution");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0]["error"].get<std::string>().starts_with("failed to read meta.yaml: "))
        << warnings[0];
}

TEST_F(ActionRunner, BackgroundRunUsesTheConfigurationAsGiven) {
    install("p.tar.gz",
            PluginArchive(MetaYAML("p", "1.0"),
                          {{"workspace/conf.txt", std::string(kConf)}, {"site.yml", "---\n"}}));
    auto manager = open();
    ASSERT_TRUE(manager);

    // An unknown action is found before anything starts, so it comes back as an error as well as
    // being logged.
    auto missing = manager->ExecuteAction("p", "1.0", "nope", base::Value::object());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "action nope not found in plugin p");
    EXPECT_EQ(logs.With("Action not found in plugin").size(), 1u);

    auto id = manager->ExecuteAction("p", "1.0", "deploy", base::Value::object());
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_TRUE(std::regex_match(*id, std::regex("p-1\\.0-[0-9]+"))) << *id;
    // ExecuteAction returns while the playbook may still be running, so the records, the log and
    // the clean-up can be checked only after this wait.
    manager->Actions()->WaitForBackgroundActions();

    // No built-in key and no substitution for an empty configuration.
    EXPECT_EQ(tmp.Read("record/conf"), kConf);
    // With an empty configuration there is no -e argument at all, just the playbook.
    EXPECT_EQ(recordedArgs(), std::vector<std::string>{recordedCwd() + "/site.yml"});
    EXPECT_TRUE(recordedCwd().starts_with((tmp / "tmp" / "dorvane-async-").string()));
    EXPECT_TRUE(leftovers().empty());
    auto done = logs.With("Action completed");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]["execution_id"], *id);

    // Set only after the first run has been waited for; set earlier, it could make that run fail.
    ScopedEnv exitCode("STANDIN_EXIT", "3");
    // Starting succeeds even though the playbook will exit with 3. The failure shows up in the
    // log, and without the "action ... failed" prefix that RunAction adds.
    auto failing = manager->ExecuteAction("p", "1.0", "deploy", base::Value::object());
    ASSERT_TRUE(failing);
    manager->Actions()->WaitForBackgroundActions();
    auto failed = logs.With("Action execution failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["error"], "ansible execution failed: exit status 3");
}

// Shutdown ends a background action's playbook rather than leaving it
// running after the server is gone; its temporary directory goes too.
TEST_F(ActionRunner, StoppingBackgroundActionsEndsTheirPlaybooks) {
    install("p.tar.gz", PluginArchive(MetaYAML("p", "1.0"), {{"site.yml", "---\n"}}));
    auto manager = open();
    ASSERT_TRUE(manager);
    // The sleep of 600 seconds is longer than the 60 and 120 seconds allowed below together, so
    // the playbook cannot have ended by itself when the checks run.
    ScopedEnv hang("STANDIN_SLEEP", "600");
    ASSERT_TRUE(manager->ExecuteAction("p", "1.0", "deploy", base::Value::object()));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{60};
    // The script writes cwd before it sleeps, so this file shows that the playbook is really
    // running. Stopping sooner could end the action before there was a playbook to stop.
    while (!fs::exists(tmp / "record" / "cwd")) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the playbook never started";
        std::this_thread::sleep_for(std::chrono::milliseconds{20});
    }
    manager->StopBackgroundActions(std::chrono::seconds{120});
    EXPECT_EQ(logs.With("Action execution failed").size(), 1u);
    EXPECT_TRUE(logs.With("Action completed").empty());
    EXPECT_TRUE(leftovers().empty());
}

TEST(ResolveActionPaths, AnchorsRelativePaths) {
    // A relative working directory such as "sub" is resolved against the directory of the process,
    // not of the plugin, so the expected paths depend on where the tests run.
    std::string cwd = fs::current_path().string();
    struct Case {
        std::string name;
        models::Action action;
        models::Action want;
    };
    // The third, fourth and fifth texts of an action are its working directory, playbook and
    // inventory. An empty or "." directory becomes the plugin's, and relative files are then
    // joined to the result and tidied: "./x/../site.yml" becomes "/w/p-1/site.yml". Absolute paths
    // are kept, and an empty playbook or inventory stays empty so that it does not turn into the
    // directory itself.
    std::vector<Case> cases{
        {"defaults_to_plugin_dir",
         {"a", "", "", "site.yml", "inv/hosts", ""},
         {"a", "", "/w/p-1", "/w/p-1/site.yml", "/w/p-1/inv/hosts", ""}},
        {"dot_is_plugin_dir",
         {"a", "", ".", "./x/../site.yml", "", ""},
         {"a", "", "/w/p-1", "/w/p-1/site.yml", "", ""}},
        {"absolute_working_dir",
         {"a", "", "/opt/x", "site.yml", "/etc/hosts", ""},
         {"a", "", "/opt/x", "/opt/x/site.yml", "/etc/hosts", ""}},
        {"relative_working_dir_is_server_relative",
         {"a", "", "sub", "site.yml", "", ""},
         {"a", "", cwd + "/sub", cwd + "/sub/site.yml", "", ""}},
        {"absolute_playbook_kept",
         {"a", "", "", "/p/site.yml", "", ""},
         {"a", "", "/w/p-1", "/p/site.yml", "", ""}},
        {"empty_playbook_stays_empty", {"a", "", "", "", "", ""}, {"a", "", "/w/p-1", "", "", ""}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Changes the action in place, which is why the loop takes its cases by plain reference.
        plugin::ActionRunner::resolveActionPaths(c.action, "/w/p-1");
        EXPECT_EQ(c.action.WorkingDir, c.want.WorkingDir);
        EXPECT_EQ(c.action.Playbook, c.want.Playbook);
        EXPECT_EQ(c.action.Inventory, c.want.Inventory);
    }
}

class Substitution : public ::testing::Test {
protected:
    void SetUp() override {
        // Just the source keys of the map serve as placeholder names, so each key used by the
        // tests is listed, along with an empty one and 'k.*', which would match more than itself
        // if it were read as a pattern.
        tmp.Write("p/meta.yaml",
                  "settings:\n  map: {a: x, b: x, c: x, d: x, e: x, f: x, g: x, h: x, "
                  "i: x, j: x, '': x, 'k.*': x}\n");
    }
    testing::TempDir tmp;
};

TEST_F(Substitution, WritesEachKindOfValueAsText) {
    tmp.Write("p/workspace/sub/f.txt",
              "{{a}} {{b}} {{c}} {{d}} {{e}} {{f}} {{g}} {{h}} {{i}} {{j}} {{k.*}} {{kx}} "
              "{{ PersistRootDir }}");
    // Numbers parsed here are floating point, so 1000000 is written as 1e+06, while the same
    // number added below as an integer is written in full. Lists and maps print without commas,
    // map keys are sorted, and null becomes <nil>. The "$1" must arrive literally and not act as a
    // reference to a match.
    base::Value config = *base::json::Parse(
        R"({"a":"text","b":8080,"c":1000000,"d":0.5,"e":true,"f":[1,"x",[2]],"g":{"z":1,"y":"w"},"h":null,"k.*":"lit$1"})");
    config["i"] = std::int64_t{1000000}; // a whole number read from YAML
    config["j"] = 1e-5;
    ASSERT_TRUE(SubstituteWorkspace((tmp / "p").string(), config));
    // {{kx}} stays because "k.*" is compared letter by letter, and PersistRootDir stays because
    // this configuration has no value for it.
    EXPECT_EQ(tmp.Read("p/workspace/sub/f.txt"),
              "text 8080 1e+06 0.5 true [1 x [2]] map[y:w z:1] <nil> 1000000 1e-05 lit$1 {{kx}} "
              "{{ PersistRootDir }}");
}

TEST_F(Substitution, LeavesLinksAndReadOnlyFilesAlone) {
    auto outside = tmp.Write("outside.txt", "{{ a }}");
    tmp.Write("p/workspace/a.txt", "{{ a }}");
    tmp.Write("p/workspace/b.txt", "{{ a }}");
    // Following this link would rewrite a file outside the plugin's workspace, so its target has
    // to keep the placeholder.
    fs::create_symlink(outside, tmp / "p" / "workspace" / "link.txt");
    ::chmod((tmp / "p" / "workspace" / "b.txt").c_str(), 0444);
    // A braced list of pairs that begin with a text makes an object, here {"a":"v"}.
    base::Value config = {{"a", "v"}};

    // The result is not checked at once, because it depends on the user running the test. The
    // failure on b.txt does not undo the change already made to a.txt.
    auto done = SubstituteWorkspace((tmp / "p").string(), config);
    EXPECT_EQ(tmp.Read("outside.txt"), "{{ a }}");
    EXPECT_EQ(tmp.Read("p/workspace/a.txt"), "v");
    EXPECT_EQ(tmp.Mode("p/workspace/a.txt") & 0777, 0644u);
    if (::geteuid() != 0) { // root writes through read-only modes
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message(),
                  "failed to write modified file " + (tmp / "p" / "workspace" / "b.txt").string() +
                      ": open " + (tmp / "p" / "workspace" / "b.txt").string() +
                      ": permission denied");
    }
}

TEST(ReplacePlaceholders, MatchesLikeTheBracePattern) {
    struct Case {
        std::string key;
        std::string in;
        std::string out;
    };
    // In "{{{k}}}" the match takes the inner two braces on each side and leaves "{v}". In "{{
    // k}}" one blank is skipped and the other belongs to the key " k". The key "a}}b" shows that
    // braces inside a key do not end the placeholder early, and a missing closing brace means no
    // match.
    std::vector<Case> cases{
        {"k", "{{k}}{{ k }}{{\tk\n}}", "vvv"},
        {"k", "{{{k}}}", "{v}"},
        {"k", "{{ K }} {{ k} } {k}", "{{ K }} {{ k} } {k}"},
        {" k", "{{  k}}", "v"},      // a key with its own leading blank
        {"k", "{{\vk}}", "{{\vk}}"}, // vertical tab is not white space here
        {"a}}b", "{{a}}b}}", "v"},
        {"k", "{{ k }", "{{ k }"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.in);
        std::string content = c.in;
        // The text is changed in place and the return value tells whether anything was replaced,
        // so it has to be true exactly where the expected text differs from the input.
        EXPECT_EQ(ReplacePlaceholders(content, c.key, "v"), c.in != c.out);
        EXPECT_EQ(content, c.out);
    }
}

} // namespace
} // namespace dorvane::plugin
