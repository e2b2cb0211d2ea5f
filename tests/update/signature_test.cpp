// Signed update manifests: the signature module, the update check that asks for a signature in
// a build with an update key, and the command that signs manifests.
// Keys are made fresh for each run; none is kept in the repository.

#include "update/update_signature.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "base/path_text.h"
#include "manifest_signing.h"
#include "support/test_support.h"
#include "update/loopback_server.h"
#include "update/updater.h"
#include "update/version.h"

using namespace strandkeep;
using namespace strandkeep::updater;
using update_signature::PublicKey;
using update_signature::Verdict;
namespace fs = std::filesystem;
using testkit::read_file;
using testkit::TempDir;
using testkit::write_file;

namespace {

// ---------------------------------------------------------------------------------------------
// Helpers

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

// A key pair made for this run: Ed25519 unless another algorithm is named ("EC" makes P-256).
class TestKey {
  public:
    explicit TestKey(const char* algorithm = "ED25519")
        : key_(std::string_view(algorithm) == "EC" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
                                                   : EVP_PKEY_Q_keygen(nullptr, nullptr, algorithm)) {
        if (!key_) {
            throw std::runtime_error(std::string("OpenSSL could not make a test key of type ") + algorithm);
        }
    }

    PublicKey public_key() const {
        PublicKey raw{};
        std::size_t length = raw.size();
        if (EVP_PKEY_get_raw_public_key(key_.get(), raw.data(), &length) != 1 || length != raw.size()) {
            throw std::runtime_error("no raw public key");
        }
        return raw;
    }
    std::string public_key_base64() const {
        const PublicKey raw = public_key();
        return update_signature::to_base64(std::string(raw.begin(), raw.end()));
    }

    // The raw signature over `bytes`.
    std::string sign(std::string_view bytes) const {
        const std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
        std::string signature(update_signature::SIGNATURE_BYTES, '\0');
        std::size_t length = signature.size();
        if (EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
            EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                           reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1) {
            throw std::runtime_error("OpenSSL could not sign");
        }
        signature.resize(length);
        return signature;
    }
    // The signature file for `bytes`, as the publisher puts it beside the manifest.
    std::string signature_file(std::string_view bytes) const {
        return update_signature::to_base64(sign(bytes)) + "\n";
    }

    // The private key as PEM, protected by `passphrase` when one is given.
    std::string pem(const std::string& passphrase = "") const {
        const std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
        const bool written =
            passphrase.empty()
                ? PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr)
                : PEM_write_bio_PrivateKey(bio.get(), key_.get(), EVP_aes_256_cbc(),
                                           reinterpret_cast<const unsigned char*>(passphrase.data()),
                                           static_cast<int>(passphrase.size()), nullptr, nullptr);
        if (!written) {
            throw std::runtime_error("OpenSSL could not write the key");
        }
        char* data = nullptr;
        const long size = BIO_get_mem_data(bio.get(), &data);
        return std::string(data, static_cast<std::size_t>(size));
    }

  private:
    std::unique_ptr<EVP_PKEY, KeyFree> key_;
};

const TestKey& publisher() {
    static const TestKey key;
    return key;
}
const TestKey& stranger() {
    static const TestKey key;
    return key;
}

std::string next_version() {
    std::vector<std::uint64_t> numbers = version::parse(version::VERSION);
    ++numbers.back();
    std::string text;
    for (const std::uint64_t number : numbers) {
        if (!text.empty()) {
            text += '.';
        }
        text += std::to_string(number);
    }
    return text;
}
const std::string NEWER_VERSION = next_version();

const std::string ELF_BODY = std::string("\x7f" "ELF", 4) + std::string(3000, 'x');

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0xf];
    }
    return text;
}

// A manifest offering `version` for this platform, downloaded from `download_url`.
std::string manifest_for(const std::string& version, const std::string& download_url) {
    return R"({"version": ")" + version + R"(", ")" + platform_key() + R"(": {"url": ")" + download_url +
           R"(", "sha256": ")" + sha256_hex(ELF_BODY) + R"("}})";
}

