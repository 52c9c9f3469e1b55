#include "log/caller.hpp"

#include <cctype>
#include <vector>

namespace dorvane::log {

namespace {

constexpr std::string_view kOperator = "operator";

bool isIdentChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// Whether the keyword "operator" starts at `i` (not inside a longer identifier).
bool operatorAt(std::string_view s, std::size_t i) {
    if (s[i] != 'o' || !s.substr(i).starts_with(kOperator)) {
        return false;
    }
    if (i > 0 && isIdentChar(s[i - 1])) {
        return false;
    }
    const std::size_t after = i + kOperator.size();
    return after >= s.size() || !isIdentChar(s[after]);
}

// The index just past an operator name starting at `i` ("operator()",
// "operator<<", "operator new[]", "operator bool"): its parameter list's "(".
std::size_t skipOperator(std::string_view s, std::size_t i) {
    std::size_t j = i + kOperator.size();
    if (s.substr(j).starts_with("()")) {
        return j + 2;
    }
    while (j < s.size() && s[j] != '(') {
        ++j;
    }
    return j;
}

void eraseAll(std::string& s, std::string_view what) {
    for (auto pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos)) {
        s.erase(pos, what.size());
    }
}

// "a::b<T>::operator<" -> {"a", "b<T>", "operator<"}, splitting at top-level "::".
std::vector<std::string_view> splitScopes(std::string_view name) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    int angle = 0;
    std::size_t i = 0;
    while (i < name.size()) {
        if (angle == 0 && operatorAt(name, i)) {
            break; // an operator is the last component, whatever it contains
        }
        const char c = name[i];
        if (c == '<') {
            ++angle;
        } else if (c == '>' && angle > 0) {
            --angle;
        } else if (angle == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':') {
            parts.push_back(name.substr(start, i - start));
            i += 2;
            start = i;
            continue;
        }
        ++i;
    }
    parts.push_back(name.substr(start));
    return parts;
}

} // namespace

std::string FunctionName(std::string_view signature) {
    std::string s(signature);
    // GCC lists template arguments after the signature: "... [with T = int]".
    if (s.ends_with(']')) {
        if (const auto pos = s.rfind(" [with "); pos != std::string::npos) {
            s.resize(pos);
        }
    }
    eraseAll(s, "{anonymous}::");
    eraseAll(s, "(anonymous namespace)::");

    // The name runs from the last top-level blank (after the return type and
    // specifiers such as "virtual") to the "(" of the parameter list.
    std::size_t nameStart = 0;
    std::size_t paramsOpen = std::string::npos;
    int angle = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        if (angle == 0 && operatorAt(s, i)) {
            i = skipOperator(s, i);
            continue;
        }
        const char c = s[i];
        if (c == '<') {
            ++angle;
        } else if (c == '>' && angle > 0) {
            --angle;
        } else if (angle == 0 && c == ' ') {
            nameStart = i + 1;
        } else if (angle == 0 && c == '(') {
            // A function returning a function pointer: "R (* name(params))(params)".
            if (i + 1 < s.size() && (s[i + 1] == '*' || s[i + 1] == '&')) {
                i += 2;
                while (i < s.size() && s[i] == ' ') {
                    ++i;
                }
                nameStart = i;
                continue;
            }
            paramsOpen = i;
            break;
        }
        ++i;
    }
    const std::string_view whole = s;
    const std::string_view name = whole.substr(
        nameStart, paramsOpen == std::string::npos ? std::string::npos : paramsOpen - nameStart);

    std::string out;
    bool first = true;
    for (std::string_view part : splitScopes(name)) {
        if (first && part == "dorvane") {
            first = false;
            continue;
        }
        first = false;
        if (!part.starts_with(kOperator)) {
            part = part.substr(0, part.find('<'));
        }
        if (part.empty()) {
            continue;
        }
        if (!out.empty()) {
            out += '.';
        }
        out += part;
    }

    // Lambdas show up after the enclosing function's parameters:
    // "ns::F(int)::<lambda()>::<lambda(int)>".
    if (paramsOpen != std::string::npos && !out.empty()) {
        for (auto pos = whole.find("::<lambda", paramsOpen); pos != std::string::npos;
             pos = whole.find("::<lambda", pos + 1)) {
            out += ".func1";
        }
    }
    return out;
}

std::string_view FileBaseName(const std::source_location& where) {
    const std::string_view file = where.file_name();
    const auto slash = file.rfind('/');
    return slash == std::string_view::npos ? file : file.substr(slash + 1);
}

} // namespace dorvane::log
