// strandkeep-sign-manifest: signs an update manifest with the publisher's Ed25519 private key
// (a PEM file as `openssl genpkey -algorithm ed25519` writes it), writing the signature file the
// update check asks for beside the manifest, and prints the public key in the form the build
// option STRANDKEEP_UPDATE_PUBLIC_KEY takes. Not shipped.
//
//   strandkeep-sign-manifest PRIVATE_KEY.pem MANIFEST.json    writes MANIFEST.json.sig
//   strandkeep-sign-manifest --public-key PRIVATE_KEY.pem     prints the public key
//
// Exits 0 when done, 1 when a file cannot be used (with what happened and how to fix it on
// standard error), 64 for bad usage.
// Thread-safety: no shared state; any thread.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

namespace strandkeep::manifest_signing {

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_USAGE = 64;
// The largest private key file read; an Ed25519 one is 119 bytes.
inline constexpr std::size_t MAX_KEY_FILE_BYTES = 65536;

// Runs the command on `args` (UTF-8, without the program's name): results go to `out`,
// problems to `err`. Gives the exit code.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace strandkeep::manifest_signing
