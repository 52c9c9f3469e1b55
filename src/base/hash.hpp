#pragma once

// SHA-256 digests and random identifiers (OpenSSL libcrypto).

#include "base/error.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace dorvane::base {

// Incremental SHA-256.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void Update(std::string_view data);
    // 64 lowercase hexadecimal digits; the object must not be updated afterwards.
    std::string HexDigest();

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

// 64 lowercase hexadecimal digits of the SHA-256 of `data`.
std::string Sha256Hex(std::string_view data);

// SHA-256 of a file's contents, read in chunks.
[[nodiscard]] Result<std::string> Sha256FileHex(const std::filesystem::path& path);

// `count` cryptographically random bytes.
[[nodiscard]] Result<std::string> RandomBytes(std::size_t count);

// A random version-4 UUID as 32 lowercase hexadecimal digits, no hyphens.
[[nodiscard]] Result<std::string> NewUUIDv4Hex();

// Lowercase hexadecimal text of `bytes`.
std::string HexEncode(std::string_view bytes);

} // namespace dorvane::base
