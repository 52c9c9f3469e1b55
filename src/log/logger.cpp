/*
 * Turns a log call that passes the level check into a line and hands it to the logger's output.
 * The call's fields are overlaid on those the logger owns, sorted and stripped of reserved keys,
 * then rendered as JSON or bracketed text, with text as the fallback for numbers JSON cannot hold.
 * Settings are loaded one by one while the line is built, so another thread's change may show in
 * only part of it. Derived loggers start from a snapshot of their parent and change independently
 * afterwards. The free functions forward to one logger that is never destroyed.
 */
#include "log/logger.hpp"

#include "base/json.hpp"
#include "base/time.hpp"
#include "base/unicode.hpp"
#include "base/value.hpp"
#include "log/caller.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

namespace dorvane::log {

namespace detail {

// A field value owned by a logger (from WithFields), shown to the line
// formatter as the same FormatArg a call's own fields are.
struct StoredField {
    std::string key;
    // Right after From this still carries the caller's text view and pointers, which may dangle
    // once the call ends. Read the field through View, which replaces them.
    base::FormatArg scalar; // kind and the by-value members
    std::string text;
    std::shared_ptr<const base::Value> value;
    std::shared_ptr<const base::Error> err;
    std::shared_ptr<const std::vector<std::string>> texts;

    // Copies what the field merely refers to, because the logger outlives the call that supplied
    // it. Numbers, bools and durations already sit in the FormatArg by value, so the default case
    // has nothing to add.
    static StoredField From(const Field& field) {
        StoredField stored;
        stored.key = std::string(field.key);
        stored.scalar = field.value;
        switch (field.value.kind) {
        case base::FormatArg::Kind::Text:
            stored.text = std::string(field.value.text);
            break;
        case base::FormatArg::Kind::Any:
            stored.value = std::make_shared<const base::Value>(*field.value.value);
            break;
        case base::FormatArg::Kind::Err:
            stored.err = std::make_shared<const base::Error>(*field.value.err);
            break;
        case base::FormatArg::Kind::Texts:
            stored.texts = std::make_shared<const std::vector<std::string>>(*field.value.texts);
            break;
        default:
            break;
        }
        return stored;
    }