// What a check ended with, as one comparable text.
std::string outcome_of(const std::function<std::optional<UpdateInfo>()>& run) {
    try {
        const auto info = run();
        return info ? "info " + info->version : "none";
    } catch (const UpdateError& e) {
        return std::string("UpdateError: ") + e.what();
    } catch (const HttpError& e) {
        return "HttpError " + std::to_string(e.curl_code());
    } catch (const std::exception& e) {
        return std::string("other error: ") + e.what();
    }
}

const std::string NOT_VERIFIED =
    "UpdateError: The update manifest's signature does not verify, so nothing is installed: the manifest "
    "was changed after it was signed, or signed with a key this program does not trust. Check the "
    "update address in the settings, or try again later.";

std::string not_signed(const std::string& signature_url, long status) {
    return "UpdateError: The update manifest is not signed: the server has no signature file at " +
           signature_url + " (HTTP " + std::to_string(status) +
           "), so nothing is installed. This program installs only updates signed by its publisher; "
           "check the update address in the settings.";
}

// ---------------------------------------------------------------------------------------------
// The signature module

TEST(Base64, RoundTripsAndTakesOnlyTheCanonicalText) {
    for (const std::string bytes : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xff\x00\xfe"}) {
        const std::string text = update_signature::to_base64(bytes);
        EXPECT_EQ(update_signature::from_base64(text), bytes) << text;
    }
    EXPECT_EQ(update_signature::to_base64("foobar"), "Zm9vYmFy");
    EXPECT_EQ(update_signature::to_base64("fo"), "Zm8=");
    EXPECT_EQ(update_signature::to_base64("f"), "Zg==");
    for (const char* refused : {"Zg", "Zg=", "Zh==", "Zm9=", "Z g==", "Zg==\n", "====", "Zm9v!A==",
                                "Zg==Zg==", "Zm8==", "Zm-v", "Zm_v"}) {
        EXPECT_EQ(update_signature::from_base64(refused), std::nullopt) << refused;
    }
}

TEST(PublicKeys, AreTheBase64OfThirtyTwoBytes) {
    const PublicKey key = publisher().public_key();
    EXPECT_EQ(update_signature::key_from_base64(publisher().public_key_base64()), key);
    EXPECT_EQ(update_signature::key_from_base64(" \t" + publisher().public_key_base64() + "\r\n"), key);
    EXPECT_EQ(update_signature::key_from_base64(update_signature::to_base64(std::string(31, 'k'))), std::nullopt);
    EXPECT_EQ(update_signature::key_from_base64(update_signature::to_base64(std::string(33, 'k'))), std::nullopt);
    EXPECT_EQ(update_signature::key_from_base64(""), std::nullopt);
}

TEST(PublicKeys, TheBuildsKeyIsTheOneItWasConfiguredWith) {
    const std::string configured = STRANDKEEP_TEST_BUILD_KEY;
    if (configured.empty()) {
        EXPECT_EQ(update_signature::build_key(), std::nullopt);
    } else {
        EXPECT_EQ(update_signature::build_key(), update_signature::key_from_base64(configured));
        EXPECT_NE(update_signature::build_key(), std::nullopt);
    }
}

