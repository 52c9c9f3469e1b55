#include "base/http_client.hpp"

#include "base/format.hpp"
#include "base/value.hpp"

#include <curl/curl.h>

#include <mutex>

namespace dorvane::base {

std::string HttpResponse::Header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (EqualFold(key, name)) {
            return value;
        }
    }
    return {};
}

namespace {

constexpr long kMaxRedirects = 10;
constexpr const char* kProtocols = "http,https";

void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Owns one easy handle and the header list it points to.
class CurlHandle {
public:
    CurlHandle() : handle(curl_easy_init()) {}
    ~CurlHandle() {
        if (list != nullptr) {
            curl_slist_free_all(list);
        }
        if (handle != nullptr) {
            curl_easy_cleanup(handle);
        }
    }
    CurlHandle(const CurlHandle&) = delete;
    CurlHandle& operator=(const CurlHandle&) = delete;

    CURL* get() const { return handle; }

    // Adds "Name: value" to the request headers; false when out of memory.
    bool AddHeader(const std::string& line) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (next == nullptr) {
            return false;
        }
        list = next;
        return true;
    }
    curl_slist* headers() const { return list; }

private:
    CURL* handle;
    curl_slist* list = nullptr;
};

// What the callbacks collect about the answer being received.
struct Exchange {
    HttpResponse response;
    bool hasLocation = false;
    // The final answer's header block is complete; a failure from here on
    // happened while reading its body.
    bool answered = false;
};

std::string_view trimLine(std::string_view text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' ||
                             text.back() == '\t')) {
        text.remove_suffix(1);
    }
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    return text;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const size_t bytes = size * count;
    std::string_view line = trimLine(std::string_view(data, bytes));
    if (line.starts_with("HTTP/")) {
        // A new answer (after an interim 1xx or a redirect) starts afresh.
        ex->response.headers.clear();
        ex->response.body.clear();
        ex->hasLocation = false;
        ex->answered = false;
        ex->response.status = 0;
        if (const auto space = line.find(' '); space != std::string_view::npos) {
            int status = 0;
            for (const char c : line.substr(space + 1, 3)) {
                if (c < '0' || c > '9') {
                    break;
                }
                status = status * 10 + (c - '0');
            }
            ex->response.status = status;
        }
        return bytes;
    }
    if (line.empty()) {
        const int status = ex->response.status;
        // A redirect that will be followed is not the final answer.
        const bool redirect = status >= 300 && status < 400 && ex->hasLocation;
        ex->answered = status >= 200 && !redirect;
        return bytes;
    }
    if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        std::string name(trimLine(line.substr(0, colon)));
        std::string value(trimLine(line.substr(colon + 1)));
        if (EqualFold(name, "Location")) {
            ex->hasLocation = true;
        }
        ex->response.headers.emplace_back(std::move(name), std::move(value));
    }
    return bytes;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    ex->response.body.append(data, size * count);
    return size * count;
}

// "GET" -> "Get", as request errors name the method.
std::string methodWord(std::string_view method) {
    std::string word(method);
    for (size_t i = 0; i < word.size(); ++i) {
        const char c = word[i];
        if (i == 0 && c >= 'a' && c <= 'z') {
            word[i] = static_cast<char>(c - 'a' + 'A');
        } else if (i > 0 && c >= 'A' && c <= 'Z') {
            word[i] = static_cast<char>(c - 'A' + 'a');
        }
    }
    return word;
}

} // namespace

Result<HttpResponse> HttpDo(const HttpRequest& request) {
    initCurlOnce();
    const std::string verb = methodWord(request.method);
    const auto requestError = [&](std::string_view reason) {
        return Errorf("%s %q: %s", verb, request.url, reason);
    };
    CurlHandle curl;
    if (curl.get() == nullptr) {
        return requestError("cannot create a curl handle");
    }
    CURL* h = curl.get();
    Exchange ex;
    char errorText[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, kProtocols);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, kProtocols);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    if (request.timeout.count() > 0) {
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    }
    if (!request.caFile.empty()) {
        curl_easy_setopt(h, CURLOPT_CAINFO, request.caFile.c_str());
    }
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, request.insecureSkipVerify ? 0L : 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, request.insecureSkipVerify ? 0L : 2L);
    if (!request.useEnvironmentProxy) {
        // An empty proxy string turns off the environment's proxy settings.
        curl_easy_setopt(h, CURLOPT_PROXY, "");
    }

    if (request.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        if (request.method == "POST" || !request.body.empty()) {
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
            curl_easy_setopt(
                h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        }
        if (request.method != "POST") {
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
    }
    for (const auto& [name, value] : request.headers) {
        if (!curl.AddHeader(name + ": " + value)) {
            return requestError("out of memory");
        }
    }
    // curl would otherwise wait for "100 Continue" before sending large bodies.
    if (!request.body.empty() && !curl.AddHeader("Expect:")) {
        return requestError("out of memory");
    }
    if (curl.headers() != nullptr) {
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, curl.headers());
    }

    const CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK) {
        std::string reason = errorText[0] != '\0' ? errorText : curl_easy_strerror(code);
        if (ex.answered) {
            return Error(std::move(reason)).With(HttpBodyError{std::move(ex.response)});
        }
        return requestError(reason);
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    ex.response.status = static_cast<int>(status);
    return std::move(ex.response);
}

} // namespace dorvane::base
