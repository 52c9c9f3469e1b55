/*
 * Feeds one raw input through the same body parser and record readers the handlers use, and
 * reports a record that reads successfully but breaks what a handler counts on. FuzzRequestBodies
 * passes checkBodies to the base runner; checkBodies tries each record type in turn on the same
 * parsed value, since one object may satisfy several readers. Records with a written form go on to
 * roundTrip.
 */
#include "api/fuzz_entry.hpp"

#include "api/request_bodies.hpp"
#include "api/validators.hpp"
#include "base/fuzz_entry.hpp"
#include "models/codec.hpp"
#include "models/repo.hpp"
#include "models/scenario.hpp"
#include "plugin/definition.hpp"

#include <string>
#include <string_view>

namespace dorvane::api {

namespace {

using base::fuzz::Fail;

// Null stands for a map the body left out; an array, string or number is rejected.
bool objectOrAbsent(const base::Value& v) {
    return v.is_null() || v.is_object();
}

// Writes `record`, reads the text back and writes again: both texts agree.
template <class R> void roundTrip(std::string_view what, const R& record) {
    // The comparison starts from the server's own text, not from the input, whose key order and
    // spacing may differ legitimately.
    const std::string first = models::ToJSON(record);
    auto again = models::FromJSON<R>(first);
    if (!again) {
        Fail(what, "the JSON form does not read back: " + again.error().message(), first);
    }
    // Reading `*again` relies on Fail above not returning.
    if (const std::string second = models::ToJSON(*again); second != first) {
        Fail(what, "the JSON round trip is not stable", first + "\n---\n" + second);
    }
}

void checkBodies(std::string_view input) {
    http::Request request;
    request.Body = std::string(input);
    auto body = parseBody(request);
    if (!body) {
        return;
    }

    if (CreateTaskRequest task; ReadJSON(*body, task)) {
        if (task.ScenarioID.empty() || !objectOrAbsent(task.Parameters)) {
            Fail("create task body", "read without its scenario or with odd parameters", input);
        }
        // The result is dropped because a refused name is fine; the call is made to catch a crash
        // on odd scenario IDs.
        std::ignore = plugin::ParsePluginNameVersion(task.ScenarioID);
    }
    if (ExecutePluginRequest execute; ReadJSON(*body, execute)) {
        if (execute.Action.empty() || !objectOrAbsent(execute.Config)) {
            Fail("execute plugin body", "read without its action or with odd config", input);
        }
    }
    if (PullRequest pull; ReadJSON(*body, pull)) {
        if (pull.Identifier.empty()) {
            Fail("pull body", "read without its identifier", input);
        }
    }
    if (models::RepoSource source; models::ReadJSON(*body, source)) {
        std::ignore = isSafeID(source.ID);
        roundTrip("repository body", source);
    }
    if (models::Scenario scenario; models::ReadJSON(*body, scenario)) {
        roundTrip("scenario body", scenario);
    }
}

} // namespace

int FuzzRequestBodies(const std::uint8_t* data, std::size_t size) noexcept {
    return base::fuzz::Run("request body", data, size, checkBodies);
}

} // namespace dorvane::api