    // The result points into this item and must not outlive it. All four referring members are
    // overwritten whatever the kind, so those that don't apply become empty or null instead of
    // keeping the caller's old addresses.
    base::FormatArg View() const {
        base::FormatArg arg = scalar;
        arg.text = text;
        arg.value = value.get();
        arg.err = err.get();
        arg.texts = texts.get();
        return arg;
    }
};

struct StoredFields {
    std::vector<StoredField> items; // ascending keys, each once
};

} // namespace detail

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDefaultTimeFormat = "%Y-%m-%d %H:%M:%S";
constexpr std::string_view kFullwidthColon = "\xEF\xBC\x9A"; // U+FF1A

struct LineField {
    std::string_view key;
    base::FormatArg value;
};

// In JSON a field named "file", "line" or "func" would otherwise replace the call site. "level",
// "msg" and "time" are not listed, so a caller may override them there; in a text line they appear
// as ordinary pairs.
bool isReserved(std::string_view key) {
    return key == "output" || key == "dir" || key == "file" || key == "line" || key == "func";
}

bool isBlank(std::string_view text) {
    return text.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos;
}

// Changes only the bytes a to z, independent of the locale, so multi-byte UTF-8 characters pass
// through intact.
std::string asciiUpper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

// Expects upper-case names, as writeLine is given. Any other text gets the reset code, which
// leaves the level uncoloured.
std::string_view colourOf(std::string_view level) {
    if (level == "DEBUG") {
        return "\x1b[36m";
    }
    if (level == "INFO") {
        return "\x1b[32m";
    }
    if (level == "WARN") {
        return "\x1b[33m";
    }
    if (level == "ERROR") {
        return "\x1b[31m";
    }
    if (level == "FATAL") {
        return "\x1b[35m";
    }
    if (level == "PANIC") {
        return "\x1b[35;1m";
    }
    return kReset;
}

std::shared_ptr<const std::string> share(std::string_view text) {
    return std::make_shared<const std::string>(text);
}

// The logger's fields overlaid with the call's (the call wins on equal keys),
// sorted by key, without the reserved keys.
std::vector<LineField> lineFields(const detail::StoredFields* stored, Fields call) {
    // Keys and values here are views into the stored fields and the call's fields, so the returned
    // list is valid only while both exist. writeLine uses it up before returning.
    std::vector<LineField> all;
    all.reserve((stored != nullptr ? stored->items.size() : 0) + call.size());
    if (stored != nullptr) {
        for (const auto& item : stored->items) {
            all.push_back({item.key, item.View()});
        }
    }
    for (const auto& field : call) {
        all.push_back({field.key, field.value});
    }
    // The sort must be stable: logger fields are pushed before call fields, and that order among
    // equal keys decides which one wins. Stored a=1, b=2 with call b=3, dir=x sorts to a=1, b=2,
    // b=3, dir=x and comes out as a=1, b=3.
    std::stable_sort(all.begin(), all.end(), [](const LineField& a, const LineField& b) {
        return a.key < b.key;
    });
    std::vector<LineField> out;
    out.reserve(all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (i + 1 < all.size() && all[i + 1].key == all[i].key) {
            continue; // a later value under the same key wins
        }
        if (!isReserved(all[i].key)) {
            out.push_back(all[i]);
        }
    }
    return out;
}

// Bytes of 0x80 and above fail whether char is signed or not: they are negative in the first case
// and above 0x7E in the second.
bool isPrintableASCII(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

// A field value as logfmt writes it: quoted when empty or when it holds a
// blank, a quote or "=", so the line splits back into the same pairs.
void appendLogfmt(std::string& out, const base::FormatArg& value) {
    // Backs the view for kinds that must be formatted first, so it has to live as long as `text`
    // does.
    std::string owned;
    std::string_view text;
    switch (value.kind) {
    case base::FormatArg::Kind::Text:
        text = value.text;
        break;
    case base::FormatArg::Kind::Err:
        text = value.err->message();
        break;
    case base::FormatArg::Kind::Int:
        owned = std::to_string(value.i);
        text = owned;
        break;
    default:
        owned = base::FormatArgs("%v", &value, 1);
        text = owned;
        break;
    }
    // An empty value is written as a pair of quotes so that it stays visible after the equals
    // sign. Otherwise path=/tmp/a stays bare, while the value a "b" becomes "a \"b\"".
    if (text.empty()) {
        out += "\"\"";
    } else if (text.find_first_of(" \t\r\n\"=") == std::string_view::npos) {
        out += text;
    } else if (isPrintableASCII(text)) {
        // The common case (a message with blanks) without base::Quote's
        // per-character Unicode lookups; the result is the same.
        out += '"';
        for (char c : text) {
            if (c == '"' || c == '\\') {
                out += '\\';
            }
            out += c;
        }
        out += '"';
    } else {
        out += base::Quote(text);
    }
}

// What every line shows besides the fields.
struct LineParts {
    // The string views own nothing: whoever fills this in keeps the message, file and function
    // text alive until the line is built. The line number is a string of its own because it is
    // converted on the spot.
    base::Time now;
    std::string_view level;
    std::string_view message;
    std::string_view file;
    std::string_view func;
    std::string line;
};

std::string textLine(const LineParts& parts,
                     const std::vector<LineField>& fields,
                     bool colors,
                     const std::string& timePattern) {
    std::string out;
    // A size estimate to avoid regrowth, not a limit: a 40-byte message with three fields reserves
    // 128 + 40 + 72 = 240 bytes, and longer values still fit by growing the string.
    out.reserve(128 + parts.message.size() + fields.size() * 24);
    out += '[';
    out += base::FormatTime(parts.now, timePattern);
    out += "][";
    // The reset follows the level name at once, so the colour does not run into the rest of the
    // line.
    if (colors) {
        out += colourOf(parts.level);
        out += parts.level;
        out += kReset;
    } else {
        out += parts.level;
    }
    out += "][";
    out += parts.file;
    out += "][";
    out += parts.func;
    out += kFullwidthColon;
    out += parts.line;
    out += "] ";
    out += parts.message;
    for (const auto& field : fields) {
        out += ' ';
        out += field.key;
        out += '=';
        appendLogfmt(out, field.value);
    }
    out += '\n';
    return out;
}

// The first value without a JSON form (NaN or an infinity) among the fields.
std::optional<double> firstNonFinite(const std::vector<LineField>& fields) {
    for (const auto& field : fields) {
        const auto& v = field.value;
        if (v.kind == base::FormatArg::Kind::Float && !std::isfinite(v.f)) {
            return v.f;
        }
        if (v.kind == base::FormatArg::Kind::Any) {
            if (const base::Value* found = base::FirstNonFinite(*v.value)) {
                return found->get<double>();
            }
        }
    }
    return std::nullopt;
}

void writeJSONValue(base::json::Writer& w, const base::FormatArg& v) {
    switch (v.kind) {
    case base::FormatArg::Kind::Text:
        w.String(v.text);
        return;
    case base::FormatArg::Kind::Int:
    case base::FormatArg::Kind::Duration: // nanoseconds, as a count
        w.Int(v.i);
        return;
    case base::FormatArg::Kind::Uint:
        // Values up to 9223372036854775807 fit the signed call. Above that the cast would turn
        // negative, 18446744073709551615 into -1, so the number travels as an unsigned base::Value
        // instead.
        if (v.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            w.Int(static_cast<std::int64_t>(v.u));
        } else {
            w.Value(base::Value(v.u));
        }
        return;
    case base::FormatArg::Kind::Float:
        w.Double(v.f);
        return;
    case base::FormatArg::Kind::Bool:
        w.Bool(v.b);
        return;
    case base::FormatArg::Kind::Any:
        w.Value(*v.value);
        return;
    case base::FormatArg::Kind::Err:
        // The message, not an empty object: the reader wants to know what failed.
        w.String(v.err->message());
        return;
    case base::FormatArg::Kind::Texts:
        w.BeginArray();
        for (const auto& text : *v.texts) {
            w.String(text);
        }
        w.EndArray();
        return;
    case base::FormatArg::Kind::Nil:
        w.Null();
        return;
    }
}

std::string jsonLine(const LineParts& parts, const std::vector<LineField>& fields) {
    // The lower-cased level and the formatted time need named strings here, because the entries
    // refer to their text until the object has been written.
    const std::string time = base::FormatRFC3339(parts.now);
    const std::string level = base::ToLower(parts.level);
    std::vector<LineField> entries = {
        {"file", base::MakeFormatArg(parts.file)},
        {"func", base::MakeFormatArg(parts.func)},
        {"level", base::MakeFormatArg(level)},
        {"line", base::MakeFormatArg(parts.line)},
        {"msg", base::MakeFormatArg(parts.message)},
        {"time", base::MakeFormatArg(time)},
    };
    for (const auto& field : fields) {
        // Keys must stay unique in the object. A field with key "level" and value 7 replaces the
        // standard entry and is written as the number 7; an unknown key is appended. The incoming
        // fields are already free of duplicates.
        auto same = std::find_if(
            entries.begin(), entries.end(), [&](const LineField& e) { return e.key == field.key; });
        if (same != entries.end()) {
            same->value = field.value; // "time", "level" or "msg" from the caller
        } else {
            entries.push_back(field);
        }
    }
    // With unique keys there are no ties, so a plain sort gives a fixed key order, with the
    // caller's fields mixed in among the standard ones.
    std::sort(entries.begin(), entries.end(), [](const LineField& a, const LineField& b) {
        return a.key < b.key;
    });
    base::json::Writer w;
    w.BeginObject();
    for (const auto& entry : entries) {
        w.Key(entry.key);
        writeJSONValue(w, entry.value);
    }
    w.EndObject();
    std::string out = w.take();
    out += '\n';
    return out;
}

// The function as lines show it: what follows its last "/", "unknown" when empty.
std::string shownFunction(const std::source_location& where) {
    std::string func = FunctionName(where.function_name());
    if (const auto slash = func.rfind('/'); slash != std::string::npos) {
        func.erase(0, slash + 1);
    }
    return func.empty() ? "unknown" : func;
}

// Used when another output has failed. It does not consult the console flag, so such a failure is
// reported even with console output turned off.
void writeToStandardError(std::string_view text) {
    // Nowhere left to report a failure of the report itself.
    std::ignore = StandardError()->Write(text);
}

// Built on first use, which C++ makes safe when several threads arrive together and which also
// lets other static initialisers log. The returned reference stays valid for the whole process.
const std::shared_ptr<TarvoLogger>& globalLogger() {
    // Never destroyed: threads may still log while static objects are torn down.
    static const auto* logger =
        new std::shared_ptr<TarvoLogger>(NewSimpleLoggerWithConfig("INFO", "text", true, true));
    return *logger;
}

} // namespace

// Unknown names fall through to INFO, and that includes "WARNING", which gives 1 and not 2.
// ParseLogLevel is the function that accepts that spelling.
int LevelPriority(std::string_view level) {
    const std::string upper = asciiUpper(level);
    if (upper == "DEBUG") {
        return kDebugPriority;
    }
    if (upper == "WARN") {
        return kWarnPriority;
    }
    if (upper == "ERROR") {
        return kErrorPriority;
    }
    if (upper == "FATAL") {
        return kFatalPriority;
    }
    if (upper == "PANIC") {
        return kPanicPriority;
    }
    return kInfoPriority;
}

// The fields and the three texts start non-null, which writeLine and WithFields rely on when they
// dereference them unchecked. The output starts null on purpose: it stands for standard error.
TarvoLogger::TarvoLogger()
    : loggerFields(std::make_shared<const detail::StoredFields>()), level(share("INFO")),
      format(share("text")), timeFormat(share(kDefaultTimeFormat)) {}

TarvoLogger::~TarvoLogger() = default;

void TarvoLogger::writeLine(std::string_view lineLevel,
                            std::string_view message,
                            Fields callFields,
                            const std::source_location& where) const {
    const std::shared_ptr<Writer> standardError = StandardError();
    // Loaded once and held until the end, so a SetOutput on another thread cannot destroy the
    // writer in the middle of this line.
    std::shared_ptr<Writer> writer = output.load();
    if (!writer) {
        writer = standardError;
    }
    // Compares pointers, so an output set explicitly to StandardError() counts as the console as
    // well and obeys the flag.
    const bool toStandardError = writer == standardError;
    // A replaced output ignores this flag; standard error behind a
    // stderrGateWriter follows the global logger's flag instead.
    if (toStandardError && !consoleOutput.load()) {
        return;
    }

    LineParts parts;
    parts.now = base::Time::Now();
    parts.level = lineLevel;
    parts.message = message;
    parts.file = FileBaseName(where);
    if (parts.file.empty()) {
        parts.file = "unknown";
    }
    // `parts.func` is only a view, so this string must stay in scope until the line has been
    // built.
    const std::string func = shownFunction(where);
    parts.func = func;
    parts.line = std::to_string(where.line());
    const std::vector<LineField> shown = lineFields(loggerFields.get(), callFields);

    // The match is exact: a stored "JSON" gives text lines. SetFormat keeps the case it is given,
    // while ConfigureGlobalLoggerFromString lower-cases first.
    const auto lineFormat = format.load();
    if (*lineFormat == "json") {
        // One NaN among the fields costs the JSON form, not the entry: the output receives this
        // notice and then the same entry as text, where such a number can be printed.
        if (auto bad = firstNonFinite(shown)) {
            std::ignore = writer->Write(
                base::Sprintf("[ERROR] Failed to marshal log entry to JSON: json: unsupported "
                              "value: %s\n",
                              base::FormatFloat(*bad)));
            // Fall through to a text line below.
        } else {
            const std::string line = jsonLine(parts, shown);
            // The report carries the finished line along, so the entry still reaches standard
            // error. When standard error itself was the output, a second attempt there would be
            // pointless and is skipped.
            if (auto written = writer->Write(line); !written && !toStandardError) {
                writeToStandardError(base::Sprintf(
                    "[ERROR] Failed to write JSON log to output: %v\n%s", written.error(), line));
            }
            return;
        }
    }
    // The pointer returned by load() lives until this whole statement ends, so the pattern stays
    // valid during formatting even if it is replaced meanwhile.
    const std::string line = textLine(parts, shown, enableColors.load(), *timeFormat.load());
    if (auto written = writer->Write(line); !written && !toStandardError) {
        writeToStandardError(
            base::Sprintf("[ERROR] Failed to write log to output: %v\n", written.error()));
    }
}

// Makes no level comparison, unlike Debug to Error, so raising the logger's level does not silence
// it. The console flag in writeLine still applies.
void TarvoLogger::Fatal(std::string_view message, Fields callFields, std::source_location where) {
    writeLine("FATAL", message, callFields, where);
    // Exit at once, as a crash would: static destructors could hang or fault
    // under threads that are still running.
    std::fflush(nullptr);
    // Runs no exit handlers or destructors, and flushing stdio is not guaranteed here, hence the
    // explicit flush before it.
    std::_Exit(1);
}

// The exception owns a copy of the message, since the caller's text may be gone once the stack
// unwinds to a handler.
void TarvoLogger::Panic(std::string_view message, Fields callFields, std::source_location where) {
    writeLine("PANIC", message, callFields, where);
    throw std::runtime_error(std::string(message));
}

void TarvoLogger::EnableConsoleOutput(bool on) {
    consoleOutput.store(on);
}

bool TarvoLogger::IsConsoleOutputEnabled() const {
    return consoleOutput.load();
}

std::string TarvoLogger::GetFormat() const {
    const auto text = format.load();
    return text ? *text : "text";
}

std::string TarvoLogger::GetLevel() const {
    const auto text = level.load();
    return text ? *text : "INFO";
}

void TarvoLogger::SetFormat(std::string_view text) {
    format.store(share(isBlank(text) ? std::string_view("text") : text));
}

// An unknown name is kept as text but filters like INFO: "loud" is stored as "LOUD" with priority
// 1. Priority and text are two separate stores, so a concurrent reader may briefly pair the new
// one with the old.
void TarvoLogger::SetLevel(std::string_view text) {
    const std::string upper = isBlank(text) ? std::string("INFO") : asciiUpper(text);
    priority.store(LevelPriority(upper));
    level.store(share(upper));
}

// With a=1, b=2 in this logger and b=3 given, the new one holds a=1, b=3. This logger's fields are
// not touched, so threads logging through it are unaffected.
std::shared_ptr<Logger> TarvoLogger::WithFields(Fields extra) const {
    auto merged = std::make_shared<detail::StoredFields>();
    merged->items = loggerFields->items;
    for (const auto& field : extra) {
        merged->items.push_back(detail::StoredField::From(field));
    }
    auto& items = merged->items;
    std::stable_sort(
        items.begin(), items.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    // Keep the last of equal keys: the given fields come after this logger's.
    std::vector<detail::StoredField> unique;
    unique.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        // Keeps an item only when its right-hand neighbour has another key, which selects the last
        // of each run. The stable sort above makes that the most recently given value, also when
        // one call repeats a key.
        if (i + 1 == items.size() || items[i + 1].key != items[i].key) {
            unique.push_back(std::move(items[i]));
        }
    }
    items = std::move(unique);

    auto copy = std::make_shared<TarvoLogger>();
    // The fields are put in place before the logger is handed out, and from then on they are read
    // without a lock.
    copy->loggerFields = std::move(merged);
    copy->priority.store(priority.load());
    copy->level.store(level.load());
    copy->format.store(format.load());
    copy->consoleOutput.store(consoleOutput.load());
    copy->enableColors.store(enableColors.load());
    copy->timeFormat.store(timeFormat.load());
    // Copies the raw setting rather than GetOutput(), so an unset output stays unset in the new
    // logger.
    copy->output.store(output.load());
    return copy;
}

void TarvoLogger::EnableColors(bool on) {
    enableColors.store(on);
}

bool TarvoLogger::IsColorsEnabled() const {
    return enableColors.load();
}

void TarvoLogger::SetTimeFormat(std::string_view pattern) {
    if (!isBlank(pattern)) {
        timeFormat.store(share(pattern));
    }
}

// A line already being written on another thread holds its own reference, so the old writer may
// still receive it after this returns.
void TarvoLogger::SetOutput(std::shared_ptr<Writer> writer) {
    output.store(std::move(writer));
}

std::shared_ptr<Writer> TarvoLogger::GetOutput() const {
    auto writer = output.load();
    return writer ? writer : StandardError();
}

std::shared_ptr<TarvoLogger> NewSimpleLoggerWithConfig(std::string_view level,
                                                       std::string_view format,
                                                       bool consoleOutput,
                                                       bool enableColors) {
    auto logger = std::make_shared<TarvoLogger>();
    logger->SetLevel(level);
    logger->SetFormat(format);
    logger->EnableConsoleOutput(consoleOutput);
    logger->EnableColors(enableColors);
    return logger;
}

// The result is one of the six level names whatever the input, so SetLevel never stores an unknown
// name when fed from here.
std::string ParseLogLevel(std::string_view text) {
    const std::string upper = asciiUpper(text);
    if (upper == "DEBUG" || upper == "INFO" || upper == "WARN" || upper == "ERROR" ||
        upper == "FATAL" || upper == "PANIC") {
        return upper;
    }
    if (upper == "WARNING") {
        return "WARN";
    }
    return "INFO";
}

// Hands out the live logger, not a copy: settings changed through it apply to the whole process.
std::shared_ptr<Logger> GetGlobalLogger() {
    return globalLogger();
}

// Passes `where` on explicitly. Left to its default, the location would be this wrapper rather
// than the code that logged; the three functions below do the same.
void Debug(std::string_view message, Fields fields, std::source_location where) {
    globalLogger()->Debug(message, fields, where);
}

void Info(std::string_view message, Fields fields, std::source_location where) {
    globalLogger()->Info(message, fields, where);
}

void Warn(std::string_view message, Fields fields, std::source_location where) {
    globalLogger()->Warn(message, fields, where);
}

void Error(std::string_view message, Fields fields, std::source_location where) {
    globalLogger()->Error(message, fields, where);
}

// The result is a snapshot: later calls such as SetGlobalLogLevel do not reach loggers obtained
// here earlier.
std::shared_ptr<Logger> WithFields(Fields fields) {
    return globalLogger()->WithFields(fields);
}

void SetGlobalLogLevel(std::string_view level) {
    globalLogger()->SetLevel(level);
}

void SetGlobalLogFormat(std::string_view format) {
    globalLogger()->SetFormat(format);
}

void EnableGlobalConsoleOutput(bool on) {
    globalLogger()->EnableConsoleOutput(on);
}

// The four settings change one after another, so a line logged meanwhile by another thread may
// combine old and new ones.
void ConfigureGlobalLogger(std::string_view level,
                           std::string_view format,
                           bool consoleOutput,
                           bool enableColors) {
    const auto& logger = globalLogger();
    logger->SetLevel(level);
    logger->SetFormat(format);
    logger->EnableConsoleOutput(consoleOutput);
    logger->EnableColors(enableColors);
}

// Normalises loose input before storing it: "warning" and "JSON" become WARN and json, while an
// unknown level or format falls back to INFO or text. ConfigureGlobalLogger itself does not map
// such names.
void ConfigureGlobalLoggerFromString(std::string_view level,
                                     std::string_view format,
                                     bool consoleOutput,
                                     bool enableColors) {
    const std::string lineFormat = base::ToLower(format) == "json" ? "json" : "text";
    ConfigureGlobalLogger(ParseLogLevel(level), lineFormat, consoleOutput, enableColors);
}

// Passing null returns the global logger to standard error, where the console flag applies again.
void SetGlobalOutput(std::shared_ptr<Writer> writer) {
    globalLogger()->SetOutput(std::move(writer));
}

std::shared_ptr<Writer> GetGlobalOutput() {
    return globalLogger()->GetOutput();
}

} // namespace dorvane::log
