/*
 * Serves scripted answers from threads inside the test process. One thread accepts connections and
 * gives each its own worker, which reads a request, records it, calls the handler, writes the
 * returned text and then waits for the next request on the same connection. The mutex guards the
 * request list, the open descriptors and the worker list. Handlers run on the worker threads, so
 * those of different connections can overlap and must protect any state they share.
 */
#include "support/scripted_server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <netinet/in.h>
#include <stdexcept>

namespace dorvane::testing {

namespace {

// Changes ASCII letters only and ignores the locale, so header lookups do not depend on how a
// client spells the names.
std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// Parses the request head (request line and headers, without the blank line).
ScriptedRequest parseHead(const std::string& head) {
    ScriptedRequest request;
    std::size_t at = head.find("\r\n");
    const std::string line = head.substr(0, at);
    const auto first = line.find(' ');
    const auto second = line.find(' ', first + 1);
    request.method = line.substr(0, first);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4,
    // "/a".
    request.target = line.substr(first + 1, second - first - 1);
    // Here at is the line break before the next header. In "GET / HTTP/1.1\r\nHost: x" it is 14
    // and the header starts at 16. The last header has no break after it, so next is npos and
    // substr stops at the end of the text.
    while (at != std::string::npos && at + 2 < head.size()) {
        const std::size_t next = head.find("\r\n", at + 2);
        const std::string header = head.substr(at + 2, next - at - 2);
        if (const auto colon = header.find(':'); colon != std::string::npos) {
            std::string value = header.substr(colon + 1);
            // A value of nothing but spaces gives npos here, which erases it completely.
            value.erase(0, value.find_first_not_of(' '));
            // A repeated header replaces the earlier value.
            request.headers[lower(header.substr(0, colon))] = value;
        }
        at = next;
    }
    return request;
}

} // namespace

ScriptedHttpServer::ScriptedHttpServer(Handler answer) : handler(std::move(answer)) {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // The port in addr is still 0, so bind picks a free one and getsockname writes it back into
    // addr.
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener, 16) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port = ntohs(addr.sin_port);
    // Started last, because the loop uses the listener as soon as it runs.
    acceptor = std::thread([this] { acceptLoop(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
    stopping = true;
    ::shutdown(listener, SHUT_RDWR);
    // Once the accepting thread has ended, no connection or worker can be added, so the lists
    // below are complete.
    acceptor.join();
    {
        std::lock_guard lock(mu);
        for (const int conn : open) {
            ::shutdown(conn, SHUT_RDWR);
        }
    }
    // Joined without holding mu, since a worker may still need it to record a request.
    for (auto& worker : workers) {
        worker.join();
    }
    // Closed only after the workers are gone; otherwise the system could reuse a descriptor number
    // that a worker still reads from.
    for (const int conn : open) {
        ::close(conn);
    }
    ::close(listener);
}

std::string ScriptedHttpServer::URL() const {
    return "http://127.0.0.1:" + std::to_string(port);
}

std::vector<ScriptedRequest> ScriptedHttpServer::Requests() const {
    std::lock_guard lock(mu);
    return requests;
}

std::string ScriptedHttpServer::Answer(const std::string& statusLine,
                                       const std::string& body,
                                       const std::string& contentType) {
    return "HTTP/1.1 " + statusLine + "\r\nContent-Type: " + contentType +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

void ScriptedHttpServer::acceptLoop() {
    while (!stopping) {
        const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) {
            return;
        }
        ++connections;
        std::lock_guard lock(mu);
        open.push_back(conn);
        workers.emplace_back([this, conn] { serve(conn); });
    }
}

// Returns when the client closes or the socket fails, leaving the descriptor for the destructor to
// close.
void ScriptedHttpServer::serve(int conn) {
    std::string buffer;
    char chunk[4096];
    const auto fill = [&] {
        const ssize_t n = ::read(conn, chunk, sizeof(chunk));
        if (n <= 0) {
            return false;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    };
    for (;;) {
        // The buffer may already hold the next request, so it is searched before more is read.
        auto end = buffer.find("\r\n\r\n");
        while (end == std::string::npos) {
            if (!fill()) {
                return;
            }
            end = buffer.find("\r\n\r\n");
        }
        ScriptedRequest request = parseHead(buffer.substr(0, end));
        std::size_t length = 0;
        if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
            length = std::stoul(it->second);
        }
        // With the blank line at 20 and a length of 5, the request takes 20 + 4 + 5 = 29 bytes.
        // Those are erased below, and what follows starts the next request.
        while (buffer.size() < end + 4 + length) {
            if (!fill()) {
                return;
            }
        }
        request.body = buffer.substr(end + 4, length);
        buffer.erase(0, end + 4 + length);
        {
            // Recorded before the answer is sent, so a client that has its answer finds the
            // request in Requests. The lock ends before the handler runs, which lets a handler
            // call Requests itself.
            std::lock_guard lock(mu);
            requests.push_back(request);
        }
        const std::string answer = handler(request);
        if (::write(conn, answer.data(), answer.size()) < 0) {
            return;
        }
    }
}

} // namespace dorvane::testing