TEST(Verify, OnlyThePublishersSignatureOverTheExactBytes) {
    const std::string manifest = manifest_for(NEWER_VERSION, "https://updates.example.test/app");
    const std::string signature = publisher().sign(manifest);
    const std::string base64 = update_signature::to_base64(signature);
    std::string changed = manifest;
    changed[changed.size() / 2] ^= 0x01;
    std::string flipped = signature;
    flipped[10] ^= 0x40;
    struct Case {
        std::string label;
        std::string manifest;
        std::string signature_file;
        Verdict expected;
    };
    const std::vector<Case> table = {
        {"as written", manifest, base64, Verdict::verified},
        {"blanks around", manifest, " \t\r\n" + base64 + "\r\n\n", Verdict::verified},
        {"one bit of the manifest changed", changed, base64, Verdict::mismatch},
        {"a blank added to the manifest", manifest + "\n", base64, Verdict::mismatch},
        {"one bit of the signature changed", manifest, update_signature::to_base64(flipped), Verdict::mismatch},
        {"signed by another key", manifest, stranger().signature_file(manifest), Verdict::mismatch},
        {"a signature of other bytes", manifest, publisher().signature_file("{}"), Verdict::mismatch},
        {"empty", manifest, "", Verdict::malformed},
        {"blanks only", manifest, " \n", Verdict::malformed},
        {"raw bytes, not base64", manifest, signature, Verdict::malformed},
        {"63 bytes", manifest, update_signature::to_base64(signature.substr(1)), Verdict::malformed},
        {"65 bytes", manifest, update_signature::to_base64(signature + "x"), Verdict::malformed},
        {"a line break inside", manifest, base64.substr(0, 40) + "\n" + base64.substr(40), Verdict::malformed},
        {"a hex signature", manifest, sha256_hex(signature) + sha256_hex(manifest), Verdict::malformed},
    };
    for (const auto& c : table) {
        EXPECT_EQ(update_signature::verify(c.manifest, c.signature_file, publisher().public_key()), c.expected)
            << c.label;
    }
}

// ---------------------------------------------------------------------------------------------
// The update check, without a network: the client's transfers give bodies held here by address

const std::string MANIFEST_URL = "https://updates.example.test/strandkeep/version.json";
const std::string SIGNATURE_URL = MANIFEST_URL + ".sig";

TEST(SignedCheck, AsksForTheSignatureBesideTheManifestOnlyWithAKey) {
    const std::string manifest = manifest_for(NEWER_VERSION, "https://updates.example.test/app");
    std::map<std::string, std::string> bodies = {{MANIFEST_URL, manifest}};
    std::vector<std::string> requests;
    ClientOptions options;
    options.transfer = [&](const std::string& url, long, const std::function<void(std::string_view)>& consume) {
        requests.push_back(url);
        const auto found = bodies.find(url);
        if (found == bodies.end()) {
            throw HttpError("not found", CURLE_HTTP_RETURNED_ERROR, 404);
        }
        consume(found->second);
    };

    EXPECT_EQ(outcome_of([&] { return check(MANIFEST_URL, options, std::nullopt); }), "info " + NEWER_VERSION);
    EXPECT_EQ(requests, std::vector<std::string>{MANIFEST_URL});

    requests.clear();
    EXPECT_EQ(outcome_of([&] { return check(MANIFEST_URL, options, publisher().public_key()); }),
              not_signed(SIGNATURE_URL, 404));
    EXPECT_EQ(requests, (std::vector<std::string>{MANIFEST_URL, SIGNATURE_URL}));

    bodies[SIGNATURE_URL] = publisher().signature_file(manifest);
    EXPECT_EQ(outcome_of([&] { return check(MANIFEST_URL, options, publisher().public_key()); }),
              "info " + NEWER_VERSION);
    EXPECT_EQ(outcome_of([&] { return check(MANIFEST_URL, options, stranger().public_key()); }), NOT_VERIFIED);
}

// ---------------------------------------------------------------------------------------------
// The update check over HTTPS (not on Windows: see loopback_server.h)

#ifndef _WIN32
using testkit::Certificates;
using testkit::LoopbackServer;

std::string malformed(const std::string& signature_url) {
    return "UpdateError: The update manifest's signature file at " + signature_url +
           " is not a signature (the base64 of 64 bytes), so nothing is installed. Check the update "
           "address in the settings, or try again later.";
}

class SignedCheckOverHttps : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        certificates = std::make_unique<Certificates>();
        https = testkit::trusted_https_server(*certificates);
        other_host = testkit::trusted_https_server(*certificates, "127.0.0.2");
    }
    static void TearDownTestSuite() {
        other_host.reset();
        https.reset();
        certificates.reset();
    }

    static ClientOptions trusting_test_ca() {
        ClientOptions options;
        options.ca_file = certificates->ca();
        return options;
    }

    static inline std::unique_ptr<Certificates> certificates;
    static inline std::unique_ptr<LoopbackServer> https;
    static inline std::unique_ptr<LoopbackServer> other_host;
};

