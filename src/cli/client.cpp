/*
 * Turns client operations into HTTP exchanges with the server's REST API and decodes the answers
 * into model records. An ordinary request goes through doRequest, which adds the key and transport
 * settings. successEnvelope then checks the answer, and its `data` travels on either as encoded
 * text (parseResponse, call) or as an already parsed value (callData). Errors pass along as
 * base::Result, so the decoding helpers accept a failed call and hand its error on. StreamTask
 * takes its own route because it consumes the body piece by piece while the exchange is running.
 * The functions at the end build a client from command flags and configuration.
 */
#include "cli/client.hpp"

#include "base/files.hpp"
#include "base/format.hpp"
#include "base/json.hpp"
#include "cli/client_config.hpp"
#include "cli/command.hpp"
#include "cli/output.hpp"
#include "config/config.hpp"
#include "models/codec.hpp"

#include <tuple>
#include <utility>

namespace dorvane::cli {

namespace {

using base::json::Keys;

// Applies in getAPIClient when the configuration gives no timeout or one that ParseDuration
// rejects.
constexpr auto kDefaultTimeout = std::chrono::seconds{30};

std::string trimOneSlash(std::string_view url) {
    if (url.ends_with('/')) {
        url.remove_suffix(1);
    }
    return std::string(url);
}

// Gives failures inside `data` their own prefix, which sets them apart from envelope failures,
// reported as "failed to parse response".
base::Error dataError(const base::Error& cause) {
    return base::Errorf("failed to parse response data: %w", cause);
}

// The `data` text of an answer as a value; a missing `data` is no JSON at
// all. A failed request passes its error on, so an operation can hand its
// call straight to a decoder.
base::Result<base::Value> parseData(const base::Result<std::string>& raw) {
    if (!raw) {
        return raw.error();
    }
    // An answer {"code":0} arrives here as empty text and fails, while {"code":0,"data":null}
    // arrives as "null" and succeeds with a null value. The decoders below depend on that
    // difference.
    auto value = base::json::Parse(*raw);
    if (!value) {
        return dataError(value.error());
    }
    return std::move(*value);
}

// Decodes `data` as a whole into R; null gives the empty record.
template <class R> base::Result<R> decodeData(const base::Result<std::string>& raw) {
    auto value = parseData(raw);
    if (!value) {
        return value.error();
    }
    // Value-initialised, because a null `data` returns this record without anything having been
    // read into it.
    R record{};
    if (value->is_null()) {
        return record;
    }
    // The call is unqualified and depends on R, so argument-dependent lookup finds a ReadJSON in
    // R's own namespace. A new record type needs such an overload before it can be decoded here.
    if (auto read = ReadJSON(*value, record); !read) {
        return dataError(read.error());
    }
    return record;
}

// `value` when it is an object or null; otherwise the error of decoding it
// into an object.
base::Result<base::Value> asObject(base::Result<base::Value> value) {
    // Results of both parseData and callData come in here with their errors still inside, so this
    // test must precede any use of `*value`. A success can still hold null, not only an object.
    if (!value) {
        return value.error();
    }
    if (!value->is_null() && !value->is_object()) {
        return dataError(
            base::Errorf("cannot unmarshal %s into an object", base::TypeName(*value)));
    }
    return std::move(*value);
}

// The object that `data` must be, or null when `data` is null.
base::Result<base::Value> dataObject(const base::Result<std::string>& raw) {
    return asObject(parseData(raw));
}

// Decodes each element of the array `list` into R; null gives the empty record.
template <class R> base::Result<std::vector<R>> decodeElements(const base::Value& list) {
    // `list` must already be known to be an array; decodeListMember, decodeList and ListTaskPage
    // check that before calling. One element that fails to decode fails the whole list, so no
    // caller sees a partial result.
    std::vector<R> items;
    items.reserve(list.size());
    for (const auto& element : list) {
        R record{};
        // A null element still takes a place in the result: [{...},null] gives two records, the
        // second empty. ListTaskPage needs this, since it matches tasks to displays by position.
        if (!element.is_null()) {
            if (auto read = ReadJSON(element, record); !read) {
                return dataError(read.error());
            }
        }
        items.push_back(std::move(record));
    }
    return items;
}

// Decodes the member `key` of the `data` object into a list of R.
template <class R>
base::Result<std::vector<R>> decodeListMember(const base::Result<std::string>& raw,
                                              std::string_view key) {
    auto object = dataObject(raw);
    if (!object) {
        return object.error();
    }
    const base::Value* member = base::json::FindFold(*object, key);
    // Leaving the list out and sending null both mean "no items", so neither is an error. A member
    // of another type, such as {"tasks":5}, is refused below with the field's name.
    if (member == nullptr || member->is_null()) {
        return std::vector<R>{};
    }
    if (!member->is_array()) {
        return dataError(base::Errorf("cannot unmarshal %s into field %q of type list",
                                      base::TypeName(*member),
                                      std::string(key)));
    }
    return decodeElements<R>(*member);
}

// Decodes `data` as a list of R.
template <class R> base::Result<std::vector<R>> decodeList(const base::Result<std::string>& raw) {
    auto value = parseData(raw);
    if (!value) {
        return value.error();
    }
    // Here the array is `data` itself, not a member of it. Null counts as an empty list, but a
    // missing `data` has already failed in parseData.
    if (value->is_null()) {
        return std::vector<R>{};
    }
    if (!value->is_array()) {
        return dataError(base::Errorf("cannot unmarshal %s into a list", base::TypeName(*value)));
    }
    return decodeElements<R>(*value);
}

} // namespace

// Stores the URL as given. The factory functions below trim its trailing slash first, and code
// that constructs a client directly has to do the same.
HTTPClient::HTTPClient(std::string url, std::string key, Transport settings)
    : baseURL(std::move(url)), apiKey(std::move(key)), transport(std::move(settings)) {}

// Has three outcomes: a full response, a partial response with `bodyError` set when the body broke
// off, or an error when there is no response to show. A null `body` sends none; otherwise the text
// is copied into the request, so the pointer need only live for the call.
base::Result<RawResponse>
HTTPClient::doRequest(const std::string& method, const std::string& path, const std::string* body) {
    base::HttpRequest request;
    request.method = method;
    request.url = baseURL + path;
    request.headers.emplace_back("Content-Type", "application/json");
    // An empty key means the header is left out altogether, not sent blank.
    if (!apiKey.empty()) {
        request.headers.emplace_back("X-API-Key", apiKey);
    }
    if (body != nullptr) {
        request.body = *body;
    }
    request.timeout = transport.timeout;
    request.caPEM = transport.caPEM;
    request.insecureSkipVerify = transport.skipVerify;
    request.useEnvironmentProxy = transport.useEnvironmentProxy;
    request.http11Only = transport.http11Only;

    auto response = session.Do(request);
    if (!response) {
        // A broken body is no failure at this level: what arrived is kept together with the error,
        // and successEnvelope later reports it as "failed to read response".
        if (const auto* partial = response.error().As<base::HttpBodyError>()) {
            return RawResponse{partial->partial, response.error()};
        }
        return response.error();
    }
    return RawResponse{std::move(*response), std::nullopt};
}

namespace {

// The checked envelope of an answer: an object or null, with code 0; any
// other answer is the error parseResponse reports.
base::Result<base::Value> successEnvelope(const RawResponse& raw) {
    // The order of the checks decides which error is seen. A broken body comes first, so a
    // truncated 500 answer is reported as a read failure. After that only status 200 passes; a 201
    // or 204 is an error too, and its body is not parsed.
    if (raw.bodyError) {
        return base::Errorf("failed to read response: %w", *raw.bodyError);
    }
    if (raw.response.status != 200) {
        return base::Errorf("unexpected HTTP status: %s", raw.response.statusText);
    }
    auto envelope = base::json::Parse(raw.response.body);
    if (!envelope) {
        return base::Errorf("failed to parse response: %w", envelope.error());
    }
    if (!envelope->is_null() && !envelope->is_object()) {
        return base::Errorf("failed to parse response: %w",
                            base::Errorf("cannot unmarshal %s into the response envelope",
                                         base::TypeName(*envelope)));
    }
    // A null envelope skips both reads below and keeps code 0, so it counts as success without
    // `data`.
    std::int64_t code = 0;
    std::string message;
    if (envelope->is_object()) {
        if (auto read = base::json::ReadInt(*envelope, "code", Keys::IgnoreCase, code); !read) {
            return base::Errorf("failed to parse response: %w", read.error());
        }
        if (auto read = base::json::ReadString(*envelope, "message", Keys::IgnoreCase, message);
            !read) {
            return base::Errorf("failed to parse response: %w", read.error());
        }
    }
    // The server can report a failure under HTTP 200: {"code":5,"message":"no such task"} becomes
    // the error "no such task". The message is passed on unchanged, and cancelTask searches it for
    // the server's wording, so rewording it here would break that match.
    if (code == 0) {
        return envelope;
    }
    // The hint is chosen by the message text and appended after it, so a search for the server's
    // own words still finds them.
    if (message.find("API key") != std::string::npos) {
        return base::Error(base::Sprintf(
            "%s (hint: use --api-key flag or set 'server.api_key' in config file)", message));
    }
    return base::Error(message);
}

} // namespace

base::Result<std::string> parseResponse(const RawResponse& raw) {
    auto envelope = successEnvelope(raw);
    if (!envelope) {
        return envelope.error();
    }
    // `data` is looked up only in an object; a null envelope has no members and is treated like
    // one that lacks `data`.
    const base::Value* data =
        envelope->is_object() ? base::json::FindFold(*envelope, "data") : nullptr;
    // Empty text stands for a missing `data`, whereas a null one is encoded as "null". parseData
    // relies on the two staying distinct.
    return data == nullptr ? std::string() : base::json::Encode(*data);
}

// Gives back `data` as text, which the decoders parse a second time; callData avoids that round
// trip for large answers.
base::Result<std::string>
HTTPClient::call(const std::string& method, const std::string& path, const std::string* body) {
    auto raw = doRequest(method, path, body);
    if (!raw) {
        return raw.error();
    }
    return parseResponse(*raw);
}

base::Result<base::Value> HTTPClient::callData(const std::string& method, const std::string& path) {
    auto raw = doRequest(method, path, nullptr);
    if (!raw) {
        return raw.error();
    }
    auto envelope = successEnvelope(*raw);
    if (!envelope) {
        return envelope.error();
    }
    // Kept non-const so that the value can be moved from below.
    base::Value* data = envelope->is_object() ? base::json::FindFold(*envelope, "data") : nullptr;
    if (data == nullptr) {
        return parseData(std::string()); // the error of no JSON at all, as parseData gives it
    }
    // The envelope is local and ends with this function, so its `data` subtree can be moved out
    // instead of copied.
    return std::move(*data);
}

base::Result<std::vector<models::Task>> HTTPClient::ListTasks(const std::string& idFilter) {
    std::string path = "/api/v1/tasks";
    if (!idFilter.empty()) {
        path += "?id=" + idFilter;
    }
    return decodeListMember<models::Task>(call("GET", path), "tasks");
}

// Fallback for clients that implement only ListTasks. It ignores both limits and returns every
// task as one page, so a caller must be ready for more rows than it asked for. `WithDisplays`
// keeps its default, as no displays are fetched.
base::Result<TaskPage> APIClient::ListTaskPage(std::int64_t /*limit*/, std::int64_t /*offset*/) {
    auto tasks = ListTasks("");
    if (!tasks) {
        return tasks.error();
    }
    TaskPage page;
    page.Total = static_cast<std::int64_t>(tasks->size());
    page.Tasks = std::move(*tasks);
    return page;
}

base::Result<TaskPage> HTTPClient::ListTaskPage(std::int64_t limit, std::int64_t offset) {
    std::string path = "/api/v1/tasks?include=display";
    // Zero or less means the parameter is left out and the server decides. The path already has
    // its "?", so both parts join with "&": limit 20 and offset 40 give
    // "?include=display&limit=20&offset=40".
    if (limit > 0) {
        path += "&limit=" + std::to_string(limit);
    }
    if (offset > 0) {
        path += "&offset=" + std::to_string(offset);
    }
    // A page of a large table is large: its data is taken from the answer
    // as parsed, not encoded and read again.
    auto object = asObject(callData("GET", path));
    if (!object) {
        return object.error();
    }
    TaskPage page;
    // With no rows, no task lacks its display, so the page counts as complete with displays. The
    // branch for a missing or null list does the same.
    if (object->is_null()) {
        page.WithDisplays = true;
        return page;
    }
    const base::Value* list = base::json::FindFold(*object, "tasks");
    if (list != nullptr && !list->is_null()) {
        if (!list->is_array()) {
            return dataError(base::Errorf("cannot unmarshal %s into field %q of type list",
                                          base::TypeName(*list),
                                          std::string("tasks")));
        }
        auto tasks = decodeElements<models::Task>(*list);
        if (!tasks) {
            return tasks.error();
        }
        page.Tasks = std::move(*tasks);
        // Assumed true until a row proves otherwise.
        page.WithDisplays = true;
        for (const auto& entry : *list) {
            const auto* display =
                entry.is_object() ? base::json::FindFold(entry, "display") : nullptr;
            // A row without the member shows that the answer does not carry displays, and one such
            // row settles it for the whole page.
            if (display == nullptr) {
                page.WithDisplays = false;
                break;
            }
            std::optional<models::DisplayInfo> info;
            // A null display is different from a missing one: the task simply has none, and an
            // empty optional keeps its place in the list.
            if (!display->is_null()) {
                info.emplace();
                if (auto read = ReadJSON(*display, *info); !read) {
                    return dataError(read.error());
                }
            }
            page.Displays.push_back(std::move(info));
        }
        // `Displays` is either parallel to `Tasks` or empty. If row 1 has a display and row 2 does
        // not, one entry has already been stored and must go, or the indexes would no longer
        // match.
        if (!page.WithDisplays) {
            page.Displays.clear();
        }
    } else {
        page.WithDisplays = true;
    }
    // The row count is only the fallback. For a page of 20 rows with "total":57 the result is 57;
    // without a numeric total it is 20.
    page.Total = static_cast<std::int64_t>(page.Tasks.size());
    if (const base::Value* total = base::json::FindFold(*object, "total");
        total != nullptr && total->is_number()) {
        page.Total = total->get<std::int64_t>();
    }
    return page;
}

// Default for clients without streaming. The StreamUnsupported tag lets a caller recognise this
// case by type, not by the message text, and `onEvent` is not called.
base::Status APIClient::StreamTask(const std::string& /*id*/,
                                   const std::string& /*lastEventID*/,
                                   const std::function<bool(const TaskStreamEvent&)>& /*onEvent*/,
                                   const std::function<bool()>& /*stop*/) {
    return base::Error("task streams are not supported").With(StreamUnsupported{});
}

namespace {
// Ends an exchange from the body callback once the caller has seen enough.
struct StreamDone {};
// The longest error envelope read in place of a stream.
constexpr std::size_t kMaxStreamEnvelope = 1 << 20;
} // namespace

// Success means that `onEvent` asked to stop or that the stream ended under status 200; it does
// not say the task has finished. A 404 carries StreamUnsupported, any other answer that is not a
// stream carries StreamRefused, and a failed exchange returns its own error untagged.
base::Status HTTPClient::StreamTask(const std::string& id,
                                    const std::string& lastEventID,
                                    const std::function<bool(const TaskStreamEvent&)>& onEvent,
                                    const std::function<bool()>& stop) {
    base::HttpRequest request;
    request.url = baseURL + "/api/v1/tasks/" + id + "/stream";
    request.headers.emplace_back("Accept", "text/event-stream");
    if (!apiKey.empty()) {
        request.headers.emplace_back("X-API-Key", apiKey);
    }
    // Sent only when resuming: the header tells the server the last event already received.
    if (!lastEventID.empty()) {
        request.headers.emplace_back("Last-Event-ID", lastEventID);
    }
    // A stream lasts as long as the task: no limit on the whole exchange.
    request.caPEM = transport.caPEM;
    request.insecureSkipVerify = transport.skipVerify;
    request.useEnvironmentProxy = transport.useEnvironmentProxy;
    request.http11Only = transport.http11Only;
    // 1 << 20 is 1,048,576 bytes. The same bound applies to the envelope that the sink below
    // collects.
    request.maxErrorBodyBytes = kMaxStreamEnvelope;
    request.cancelled = stop;
    // Lives outside the sink because pieces from the network need not end where an event ends; an
    // event may begin in one piece and finish in the next.
    EventStreamParser parser;
    // An error envelope comes instead of events: it starts with "{", which
    // no event line does.
    std::string envelope;
    bool isEnvelope = false;
    bool started = false;
    // Captures the locals above by reference, so it must not be kept or run after this function
    // returns.
    request.bodySink = [&](std::string_view piece) -> base::Status {
        // The first byte of the first non-empty piece decides for the whole body. Empty pieces
        // leave the question open, and a later piece that happens to start with "{" changes
        // nothing.
        if (!started && !piece.empty()) {
            started = true;
            isEnvelope = piece.front() == '{';
        }
        if (isEnvelope) {
            // Checked before appending, so the buffer does not grow past the bound: with 1,048,000
            // bytes held, a piece of 1,000 is refused.
            if (envelope.size() + piece.size() > kMaxStreamEnvelope) {
                return base::Error("stream answer too large");
            }
            envelope.append(piece);
            return {};
        }
        for (const auto& event : parser.Feed(piece)) {
            // A sink can end the exchange only by returning an error, so a wanted stop is an error
            // tagged StreamDone. Events still left in this piece are dropped.
            if (!onEvent(event)) {
                return base::Error("stream done").With(StreamDone{});
            }
        }
        return {};
    };
    auto response = session.Do(request);
    if (!response) {
        // Turns the deliberate stop back into success; it has to come before the general error
        // return.
        if (response.error().Is<StreamDone>()) {
            return {};
        }
        return response.error();
    }
    // Tested before the envelope, so a 404 means "no streams" even when its body is a JSON error.
    if (response->status == 404) {
        return base::Error("the server has no task streams").With(StreamUnsupported{});
    }
    if (isEnvelope || response->status != 200) {
        RawResponse raw{std::move(*response), std::nullopt};
        // The sink has consumed the body, so the collected text is put back for parseResponse to
        // check like any other answer.
        if (isEnvelope) {
            raw.response.body = std::move(envelope);
        }
        auto data = parseResponse(raw);
        if (!data) {
            return std::move(data.error()).With(StreamRefused{});
        }
        // Reached when the envelope itself is fine, with status 200 and code 0: a valid answer,
        // yet not the events that were asked for.
        return base::Error("failed to read response: not an event stream").With(StreamRefused{});
    }
    return {};
}

base::Result<models::Task> HTTPClient::GetTask(const std::string& id) {
    return decodeData<models::Task>(call("GET", "/api/v1/tasks/" + id));
}

// Hands `data` on without a model record. A parse error keeps its own text here, without the
// prefix dataError adds.
base::Result<base::Value> HTTPClient::GetQueue() {
    auto data = call("GET", "/api/v1/queue");
    if (!data) {
        return data.error();
    }
    return base::json::Parse(*data);
}

base::Result<models::Task> HTTPClient::CreateTask(const std::string& scenarioID,
                                                  const base::Value& parameters,
                                                  bool forceUpdate) {
    base::json::Writer w;
    w.BeginObject();
    w.Key("force_update");
    w.Bool(forceUpdate);
    w.Key("parameters");
    w.Value(parameters);
    w.Key("scenario_id");
    w.String(scenarioID);
    w.EndObject();
    // Needs a name because `call` takes a pointer to the body.
    const std::string body = w.take();
    return decodeData<models::Task>(call("POST", "/api/v1/tasks", &body));
}

base::Status HTTPClient::ExecuteTask(const std::string& id) {
    auto data = call("POST", "/api/v1/tasks/" + id + "/execute");
    if (!data) {
        return data.error();
    }
    return {};
}

// Returns the task ID and its final status as the server gives them; either may be empty.
// cancelTask then shows the ID it was called with, but takes an empty status as "not cancelled".
base::Result<std::pair<std::string, std::string>> HTTPClient::CancelTask(const std::string& id) {
    auto object = dataObject(call("POST", "/api/v1/tasks/" + id + "/cancel"));
    if (!object) {
        return object.error();
    }
    std::pair<std::string, std::string> answer;
    if (object->is_object()) {
        // Read failures are dropped in both cases: the server has already accepted the request
        // with code 0, so an odd member does not turn the cancel into an error.
        std::ignore =
            base::json::ReadString(*object, "task_id", base::json::Keys::Exact, answer.first);
        std::ignore =
            base::json::ReadString(*object, "status", base::json::Keys::Exact, answer.second);
    }
    return answer;
}

base::Status HTTPClient::DeleteTask(const std::string& id, bool force) {
    std::string path = "/api/v1/tasks/" + id;
    if (force) {
        path += "?force=true";
    }
    auto data = call("DELETE", path);
    if (!data) {
        return data.error();
    }
    return {};
}

base::Result<std::int64_t> HTTPClient::DeleteAllTasks(bool force) {
    auto data = call("DELETE", force ? "/api/v1/tasks?force=true" : "/api/v1/tasks");
    if (!data) {
        return data.error();
    }
    auto object = dataObject(*data);
    if (!object) {
        return object.error();
    }
    // Stays 0 when `data` is null, so that answer reads as "nothing deleted".
    std::int64_t count = 0;
    if (object->is_object()) {
        if (auto read = base::json::ReadInt(*object, "deleted_count", Keys::IgnoreCase, count);
            !read) {
            return dataError(read.error());
        }
    }
    return count;
}

base::Result<std::vector<models::LogEntry>> HTTPClient::GetTaskLogs(const std::string& id) {
    return decodeListMember<models::LogEntry>(call("GET", "/api/v1/tasks/" + id + "/logs"), "logs");
}

base::Result<models::DisplayInfo> HTTPClient::GetDisplayInfo(const std::string& taskID) {
    return decodeData<models::DisplayInfo>(call("GET", "/api/v1/tasks/" + taskID + "/display"));
}

base::Result<std::vector<models::Scenario>> HTTPClient::ListScenarios() {
    return decodeListMember<models::Scenario>(call("GET", "/api/v1/scenarios"), "scenarios");
}

base::Result<models::Scenario> HTTPClient::GetScenario(const std::string& id) {
    return decodeData<models::Scenario>(call("GET", "/api/v1/scenarios/" + id));
}

// The document is sent unchanged under the JSON content type that doRequest sets, so it must
// already be JSON text. UpdateScenario expects the same.
base::Result<models::Scenario> HTTPClient::CreateScenario(const std::string& document) {
    return decodeData<models::Scenario>(call("POST", "/api/v1/scenarios", &document));
}

base::Result<models::Scenario> HTTPClient::UpdateScenario(const std::string& id,
                                                          const std::string& document) {
    return decodeData<models::Scenario>(call("PUT", "/api/v1/scenarios/" + id, &document));
}

base::Status HTTPClient::DeleteScenario(const std::string& id) {
    auto data = call("DELETE", "/api/v1/scenarios/" + id);
    if (!data) {
        return data.error();
    }
    return {};
}

base::Result<bool> HTTPClient::ValidateScenario(const std::string& id) {
    auto data = call("POST", "/api/v1/scenarios/" + id + "/validate");
    if (!data) {
        return data.error();
    }
    auto object = dataObject(*data);
    if (!object) {
        return object.error();
    }
    // False is a regular result, not an error; a null `data` gives it as well. Errors are kept for
    // failed requests and undecodable answers.
    bool valid = false;
    if (object->is_object()) {
        if (auto read = base::json::ReadBool(*object, "valid", Keys::IgnoreCase, valid); !read) {
            return dataError(read.error());
        }
    }
    return valid;
}

base::Result<std::vector<models::PluginInfo>> HTTPClient::ListPlugins() {
    return decodeListMember<models::PluginInfo>(call("GET", "/api/v1/plugins"), "plugins");
}

base::Result<models::PluginDefinition> HTTPClient::GetPlugin(const std::string& name) {
    return decodeData<models::PluginDefinition>(call("GET", "/api/v1/plugins/" + name));
}

base::Result<std::string> HTTPClient::ExecutePlugin(const std::string& name,
                                                    const std::string& action,
                                                    const base::Value& config,
                                                    bool forceUpdate) {
    base::json::Writer w;
    w.BeginObject();
    w.Key("action");
    w.String(action);
    w.Key("config");
    w.Value(config);
    w.Key("force_update");
    w.Bool(forceUpdate);
    w.EndObject();
    const std::string body = w.take();
    auto data = call("POST", "/api/v1/plugins/" + name + "/execute", &body);
    if (!data) {
        return data.error();
    }
    auto object = dataObject(*data);
    if (!object) {
        return object.error();
    }
    std::string taskID;
    std::string executionID;
    if (object->is_object()) {
        if (auto read = base::json::ReadString(*object, "task_id", Keys::IgnoreCase, taskID);
            !read) {
            return dataError(read.error());
        }
        if (auto read =
                base::json::ReadString(*object, "execution_id", Keys::IgnoreCase, executionID);
            !read) {
            return dataError(read.error());
        }
    }
    // Prefers the task ID: task_id "t1" with execution_id "e1" gives "t1", and an empty task_id
    // gives "e1". If the answer has neither, the result is empty, still without an error.
    return taskID.empty() ? executionID : taskID;
}

base::Result<models::TemplateUpdateResult> HTTPClient::TemplateUpdate() {
    return decodeData<models::TemplateUpdateResult>(call("POST", "/api/v1/template/update"));
}

base::Result<std::string> HTTPClient::TemplatePull(const std::string& identifier, bool force) {
    base::json::Writer w;
    w.BeginObject();
    w.Key("force");
    w.Bool(force);
    w.Key("identifier");
    w.String(identifier);
    w.EndObject();
    const std::string body = w.take();
    auto data = call("POST", "/api/v1/template/pull", &body);
    if (!data) {
        return data.error();
    }
    auto object = dataObject(*data);
    if (!object) {
        return object.error();
    }
    // Remains empty when `data` is null, so a caller cannot take a successful result as proof that
    // a checksum came back.
    std::string checksum;
    if (object->is_object()) {
        if (auto read = base::json::ReadString(*object, "sha256", Keys::IgnoreCase, checksum);
            !read) {
            return dataError(read.error());
        }
    }
    return checksum;
}

base::Result<std::vector<models::RepoItem>> HTTPClient::SearchTemplates(const std::string& query) {
    std::string path = "/api/v1/templates/search";
    // Search text is free-form, so it is escaped: "nginx proxy" becomes "?q=nginx+proxy". An empty
    // query leaves the parameter out.
    if (!query.empty()) {
        path += "?q=" + queryEscape(query);
    }
    return decodeList<models::RepoItem>(call("GET", path));
}

base::Result<std::vector<models::RepoItem>> HTTPClient::GetInstalledTemplates() {
    return decodeList<models::RepoItem>(call("GET", "/api/v1/templates/installed"));
}

base::Result<std::vector<models::RepoSource>> HTTPClient::ListRepos() {
    return decodeList<models::RepoSource>(call("GET", "/api/v1/repos"));
}

base::Status HTTPClient::AddRepo(const models::RepoSource& source) {
    base::json::Writer w;
    models::WriteJSON(w, source);
    const std::string body = w.take();
    auto data = call("POST", "/api/v1/repos", &body);
    if (!data) {
        return data.error();
    }
    return {};
}

base::Status HTTPClient::UpdateRepo(const std::string& id, const models::RepoSource& source) {
    base::json::Writer w;
    models::WriteJSON(w, source);
    const std::string body = w.take();
    auto data = call("PUT", "/api/v1/repos/" + id, &body);
    if (!data) {
        return data.error();
    }
    return {};
}

base::Status HTTPClient::DeleteRepo(const std::string& id) {
    auto data = call("DELETE", "/api/v1/repos/" + id);
    if (!data) {
        return data.error();
    }
    return {};
}

// Sets only the timeout; the other transport settings keep the defaults of Transport.
std::unique_ptr<HTTPClient>
NewHTTPClient(std::string_view baseURL, std::string apiKey, std::chrono::milliseconds timeout) {
    Transport transport;
    transport.timeout = timeout;
    return std::make_unique<HTTPClient>(trimOneSlash(baseURL), std::move(apiKey), transport);
}

// Fails before any request is made if the CA file cannot be read or holds no certificate. An empty
// `caFile` is allowed and leaves the transport's CA text unset.
base::Result<std::unique_ptr<HTTPClient>> NewHTTPClientWithTLS(std::string_view baseURL,
                                                               std::chrono::milliseconds timeout,
                                                               std::string apiKey,
                                                               const std::string& caFile,
                                                               bool skipVerify) {
    Transport transport;
    transport.timeout = timeout;
    if (!caFile.empty()) {
        auto text = base::ReadFile(caFile);
        if (!text) {
            return base::Errorf("failed to read CA certificate file: %w", text.error());
        }
        base::PEMCertificates pool = base::ParsePEMCertificates(*text);
        // A file can be readable and still contain no PEM certificate; without this check the
        // mistake would surface only later, when a connection is made.
        if (pool.count == 0) {
            return base::Errorf("failed to parse CA certificate file: %s", caFile);
        }
        transport.caPEM = std::move(pool.pem);
    }
    transport.skipVerify = skipVerify;
    // A transport built for these TLS settings and otherwise plain: no proxy,
    // HTTP/1.1.
    transport.useEnvironmentProxy = false;
    transport.http11Only = true;
    return std::make_unique<HTTPClient>(trimOneSlash(baseURL), std::move(apiKey), transport);
}

std::unique_ptr<APIClient> getAPIClient(const Invocation& inv) {
    const config::ClientSection& cfg = GetClientConfig().Client;

    // Flags win over the configuration file, except that a --server equal to
    // the flag's own default cannot be told from an omitted one and defers.
    std::string baseURL = inv.GetString("server");
    if (baseURL.empty() || baseURL == config::kDefaultServerURL) {
        baseURL = cfg.ServerURL;
    }
    std::chrono::milliseconds timeout = kDefaultTimeout;
    // A timeout that does not parse keeps the 30 seconds without a message. Rounding up matters
    // because 0 means no limit: 500 microseconds become 1 ms, 1500 become 2 ms, and -5s becomes 0.
    if (!cfg.Timeout.empty()) {
        if (auto parsed = base::ParseDuration(cfg.Timeout)) {
            // Negative limits mean none, like zero; sub-millisecond ones stay limits.
            timeout = parsed->count() <= 0 ? std::chrono::milliseconds{0}
                                           : std::chrono::ceil<std::chrono::milliseconds>(*parsed);
        }
    }
    std::string apiKey = inv.GetString("api-key");
    if (apiKey.empty()) {
        apiKey = cfg.APIKey;
    }
    std::string caFile = inv.GetString("tls-ca");
    if (caFile.empty()) {
        caFile = cfg.TLS.CA;
    }
    // Either source can switch this on. The flag cannot switch off what the configuration has set.
    const bool skipVerify = inv.GetBool("tls-skip-verify") || cfg.TLS.SkipVerify;

    if (!caFile.empty() || skipVerify) {
        // The key is copied here, not moved, because the fallback below still needs it if this
        // attempt fails.
        auto client = NewHTTPClientWithTLS(baseURL, timeout, apiKey, caFile, skipVerify);
        if (client) {
            return std::move(*client);
        }
        PrintWarning("TLS configuration error: %v, falling back to default client", client.error());
    }
    return NewHTTPClient(baseURL, std::move(apiKey), timeout);
}

// Escapes for a query string, where "+" stands for a space; in a path "+" is a literal plus, so
// the result does not fit there. It works byte by byte, so a UTF-8 "é" (C3 A9) becomes "%C3%A9".
std::string queryEscape(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // Where char is signed, bytes from 0x80 up are negative, and the shift below would then
        // index outside the digit table. As unsigned, 0xC3 splits into 12 and 3, giving "C3".
        const auto c = static_cast<unsigned char>(ch);
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~';
        if (keep) {
            out += ch;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

} // namespace dorvane::cli
