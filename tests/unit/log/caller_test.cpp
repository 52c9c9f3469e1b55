/*
 * Checks how a compiler's function signature is cut down to the dotted name shown in log lines,
 * and how a source location gives its base file name. A table feeds literal signatures to
 * FunctionName, so spellings of different compilers are covered whichever one builds the test. A
 * last test uses the real location of its own body, which ties the table to what the current
 * compiler produces.
 */
#include "log/caller.hpp"

#include <gtest/gtest.h>

#include <string>

namespace dorvane::log {
namespace {

struct NameCase {
    std::string name;
    // A full signature, including return type, parameters and qualifiers; parentheses may come
    // before the name, as in a function that returns a function pointer.
    std::string signature;
    // The leading dorvane namespace, anonymous namespaces, template arguments and parameter lists
    // are gone, and the separators are dots. An empty signature gives an empty name.
    std::string want;
};

class FunctionNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(FunctionNameTest, GivesModuleTypeMethod) {
    // Each lambda level adds ".func1": "dorvane::task::Executor::Run()::<lambda()>::<lambda(int)>"
    // becomes "task.Executor.Run.func1.func1".
    EXPECT_EQ(FunctionName(GetParam().signature), GetParam().want);
}

// Signatures as g++ spells them in std::source_location::function_name(),
// plus clang's spelling of anonymous namespaces.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    FunctionNameTest,
    ::testing::Values(
        NameCase{"method_with_template_return",
                 "dorvane::base::Result<std::__cxx11::basic_string<char> > "
                 "dorvane::storage::FileStorage::GetTask(const std::string&) const",
                 "storage.FileStorage.GetTask"},
        NameCase{"virtual_method",
                 "virtual void dorvane::server::Server::Start()",
                 "server.Server.Start"},
        NameCase{"constructor",
                 "dorvane::storage::FileStorage::FileStorage()",
                 "storage.FileStorage.FileStorage"},
        NameCase{"template_with_clause",
                 "std::map<int, int> dorvane::server::Router<Handler>::Add(T) [with T = int; "
                 "Handler = void(int)]",
                 "server.Router.Add"},
        NameCase{"lambda",
                 "dorvane::storage::FileStorage::GetTask(const std::string&) const::<lambda()>",
                 "storage.FileStorage.GetTask.func1"},
        NameCase{"nested_lambda",
                 "dorvane::task::Executor::Run()::<lambda()>::<lambda(int)>",
                 "task.Executor.Run.func1.func1"},
        NameCase{"comparison_operator",
                 "bool dorvane::models::Task::operator<(const dorvane::models::Task&) const",
                 "models.Task.operator<"},
        NameCase{"call_operator",
                 "void dorvane::plugin::Runner::operator()()",
                 "plugin.Runner.operator()"},
        NameCase{"returns_function_pointer",
                 "static const char* (* dorvane::cli::Table::fp())(int)",
                 "cli.Table.fp"},
        NameCase{"anonymous_namespace",
                 "void dorvane::storage::{anonymous}::atomicWrite()",
                 "storage.atomicWrite"},
        NameCase{"clang_anonymous_namespace",
                 "void dorvane::storage::(anonymous namespace)::atomicWrite()",
                 "storage.atomicWrite"},
        NameCase{"test_body",
                 "virtual void {anonymous}::LoggerTest_Foo_Test::TestBody()",
                 "LoggerTest_Foo_Test.TestBody"},
        NameCase{"outside_our_namespace", "int main(int, char**)", "main"},
        NameCase{"empty", "", ""}),
    [](const auto& param) { return param.param.name; });

TEST(FunctionNameTest, NamesThisTest) {
    // GoogleTest turns a test into a class named after suite and test with "_Test" at the end,
    // whose TestBody holds this code. Renaming the suite, the test or the namespace changes the
    // expected text.
    EXPECT_EQ(FunctionName(std::source_location::current().function_name()),
              "log.FunctionNameTest_NamesThisTest_Test.TestBody");
    EXPECT_EQ(FileBaseName(std::source_location::current()), "caller_test.cpp");
}

} // namespace
} // namespace dorvane::log