TEST_F(SignedCheckOverHttps, OnlyAManifestSignedWithTheBuildsKeyIsTrusted) {
    const std::string manifest = manifest_for(NEWER_VERSION, https->url("/app"));
    const std::string current = manifest_for(version::VERSION, https->url("/app"));
    const std::string not_json = "<html>Moved</html>";
    other_host->serve("/elsewhere.sig", publisher().signature_file(manifest));
    https->route("/broken/version.json.sig", [](const httplib::Request&, httplib::Response& response) {
        response.status = 500;
    });
    https->route("/gone/version.json.sig", [](const httplib::Request&, httplib::Response& response) {
        response.status = 410;
    });

    struct Case {
        std::string label;
        std::string folder;  // the manifest is <folder>/version.json, its signature beside it
        std::string manifest;
        std::optional<std::string> signature_file;  // none: not served (404)
        std::optional<PublicKey> key;
        std::string expected;  // $SIG stands for the signature file's address
    };
    const PublicKey key = publisher().public_key();
    const std::vector<Case> table = {
        {"signed", "/signed", manifest, publisher().signature_file(manifest), key, "info " + NEWER_VERSION},
        {"signed, the base64 among blanks", "/blanks", manifest,
         " \r\n" + update_signature::to_base64(publisher().sign(manifest)) + " \r\n", key, "info " + NEWER_VERSION},
        {"signed, no newer version", "/current", current, publisher().signature_file(current), key, "none"},
        {"unsigned", "/unsigned", manifest, std::nullopt, key, "not signed 404"},
        {"no signature file (410)", "/gone", manifest, std::nullopt, key, "not signed 410"},
        // The signature comes before anything in the manifest counts: its version, its JSON.
        {"unsigned, no newer version", "/unsigned-current", current, std::nullopt, key, "not signed 404"},
        {"unsigned, not JSON", "/unsigned-not-json", not_json, std::nullopt, key, "not signed 404"},
        {"signature of other bytes", "/other-bytes", manifest, publisher().signature_file(current), key,
         NOT_VERIFIED},
        {"manifest changed after signing", "/changed", manifest + " ", publisher().signature_file(manifest), key,
         NOT_VERIFIED},
        {"signed with another key", "/resigned", manifest, stranger().signature_file(manifest), key,
         NOT_VERIFIED},
        {"signed with another key, not JSON", "/resigned-not-json", not_json, stranger().signature_file(not_json),
         key, NOT_VERIFIED},
        {"malformed signature file", "/malformed", manifest, "not a signature\n", key, "malformed"},
        {"empty signature file", "/empty", manifest, "", key, "malformed"},
        {"oversized signature file", "/oversized", manifest,
         std::string(update_signature::MAX_SIGNATURE_FILE_BYTES + 1, 'A'), key, "malformed"},
        // The signature's transfer keeps the manifest's rules.
        {"signature on another host", "/elsewhere", manifest, std::nullopt, key,
         "HttpError " + std::to_string(CURLE_REMOTE_ACCESS_DENIED)},
        {"signature server fails", "/broken", manifest, std::nullopt, key,
         "HttpError " + std::to_string(CURLE_HTTP_RETURNED_ERROR)},
        {"no manifest", "/missing", "", std::nullopt, key, "HttpError " + std::to_string(CURLE_HTTP_RETURNED_ERROR)},
        // A build without a key takes the manifest as before.
        {"unsigned, no key", "/unsigned-no-key", manifest, std::nullopt, std::nullopt, "info " + NEWER_VERSION},
        {"wrongly signed, no key", "/other-bytes-no-key", manifest, publisher().signature_file(current),
         std::nullopt, "info " + NEWER_VERSION},
    };
    https->redirect("/elsewhere/version.json.sig", other_host->url("/elsewhere.sig"));
    for (const auto& c : table) {
        const std::string url = https->url(c.folder + "/version.json");
        const std::string signature_url = url + ".sig";
        if (c.label != "no manifest") {
            https->serve(c.folder + "/version.json", c.manifest, "application/json");
        }
        if (c.signature_file) {
            https->serve(c.folder + "/version.json.sig", *c.signature_file, "text/plain");
        }
        std::string expected = c.expected;
        if (expected.rfind("not signed ", 0) == 0) {
            expected = not_signed(signature_url, std::stol(expected.substr(11)));
        } else if (expected == "malformed") {
            expected = malformed(signature_url);
        }
        const size_t before = https->requests().size();
        EXPECT_EQ(outcome_of([&] { return check(url, trusting_test_ca(), c.key); }), expected) << c.label;
        const auto requests = https->requests();
        const bool asked_for_signature =
            std::find(requests.begin() + before, requests.end(), c.folder + "/version.json.sig") != requests.end();
        EXPECT_EQ(asked_for_signature, c.key.has_value() && c.label != "no manifest") << c.label;
    }
}

