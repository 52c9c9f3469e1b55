#include "storage/detail/common.hpp"

#include "base/format.hpp"
#include "base/unicode.hpp"

#include <cmath>

namespace dorvane::storage::detail {

namespace {

const base::Value* firstNonFinite(const base::Value& value) {
    if (value.is_number_float()) {
        return std::isfinite(value.get<double>()) ? nullptr : &value;
    }
    if (value.is_structured()) {
        for (const auto& item : value) {
            if (const base::Value* found = firstNonFinite(item)) {
                return found;
            }
        }
    }
    return nullptr;
}

bool isAsciiSpace(unsigned char ch) {
    return ch == ' ' || (ch >= '\t' && ch <= '\r');
}

} // namespace

base::Status CheckTaskID(std::string_view taskID) {
    if (taskID.empty() || taskID == "." || taskID == ".." ||
        taskID.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
        return base::Errorf("invalid task ID %q", taskID);
    }
    return {};
}

bool HasNonFinite(const base::Value& value) {
    return firstNonFinite(value) != nullptr;
}

base::Error UnsupportedValue(const base::Value& value) {
    const base::Value* found = firstNonFinite(value);
    if (found == nullptr) {
        return base::Error("json: unsupported value");
    }
    const double number = found->get<double>();
    const char* text = std::isnan(number) ? "NaN" : (number > 0 ? "+Inf" : "-Inf");
    return base::Errorf("json: unsupported value: %s", text);
}

std::string_view TrimSpace(std::string_view text) {
    while (!text.empty()) {
        const auto first = static_cast<unsigned char>(text.front());
        if (first < 0x80) {
            if (!isAsciiSpace(first)) {
                break;
            }
            text.remove_prefix(1);
            continue;
        }
        const base::DecodedRune rune = base::DecodeRune(text);
        if (!base::IsSpace(rune.rune)) {
            break;
        }
        text.remove_prefix(rune.size);
    }
    while (!text.empty()) {
        const auto last = static_cast<unsigned char>(text.back());
        if (last < 0x80) {
            if (!isAsciiSpace(last)) {
                break;
            }
            text.remove_suffix(1);
            continue;
        }
        // Step back to the lead byte of the last character (at most 4 bytes).
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
            --start;
        }
        const base::DecodedRune rune = base::DecodeRune(text.substr(start));
        if (start + rune.size != text.size() || !base::IsSpace(rune.rune)) {
            break;
        }
        text.remove_suffix(rune.size);
    }
    return text;
}

} // namespace dorvane::storage::detail
