/*
 * Turns a PEM private key and a manifest into a detached Ed25519 signature file, or prints the
 * key's public half as base64. The entry point picks one of the two paths from the arguments, and
 * both begin by loading and checking the key. Signing then reads the manifest once, signs those
 * bytes, verifies the result and only then writes it. Problems the user can mend travel as Refusal
 * and become a message with a failure exit code, while OpenSSL failures after the key is loaded
 * are plain runtime errors that leave the entry point uncaught.
 */
#include "manifest_signing.h"

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "base/file_io.h"
#include "base/path_text.h"
#include "update/update_check.h"
#include "update/update_signature.h"

namespace strandkeep::manifest_signing {
namespace {

constexpr const char* USAGE =
    "Usage:\n"
    "  strandkeep-sign-manifest PRIVATE_KEY.pem MANIFEST.json\n"
    "      signs the manifest's exact bytes and writes the signature to MANIFEST.json.sig\n"
    "  strandkeep-sign-manifest --public-key PRIVATE_KEY.pem\n"
    "      prints the public key, the value of the build option STRANDKEEP_UPDATE_PUBLIC_KEY\n"
    "\n"
    "Make a private key with: openssl genpkey -algorithm ed25519 -out PRIVATE_KEY.pem\n";

constexpr const char* MAKE_A_KEY = "Make an Ed25519 key with: openssl genpkey -algorithm ed25519 -out ";

// A file that cannot be used; its text says what happened and how to fix it.
class Refusal : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// The whole of file `name`, the `what` (a text for messages) that should be `expected`.
std::string read_file(const std::string& name, std::size_t max_bytes, const std::string& what,
                      const std::string& expected) {
    std::error_code error;
    const auto bytes = file_io::read_whole_file(path_text::from_text(name), max_bytes, error);
    if (bytes) {
        return *bytes;
    }
    // Size is told apart from other read failures because the remedy differs: a file that is too
    // large is probably the wrong one, not an unreadable one.
    if (file_io::says_too_large(error)) {
        throw Refusal("The " + what + " " + name + " is larger than " + std::to_string(max_bytes) +
                      " bytes, so it cannot be " + expected + ". Check that you named the right file.");
    }
    throw Refusal("Cannot read the " + what + " " + name + ": " + file_io::error_text(error) +
                  ". Check the file's name and that you may read it.");
}

// OpenSSL asks here for the passphrase of a protected key. None is given: a signing run that
// stopped to ask on the terminal would hang a script.
int refuse_passphrase(char*, int, int, void* asked) {
    *static_cast<bool*>(asked) = true;
    // Zero is the passphrase length, and the buffer stays untouched. The flag set above is what
    // later separates a protected key from a file without a key.
    return 0;
}

Key load_private_key(const std::string& name) {
    const std::string pem = read_file(name, MAX_KEY_FILE_BYTES, "private key file", "a private key");
    // The BIO reads straight from pem's memory without copying it, so pem has to outlive it. The
    // cast to int cannot overflow, since the read is capped at MAX_KEY_FILE_BYTES.
    const std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    bool asked = false;
    Key key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, refuse_passphrase, &asked) : nullptr);
    // OpenSSL keeps errors in a per-thread queue. The messages below replace them, and entries
    // left behind could be taken for the failure of a later call.
    ERR_clear_error();
    // This has to come before the general check, which would otherwise report a protected key as
    // no key at all.
    if (!key && asked) {
        throw Refusal("The private key in " + name +
                      " is protected by a passphrase, which this command does not ask for. Write it "
                      "unprotected to a file only you can read: openssl pkey -in " + name + " -out PLAIN.pem");
    }
    if (!key) {
        throw Refusal(name + " holds no private key in PEM form (the key file comes first, the manifest "
                      "second). " + MAKE_A_KEY + "NEW_KEY.pem");
    }
    // PEM can hold RSA, EC and other keys that load just as well, so the type is checked before
    // the key is used.
    if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
        const char* type = EVP_PKEY_get0_type_name(key.get());
        throw Refusal(name + " holds a key of type " + (type ? type : "unknown") +
                      ", but update manifests are signed with Ed25519 keys. " + MAKE_A_KEY + "NEW_KEY.pem");
    }
    return key;
}

