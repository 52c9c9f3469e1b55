#pragma once

// OpenPGP verification of a repository's metadata, through GPGME.
//
// Each verification works in a keyring of its own: a fresh GnuPG home
// directory (mode 0700) in the temporary directory, holding only the key
// files it is given, removed when the verification ends. The user's keyring
// is never read, keys are never looked up on the network, and no gpg-agent
// outlives the call.

#include "base/error.hpp"

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

namespace dorvane::repo {

// Largest key file read (an armored public key is a few kilobytes).
inline constexpr std::size_t kMaxKeyFileBytes = std::size_t{1} << 20;

// Checks that `signature`, an armored detached OpenPGP signature, is a good
// signature over exactly `data` made by one of the keys in `keyFiles`
// (armored or binary public keys). Fails with the reason, for example:
//   "key file <path>: <why>"            unreadable, or holding no key
//   "key <fingerprint> has expired"     (or "has been revoked")
//   "no signature found"                 empty, truncated or not a signature
//   "bad signature"                      the bytes are not the signed ones
//   "signed by key <id>, which is not one of the repository's keys"
// `keyFiles` must not be empty.
[[nodiscard]] base::Status
VerifyDetachedSignature(std::string_view data,
                        std::string_view signature,
                        const std::vector<std::filesystem::path>& keyFiles);

} // namespace dorvane::repo
