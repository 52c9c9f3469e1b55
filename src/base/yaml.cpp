#include "base/yaml.hpp"

#include "base/format.hpp"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <regex>

namespace dorvane::base::yaml {

struct Node::Impl {
    YAML::Node node;
};

Node::Node() : impl(std::make_unique<Impl>()) {}
Node::~Node() = default;
Node::Node(std::unique_ptr<Impl> p) : impl(std::move(p)) {}
Node::Node(const Node& other) : impl(std::make_unique<Impl>(*other.impl)) {}
Node& Node::operator=(const Node& other) {
    if (this != &other) {
        impl = std::make_unique<Impl>(*other.impl);
    }
    return *this;
}

namespace {

Node wrap(const YAML::Node& n);

bool isQuoted(const YAML::Node& n) {
    // yaml-cpp gives quoted scalars the non-specific tag "!".
    return n.Tag() == "!";
}

}  // namespace

Node::Kind Node::kind() const {
    switch (impl->node.Type()) {
    case YAML::NodeType::Scalar:
        return Kind::Scalar;
    case YAML::NodeType::Sequence:
        return Kind::Sequence;
    case YAML::NodeType::Map:
        return Kind::Map;
    default:
        return Kind::Null;
    }
}

std::string Node::Text() const {
    return impl->node.IsScalar() ? impl->node.Scalar() : std::string{};
}

int Node::Line() const {
    return impl->node.Mark().line + 1;
}

std::optional<Node> Node::Get(std::string_view key) const {
    if (!impl->node.IsMap()) {
        return std::nullopt;
    }
    for (const auto& item : impl->node) {
        if (item.first.IsScalar() && item.first.Scalar() == key) {
            return wrap(item.second);
        }
    }
    return std::nullopt;
}

std::vector<std::pair<std::string, Node>> Node::Members() const {
    std::vector<std::pair<std::string, Node>> out;
    if (!impl->node.IsMap()) {
        return out;
    }
    for (const auto& item : impl->node) {
        out.emplace_back(item.first.IsScalar() ? item.first.Scalar() : std::string{},
                         wrap(item.second));
    }
    return out;
}

std::vector<Node> Node::Items() const {
    std::vector<Node> out;
    if (!impl->node.IsSequence()) {
        return out;
    }
    for (const auto& item : impl->node) {
        out.push_back(wrap(item));
    }
    return out;
}

namespace {

Node wrap(const YAML::Node& n) {
    auto impl = std::make_unique<Node::Impl>();
    impl->node = n;
    return Node(std::move(impl));
}

bool allOf(std::string_view s, auto pred) {
    if (s.empty()) {
        return false;
    }
    for (const char c : s) {
        if (!pred(c)) {
            return false;
        }
    }
    return true;
}

std::optional<std::int64_t> parseInt(std::string_view text) {
    std::string_view digits = text;
    bool neg = false;
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
        neg = digits.front() == '-';
        digits.remove_prefix(1);
    }
    int base = 10;
    if (digits.starts_with("0x")) {
        base = 16;
        digits.remove_prefix(2);
        if (!allOf(digits, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
            return std::nullopt;
        }
    } else if (digits.starts_with("0o")) {
        base = 8;
        digits.remove_prefix(2);
        if (!allOf(digits, [](char c) { return c >= '0' && c <= '7'; })) {
            return std::nullopt;
        }
    } else if (!allOf(digits, [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint64_t magnitude = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
    if (ec != std::errc{} || ptr != digits.data() + digits.size()) {
        return std::nullopt;
    }
    if (neg) {
        if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(0 - magnitude);
    }
    if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(magnitude);
}

const std::regex& floatPattern() {
    static const std::regex pattern(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)");
    return pattern;
}

}  // namespace

Value ResolvePlainScalar(std::string_view text) {
    if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
        return nullptr;
    }
    if (text == "true" || text == "True" || text == "TRUE") {
        return true;
    }
    if (text == "false" || text == "False" || text == "FALSE") {
        return false;
    }
    const char first = text.front();
    const bool numeric = (first >= '0' && first <= '9') || first == '-' || first == '+' ||
                         first == '.';
    if (!numeric) {
        return std::string(text);
    }
    if (auto i = parseInt(text)) {
        return *i;
    }
    if (text == ".inf" || text == ".Inf" || text == ".INF" || text == "+.inf" ||
        text == "+.Inf" || text == "+.INF") {
        return std::numeric_limits<double>::infinity();
    }
    if (text == "-.inf" || text == "-.Inf" || text == "-.INF") {
        return -std::numeric_limits<double>::infinity();
    }
    if (text == ".nan" || text == ".NaN" || text == ".NAN") {
        return std::numeric_limits<double>::quiet_NaN();
    }
    const std::string s(text);
    if (std::regex_match(s, floatPattern())) {
        std::string_view t = text;
        if (t.front() == '+') {
            t.remove_prefix(1);
        }
        double d = 0;
        auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
        if (ec == std::errc{} && ptr == t.data() + t.size()) {
            return d;
        }
        if (ec == std::errc::result_out_of_range) {
            return s.front() == '-' ? -std::numeric_limits<double>::infinity()
                                    : std::numeric_limits<double>::infinity();
        }
    }
    return s;
}

Value Node::ToValue() const {
    const YAML::Node& n = impl->node;
    switch (n.Type()) {
    case YAML::NodeType::Scalar:
        if (isQuoted(n) || n.Tag() == "tag:yaml.org,2002:str") {
            return n.Scalar();
        }
        return ResolvePlainScalar(n.Scalar());
    case YAML::NodeType::Sequence: {
        Value out = Value::array();
        for (const auto& item : Items()) {
            out.push_back(item.ToValue());
        }
        return out;
    }
    case YAML::NodeType::Map: {
        Value out = Value::object();
        for (const auto& [key, item] : Members()) {
            out[key] = item.ToValue();
        }
        return out;
    }
    default:
        return nullptr;
    }
}

Result<Node> Load(std::string_view text) {
    try {
        auto impl = std::make_unique<Node::Impl>();
        impl->node = YAML::Load(std::string(text));
        return Node(std::move(impl));
    } catch (const YAML::Exception& e) {
        return Error(e.what());
    } catch (const std::exception& e) {
        return Error(e.what());
    }
}

Result<Value> Parse(std::string_view text) {
    auto node = Load(text);
    if (!node) {
        return node.error();
    }
    return node->ToValue();
}

struct Emitter::Impl {
    YAML::Emitter out;
};

Emitter::Emitter() : impl(std::make_unique<Impl>()) {
    impl->out.SetIndent(4);
    impl->out.SetMapFormat(YAML::Block);
    impl->out.SetSeqFormat(YAML::Block);
}
Emitter::~Emitter() = default;

void Emitter::BeginMap() {
    impl->out << YAML::BeginMap;
}
void Emitter::EndMap() {
    impl->out << YAML::EndMap;
}
void Emitter::BeginSeq() {
    impl->out << YAML::BeginSeq;
}
void Emitter::EndSeq() {
    impl->out << YAML::EndSeq;
}
void Emitter::Key(std::string_view key) {
    impl->out << YAML::Key;
    String(key);
    impl->out << YAML::Value;
}

void Emitter::String(std::string_view text) {
    // Quote text that a reader would resolve to something other than text
    // ("true", "8080", "", "~"), so that what is written reads back the same.
    const bool plainIsText = ResolvePlainScalar(text).is_string();
    if (!plainIsText) {
        impl->out << YAML::DoubleQuoted << std::string(text);
    } else {
        impl->out << std::string(text);
    }
}

void Emitter::Value(const base::Value& value) {
    switch (value.type()) {
    case base::Value::value_t::null:
    case base::Value::value_t::discarded:
    case base::Value::value_t::binary:
        impl->out << YAML::Null;
        return;
    case base::Value::value_t::string:
        String(value.get_ref<const std::string&>());
        return;
    case base::Value::value_t::boolean:
        impl->out << (value.get<bool>() ? "true" : "false");
        return;
    case base::Value::value_t::number_integer:
        impl->out << std::to_string(value.get<std::int64_t>());
        return;
    case base::Value::value_t::number_unsigned:
        impl->out << std::to_string(value.get<std::uint64_t>());
        return;
    case base::Value::value_t::number_float: {
        const double d = value.get<double>();
        if (std::isnan(d)) {
            impl->out << ".nan";
        } else if (std::isinf(d)) {
            impl->out << (d > 0 ? ".inf" : "-.inf");
        } else {
            std::string text = FormatFloat(d);
            // Keep a float a float when read back: "1" would read as an int.
            if (text.find_first_of(".eE") == std::string::npos) {
                text += ".0";
            }
            impl->out << text;
        }
        return;
    }
    case base::Value::value_t::array:
        if (value.empty()) {
            impl->out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
            return;
        }
        impl->out << YAML::BeginSeq;
        for (const auto& item : value) {
            Value(item);
        }
        impl->out << YAML::EndSeq;
        return;
    case base::Value::value_t::object:
        if (value.empty()) {
            impl->out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
            return;
        }
        impl->out << YAML::BeginMap;
        for (const auto& [key, item] : value.items()) {
            Key(key);
            Value(item);
        }
        impl->out << YAML::EndMap;
        return;
    }
}

Result<std::string> Emitter::Finish() {
    if (!impl->out.good()) {
        return Errorf("yaml: %s", impl->out.GetLastError());
    }
    std::string text = impl->out.c_str();
    if (!text.empty() && text.back() != '\n') {
        text += '\n';
    }
    return text;
}

Result<std::string> Emit(const Value& value) {
    Emitter e;
    e.Value(value);
    return e.Finish();
}

}  // namespace dorvane::base::yaml
