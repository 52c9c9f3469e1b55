/*
 * Wraps OpenSSL's SHA-256 and random generator and gives digests and identifiers as hexadecimal
 * text. Both one-call digests feed a Sha256 object, whose context is initialised in the
 * constructor, updated piece by piece and finished once by HexDigest. File and random-source
 * failures come back as errors.
 */
#include "base/hash.hpp"

#include "base/files.hpp"
#include "base/format.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace dorvane::base {

// Keeps the OpenSSL type out of the header; the destructor is defined below it because unique_ptr
// needs the complete type.
struct Sha256::Impl {
    EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : impl(std::make_unique<Impl>()) {
    impl->ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(impl->ctx, EVP_sha256(), nullptr);
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(impl->ctx);
}

void Sha256::Update(std::string_view data) {
    EVP_DigestUpdate(impl->ctx, data.data(), data.size());
}

std::string Sha256::HexDigest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(impl->ctx, digest, &size);
    return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

std::string Sha256Hex(std::string_view data) {
    Sha256 h;
    h.Update(data);
    return h.HexDigest();
}

Result<std::string> Sha256FileHex(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return PathError("open", path, errno);
    }
    Sha256 h;
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A signal interrupted the read before any data arrived, so retrying loses nothing.
            if (errno == EINTR) {
                continue;
            }
            // Saved first, because close may overwrite errno.
            const int err = errno;
            ::close(fd);
            return PathError("read", path, err);
        }
        if (n == 0) {
            break;
        }
        // A read may return less than the buffer holds, so only the n bytes received are hashed.
        h.Update(std::string_view(buf, static_cast<std::size_t>(n)));
    }
    ::close(fd);
    return h.HexDigest();
}

Result<std::string> RandomBytes(std::size_t count) {
    std::string bytes(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
        return Error("failed to read random bytes");
    }
    return bytes;
}

Result<std::string> NewUUIDv4Hex() {
    // Byte 6 then takes the version and byte 8 the variant: 0xAB becomes 0x4B, and 0xFF becomes
    // 0xBF. The other 122 bits stay random.
    auto bytes = RandomBytes(16);
    if (!bytes) {
        return bytes.error();
    }
    (*bytes)[6] = static_cast<char>((static_cast<unsigned char>((*bytes)[6]) & 0x0F) | 0x40);
    (*bytes)[8] = static_cast<char>((static_cast<unsigned char>((*bytes)[8]) & 0x3F) | 0x80);
    return HexEncode(*bytes);
}

std::string HexEncode(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        // Where char is signed, a byte such as 0xF0 would be negative and its shift would index
        // before the table.
        const auto b = static_cast<unsigned char>(c);
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
    return out;
}

} // namespace dorvane::base
