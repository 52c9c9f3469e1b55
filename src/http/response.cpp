/*
 * Turns a code, a message and a data writer into the JSON answer of an API call: the apiSuccess
 * and apiError overloads differ only in those three values, and envelope does the encoding.
 */
#include "http/response.hpp"

#include "models/api_response.hpp"

namespace dorvane::http {
namespace {

Response envelope(std::int64_t code, std::string_view message, const DataWriter& writeData) {
    base::json::Writer w;
    models::WriteEnvelope(w, code, message, writeData);
    Response response;
    response.ContentType = kJSONContentType;
    if (w.ok()) {
        response.Body = w.take();
    }
    return response;
}

} // namespace

Response apiSuccess(const DataWriter& writeData) {
    return envelope(0, "success", writeData);
}

Response apiSuccess(const base::json::SortedObject& data) {
    // The lambda borrows `data` without copying it, because envelope has finished writing when
    // this returns.
    return envelope(0, "success", [&](base::json::Writer& w) { data.Write(w); });
}

Response apiSuccess() {
    return envelope(0, "success", nullptr);
}

Response apiError(std::string_view message) {
    return envelope(1, message, nullptr);
}

} // namespace dorvane::http
