#pragma once

// The YAML bridge. Documents are read into `yaml::Node` (a small wrapper that
// keeps yaml-cpp out of public headers) or straight into any-values.
//
// Plain scalars resolve to null (~, null, empty), bool (true/false in the
// usual spellings), int (decimal, 0x, 0o), float (decimal with point or
// exponent, .inf, .nan) or text; quoted scalars are always text. A string
// field of a record takes a scalar's text as written, so "version: 1.10"
// stays "1.10".
//
// Reading refuses what yaml-cpp lets through but the readers here must not
// meet: aliases that refer to their own anchor or expand far beyond the
// document's size, mapping keys that are collections or appear twice, text
// that is not UTF-8, nesting deeper than 1000 levels.
//
// Output is block style: "key: value", four-space indentation, sequences
// indented under their key, mapping keys in the order given; the same input
// always gives the same bytes.

#include "base/error.hpp"
#include "base/value.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dorvane::base::yaml {

class Node {
public:
    enum class Kind { Null, Scalar, Sequence, Map };

    Node();
    ~Node();
    Node(const Node&);
    Node& operator=(const Node&);

    Kind kind() const;
    bool IsNull() const { return kind() == Kind::Null; }
    bool IsScalar() const { return kind() == Kind::Scalar; }
    bool IsSequence() const { return kind() == Kind::Sequence; }
    bool IsMap() const { return kind() == Kind::Map; }

    // The scalar's text as written (empty for other kinds).
    std::string Text() const;
    // The 1-based line the node starts on, for messages.
    int Line() const;

    // Map member with exactly this key, if present.
    std::optional<Node> Get(std::string_view key) const;
    // Map members in document order (keys as text).
    std::vector<std::pair<std::string, Node>> Members() const;
    // Sequence items in order.
    std::vector<Node> Items() const;

    // The node as an any-value, with the scalar resolution described above.
    Value ToValue() const;

    struct Impl;
    explicit Node(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl;
};

// Parses the first document of `text`; an empty document is a Null node.
// Only nodes from Load are checked as described above.
Result<Node> Load(std::string_view text);

// Parses `text` into an any-value.
Result<Value> Parse(std::string_view text);

// Resolves a plain (unquoted) scalar as the reader does.
Value ResolvePlainScalar(std::string_view text);

// Block-style emitter for records: callers write keys in field order.
class Emitter {
public:
    Emitter();
    ~Emitter();
    Emitter(const Emitter&) = delete;
    Emitter& operator=(const Emitter&) = delete;

    void BeginMap();
    void EndMap();
    void BeginSeq();
    void EndSeq();
    void Key(std::string_view key);
    void String(std::string_view text); // quoted when it would not read back as text
    void Value(const base::Value& value);

    // The document, or an error when the emitter rejected it.
    Result<std::string> Finish();

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

// Emits an any-value as a YAML document.
Result<std::string> Emit(const Value& value);

} // namespace dorvane::base::yaml