TEST_F(SignedCheckOverHttps, ASignedOfferDownloadsAndVerifies) {
    TempDir downloads;
    const std::string manifest = manifest_for(NEWER_VERSION, https->url("/signed-download/app"));
    https->serve("/signed-download/version.json", manifest, "application/json");
    https->serve("/signed-download/version.json.sig", publisher().signature_file(manifest));
    https->serve("/signed-download/app", ELF_BODY);
    const auto info = check(https->url("/signed-download/version.json"), trusting_test_ca(), publisher().public_key());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->sha256, sha256_hex(ELF_BODY));
    const fs::path file = download(*info, trusting_test_ca(), downloads.path());
    EXPECT_EQ(file.parent_path(), downloads.path());
    EXPECT_EQ(read_file(file), ELF_BODY);
}
#endif  // _WIN32

// ---------------------------------------------------------------------------------------------
// strandkeep-sign-manifest

struct CommandResult {
    int exit_code;
    std::string out;
    std::string err;
};

CommandResult sign_command(const std::vector<std::string>& args) {
    std::ostringstream out;
    std::ostringstream err;
    const int code = manifest_signing::run(args, out, err);
    return {code, out.str(), err.str()};
}

std::string text_of(const fs::path& path) {
    return path_text::to_text(path);
}

TEST(SignManifestCommand, SignsWhatTheUpdateCheckVerifies) {
    TempDir dir;
    write_file(dir / "key.pem", publisher().pem());
    const std::string manifest = manifest_for(NEWER_VERSION, "https://updates.example.test/app") + "\r\n";
    write_file(dir / "version.json", manifest);

    const CommandResult signed_run = sign_command({text_of(dir / "key.pem"), text_of(dir / "version.json")});
    EXPECT_EQ(signed_run.exit_code, manifest_signing::EXIT_OK) << signed_run.err;
    EXPECT_EQ(signed_run.err, "");
    EXPECT_NE(signed_run.out.find(text_of(dir / "version.json.sig")), std::string::npos) << signed_run.out;
    const std::string signature_file = read_file(dir / "version.json.sig");
    EXPECT_EQ(update_signature::verify(manifest, signature_file, publisher().public_key()), Verdict::verified);
    EXPECT_EQ(update_signature::verify(manifest, signature_file, stranger().public_key()), Verdict::mismatch);
    EXPECT_EQ(signature_file.size(), 89u) << "88 characters of base64 and a line end";

    const CommandResult key_run = sign_command({"--public-key", text_of(dir / "key.pem")});
    EXPECT_EQ(key_run.exit_code, manifest_signing::EXIT_OK) << key_run.err;
    EXPECT_EQ(key_run.out, publisher().public_key_base64() + "\n");
    EXPECT_EQ(update_signature::key_from_base64(key_run.out), publisher().public_key());
}

