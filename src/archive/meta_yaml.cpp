/*
 * Walks the tar entries in order, charging each to a budget before its name is looked at, until a
 * regular file with the wanted name turns up, then assembles that file's blocks into one string.
 * The size cap is applied to the declared size before memory is reserved, and again to every block
 * as it arrives.
 */
#include "archive/meta_yaml.hpp"

#include "archive/detail/tar_stream.hpp"
#include "archive/limits.hpp"
#include "base/format.hpp"

namespace dorvane::archive {

namespace {

bool isMetaYAML(const std::string& name) {
    // The slash in the suffix keeps "my-meta.yaml" from matching, while "role/meta.yaml" does.
    return name == "meta.yaml" || name.ends_with("/meta.yaml");
}

} // namespace

base::Result<std::string> FindMetaYAML(Reader& reader, const Limits& limits) {
    auto opened = detail::TarStream::Open(reader);
    if (!opened) {
        return base::Errorf("failed to create gzip reader: %w", opened.error());
    }
    detail::TarStream& stream = **opened;
    // The entries before meta.yaml are inflated to be skipped: the budget
    // stops an archive that would cost more than unpacking it may.
    EntryBudget budget(limits);
    for (;;) {
        auto next = stream.Next();
        if (!next) {
            return base::Errorf("failed to read tar entry: %w", next.error());
        }
        // A successful result with no entry inside marks the end of the archive, unlike the failed
        // read above.
        if (!next->has_value()) {
            return base::Error("meta.yaml not found in archive");
        }
        const detail::TarEntry& entry = **next;
        DORVANE_TRY(
            budget.Admit(entry.name, entry.type == detail::TarEntry::Type::File ? entry.size : 0));
        if (entry.type != detail::TarEntry::Type::File || !isMetaYAML(entry.name)) {
            continue;
        }
        const auto tooLarge = [] {
            return base::Errorf(
                "failed to read meta.yaml: %w",
                base::Error(base::Sprintf("larger than %d bytes", kMaxMetaYAMLSize)));
        };
        if (entry.size > static_cast<std::int64_t>(kMaxMetaYAMLSize)) {
            return tooLarge();
        }
        std::string content;
        content.reserve(static_cast<std::size_t>(entry.size));
        for (;;) {
            auto block = stream.NextBlock();
            if (!block) {
                return base::Errorf("failed to read meta.yaml: %w", block.error());
            }
            if (block->end) {
                break;
            }
            // Sparse entries place blocks at offsets; fill the holes with zeros.
            const auto offset = static_cast<std::size_t>(block->offset);
            if (offset + block->bytes.size() > kMaxMetaYAMLSize) {
                return tooLarge();
            }
            // With 10 bytes gathered and a block at offset 512, bytes 10 to 511 become zeros;
            // without this, replace would throw for an offset past the end.
            if (content.size() < offset) {
                content.resize(offset, '\0');
            }
            content.replace(offset, block->bytes.size(), block->bytes);
        }
        // A hole at the end of a sparse file has no block after it to trigger the filling above,
        // so the rest is padded here.
        if (content.size() < static_cast<std::size_t>(entry.size)) {
            content.resize(static_cast<std::size_t>(entry.size), '\0');
        }
        return content;
    }
}

} // namespace dorvane::archive
