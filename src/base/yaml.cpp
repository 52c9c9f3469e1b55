#include "base/yaml.hpp"

#include "base/format.hpp"
#include "base/unicode.hpp"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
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

} // namespace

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

// For a decimal number that does not fit a double (text as matched by
// floatPattern, without sign): whether it is too large rather than too small.
bool overflows(std::string_view number) {
    const auto e = number.find_first_of("eE");
    const std::string_view mantissa = number.substr(0, e);
    long exponent = 0;
    if (e != std::string_view::npos) {
        std::string_view digits = number.substr(e + 1);
        const bool negative = !digits.empty() && digits.front() == '-';
        if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
            digits.remove_prefix(1);
        }
        for (const char c : digits) {
            exponent = std::min(exponent * 10 + (c - '0'), 100000L);
        }
        exponent = negative ? -exponent : exponent;
    }
    // Position of the first significant digit relative to the point.
    const auto point = std::min(mantissa.find('.'), mantissa.size());
    const auto first = mantissa.find_first_not_of("0.");
    if (first == std::string_view::npos) {
        return false; // zero never overflows
    }
    const long magnitude =
        first < point ? static_cast<long>(point - first) - 1 : -static_cast<long>(first - point);
    return magnitude + exponent > 0;
}

const std::regex& floatPattern() {
    static const std::regex pattern(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)");
    return pattern;
}

} // namespace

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
    const bool numeric =
        (first >= '0' && first <= '9') || first == '-' || first == '+' || first == '.';
    if (!numeric) {
        return std::string(text);
    }
    if (auto i = parseInt(text)) {
        return *i;
    }
    if (text == ".inf" || text == ".Inf" || text == ".INF" || text == "+.inf" || text == "+.Inf" ||
        text == "+.INF") {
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
        // Out of range: a number too small for a double is zero, as Go's
        // reader makes it; one too large stays text, as it does there too
        // (an infinity would make the value impossible to write as JSON).
        if (ec == std::errc::result_out_of_range && !overflows(t)) {
            return s.front() == '-' ? -0.0 : 0.0;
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

namespace {

// Expanded nesting beyond this is refused: converting and emitting recurse
// once per level, and an alias that refers to its own anchor makes the graph
// cyclic, so without a bound it would recurse until the stack runs out.
constexpr int kMaxDepth = 1000;

bool validUTF8(std::string_view text) {
    while (!text.empty()) {
        const auto [rune, size] = DecodeRune(text);
        if (rune == kRuneError && size == 1) {
            return false;
        }
        text.remove_prefix(size);
    }
    return true;
}

// Checks what yaml-cpp accepts but the readers of this system must not meet:
// cyclic or explosively repeated aliases, mapping keys that are collections
// or repeated, and text that is not UTF-8. `budget` bounds the number of nodes
// visited with aliases expanded.
std::optional<Error> checkNode(const YAML::Node& n, int depth, std::size_t& budget) {
    if (budget == 0) {
        return Error("yaml: document contains excessive aliasing");
    }
    --budget;
    if (depth > kMaxDepth) {
        return Errorf("yaml: line %d: exceeded max depth", n.Mark().line + 1);
    }
    switch (n.Type()) {
    case YAML::NodeType::Scalar:
        if (!validUTF8(n.Scalar())) {
            return Errorf("yaml: line %d: invalid UTF-8 in text", n.Mark().line + 1);
        }
        return std::nullopt;
    case YAML::NodeType::Sequence:
        for (const auto& item : n) {
            if (auto err = checkNode(item, depth + 1, budget)) {
                return err;
            }
        }
        return std::nullopt;
    case YAML::NodeType::Map: {
        std::map<std::string, int> seen; // key -> line
        for (const auto& item : n) {
            const YAML::Node& key = item.first;
            if (key.IsMap() || key.IsSequence()) {
                return Errorf("yaml: line %d: mapping key is not a scalar", key.Mark().line + 1);
            }
            if (auto err = checkNode(key, depth + 1, budget)) {
                return err;
            }
            const std::string name = key.IsScalar() ? key.Scalar() : std::string{};
            const int line = key.Mark().line + 1;
            if (auto [it, inserted] = seen.emplace(name, line); !inserted) {
                return Errorf("yaml: line %d: mapping key %q already defined at line %d",
                              line,
                              name,
                              it->second);
            }
            if (auto err = checkNode(item.second, depth + 1, budget)) {
                return err;
            }
        }
        return std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

} // namespace

Result<Node> Load(std::string_view text) {
    try {
        auto impl = std::make_unique<Node::Impl>();
        impl->node = YAML::Load(std::string(text));
        // A document without aliases has fewer nodes than twice its length
        // plus a little; anything beyond is alias expansion ("billion laughs").
        std::size_t budget = 2 * text.size() + 10000;
        if (auto err = checkNode(impl->node, 0, budget)) {
            return *err;
        }
        return Node(std::move(impl));
    } catch (const YAML::DeepRecursion& e) {
        return Errorf("yaml: line %d: exceeded max depth", e.mark.line + 1);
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

// The emitter builds a small tree and renders it at Finish. yaml-cpp's own
// emitter pads short keys and dashes to the indentation width ("id:  x",
// "-   name: a") when asked for four-space indentation; the layout here is the
// usual one: "key: value", sequences indented under their key, the members of
// a mapping inside a sequence item aligned after "- ", and nested mappings on
// the next multiple of four (the layout Go's yaml.v3 writes).
namespace {

// A mapping's members are not std::pairs: std::pair must not be instantiated
// with the still incomplete Item (clang refuses it with libstdc++; vector
// accepts an incomplete element type).
struct Member;

struct Item {
    enum class Kind { Scalar, Map, Seq };
    Kind kind = Kind::Scalar;
    std::string scalar;          // rendered text
    std::vector<Member> members; // rendered key -> value
    std::vector<Item> items;

    bool inlineForm() const {
        return kind == Kind::Scalar || (kind == Kind::Map && members.empty()) ||
               (kind == Kind::Seq && items.empty());
    }
    std::string inlineText() const {
        if (kind == Kind::Map) {
            return "{}";
        }
        if (kind == Kind::Seq) {
            return "[]";
        }
        return scalar;
    }
};

struct Member {
    std::string key;
    Item value;
};

// Implicit keys longer than this are written in the explicit "? key" form:
// YAML limits implicit keys to 1024 characters and libyaml to 128.
constexpr std::size_t kMaxImplicitKey = 128;

bool startsWithIndicator(std::string_view text) {
    constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
    return kIndicators.find(text.front()) != std::string_view::npos || text.front() == ' ';
}

// YAML 1.1 booleans. Our reader takes them as text, but Ansible and other
// YAML 1.1 readers of these files would not, so they are written quoted.
bool isOldBool(std::string_view text) {
    constexpr std::string_view kWords[] = {"y",
                                           "Y",
                                           "yes",
                                           "Yes",
                                           "YES",
                                           "n",
                                           "N",
                                           "no",
                                           "No",
                                           "NO",
                                           "on",
                                           "On",
                                           "ON",
                                           "off",
                                           "Off",
                                           "OFF"};
    for (const auto word : kWords) {
        if (text == word) {
            return true;
        }
    }
    return false;
}

// Whether `text` can be written as a plain scalar and read back as the same text.
bool plainSafe(std::string_view text) {
    if (text.empty() || !ResolvePlainScalar(text).is_string() || isOldBool(text) ||
        startsWithIndicator(text) || text.starts_with("...") || text.back() == ' ' ||
        text.back() == ':' || text.find(": ") != std::string_view::npos ||
        text.find(" #") != std::string_view::npos) {
        return false;
    }
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto [rune, size] = DecodeRune(rest);
        if ((rune == kRuneError && size == 1) || !IsPrint(rune)) {
            return false;
        }
        rest.remove_prefix(size);
    }
    return true;
}

void appendHex(std::string& out, char32_t rune, int digits) {
    constexpr char kHex[] = "0123456789abcdef";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        out += kHex[(rune >> shift) & 0xF];
    }
}

// A double-quoted scalar. Invalid UTF-8 bytes become U+FFFD: YAML text is
// Unicode, and a byte escape would read back as a different character.
std::string doubleQuoted(std::string_view text) {
    std::string out = "\"";
    while (!text.empty()) {
        auto [rune, size] = DecodeRune(text);
        const std::string_view raw = text.substr(0, size);
        text.remove_prefix(size);
        switch (rune) {
        case U'"':
            out += "\\\"";
            continue;
        case U'\\':
            out += "\\\\";
            continue;
        case U'\n':
            out += "\\n";
            continue;
        case U'\t':
            out += "\\t";
            continue;
        case U'\r':
            out += "\\r";
            continue;
        default:
            break;
        }
        if (rune == kRuneError && size == 1) {
            out += "\\ufffd";
        } else if (IsPrint(rune)) {
            out += raw;
        } else if (rune < 0x80) {
            out += "\\x";
            appendHex(out, rune, 2);
        } else if (rune < 0x10000) {
            out += "\\u";
            appendHex(out, rune, 4);
        } else {
            out += "\\U";
            appendHex(out, rune, 8);
        }
    }
    out += '"';
    return out;
}

std::string renderString(std::string_view text) {
    return plainSafe(text) ? std::string(text) : doubleQuoted(text);
}

std::string renderFloat(double d) {
    if (std::isnan(d)) {
        return ".nan";
    }
    if (std::isinf(d)) {
        return d > 0 ? ".inf" : "-.inf";
    }
    // As %v prints it, so a whole number reads back as an int ("port: 8080"),
    // which is how such a value reads when a person writes it. Negative zero
    // keeps its point: "-0" would read back as the int 0.
    if (d == 0 && std::signbit(d)) {
        return "-0.0";
    }
    return FormatFloat(d);
}

Item scalarItem(std::string text) {
    Item item;
    item.scalar = std::move(text);
    return item;
}

Item toItem(const base::Value& value) {
    switch (value.type()) {
    case base::Value::value_t::string:
        return scalarItem(renderString(value.get_ref<const std::string&>()));
    case base::Value::value_t::boolean:
        return scalarItem(value.get<bool>() ? "true" : "false");
    case base::Value::value_t::number_integer:
        return scalarItem(std::to_string(value.get<std::int64_t>()));
    case base::Value::value_t::number_unsigned:
        return scalarItem(std::to_string(value.get<std::uint64_t>()));
    case base::Value::value_t::number_float:
        return scalarItem(renderFloat(value.get<double>()));
    case base::Value::value_t::array: {
        Item item;
        item.kind = Item::Kind::Seq;
        for (const auto& element : value) {
            item.items.push_back(toItem(element));
        }
        return item;
    }
    case base::Value::value_t::object: {
        Item item;
        item.kind = Item::Kind::Map;
        for (const auto& [key, element] : value.items()) {
            item.members.push_back(Member{renderString(key), toItem(element)});
        }
        return item;
    }
    default:
        return scalarItem("null");
    }
}

// Indentation of a collection nested under a mapping key at `indent`.
std::size_t childIndent(std::size_t indent) {
    return 4 * ((indent + 4) / 4);
}

void renderSeq(std::string& out, const Item& seq, std::size_t indent, bool continuesLine);

void renderMap(std::string& out, const Item& map, std::size_t indent, bool continuesLine) {
    bool first = true;
    for (const auto& [key, value] : map.members) {
        if (!(first && continuesLine)) {
            out.append(indent, ' ');
        }
        first = false;
        if (key.size() > kMaxImplicitKey) {
            out += "? ";
            out += key;
            out += '\n';
            out.append(indent, ' ');
        } else {
            out += key;
        }
        out += ':';
        if (value.inlineForm()) {
            out += ' ';
            out += value.inlineText();
            out += '\n';
        } else if (value.kind == Item::Kind::Map) {
            out += '\n';
            renderMap(out, value, childIndent(indent), false);
        } else {
            out += '\n';
            renderSeq(out, value, childIndent(indent), false);
        }
    }
}

void renderSeq(std::string& out, const Item& seq, std::size_t indent, bool continuesLine) {
    bool first = true;
    for (const auto& value : seq.items) {
        if (!(first && continuesLine)) {
            out.append(indent, ' ');
        }
        first = false;
        out += "- ";
        if (value.inlineForm()) {
            out += value.inlineText();
            out += '\n';
        } else if (value.kind == Item::Kind::Map) {
            renderMap(out, value, indent + 2, true);
        } else {
            renderSeq(out, value, indent + 2, true);
        }
    }
}

} // namespace

struct Emitter::Impl {
    Item root;
    bool hasRoot = false;
    std::vector<Item*> open; // open collections, innermost last
    std::optional<std::string> key;
    std::string error;

    // Adds `item` where the document stands and returns where it was stored.
    // Pointers into a collection's children stay valid: only the innermost
    // open collection grows, and its own storage belongs to its parent.
    Item* place(Item item) {
        if (!error.empty()) {
            return nullptr;
        }
        if (open.empty()) {
            if (hasRoot) {
                error = "more than one document node";
                return nullptr;
            }
            root = std::move(item);
            hasRoot = true;
            return &root;
        }
        Item& parent = *open.back();
        if (parent.kind == Item::Kind::Map) {
            if (!key) {
                error = "mapping value without a key";
                return nullptr;
            }
            parent.members.push_back(Member{std::move(*key), std::move(item)});
            key.reset();
            return &parent.members.back().value;
        }
        parent.items.push_back(std::move(item));
        return &parent.items.back();
    }

    void begin(Item::Kind kind) {
        Item item;
        item.kind = kind;
        if (Item* stored = place(std::move(item))) {
            open.push_back(stored);
        }
    }

    void end(Item::Kind kind) {
        if (!error.empty()) {
            return;
        }
        if (open.empty() || open.back()->kind != kind || key) {
            error = kind == Item::Kind::Map ? "unbalanced end of mapping"
                                            : "unbalanced end of sequence";
            return;
        }
        open.pop_back();
    }
};

Emitter::Emitter() : impl(std::make_unique<Impl>()) {}
Emitter::~Emitter() = default;

void Emitter::BeginMap() {
    impl->begin(Item::Kind::Map);
}
void Emitter::EndMap() {
    impl->end(Item::Kind::Map);
}
void Emitter::BeginSeq() {
    impl->begin(Item::Kind::Seq);
}
void Emitter::EndSeq() {
    impl->end(Item::Kind::Seq);
}

void Emitter::Key(std::string_view key) {
    if (!impl->error.empty()) {
        return;
    }
    if (impl->open.empty() || impl->open.back()->kind != Item::Kind::Map) {
        impl->error = "key outside a mapping";
        return;
    }
    if (impl->key) {
        impl->error = "key without a value";
        return;
    }
    impl->key = renderString(key);
}

void Emitter::String(std::string_view text) {
    impl->place(scalarItem(renderString(text)));
}

void Emitter::Value(const base::Value& value) {
    impl->place(toItem(value));
}

Result<std::string> Emitter::Finish() {
    if (impl->error.empty() && (!impl->hasRoot || !impl->open.empty())) {
        impl->error = "incomplete document";
    }
    if (!impl->error.empty()) {
        return Errorf("yaml: %s", impl->error);
    }
    const Item& root = impl->root;
    std::string out;
    if (root.inlineForm()) {
        out = root.inlineText() + "\n";
    } else if (root.kind == Item::Kind::Map) {
        renderMap(out, root, 0, false);
    } else {
        renderSeq(out, root, 0, false);
    }
    return out;
}

Result<std::string> Emit(const Value& value) {
    Emitter e;
    e.Value(value);
    return e.Finish();
}

} // namespace dorvane::base::yaml