TEST(SignManifestCommand, SaysWhyAKeyOrManifestCannotBeUsed) {
    TempDir dir;
    const std::string key = text_of(dir / "key.pem");
    const std::string manifest = text_of(dir / "version.json");
    write_file(dir / "key.pem", publisher().pem());
    write_file(dir / "version.json", manifest_for(NEWER_VERSION, "https://updates.example.test/app"));
    write_file(dir / "ec.pem", TestKey("EC").pem());
    write_file(dir / "protected.pem", publisher().pem("secret"));
    write_file(dir / "garbage.pem", "-----BEGIN PRIVATE KEY-----\nnonsense\n-----END PRIVATE KEY-----\n");
    write_file(dir / "public.pem", "-----BEGIN PUBLIC KEY-----\n" + publisher().public_key_base64() +
                                       "\n-----END PUBLIC KEY-----\n");
    write_file(dir / "huge.json", std::string(update_check::MAX_MANIFEST_BYTES + 1, ' '));
    const std::string make_a_key = "Make an Ed25519 key with: openssl genpkey -algorithm ed25519 -out ";

    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string err_start;  // what standard error begins with
    };
    const std::vector<Case> table = {
        {{}, manifest_signing::EXIT_USAGE, "No key file given.\nUsage:\n"},
        {{key}, manifest_signing::EXIT_USAGE, "Two arguments are needed.\nUsage:\n"},
        {{key, manifest, "extra"}, manifest_signing::EXIT_USAGE, "Two arguments are needed.\nUsage:\n"},
        {{"--public", key}, manifest_signing::EXIT_USAGE, "Unknown option \"--public\".\nUsage:\n"},
        {{text_of(dir / "absent.pem"), manifest}, manifest_signing::EXIT_FAILED,
         "Cannot read the private key file " + text_of(dir / "absent.pem") + ": "},
        {{"--public-key", text_of(dir / "absent.pem")}, manifest_signing::EXIT_FAILED,
         "Cannot read the private key file " + text_of(dir / "absent.pem") + ": "},
        {{text_of(dir / "garbage.pem"), manifest}, manifest_signing::EXIT_FAILED,
         text_of(dir / "garbage.pem") + " holds no private key in PEM form (the key file comes first, the "
             "manifest second). " + make_a_key + "NEW_KEY.pem\n"},
        {{text_of(dir / "public.pem"), manifest}, manifest_signing::EXIT_FAILED,
         text_of(dir / "public.pem") + " holds no private key in PEM form "},
        // The arguments the wrong way round.
        {{manifest, key}, manifest_signing::EXIT_FAILED, manifest + " holds no private key in PEM form "},
        {{text_of(dir / "ec.pem"), manifest}, manifest_signing::EXIT_FAILED,
         text_of(dir / "ec.pem") + " holds a key of type EC, but update manifests are signed with Ed25519 keys. " +
             make_a_key + "NEW_KEY.pem\n"},
        {{text_of(dir / "protected.pem"), manifest}, manifest_signing::EXIT_FAILED,
         "The private key in " + text_of(dir / "protected.pem") +
             " is protected by a passphrase, which this command does not ask for. "},
        {{key, text_of(dir / "absent.json")}, manifest_signing::EXIT_FAILED,
         "Cannot read the manifest " + text_of(dir / "absent.json") + ": "},
        {{key, text_of(dir / "huge.json")}, manifest_signing::EXIT_FAILED,
         "The manifest " + text_of(dir / "huge.json") + " is larger than 65536 bytes, so it cannot be an update "
         "manifest. Check that you named the right file.\n"},
    };
    for (const auto& c : table) {
        const CommandResult result = sign_command(c.args);
        const std::string label = c.args.empty() ? "(none)" : c.args.front() + " ...";
        EXPECT_EQ(result.exit_code, c.exit_code) << label << ": " << result.err;
        EXPECT_EQ(result.err.substr(0, c.err_start.size()), c.err_start) << label;
        EXPECT_EQ(result.out, "") << label;
    }
    EXPECT_FALSE(fs::exists(dir / "version.json.sig")) << "a refused run wrote a signature";
    EXPECT_FALSE(fs::exists(dir / "huge.json.sig"));
    EXPECT_FALSE(fs::exists(dir / "key.pem.sig"));
}

}  // namespace
