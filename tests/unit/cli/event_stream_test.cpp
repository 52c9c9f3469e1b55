// The framing of task streams: what the server writes (api::FormatEvent) is
// read back by the client's parser byte for byte, however it is cut up.

#include "api/task_stream.hpp"
#include "cli/event_stream.hpp"

#include <gtest/gtest.h>

namespace dorvane::cli {
namespace {

// Each parameter is one payload that must survive the round trip.
class Framing : public ::testing::TestWithParam<std::string> {};

TEST_P(Framing, DataComesBackExactly) {
    const std::string& data = GetParam();
    // The comment block between the two events must not produce an event of its own.
    const std::string wire = api::FormatEvent("output", "3:17:0", data) + ": keep-alive\n\n" +
                             api::FormatEvent("end", "", "{}");
    EventStreamParser whole;
    auto events = whole.Feed(wire);
    ASSERT_EQ(events.size(), 2U);
    EXPECT_EQ(events[0].Event, "output");
    EXPECT_EQ(events[0].ID, "3:17:0");
    EXPECT_EQ(events[0].Data, data);
    EXPECT_EQ(events[1].Event, "end");
    // The first event's ID must not carry over to the next one.
    EXPECT_EQ(events[1].ID, "");

    EventStreamParser piecewise;
    std::vector<TaskStreamEvent> oneByOne;
    for (char c : wire) {
        // The view covers a single loop variable that is gone on the next turn, so the parser must
        // keep its own copy of an unfinished line.
        for (auto& e : piecewise.Feed(std::string_view(&c, 1))) {
            oneByOne.push_back(std::move(e));
        }
    }
    ASSERT_EQ(oneByOne.size(), 2U);
    EXPECT_EQ(oneByOne[0].Data, data);
}

// The empty text must still arrive as an event, unlike the block without any data line in the next
// test. Payload lines that resemble fields or comments must come back as plain data.
INSTANTIATE_TEST_SUITE_P(Texts,
                         Framing,
                         ::testing::Values("",
                                           "one line\n",
                                           "no line end",
                                           "\n",
                                           "\n\n\n",
                                           "a\n\nb\n",
                                           "data: looks like a field\nevent: end\n",
                                           ": looks like a comment\n",
                                           "tab\tand carriage return\r\n",
                                           "caf\xc3\xa9 \xe2\x9c\x93\n"));

TEST(EventStreamParser, FieldsWithoutSpaceCommentsAndUnknownFields) {
    EventStreamParser parser;
    // Only the first colon separates name from value, so "id:1:2" gives the ID 1:2.
    auto events = parser.Feed(":comment\nevent:status\nretry: 5\nid:1:2\ndata:x\n\n"
                              "event: ignored without data\n\n");
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].Event, "status");
    EXPECT_EQ(events[0].ID, "1:2");
    EXPECT_EQ(events[0].Data, "x");
}

} // namespace
} // namespace dorvane::cli
