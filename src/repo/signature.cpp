#include "repo/signature.hpp"

#include "base/files.hpp"
#include "base/format.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <gpgme.h>
#include <memory>
#include <mutex>
#include <optional>
#include <stdlib.h>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

namespace dorvane::repo {

namespace {

// Written into each private home: verification never fetches a missing key,
// and reads no other configuration.
constexpr std::string_view kGpgConf = "no-auto-key-retrieve\n"
                                      "no-auto-key-locate\n";

std::string gpgText(gpgme_error_t err) {
    std::array<char, 256> buf{};
    gpgme_strerror_r(err, buf.data(), buf.size());
    return buf.data();
}

struct ContextRelease {
    void operator()(gpgme_ctx_t ctx) const { gpgme_release(ctx); }
};
struct DataRelease {
    void operator()(gpgme_data_t data) const { gpgme_data_release(data); }
};
struct KeyRelease {
    void operator()(gpgme_key_t key) const { gpgme_key_unref(key); }
};
using Context = std::unique_ptr<std::remove_pointer_t<gpgme_ctx_t>, ContextRelease>;
using Data = std::unique_ptr<std::remove_pointer_t<gpgme_data_t>, DataRelease>;
using Key = std::unique_ptr<std::remove_pointer_t<gpgme_key_t>, KeyRelease>;

// GPGME wants its version check once before any other call; it also sets
// SIGPIPE to be ignored, so that an engine that exits early cannot end the
// process.
void initialize() {
    static std::once_flag once;
    std::call_once(once, [] { gpgme_check_version(nullptr); });
}

// Bytes GPGME reads without copying them; `bytes` must outlive the result.
base::Result<Data> dataOver(std::string_view bytes) {
    gpgme_data_t data = nullptr;
    if (auto err = gpgme_data_new_from_mem(&data, bytes.data(), bytes.size(), 0); err != 0) {
        return base::Errorf("cannot create GPGME data: %s", gpgText(err));
    }
    return Data(data);
}

// The private GnuPG home of one verification, removed with everything in it
// when the object goes.
class PrivateHome {
public:
    static base::Result<PrivateHome> Create() {
        std::error_code ec;
        auto parent = std::filesystem::temp_directory_path(ec);
        if (ec) {
            parent = "/tmp";
        }
        std::string templ = (parent / "dorvane-gpg-XXXXXX").string();
        if (::mkdtemp(templ.data()) == nullptr) { // mode 0700
            return base::Errorf("cannot create a private keyring: %s", base::ErrnoText(errno));
        }
        PrivateHome home(templ);
        if (auto written = base::WriteFile(home.dir / "gpg.conf", kGpgConf, 0600); !written) {
            return base::Errorf("cannot create a private keyring: %w", written.error());
        }
        return home;
    }

    PrivateHome(PrivateHome&& other) noexcept : dir(std::exchange(other.dir, {})) {}
    PrivateHome& operator=(PrivateHome&&) = delete;
    PrivateHome(const PrivateHome&) = delete;
    PrivateHome& operator=(const PrivateHome&) = delete;
    ~PrivateHome() {
        if (!dir.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    }

    const std::filesystem::path& path() const { return dir; }

private:
    explicit PrivateHome(std::filesystem::path path) : dir(std::move(path)) {}
    std::filesystem::path dir;
};

base::Result<Context> newContext(const PrivateHome& home) {
    gpgme_ctx_t raw = nullptr;
    if (auto err = gpgme_new(&raw); err != 0) {
        return base::Errorf("cannot start GPGME: %s", gpgText(err));
    }
    Context ctx(raw);
    const std::string homedir = home.path().string();
    if (auto err =
            gpgme_ctx_set_engine_info(ctx.get(), GPGME_PROTOCOL_OpenPGP, nullptr, homedir.c_str());
        err != 0) {
        return base::Errorf("cannot set up the OpenPGP engine: %s", gpgText(err));
    }
    if (auto err = gpgme_set_protocol(ctx.get(), GPGME_PROTOCOL_OpenPGP); err != 0) {
        return base::Errorf("cannot set up the OpenPGP engine: %s", gpgText(err));
    }
    // No dirmngr, no key servers, no certificate lists: only what was imported.
    gpgme_set_offline(ctx.get(), 1);
    gpgme_set_keylist_mode(ctx.get(), GPGME_KEYLIST_MODE_LOCAL);
    return ctx;
}

bool sameFingerprint(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x | 0x20) == (y | 0x20);
           });
}

// What a signature's fingerprint may name: a key's whole fingerprint, or
// its long or short ID when the key is unknown.
bool namesSubkey(std::string_view signer, std::string_view subkey) {
    return !signer.empty() && signer.size() <= subkey.size() &&
           sameFingerprint(signer, subkey.substr(subkey.size() - signer.size()));
}

// The (sub)key fingerprints the key files brought: of keys that may vouch
// for the metadata, and of expired, revoked or disabled ones with the reason.
// A list may keep a retired key beside its successor; only a signature by
// the retired one fails for it.
struct ImportedKeys {
    std::vector<std::string> usable;
    std::vector<std::pair<std::string, std::string>> unusable;
};

