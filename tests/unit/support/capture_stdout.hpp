#pragma once

// Redirects std::cout into a buffer for the life of the object, so a test can
// check the exact bytes a command or the server prints.

#include <iostream>
#include <sstream>
#include <string>

namespace dorvane::testing {

class CaptureStdout {
public:
    CaptureStdout() : saved(std::cout.rdbuf(buffer.rdbuf())) {}
    ~CaptureStdout() { std::cout.rdbuf(saved); }
    CaptureStdout(const CaptureStdout&) = delete;
    CaptureStdout& operator=(const CaptureStdout&) = delete;

    // What was printed so far.
    std::string Text() const { return buffer.str(); }

private:
    std::ostringstream buffer;
    std::streambuf* saved;
};

} // namespace dorvane::testing
