/*
 * Pins the exact message for an ID prefix that fits several items or none, and shows that the
 * error keeps its type. The table compares both Text() and the message of the base::Error made
 * from the same value, so the two can't drift apart. A separate test wraps such an error and gets
 * the typed payload back.
 */
#include "base/format.hpp"
#include "models/ambiguous_id_error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dorvane::models {
namespace {

struct TextCase {
    std::string name;
    AmbiguousIDError error;
    std::string want;
};

class AmbiguousIDErrorTest : public testing::TestWithParam<TextCase> {};

TEST_P(AmbiguousIDErrorTest, Text) {
    EXPECT_EQ(GetParam().error.Text(), GetParam().want);
    EXPECT_EQ(MakeAmbiguousIDError(GetParam().error).message(), GetParam().want);
}

// Columns are joined by two spaces and aren't padded. An empty name still takes its place, so
// "ab12", "" and "task" give four spaces between ID and kind. The heading takes its plural from
// the first match alone, even if later matches are of another kind.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    AmbiguousIDErrorTest,
    testing::Values(
        TextCase{"two_tasks",
                 {"ab", {{"ab12", "", "task"}, {"ab34", "", "task"}}},
                 "ambiguous ID \"ab\": matches 2 tasks:\n"
                 "  ab12    task\n"
                 "  ab34    task\n"
                 "Use more characters to make it unique"},
        TextCase{"named_plugins",
                 {"0a",
                  {{"0a1", "Nginx", "plugin"}, {"0a2", "redis", "plugin"}, {"0a3", "x", "plugin"}}},
                 "ambiguous ID \"0a\": matches 3 plugins:\n"
                 "  0a1  Nginx  plugin\n"
                 "  0a2  redis  plugin\n"
                 "  0a3  x  plugin\n"
                 "Use more characters to make it unique"},
        TextCase{"kind_of_first_match_names_the_list",
                 {"w", {{"web", "web", "scenario"}, {"w1", "", "task"}}},
                 "ambiguous ID \"w\": matches 2 scenarios:\n"
                 "  web  web  scenario\n"
                 "  w1    task\n"
                 "Use more characters to make it unique"},
        TextCase{"no_matches", {"x", {}}, "ambiguous ID \"x\": no matches found"},
        TextCase{"input_is_quoted_and_escaped",
                 {"a\"b\\\n部", {}},
                 "ambiguous ID \"a\\\"b\\\\\\n部\": no matches found"}),
    [](const auto& param) { return param.param.name; });

TEST(AmbiguousIDErrorTypeTest, RecognisedByTypeThroughWrapping) {
    const base::Error err =
        MakeAmbiguousIDError({"ab", {{"ab1", "", "task"}, {"ab2", "", "task"}}});
    const base::Error wrapped = base::Errorf("failed to get task: %w", err);
    // The lookup must see through the outer message added by %w and still find the original input
    // and both matches.
    const auto* payload = wrapped.As<AmbiguousIDError>();
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(payload->Input, "ab");
    EXPECT_EQ(payload->Matches.size(), 2U);
    // Recognition depends on the payload's type: a plain error with the same wording doesn't
    // count.
    EXPECT_FALSE(base::Error("ambiguous ID \"ab\": no matches found").Is<AmbiguousIDError>());
}

} // namespace
} // namespace dorvane::models