// Imports the key files into the home of `ctx`.
base::Result<ImportedKeys> importKeys(gpgme_ctx_t ctx,
                                      const std::vector<std::filesystem::path>& keyFiles) {
    std::vector<std::string> primaries;
    for (const auto& file : keyFiles) {
        auto info = base::Stat(file);
        if (!info) {
            return base::Errorf("key file %s: %w", file.string(), info.error());
        }
        if (info->isDir) {
            return base::Errorf("key file %s: is a directory", file.string());
        }
        if (static_cast<std::uint64_t>(info->size) > kMaxKeyFileBytes) {
            return base::Errorf(
                "key file %s: larger than %d bytes", file.string(), kMaxKeyFileBytes);
        }
        auto text = base::ReadFile(file);
        if (!text) {
            return base::Errorf("key file %s: %w", file.string(), text.error());
        }
        auto data = dataOver(*text);
        if (!data) {
            return data.error();
        }
        const auto err = gpgme_op_import(ctx, data->get());
        gpgme_import_result_t result = gpgme_op_import_result(ctx);
        std::size_t found = 0;
        for (auto* status = result != nullptr ? result->imports : nullptr; status != nullptr;
             status = status->next) {
            if (status->result == 0 && status->fpr != nullptr) {
                primaries.emplace_back(status->fpr);
                ++found;
            }
        }
        if (found == 0) {
            return base::Errorf("key file %s: no OpenPGP public key found%s",
                                file.string(),
                                err != 0 ? " (" + gpgText(err) + ")" : std::string());
        }
    }

    ImportedKeys keys;
    for (const auto& fpr : primaries) {
        gpgme_key_t raw = nullptr;
        if (auto err = gpgme_get_key(ctx, fpr.c_str(), &raw, 0); err != 0) {
            return base::Errorf("key %s: %s", fpr, gpgText(err));
        }
        const Key key(raw);
        for (auto* sub = key->subkeys; sub != nullptr; sub = sub->next) {
            if (sub->fpr == nullptr) {
                continue;
            }
            // The primary key's state holds for all its subkeys.
            const bool revoked = key->revoked != 0 || sub->revoked != 0;
            const bool expired = key->expired != 0 || sub->expired != 0;
            if (revoked || expired || key->disabled != 0 || key->invalid != 0 ||
                sub->disabled != 0 || sub->invalid != 0) {
                keys.unusable.emplace_back(sub->fpr,
                                           base::Sprintf(revoked   ? "key %s has been revoked"
                                                         : expired ? "key %s has expired"
                                                                   : "key %s is not usable",
                                                         sub->fpr));
            } else {
                keys.usable.emplace_back(sub->fpr);
            }
        }
    }
    return keys;
}

// Why `sig` does not vouch for the data, or nullopt when it does.
std::optional<std::string> rejection(const gpgme_signature_t sig, const ImportedKeys& keys) {
    const std::string signer = sig->fpr != nullptr ? sig->fpr : "";
    const auto code = gpgme_err_code(sig->status);
    if (code == GPG_ERR_BAD_SIGNATURE) {
        return "bad signature: the metadata is not what was signed";
    }
    for (const auto& [fpr, why] : keys.unusable) {
        if (namesSubkey(signer, fpr)) {
            return why;
        }
    }
    const bool known = std::ranges::any_of(
        keys.usable, [&signer](const std::string& fpr) { return namesSubkey(signer, fpr); });
    if (!known || code == GPG_ERR_NO_PUBKEY || (sig->summary & GPGME_SIGSUM_KEY_MISSING) != 0) {
        return base::Sprintf("signed by key %s, which is not one of the repository's keys",
                             signer.empty() ? "(unknown)" : signer);
    }
    if (code == GPG_ERR_KEY_EXPIRED || (sig->summary & GPGME_SIGSUM_KEY_EXPIRED) != 0) {
        return base::Sprintf("key %s has expired", signer);
    }
    if (code == GPG_ERR_CERT_REVOKED || (sig->summary & GPGME_SIGSUM_KEY_REVOKED) != 0) {
        return base::Sprintf("key %s has been revoked", signer);
    }
    if (code == GPG_ERR_SIG_EXPIRED || (sig->summary & GPGME_SIGSUM_SIG_EXPIRED) != 0) {
        return std::string("the signature has expired");
    }
    if (code != GPG_ERR_NO_ERROR) {
        return gpgText(sig->status);
    }
    if ((sig->summary & GPGME_SIGSUM_RED) != 0) {
        return "bad signature: the metadata is not what was signed";
    }
    if (sig->wrong_key_usage != 0) {
        return base::Sprintf("key %s may not make signatures", signer);
    }
    return std::nullopt;
}

} // namespace

base::Status VerifyDetachedSignature(std::string_view data,
                                     std::string_view signature,
                                     const std::vector<std::filesystem::path>& keyFiles) {
    if (keyFiles.empty()) {
        return base::Error("no key file configured (gpgkey)");
    }
    initialize();
    auto home = PrivateHome::Create();
    if (!home) {
        return home.error();
    }
    auto ctx = newContext(*home);
    if (!ctx) {
        return ctx.error();
    }
    auto keys = importKeys(ctx->get(), keyFiles);
    if (!keys) {
        return keys.error();
    }

    auto sigData = dataOver(signature);
    if (!sigData) {
        return sigData.error();
    }
    auto signedData = dataOver(data);
    if (!signedData) {
        return signedData.error();
    }
    const auto err = gpgme_op_verify(ctx->get(), sigData->get(), signedData->get(), nullptr);
    gpgme_verify_result_t result = gpgme_op_verify_result(ctx->get());
    if (err != 0 || result == nullptr || result->signatures == nullptr) {
        return base::Errorf("no signature found%s",
                            err != 0 ? " (" + gpgText(err) + ")" : std::string());
    }
    // One good signature by a repository key is enough, as for package
    // repositories signed by several keys during a key change.
    std::optional<std::string> reason;
    for (auto* sig = result->signatures; sig != nullptr; sig = sig->next) {
        auto why = rejection(sig, *keys);
        if (!why) {
            return {};
        }
        if (!reason) {
            reason = std::move(why);
        }
    }
    return base::Error(*reason);
}

} // namespace dorvane::repo
