/*
 * Turns the raw target of a request into a decoded path and query parameters, and answers lookups
 * on headers, query and route parameters. ParseTarget fills the request first; the query accessors
 * then only scan the list it built, in the order the client sent. Header names match without
 * regard to case, while query and route parameter names must match exactly. The client address is
 * worked out on demand from the forwarding headers, with the peer address as the fallback.
 */
#include "http/request.hpp"

#include "base/format.hpp"
#include "base/value.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>

namespace dorvane::http {
namespace {

// Returns 0 to 15, or -1 for anything but a hex digit, which unescape uses to reject the escape.
int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

enum class Plus { Keep, Space };

// Decodes %XX escapes (and '+' as a blank in query text); nothing on a
// malformed escape.
std::optional<std::string> unescape(std::string_view text, Plus plus) {
    std::string out;
    // Decoding never lengthens the text, so this one reservation is enough.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // Both digits must exist: "%41" passes with 2 < 3, "%4" fails with 2 >= 2.
            if (i + 2 >= text.size()) {
                return std::nullopt;
            }
            int hi = hexValue(text[i + 1]);
            int lo = hexValue(text[i + 2]);
            if (hi < 0 || lo < 0) {
                return std::nullopt;
            }
            out.push_back(static_cast<char>(hi * 16 + lo));
            // Skips the two digits, so decoded output is never scanned again: "%2541" becomes
            // "%41", not "A".
            i += 2;
        } else if (c == '+' && plus == Plus::Space) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Splits before decoding, so an escaped separator stays part of its text: "a=1&b=x%26y&c" gives
// a="1", b="x&y" and c="". Repeated names are kept in order.
void parseQuery(std::string_view query, HeaderList& out) {
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) {
            continue;
        }
        // Only the first '=' separates: "k=a=b" gives the value "a=b".
        auto eq = pair.find('=');
        std::string_view name = pair.substr(0, eq);
        std::string_view value =
            eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
        // Semicolons used to separate pairs too; a name holding one is ambiguous, so it is dropped.
        if (name.find(';') != std::string_view::npos) {
            continue;
        }
        auto n = unescape(name, Plus::Space);
        auto v = unescape(value, Plus::Space);
        // A malformed escape costs only its own pair; the rest of the query is still read.
        if (!n || !v) {
            continue;
        }
        out.emplace_back(std::move(*n), std::move(*v));
    }
}

bool isIP(const std::string& text) {
    // Sized for IPv6, the larger of the two forms inet_pton may write here.
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, text.c_str(), buf) == 1 ||
           inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// The address a forwarding header names for the original client: every
// hop must be a valid address (else the header is not believed) and the
// leftmost one is the client.
std::optional<std::string> forwardedClient(std::string_view header) {
    if (header.empty()) {
        return std::nullopt;
    }
    std::vector<std::string> hops;
    while (true) {
        auto comma = header.find(',');
        // Empty hops are kept, so a trailing comma makes the whole header fail the address check
        // below.
        hops.emplace_back(trimBlanks(header.substr(0, comma)));
        if (comma == std::string_view::npos) {
            break;
        }
        header.remove_prefix(comma + 1);
    }
    for (const auto& hop : hops) {
        if (!isIP(hop)) {
            return std::nullopt;
        }
    }
    return hops.front();
}

} // namespace

// Keeps earlier fields of the same name, and Get goes on returning the first of them; Set replaces
// them all.
void Headers::Add(std::string name, std::string value) {
    fields.emplace_back(std::move(name), std::move(value));
}

void Headers::Set(std::string_view name, std::string value) {
    std::erase_if(fields, [&](const auto& f) { return base::EqualFold(f.first, name); });
    fields.emplace_back(std::string(name), std::move(value));
}

// Absent and empty headers look alike here; Has tells them apart. The view points into the stored
// value, so it must not outlive a change to the list.
std::string_view Headers::Get(std::string_view name) const {
    for (const auto& [k, v] : fields) {
        if (base::EqualFold(k, name)) {
            return v;
        }
    }
    return {};
}

bool Headers::Has(std::string_view name) const {
    return std::any_of(fields.begin(), fields.end(), [&](const auto& f) {
        return base::EqualFold(f.first, name);
    });
}

std::string Request::Query(std::string_view name) const {
    return GetQuery(name).value_or(std::string{});
}

// The first of several equal names wins; nullopt means absent, while "?a" gives an empty string.
std::optional<std::string> Request::GetQuery(std::string_view name) const {
    for (const auto& [k, v] : QueryParams) {
        if (k == name) {
            return v;
        }
    }
    return std::nullopt;
}

std::vector<std::string> Request::QueryArray(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& [k, v] : QueryParams) {
        if (k == name) {
            values.push_back(v);
        }
    }
    return values;
}

std::string Request::Param(std::string_view name) const {
    for (const auto& [k, v] : Params) {
        if (k == name) {
            return v;
        }
    }
    return {};
}

std::string Request::ClientIP() const {
    // The order is the priority: X-Real-IP is consulted only when X-Forwarded-For is absent or
    // holds an invalid hop.
    for (std::string_view header : {"X-Forwarded-For", "X-Real-IP"}) {
        if (auto ip = forwardedClient(Header.Get(header))) {
            return *ip;
        }
    }
    return RemoteIP;
}

// The request is written only after all checks have passed, so a failed call leaves it unchanged.
base::Status ParseTarget(std::string_view target, Request& request) {
    std::string_view rest = target;
    if (!rest.starts_with('/')) {
        // Absolute form, as proxies send it: drop scheme and authority.
        auto scheme = rest.find("://");
        if (scheme == std::string_view::npos || scheme == 0) {
            return base::Errorf("invalid request target %q", target);
        }
        rest.remove_prefix(scheme + 3);
        auto slash = rest.find_first_of("/?");
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    }
    // Split before decoding, so "%3F" in the path becomes a literal '?' there and starts no query.
    auto question = rest.find('?');
    std::string_view rawPath = rest.substr(0, question);
    std::string_view rawQuery =
        question == std::string_view::npos ? std::string_view{} : rest.substr(question + 1);
    auto path = unescape(rawPath, Plus::Keep);
    if (!path) {
        return base::Errorf("invalid URL escape in %q", rawPath);
    }
    request.Target = std::string(target);
    request.Path = path->empty() ? std::string("/") : std::move(*path);
    request.RawQuery = std::string(rawQuery);
    // parseQuery only appends, so pairs from an earlier target must go first.
    request.QueryParams.clear();
    parseQuery(rawQuery, request.QueryParams);
    return {};
}

} // namespace dorvane::http
