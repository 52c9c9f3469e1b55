#include "base/http_session.hpp"

#include "base/format.hpp"
#include "base/value.hpp"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <mutex>
#include <optional>

namespace dorvane::base {

namespace {

constexpr long kMaxRedirects = 10;
constexpr const char* kProtocols = "http,https";

void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The request headers of one exchange; curl only borrows the list.
class HeaderList {
public:
    HeaderList() = default;
    ~HeaderList() {
        if (list != nullptr) {
            curl_slist_free_all(list);
        }
    }
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;

    // Adds "Name: value"; false when out of memory.
    bool Add(const std::string& line) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (next == nullptr) {
            return false;
        }
        list = next;
        return true;
    }
    curl_slist* get() const { return list; }

private:
    curl_slist* list = nullptr;
};

// What the callbacks collect about the answer being received.
struct Exchange {
    const HttpRequest* request = nullptr;
    HttpResponse response;
    bool hasLocation = false;
    // The final answer's header block is complete; a failure from here on
    // happened while reading its body.
    bool answered = false;
    // Bytes of the current answer's body seen so far, kept or streamed.
    std::size_t bodyBytes = 0;
    // Why a callback ended the transfer: the error to report, or (for an
    // error body cut at its limit) none, the answer being complete as kept.
    std::optional<Error> stopped;
    bool cutErrorBody = false;
};

bool isSuccess(int status) {
    return status >= 200 && status < 300;
}

Error tooLarge(std::size_t limit) {
    return Errorf("response body exceeds %d bytes", limit).With(HttpBodyTooLarge{limit});
}

// The Content-Length of the answer, when it carries a plain decimal one.
std::optional<std::size_t> declaredLength(const HttpResponse& response) {
    const std::string text = response.Header("Content-Length");
    if (text.empty() || text.size() > 19) {
        return std::nullopt;
    }
    std::size_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::size_t>(c - '0');
    }
    return value;
}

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

// Reason phrases for status lines that carry none (HTTP/2 has no reason).
std::string_view reasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    default:
        return "";
    }
}