update_signature::PublicKey public_key_of(EVP_PKEY* key) {
    update_signature::PublicKey raw{};
    // Goes in as the room in the buffer and comes back as the bytes written; a different count is
    // refused, so a partly filled key is never returned.
    std::size_t length = raw.size();
    if (EVP_PKEY_get_raw_public_key(key, raw.data(), &length) != 1 || length != raw.size()) {
        ERR_clear_error();
        throw std::runtime_error("OpenSSL could not give the key's public half.");
    }
    return raw;
}

// The signature file's text for `manifest`: the base64 of the signature and a line end. Checked
// against the public key before it is given, as the update check will.
std::string signature_file(EVP_PKEY* key, std::string_view manifest) {
    const std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
    std::string signature(update_signature::SIGNATURE_BYTES, '\0');
    std::size_t length = signature.size();
    // The chain stops at the first failure, so a null context is never used. No digest is named
    // because Ed25519 does its own hashing, which is also why the whole manifest goes through the
    // one-shot EVP_DigestSign instead of piecewise updates.
    const bool signed_ok =
        context && EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key) == 1 &&
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size()) == 1 &&
        length == signature.size();
    ERR_clear_error();
    if (!signed_ok) {
        throw std::runtime_error("OpenSSL could not sign the manifest.");
    }
    const std::string text = update_signature::to_base64(signature) + "\n";
    // Verifies the finished text, base64 and line end included, so a fault in the encoding is
    // caught as well as one in the signing.
    if (update_signature::verify(manifest, text, public_key_of(key)) != update_signature::Verdict::verified) {
        throw std::runtime_error("The new signature does not verify with the key's public half.");
    }
    return text;
}

int print_public_key(const std::string& key_name, std::ostream& out) {
    const Key key = load_private_key(key_name);
    const update_signature::PublicKey raw = public_key_of(key.get());
    out << update_signature::to_base64(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()))
        << "\n";
    return EXIT_OK;
}

int sign(const std::string& key_name, const std::string& manifest_name, std::ostream& out) {
    const Key key = load_private_key(key_name);
    // The limit is the update check's own constant, so a manifest above it is refused here instead
    // of being signed.
    const std::string manifest =
        read_file(manifest_name, update_check::MAX_MANIFEST_BYTES, "manifest", "an update manifest");
    const std::string text = signature_file(key.get(), manifest);
    const std::string signature_name = manifest_name + std::string(update_signature::SIGNATURE_SUFFIX);
    // Only filesystem errors are turned into a Refusal, which gives the user a message and
    // EXIT_FAILED; other exceptions pass through.
    try {
        file_io::write_whole_file(path_text::from_text(signature_name), text);
    } catch (const std::filesystem::filesystem_error& e) {
        throw Refusal("Cannot write the signature file " + signature_name + ": " + file_io::error_text(e.code()) +
                      ". Check that its folder can be written to.");
    }
    out << "Signed " << manifest_name << " into " << signature_name
        << ". Publish both, the signature file at the manifest's address followed by \".sig\".\n";
    return EXIT_OK;
}

int usage(const std::string& problem, std::ostream& err) {
    err << problem << "\n" << USAGE;
    return EXIT_USAGE;
}

}  // namespace

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    // Both forms take exactly two arguments, so the count is settled before either is read; a lone
    // --public-key gets the message about two arguments.
    if (args.size() != 2) {
        return usage(args.empty() ? "No key file given." : "Two arguments are needed.", err);
    }
    try {
        if (args[0] == "--public-key") {
            return print_public_key(args[1], out);
        }
        // A leading dash always means an option, so a key file named -k.pem has to be given as
        // ./-k.pem. An empty name is let through to the file read.
        if (!args[0].empty() && args[0][0] == '-') {
            return usage("Unknown option \"" + args[0] + "\".", err);
        }
        return sign(args[0], args[1], out);
    } catch (const Refusal& e) {
        err << e.what() << "\n";
        return EXIT_FAILED;
    }
}

}  // namespace strandkeep::manifest_signing
