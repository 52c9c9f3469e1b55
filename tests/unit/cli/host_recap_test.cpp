/*
 * Feeds hand-built tasks to PrintHostRecap through a string stream and compares the text it
 * writes. A task is assembled from steps, each holding the counts of the hosts it touched, so a
 * test states only numbers and the expected table. The first two tests compare the whole output,
 * which pins the leading blank line, the column widths and the trailing spaces of the last column
 * as well as the sums.
 */
#include "cli/host_recap.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace dorvane::cli {
namespace {

models::PluginExecution step(std::map<std::string, models::HostCounts> hosts) {
    models::PluginExecution e;
    e.Name = "web";
    e.Hosts = std::move(hosts);
    return e;
}

std::string recap(const models::Task& task) {
    std::ostringstream out;
    PrintHostRecap(out, task);
    return out.str();
}

TEST(HostRecap, SumsStepsPerHostAndNamesFailedAndUnreachableHosts) {
    models::Task task;
    // h1 occurs in two steps and gets one row with the sums: OK 3 + 2 = 5 and CHANGED 1 + 2 = 3.
    // The empty step adds nothing. h0 has both failures and an unreachable count, so both closing
    // lists name it.
    task.PluginExecutions = {
        step({{"h1", {.Ok = 3, .Changed = 1, .Skipped = 2, .Rescued = 1}},
              {"h2", {.Ok = 1, .Failed = 1}},
              {"web-3", {.Unreachable = 1}}}),
        step({}),
        step({{"h1", {.Ok = 2, .Changed = 2}}, {"h0", {.Failed = 2, .Unreachable = 1}}}),
    };
    EXPECT_EQ(recap(task),
              "\n"
              "HOST   OK  CHANGED  FAILED  UNREACHABLE  SKIPPED\n"
              "h0     0   0        2       1            0      \n"
              "h1     5   3        0       0            2      \n"
              "h2     1   0        1       0            0      \n"
              "web-3  0   0        0       1            0      \n"
              "Failed hosts: h0, h2\n"
              "Unreachable hosts: h0, web-3\n");
}

TEST(HostRecap, NothingWithoutHostCountsAndNoNamesWhenAllWentWell) {
    models::Task task;
    EXPECT_EQ(recap(task), "");
    task.PluginExecutions = {step({}), step({})};
    EXPECT_EQ(recap(task), "");

    task.PluginExecutions = {step({{"h1", {.Ok = 1}}})};
    EXPECT_EQ(recap(task),
              "\n"
              "HOST  OK  CHANGED  FAILED  UNREACHABLE  SKIPPED\n"
              "h1    1   0        0       0            0      \n");
}

TEST(HostRecap, ControlCharactersInHostNamesAreWrittenOut) {
    models::Task task;
    task.PluginExecutions = {step({{"evil\x1b[2J", {.Failed = 1}}})};
    const std::string text = recap(task);
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    EXPECT_NE(text.find("Failed hosts: evil\\x1b[2J\n"), std::string::npos) << text;
}

} // namespace
} // namespace dorvane::cli