// "HTTP/1.1 404 Not Found" -> status 404, text "404 Not Found".
void readStatusLine(std::string_view line, HttpResponse& response) {
    response.status = 0;
    response.statusText.clear();
    const auto space = line.find(' ');
    if (space == std::string_view::npos) {
        return;
    }
    const std::string_view rest = trimLine(line.substr(space + 1));
    int status = 0;
    for (const char c : rest.substr(0, 3)) {
        if (c < '0' || c > '9') {
            break;
        }
        status = status * 10 + (c - '0');
    }
    response.status = status;
    response.statusText = std::string(rest);
    if (rest.find(' ') == std::string_view::npos) {
        if (const auto reason = reasonPhrase(status); !reason.empty()) {
            response.statusText += ' ';
            response.statusText += reason;
        }
    }
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const size_t bytes = size * count;
    std::string_view line = trimLine(std::string_view(data, bytes));
    if (line.starts_with("HTTP/")) {
        // A new answer (after an interim 1xx or a redirect) starts afresh.
        ex->response.headers.clear();
        ex->response.body.clear();
        ex->response.bodyTruncated = false;
        ex->hasLocation = false;
        ex->answered = false;
        ex->bodyBytes = 0;
        readStatusLine(line, ex->response);
        return bytes;
    }
    if (line.empty()) {
        const int status = ex->response.status;
        // A redirect that will be followed is not the final answer.
        const bool redirect = status >= 300 && status < 400 && ex->hasLocation;
        ex->answered = status >= 200 && !redirect;
        // A body announced longer than allowed is refused before any of it is read.
        const std::size_t limit = ex->request->maxBodyBytes;
        if (ex->answered && isSuccess(status) && limit > 0) {
            if (const auto length = declaredLength(ex->response); length && *length > limit) {
                ex->stopped = tooLarge(limit);
                return 0;
            }
        }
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

// Returning fewer bytes than given makes curl end the transfer with
// CURLE_WRITE_ERROR; `stopped` or `cutErrorBody` then says why.
size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const HttpRequest& request = *ex->request;
    const size_t bytes = size * count;
    std::string_view piece(data, bytes);
    if (!isSuccess(ex->response.status)) {
        const std::size_t limit = request.maxErrorBodyBytes;
        if (limit > 0 && ex->response.body.size() + piece.size() > limit) {
            ex->response.body.append(piece.substr(0, limit - ex->response.body.size()));
            ex->response.bodyTruncated = true;
            ex->cutErrorBody = true;
            return 0;
        }
        ex->response.body.append(piece);
        return bytes;
    }
    ex->bodyBytes += bytes;
    if (request.maxBodyBytes > 0 && ex->bodyBytes > request.maxBodyBytes) {
        ex->stopped = tooLarge(request.maxBodyBytes);
        return 0;
    }
    if (request.bodySink) {
        if (auto taken = request.bodySink(piece); !taken) {
            ex->stopped = std::move(taken.error());
            return 0;
        }
        return bytes;
    }
    ex->response.body.append(piece);
    return bytes;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* ex = static_cast<Exchange*>(user);
    if (ex->request->cancelled && ex->request->cancelled()) {
        ex->stopped = Error("request cancelled").With(HttpCancelled{});
        return 1;
    }
    return 0;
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

// Trust settings of one request. A CA bundle replaces the system's trust
// store completely: curl would otherwise still consult its built-in
// certificate directory next to the bundle.
void setTrust(CURL* h, const HttpRequest& request) {
    if (!request.caPEM.empty()) {
        curl_blob blob{};
        blob.data = const_cast<char*>(request.caPEM.data());
        blob.len = request.caPEM.size();
        blob.flags = CURL_BLOB_COPY;
        curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
        curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    } else if (!request.caFile.empty()) {
        curl_easy_setopt(h, CURLOPT_CAINFO, request.caFile.c_str());
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, request.insecureSkipVerify ? 0L : 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, request.insecureSkipVerify ? 0L : 2L);
}

} // namespace

struct HttpSession::Handle {
    CURL* curl = nullptr;

    Handle() : curl(curl_easy_init()) {}
    ~Handle() {
        if (curl != nullptr) {
            curl_easy_cleanup(curl);
        }
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

HttpSession::HttpSession() {
    initCurlOnce();
    handle = std::make_unique<Handle>();
}

HttpSession::~HttpSession() = default;
HttpSession::HttpSession(HttpSession&&) noexcept = default;
HttpSession& HttpSession::operator=(HttpSession&&) noexcept = default;

Result<HttpResponse> HttpSession::Do(const HttpRequest& request) {
    const std::string verb = methodWord(request.method);
    const auto requestError = [&](std::string_view reason) {
        return Errorf("%s %q: %s", verb, request.url, reason);
    };
    if (!handle || handle->curl == nullptr) {
        return requestError("cannot create a curl handle");
    }
    CURL* h = handle->curl;
    // Options of the previous request must not leak into this one; the reset
    // keeps the open connections, which is the point of a session.
    curl_easy_reset(h);
    Exchange ex;
    ex.request = &request;
    HeaderList headers;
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
    if (request.cancelled) {
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }
    if (request.timeout.count() > 0) {
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    }
    setTrust(h, request);
    if (!request.useEnvironmentProxy) {
        // An empty proxy string turns off the environment's proxy settings.
        curl_easy_setopt(h, CURLOPT_PROXY, "");
    }
    if (request.http11Only) {
        curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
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
        if (!headers.Add(name + ": " + value)) {
            return requestError("out of memory");
        }
    }
    // curl would otherwise wait for "100 Continue" before sending large bodies.
    if (!request.body.empty() && !headers.Add("Expect:")) {
        return requestError("out of memory");
    }
    if (headers.get() != nullptr) {
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    }

    const CURLcode code = curl_easy_perform(h);
    // The list dies with this call; the handle must not keep pointing at it.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    if (ex.stopped) {
        return std::move(*ex.stopped);
    }
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && ex.cutErrorBody)) {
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

PEMCertificates ParsePEMCertificates(std::string_view text) {
    PEMCertificates found;
    BIO* in = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    BIO* out = BIO_new(BIO_s_mem());
    if (in == nullptr || out == nullptr) {
        BIO_free(in);
        BIO_free(out);
        return found;
    }
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long length = 0;
        if (PEM_read_bio(in, &name, &header, &data, &length) != 1) {
            break; // no further block
        }
        if (std::string_view(name) == "CERTIFICATE" && std::string_view(header).empty()) {
            const unsigned char* cursor = data;
            if (X509* cert = d2i_X509(nullptr, &cursor, length); cert != nullptr) {
                if (PEM_write_bio_X509(out, cert) == 1) {
                    ++found.count;
                }
                X509_free(cert);
            }
        }
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
    char* bytes = nullptr;
    const long size = BIO_get_mem_data(out, &bytes);
    if (size > 0) {
        found.pem.assign(bytes, static_cast<std::size_t>(size));
    }
    BIO_free(in);
    BIO_free(out);
    // The end of input is reported as an error; it must not reach the next
    // TLS handshake's error text.
    ERR_clear_error();
    return found;
}

} // namespace dorvane::base
