// The update client. The manifest rules of each platform, the file-type test and the swap of
// the running executable are tested on every system, with the client's transfer hook standing
// in for the network where needed. The transfers themselves run against HTTPS servers on the
// loopback interface, on Linux only: a MinGW libcurl under Wine does not verify certificates in
// a way worth testing.
#include "update/updater.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "support/test_support.h"
#include "update/loopback_server.h"
#include "update/version.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <condition_variable>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>
#endif

using namespace strandkeep;
using namespace strandkeep::updater;
namespace fs = std::filesystem;
using testkit::read_file;
using testkit::TempDir;
using testkit::write_file;

namespace {

// ---------------------------------------------------------------------------------------------
// Helpers

std::string sha256_hex(
    const std::function<void(const std::function<void(std::string_view)>&)>& produce) {
    // Hashes incrementally: the producer gets a callback, and each piece it hands over goes
    // straight into the digest. That lets the size-limit test hash a body of MAX_DOWNLOAD_BYTES
    // without holding it in memory.
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    produce([&](std::string_view bytes) { EVP_DigestUpdate(context, bytes.data(), bytes.size()); });
    // Sized for the largest digest OpenSSL knows; SHA-256 fills 32 bytes of it. The loop below
    // runs to the length that the final call reports, so the unused rest of the buffer is not
    // printed.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    EVP_MD_CTX_free(context);
    std::string text;
    // Room for two hex digits and the terminating null. The format pads with a zero, so byte 0x0a
    // becomes "0a" and 32 bytes give 64 characters, the form in which a manifest writes a hash.
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        text += pair;
    }
    return text;
}

// For a body held in memory: wraps it in a producer that feeds it as one piece. An empty body is
// fed too and gives the hash of no bytes, which the file-type test needs for its empty downloads.
std::string sha256_hex(std::string_view bytes) {
    return sha256_hex([&](const auto& feed) { feed(bytes); });
}

// Well formed (64 lower-case hex digits) but computed from no body. Manifest tests use it where
// just the form counts, and the checksum test uses it as a hash that the served file does not
// have.
const std::string GOOD_SHA = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The magic is split in two literals because a hex escape takes every hex digit that follows:
// written as one, the E of "ELF" would be read as part of the escape. With its filler the body has
// 5004 bytes, so serving() delivers it in more than one piece.
const std::string ELF_BODY = std::string(
                                 "\x7f"
                                 "ELF",
                                 4) +
                             std::string(5000, 'x');

// The program's own version and versions after it, so that no case changes meaning when the
// version moves on.
const std::string PROGRAM_VERSION = version::VERSION;

// Raises the last number of the program's version and joins the numbers with dots again. Version
// 1.4.2 gives 1.4.3, and 1.4.9 gives 1.4.10: the parts are numbers, so nothing carries over into
// the part before.
std::string next_version() {
    std::vector<std::uint64_t> numbers = version::parse(version::VERSION);
    ++numbers.back();
    std::string text;
    for (const std::uint64_t number : numbers) {
        text += (text.empty() ? "" : ".") + std::to_string(number);
    }
    return text;
}
// Set while the program loads, top to bottom within this file, so a constant built from this one
// has to stand below it. The tests read it later, when they run.
const std::string NEWER_VERSION = next_version();
// A single number without dots: version 1.4.2 gives "2". The manifests use it without quotes, so
// both it and the same text followed by ".5" remain valid JSON numbers.
const std::string NEXT_MAJOR = std::to_string(version::parse(version::VERSION).front() + 1);

// `text` with every $CURRENT, $NEWER and $NEXT_MAJOR replaced by the versions above.
std::string with_versions(std::string text) {
    // No name here is the beginning of another, so the order of the replacements does not change
    // the result. A new name that starts with an existing one would have to stand before it.
    const std::pair<std::string, std::string> names[] = {
        {"$CURRENT", PROGRAM_VERSION}, {"$NEWER", NEWER_VERSION}, {"$NEXT_MAJOR", NEXT_MAJOR}};
    for (const auto& [name, value] : names) {
        for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at)) {
            text.replace(at, name.size(), value);
            // Goes on behind the inserted value, so the replacement itself is not searched again.
            // In " v$NEWER " only the name is exchanged; the blanks and the "v" around it stay.
            at += value.size();
        }
    }
    return text;
}

// Sets an environment variable (removes it, given nullptr) for the life of the object.
class ScopedEnv {
  public:
    // Keeps copies of both texts. The caller may pass the name as a temporary, as run_program does
    // on Windows, and the pointer from getenv may no longer be valid once the variable is changed.
    // The old value therefore has to be saved before the new one is set.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        set(value);
    }
    // A variable that did not exist before is removed again, not left behind as an empty one.
    ~ScopedEnv() { set(old_ ? old_->c_str() : nullptr); }
    // Not copyable, because a copy would put the old value back a second time, possibly while the
    // other object is still meant to hold its own.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    void set(const char* value) {
#ifdef _WIN32
        // Both copies: the C runtime's, and the process's own block that children get.
        _putenv_s(name_.c_str(), value ? value : "");
        // A null value deletes the variable from the process's block, and the empty text given to
        // the C runtime above deletes it there, so both copies agree that it is unset.
        SetEnvironmentVariableA(name_.c_str(), value);
#else
        if (value) {
            // The last argument asks for overwriting; with 0 a variable that is already set would
            // keep its value and the test would run with the wrong one.
            setenv(name_.c_str(), value, 1);
        } else {
            unsetenv(name_.c_str());
        }
#endif
    }

    std::string name_;
    // Empty when the variable was not set at all, which is a different state from being set to an
    // empty text.
    std::optional<std::string> old_;
};

// What a check ended with, as one comparable text.
std::string outcome_of(const std::function<std::optional<UpdateInfo>()>& run) {
    // The more particular types are caught first; std::exception takes what is left and gives a
    // fixed text, since the wording of such an error is no part of what the tests compare. HTTP
    // errors are reduced to their curl code for the same reason.
    try {
        const auto info = run();
        if (!info) {
            return "none";
        }
        // The notes stand in brackets so that blanks and line breaks at their ends show in the
        // comparison: " Faster." and a line break must come back untrimmed.
        return "info " + info->version + " | " + info->url + " | " + info->sha256 + " | [" +
               info->notes + "] | " + info->platform;
    } catch (const UpdateError& e) {
        return std::string("UpdateError: ") + e.what();
    } catch (const HttpError& e) {
        return "HttpError " + std::to_string(e.curl_code());
    } catch (const std::exception& e) {
        return "other error";
    }
}

// ---------------------------------------------------------------------------------------------
// Without a network: the client's transfers give a body held here

const std::string MANIFEST_URL = "https://updates.example.test/strandkeep/version.json";

// Client options whose every transfer delivers `body`, in pieces as a network would.
ClientOptions serving(const std::string& body) {
    ClientOptions options;
    // Captures the body by value: callers pass temporaries, and the returned options outlive them.
    options.transfer = [body](const std::string&, long,
                              const std::function<void(std::string_view)>& consume) {
        // A body of 5004 bytes arrives as five pieces of 1000 and one of 4, as substr stops at the
        // end by itself. For an empty body the consumer is not called at all, so the client has to
        // cope with a transfer that delivers nothing.
        for (size_t at = 0; at < body.size(); at += 1000) {
            consume(std::string_view(body).substr(at, 1000));
        }
    };
    return options;
}

TEST(Platform, KeyAndExecutable) {
#ifdef _WIN32
    EXPECT_EQ(platform_key(), "windows");
    const std::string program = "updater_test.exe";
#else
    EXPECT_EQ(platform_key(), "linux");
    const std::string program = "updater_test";
#endif
    const fs::path exe = current_exe();
    EXPECT_TRUE(exe.is_absolute());
    EXPECT_EQ(exe.filename(), program);
    EXPECT_TRUE(fs::is_regular_file(exe));
}

TEST(ClientOptions, TimeOutsDefaultToTheReleaseValues) {
    // The expected values are written out here and not taken from the header, so changing a
    // default makes this test fail and has to be done in both places on purpose.
    const ClientOptions options;
    EXPECT_EQ(options.timeouts.manifest, std::chrono::seconds(15));
    EXPECT_EQ(options.timeouts.download, std::chrono::seconds(60));
    EXPECT_EQ(options.timeouts.manifest_total, std::chrono::seconds(60));
    EXPECT_EQ(options.timeouts.download_min_bytes_per_second, 16384);
}

TEST(ClientOptions, AnOptionTheHttpsClientRefusesEndsTheRequest) {
    // libcurl refuses a text setting longer than it takes: the request must not go on with the
    // system's authorities in place of the ones named.
    ClientOptions options;
    // Nine million characters, more than the eight million libcurl accepts for a text option, so
    // setting the option itself fails.
    options.ca_file = fs::path(std::string(9'000'000, 'c'));
    try {
        // Nobody listens on port 1. A client that ignored the failed option would end with a
        // connection error, so the code checked below tells the two apart.
        check("https://127.0.0.1:1/version.json", options);
        FAIL() << "the request went on without its authority file";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.curl_code(), CURLE_BAD_FUNCTION_ARGUMENT) << e.what();
        EXPECT_NE(std::string(e.what()).find("CAINFO"), std::string::npos) << e.what();
    }
}

TEST(ClientOptions, EachTransferWaitsAsItsOwnTimeOutSays) {
    std::vector<long> timeouts;
    const std::string body = "MZ";
    const std::string manifest = R"({"version": ")" + NEWER_VERSION +
                                 R"(", "url": "https://updates.example.test/a.exe", "sha256": ")" +
                                 sha256_hex(body) + R"("})";
    ClientOptions options;
    // Fills the first two members, the waits for the manifest and for the download, in the order
    // of their declaration; the others keep their defaults. The two values differ so that a mix-up
    // shows.
    options.timeouts = {std::chrono::seconds(7), std::chrono::seconds(9)};
    options.transfer = [&](const std::string& url, long timeout_seconds,
                           const std::function<void(std::string_view)>& consume) {
        // Notes the time-out of each transfer in order. The final comparison with exactly 7 and 9
        // thus also shows that the check and the download made one transfer each.
        timeouts.push_back(timeout_seconds);
        consume(url == MANIFEST_URL ? manifest : body);
    };
    // The result is not used: this manifest has only the top-level build, so on Linux the check
    // finds nothing to offer. Its transfer has been made all the same, and that is what counts
    // here.
    check(MANIFEST_URL, options);
    TempDir downloads;
    // The platform is named as Windows on every system because the body "MZ" passes only that
    // platform's file-type test.
    download(UpdateInfo{NEWER_VERSION, "https://updates.example.test/a.exe", sha256_hex(body), "",
                        "windows"},
             options, downloads.path());
    EXPECT_EQ(timeouts, (std::vector<long>{7, 9}));
}

TEST(ManifestBuilds, EachPlatformTakesItsOwn) {
    const std::string host = "https://updates.example.test/";
    const std::string build_for_windows =
        R"({"url": ")" + host + R"(a.exe", "sha256": ")" + GOOD_SHA + R"("})";
    const std::string build_for_linux =
        R"({"url": ")" + host + R"(a", "sha256": ")" + GOOD_SHA + R"("})";
    const std::string top_level =
        R"("url": ")" + host + R"(top.exe", "sha256": ")" + GOOD_SHA + R"(")";
    const std::string windows_info =
        "info " + NEWER_VERSION + " | " + host + "a.exe | " + GOOD_SHA + " | [] | windows";
    const std::string top_level_info =
        "info " + NEWER_VERSION + " | " + host + "top.exe | " + GOOD_SHA + " | [] | windows";
    const std::string linux_info =
        "info " + NEWER_VERSION + " | " + host + "a | " + GOOD_SHA + " | [] | linux";
    struct Case {
        std::string builds;
        std::string on_windows;
        std::string on_linux;
    };
    // Each row gives the outcome on both platforms. A "windows" object wins over the top level,
    // one that is mere text is passed over for it, and Linux does not fall back to the top level.
    // With a Linux build alone, Windows gets an error and not "none".
    const std::vector<Case> table = {
        // The older form: the top level has always been the Windows executable.
        {top_level, top_level_info, "none"},
        {R"("windows": )" + build_for_windows, windows_info, "none"},
        {R"("windows": )" + build_for_windows + ", " + top_level, windows_info, "none"},
        {R"("windows": "a.exe", )" + top_level, top_level_info, "none"},
        {R"("linux": )" + build_for_linux,
         "UpdateError: The manifest has no download info for windows.", linux_info},
        {R"("linux": )" + build_for_linux + R"(, "windows": )" + build_for_windows, windows_info,
         linux_info},
        {R"("linux": )" + build_for_linux + ", " + top_level, top_level_info, linux_info},
    };
#ifdef _WIN32
    // A pointer to a member picks the column for the platform the test runs on, so the loop below
    // needs no platform switch of its own.
    const auto expected = &Case::on_windows;
#else
    const auto expected = &Case::on_linux;
#endif
    for (const auto& c : table) {
        const std::string manifest = R"({"version": ")" + NEWER_VERSION + R"(", )" + c.builds + "}";
        // A new capture for each row, so that the line logged for one manifest cannot satisfy the
        // check of the next.
        testkit::LogCapture log;
        EXPECT_EQ(outcome_of([&] { return check(MANIFEST_URL, serving(manifest)); }), c.*expected)
            << manifest;
        // Compares two truth values: the line about the skipped update must be logged exactly when
        // the outcome is "none", and must be absent when a build was found or an error was thrown.
        EXPECT_EQ(log.contains("INFO updater: Update " + NEWER_VERSION + " exists but has no '" +
                               platform_key() + "' build in the manifest. Skipping."),
                  c.*expected == "none")
            << manifest;
    }
}

struct ManifestCase {
    std::string manifest;
    std::string expected;  // ending in a blank: the start of the outcome
};

// Manifests that are built to break the client, each with its outcome.
std::vector<ManifestCase> hostile_manifests() {
    // Ends in a blank, which makes expect_outcome compare just the beginning and leave the
    // parser's wording open. Rows that append a text to it end in a full stop and are compared
    // whole.
    const std::string not_json = "UpdateError: The manifest is not valid JSON: ";
    // Arrays inside arrays: a depth of 3 gives "[[[]]]". The brackets match, so the text is valid
    // JSON and only its depth can be the reason to refuse it.
    const auto nested = [](size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    // Offers the version that is already running, so a manifest that gets through the limits ends
    // as "none", clearly different from a refusal.
    const std::string current = R"({"version": ")" + PROGRAM_VERSION + R"("})";
    // The manifest above, led by blanks up to `size` bytes.
    const auto padded = [&](size_t size) {
        // JSON allows blanks before the value, so the padding changes the size and nothing else.
        // The size must not be below that of the manifest itself: the subtraction is unsigned and
        // would wrap round to a huge count.
        return std::string(size - current.size(), ' ') + current;
    };
    // Values below the top level, which counts as one.
    const size_t deepest_value = MAX_MANIFEST_DEPTH - 1;
    // Both limits are tried from both sides: the deepest allowed nesting and one level more, the
    // largest allowed size and one byte more. A limit that is off by one in either direction fails
    // a row.
    std::vector<ManifestCase> table = {
        // Nesting that a walk over the values would follow until the stack runs out.
        {R"({"version": )" + nested(100000) + "}", not_json},  // 200 KB
        {R"({"version": )" + nested(30000) + "}", not_json},   // under the size limit
        {R"({"version": "$NEWER", "linux": {"sha256": "x", "url": )" + nested(30000) + "}}",
         not_json},
        {nested(30000), not_json},
        {R"({"version": "$CURRENT", "other": )" + nested(deepest_value) + "}", "none"},
        {R"({"version": "$CURRENT", "other": )" + nested(deepest_value + 1) + "}", not_json},
        // Numbers beyond what a double holds.
        {R"({"version": 1e400})", not_json},
        {R"({"version": "$NEWER", "linux": {"url": -1e400, "sha256": 1}})", not_json},
        // The size limit counts the body as it is read, whatever it is sent as: 8 MiB of
        // blanks would cross the wire in a few KiB to a client that asks for compression.
        {padded(MAX_MANIFEST_BYTES), "none"},
        {padded(MAX_MANIFEST_BYTES + 1), not_json + "it is larger than 65536 bytes."},
        {padded(8 << 20), not_json + "it is larger than 65536 bytes."},
    };
    // Exchanges the version names once the table is complete. The padded manifests contain none of
    // them, so their carefully chosen sizes do not change here.
    for (auto& c : table) {
        c.manifest = with_versions(c.manifest);
        c.expected = with_versions(c.expected);
    }
    return table;
}

void expect_outcome(const std::string& outcome, const ManifestCase& c) {
    // A blank at the end marks an expectation that is only the start of the outcome; the second
    // check then asks that something follows it. The expected text must not be empty, as its last
    // character is read. Manifests are cut to 80 characters in messages, since some are megabytes
    // long.
    if (c.expected.back() == ' ') {
        EXPECT_EQ(outcome.substr(0, c.expected.size()), c.expected) << c.manifest.substr(0, 80);
        EXPECT_GT(outcome.size(), c.expected.size()) << "the reason is missing";
    } else {
        EXPECT_EQ(outcome, c.expected) << c.manifest.substr(0, 80);
    }
}

TEST(HostileManifests, GetTheirWrittenOutcome) {
    for (const auto& c : hostile_manifests()) {
        expect_outcome(outcome_of([&] { return check(MANIFEST_URL, serving(c.manifest)); }), c);
    }
}

// Downloads land in a temporary folder of the test's own.
class DownloadFileType : public ::testing::Test {
  protected:
    // Lists whatever lies in the folder, whatever its name, so a leftover under an unexpected name
    // is noticed too.
    std::vector<fs::path> downloaded_files() const {
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(downloads_.path())) {
            files.push_back(entry.path());
        }
        return files;
    }

    TempDir downloads_;
};

TEST_F(DownloadFileType, ByPlatformAfterTheHashMatched) {
    struct Case {
        std::string platform;
        std::string body;
        std::string error;  // "" when the download passes
        std::string suffix;
    };
    const std::string not_windows = "The downloaded file is not a Windows executable.";
    const std::string not_linux = "The downloaded file is not a Linux executable.";
    // Covers the right magic, the other platform's, the wrong case, and bodies too short to hold
    // the magic or empty. "freebsd" stands for a platform without a rule: its download is neither
    // tested for a type nor given a suffix.
    const std::vector<Case> table = {
        {"windows", "MZ" + std::string(3000, 'w'), "", ".exe"},
        {"windows", "MZ", "", ".exe"},
        {"windows", ELF_BODY, not_windows, ""},
        {"windows", "mz" + std::string(100, 'w'), not_windows, ""},
        {"windows", "M", not_windows, ""},
        {"windows", "", not_windows, ""},
        {"linux", ELF_BODY, "", ""},
        {"linux", "MZ" + std::string(100, 'w'), not_linux, ""},
        {"linux",
         std::string("\x7f"
                     "EL",
                     3),
         not_linux, ""},
        {"linux", "", not_linux, ""},
        {"freebsd", "#!/bin/sh\n", "", ""},
    };
    for (const auto& c : table) {
        // The hash is computed from the very body that is served, so it matches in every row and a
        // refusal can come only from the file-type test.
        const UpdateInfo info{NEWER_VERSION, "https://updates.example.test/app", sha256_hex(c.body),
                              "", c.platform};
        if (c.error.empty()) {
            const fs::path file = download(info, serving(c.body), downloads_.path());
            // Searching backwards from position 0 can match only at the start, so this asks
            // whether the name begins with the prefix.
            EXPECT_EQ(file.filename().string().rfind("strandkeep_update_", 0), 0u) << file;
            EXPECT_EQ(file.extension().string(), c.suffix) << c.platform;
            EXPECT_TRUE(fs::equivalent(file.parent_path(), downloads_.path())) << file;
            EXPECT_EQ(read_file(file), c.body);
            // Cleared away so that the check at the end of the row finds an empty folder after a
            // passed download as well, and the next row starts with one.
            fs::remove(file);
        } else {
            try {
                download(info, serving(c.body), downloads_.path());
                ADD_FAILURE() << c.platform << ": wrong file type accepted";
            } catch (const UpdateError& e) {
                EXPECT_EQ(e.what(), c.error) << c.platform;
            }
        }
        EXPECT_TRUE(downloaded_files().empty()) << c.platform << ": a download was left behind";
    }
}

// ---------------------------------------------------------------------------------------------
// Over HTTPS (not on Windows, see above)

#ifndef _WIN32
using testkit::Certificates;
using testkit::LoopbackServer;
using testkit::Route;
using testkit::STALL_SECONDS;

class Servers : public ::testing::Test {
  protected:
    // Runs once for each suite that uses this fixture, not for each test. The tests of a suite
    // share the servers and their request lists, so a test that counts requests takes the number
    // beforehand and compares with that.
    static void SetUpTestSuite() {
        certificates = std::make_unique<Certificates>();
        https = testkit::trusted_https_server(*certificates);
        // Uses the stranger's certificate, which the authority given to the client does not vouch
        // for, so verification has to fail even with that authority named.
        stranger = std::make_unique<LoopbackServer>(std::make_unique<httplib::SSLServer>(
            certificates->stranger_cert().c_str(), certificates->stranger_key().c_str()));
        // Speaks plain HTTP and exists mainly to be left alone: tests offer its address directly
        // or by redirect and then check that its request count has not grown.
        http = std::make_unique<LoopbackServer>(std::make_unique<httplib::Server>());
        // Another host whose certificate the client accepts: only the host rule keeps it out.
        other_host = testkit::trusted_https_server(*certificates, "127.0.0.2");
    }
    // Takes things down in reverse: the servers were built from the certificate files, so the
    // certificates go last.
    static void TearDownTestSuite() {
        other_host.reset();
        http.reset();
        stranger.reset();
        https.reset();
        certificates.reset();
    }

    static ClientOptions trusting_test_ca() {
        ClientOptions options;
        options.ca_file = certificates->ca();
        return options;
    }

    // The test authority and time-outs of one second, the shortest libcurl counts.
    static ClientOptions impatient(bool manifest, bool download) {
        // Each flag chooses the short wait for its own kind of transfer. The long one is twice as
        // long as a stalled route holds back its answer, so a client that waits by the wrong
        // time-out receives that late answer and is told apart from one that timed out.
        ClientOptions options = trusting_test_ca();
        const std::chrono::seconds short_wait{1};
        const std::chrono::seconds long_wait{STALL_SECONDS * 2};
        options.timeouts = {manifest ? short_wait : long_wait, download ? short_wait : long_wait};
        return options;
    }

    std::vector<fs::path> downloaded_files() const {
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(downloads_.path())) {
            files.push_back(entry.path());
        }
        return files;
    }

    static inline std::unique_ptr<Certificates> certificates;
    static inline std::unique_ptr<LoopbackServer> https;
    static inline std::unique_ptr<LoopbackServer> stranger;
    static inline std::unique_ptr<LoopbackServer> http;
    static inline std::unique_ptr<LoopbackServer> other_host;

    // Downloads land in a temporary folder of the test's own.
    TempDir downloads_;
};

// ---------------------------------------------------------------------------------------------
// check

using CheckTest = Servers;

TEST_F(CheckTest, ManifestRulesInOrder) {
    const std::string here = "https://127.0.0.1:" + std::to_string(https->port()) + "/app";
    const std::string build =
        R"("linux": {"url": ")" + here + R"(", "sha256": ")" + GOOD_SHA + R"("})";
    // The digits of GOOD_SHA in upper case; the row that uses it expects GOOD_SHA back, which
    // shows the lower-casing.
    const std::string upper_sha =
        "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
    struct Case {
        std::string manifest;
        std::string expected;
    };
    // The order of the rules shows in rows with two faults: an http address with a bad hash is
    // refused for the address, and another host with a bad hash for the host. The hash is judged
    // last. Missing download info is reported only for a version that is newer.
    const std::vector<Case> table = {
        {"{not json", "UpdateError: The manifest is not valid JSON: "},
        {"", "UpdateError: The manifest is not valid JSON: "},
        {"[1, 2]", "other error"},
        {"{}", "UpdateError: The manifest must contain a version."},
        {R"({"version": "   ", )" + build + "}",
         "UpdateError: The manifest must contain a version."},
        {R"({"version": null, )" + build + "}",
         "UpdateError: The manifest must contain a version."},
        {R"({"version": "$CURRENT", )" + build + "}", "none"},
        {R"({"version": "1.0.3", "linux": 7})", "none"},
        {R"({"version": true, )" + build + "}", "none"},
        {R"({"version": {"major": 2}, )" + build + "}", "none"},
        {R"({"version": "$NEWER", "linux": "https://127.0.0.1/app"})", "none"},
        {R"({"version": "$NEWER", "linux": {"url": "", "sha256": ")" + GOOD_SHA + R"("}})",
         "UpdateError: The manifest has no download info for linux."},
        {R"({"version": "$NEWER", "linux": {"url": ")" + here + R"("}})",
         "UpdateError: The manifest has no download info for linux."},
        {R"({"version": "$NEWER", "linux": {"url": "http://127.0.0.1/app", "sha256": "bad"}})",
         "UpdateError: The download URL must use https."},
        {R"({"version": "$NEWER", "linux": {"url": 42, "sha256": ")" + GOOD_SHA + R"("}})",
         "UpdateError: The download URL must use https."},
        {R"({"version": "$NEWER", "linux": {"url": "https://localhost/app", "sha256": "bad"}})",
         "UpdateError: The download URL points to a different host than the manifest."},
        {R"({"version": "$NEWER", "linux": {"url": "https://127.0.0.1.example.com/app", "sha256": ")" +
             GOOD_SHA + R"("}})",
         "UpdateError: The download URL points to a different host than the manifest."},
        {R"({"version": "$NEWER", "linux": {"url": ")" + here + R"(", "sha256": "abc"}})",
         "UpdateError: The sha256 value is malformed."},
        {R"({"version": "$NEWER", "linux": {"url": ")" + here + R"(", "sha256": ")" +
             std::string(64, 'g') + R"("}})",
         "UpdateError: The sha256 value is malformed."},
        {R"({"version": "$NEWER", "linux": {"url": ")" + here + R"(", "sha256": ")" + GOOD_SHA +
             R"(0"}})",
         "UpdateError: The sha256 value is malformed."},
        {R"({"version": "$NEWER", "linux": {"url": ")" + here + R"(", "sha256": 12}})",
         "UpdateError: The sha256 value is malformed."},
        // Trimmed url and version, sha256 lower-cased, notes as they are; user information and
        // another port on the same host pass.
        {R"({"version": " v$NEWER ", "notes": " Faster.\n", "linux": {"url": " https://me@127.0.0.1:1/app ",
             "sha256": " )" +
             upper_sha + R"( "}})",
         "info v$NEWER | https://me@127.0.0.1:1/app | " + GOOD_SHA + " | [ Faster.\n] | linux"},
        {R"({"version": $NEXT_MAJOR, )" + build + "}",
         "info $NEXT_MAJOR | " + here + " | " + GOOD_SHA + " | [] | linux"},
        {R"({"version": $NEXT_MAJOR.5, "notes": 3, )" + build + "}",
         "info $NEXT_MAJOR.5 | " + here + " | " + GOOD_SHA + " | [3] | linux"},
    };
    for (const auto& c : table) {
        const std::string manifest = with_versions(c.manifest);
        const std::string expected = with_versions(c.expected);
        // Each row serves its manifest under the same path, so the request stays the same and only
        // the answer changes.
        https->serve("/version.json", manifest, "application/json");
        const std::string outcome =
            outcome_of([&] { return check(https->url("/version.json"), trusting_test_ca()); });
        // The same convention as in expect_outcome: an expectation ending in a blank gives just
        // the start, and the parser's own message has to follow it.
        if (expected.back() == ' ') {
            EXPECT_EQ(outcome.substr(0, expected.size()), expected) << manifest;
            EXPECT_GT(outcome.size(), expected.size()) << "the parser's message is missing";
        } else {
            EXPECT_EQ(outcome, expected) << manifest;
        }
    }
}

TEST_F(CheckTest, NoRequestWithoutAnHttpsAddress) {
    http->serve("/version.json", R"({"version": "9.9"})");
    // Counts the requests of both servers, since a check that wrongly went on could reach either
    // of them. The sum must be the same at the end.
    const auto before = http->requests().size() + https->requests().size();

    // An empty address is no error: the check finds nothing and returns without a result, unlike
    // the addresses with a wrong scheme below, which throw.
    EXPECT_FALSE(check(""));
    try {
        check(http->url("/version.json", "http"), trusting_test_ca());
        FAIL() << "plain http was accepted";
    } catch (const UpdateError& e) {
        EXPECT_STREQ(e.what(), "The update URL must use https.");
    }
    EXPECT_THROW(check("ftp://127.0.0.1/version.json"), UpdateError);
    EXPECT_EQ(http->requests().size() + https->requests().size(), before);
}

TEST_F(CheckTest, SendsTheProductsUserAgentAndFollowsHttpsRedirects) {
    const std::string manifest = R"({"version": ")" + NEWER_VERSION + R"(", "linux": {"url": ")" +
                                 https->url("/app") + R"(", "sha256": ")" + GOOD_SHA + R"("}})";
    https->serve("/moved/version.json", manifest, "application/json");
    https->redirect("/version.json", https->url("/moved/version.json"));

    const auto info = check(https->url("/version.json"), trusting_test_ca());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->version, NEWER_VERSION);
    const auto agents = https->user_agents();
    // One check makes two requests here, the redirected one and the one that gets the manifest.
    // Earlier tests of the suite may have left entries in the list, so only the last two are
    // looked at.
    ASSERT_GE(agents.size(), 2u);
    EXPECT_EQ(agents[agents.size() - 2], version::USER_AGENT);
    EXPECT_EQ(agents.back(), version::USER_AGENT);
    EXPECT_EQ(version::USER_AGENT,
              "Quorvex-Strandkeep/" + PROGRAM_VERSION + " (+https://www.quorvex.com)");
}

TEST_F(CheckTest, TransferFailuresAreHttpErrors) {
    http->serve("/version.json", R"({"version": "9.9"})");
    https->redirect("/to-http", http->url("/version.json", "http"));
    https->redirect("/to-file", "file:///etc/hostname");
    https->route("/broken", [](const httplib::Request&, httplib::Response& response) {
        response.status = 500;
    });
    // Taken before the table runs: the plain server may have been used earlier, and only growth
    // would show that the redirect to it was followed.
    const auto plain_requests = http->requests().size();

    struct Case {
        std::string url;
        ClientOptions options;
        int curl_code;
    };
    // One row for each way a transfer can fail, with the curl code expected for it. The redirects
    // to http and to a file are stopped by their scheme, before anything is fetched from there.
    const std::vector<Case> table = {
        {https->url("/missing.json"), trusting_test_ca(), CURLE_HTTP_RETURNED_ERROR},
        {https->url("/broken"), trusting_test_ca(), CURLE_HTTP_RETURNED_ERROR},
        {https->url("/to-http"), trusting_test_ca(), CURLE_UNSUPPORTED_PROTOCOL},
        {https->url("/to-file"), trusting_test_ca(), CURLE_UNSUPPORTED_PROTOCOL},
        // The test authority is trusted only when the caller names it.
        {https->url("/version.json"), ClientOptions{}, CURLE_PEER_FAILED_VERIFICATION},
        // A certificate from an authority nobody trusts.
        {stranger->url("/version.json"), trusting_test_ca(), CURLE_PEER_FAILED_VERIFICATION},
        // A certificate for another name than the one asked for.
        {"https://localhost:" + std::to_string(https->port()) + "/version.json", trusting_test_ca(),
         CURLE_PEER_FAILED_VERIFICATION},
        // Nobody listening.
        {"https://127.0.0.1:1/version.json", trusting_test_ca(), CURLE_COULDNT_CONNECT},
    };
    for (const auto& c : table) {
        try {
            check(c.url, c.options);
            ADD_FAILURE() << c.url << " succeeded";
        } catch (const HttpError& e) {
            EXPECT_EQ(e.curl_code(), c.curl_code) << c.url << ": " << e.what();
            EXPECT_NE(std::string(e.what()), "") << c.url;
        }
    }
    EXPECT_EQ(http->requests().size(), plain_requests) << "a redirect reached plain http";

    // The curl code is the same for 404 and 500, so the status has to be read separately. The
    // table has already shown that this address throws.
    try {
        check(https->url("/missing.json"), trusting_test_ca());
    } catch (const HttpError& e) {
        EXPECT_EQ(e.status(), 404);
    }
}

TEST_F(CheckTest, ASilentServerTimesOutAfterTheManifestsOwnTimeOut) {
    // The download's time-out is long: a check that waited by it would get the stalled
    // route's late answer, "{}", instead of the time-out.
    https->stall("/slow.json");
    try {
        check(https->url("/slow.json"), impatient(true, false));
        ADD_FAILURE() << "a silent server was waited for";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.curl_code(), CURLE_OPERATION_TIMEDOUT) << e.what();
    } catch (const UpdateError& e) {
        // The late answer "{}" lacks a version, so a check that received it ends with an
        // UpdateError; catching it separately gives the failure its real cause.
        ADD_FAILURE() << "waited until the server answered: " << e.what();
    }
    https->release_stalled();
}

TEST_F(CheckTest, ASlowButSteadyManifestIsWaitedFor) {
    // The time-out bounds each wait for data, not the whole transfer (whose own limit is
    // longer): the server takes three times the time-out, sending a little every quarter of a
    // second. (A type the server does
    // not compress, so that every piece goes out at once.)
    constexpr int pieces = 12;
    https->route("/drip.json", [](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider(
            "application/octet-stream", [](size_t, httplib::DataSink& sink) {
                // The pieces are blanks, which JSON allows before the value, so the body stays a
                // valid manifest. Twelve pauses of 250 ms make three seconds, against a time-out
                // of one second for each wait.
                for (int piece = 0; piece < pieces; ++piece) {
                    // A failed write means that the client has gone; giving up at once spares the
                    // server the remaining pauses.
                    if (!sink.write("     ", 5)) {
                        return false;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(250));
                }
                const std::string manifest = R"({"version": ")" + PROGRAM_VERSION + R"("})";
                sink.write(manifest.data(), manifest.size());
                sink.done();
                return true;
            });
    });
    EXPECT_EQ(outcome_of([] { return check(https->url("/drip.json"), impatient(true, true)); }),
              "none");
}

TEST_F(CheckTest, AManifestThatKeepsDrippingEndsAtItsTotalLimit) {
    // A byte every 100 ms keeps each wait for data short: only the limit on the whole request
    // ends it. (The body is complete after six seconds, so that an unbounded check gives none.)
    const std::string manifest = R"({"version": ")" + PROGRAM_VERSION + R"("})";
    // Padded to 60 bytes, sent one at a time every 100 ms. With the limit of 1500 ms set below,
    // the request ends after roughly 15 bytes, long before the manifest itself begins.
    https->drip("/drip-slowly.json", std::string(60 - manifest.size(), ' ') + manifest, 1,
                std::chrono::milliseconds(100));
    ClientOptions options = impatient(true, true);
    // Only the total is shortened. The one-second wait alone would not end this request, because a
    // byte arrives ten times in each second.
    options.timeouts.manifest_total = std::chrono::milliseconds(1500);
    EXPECT_EQ(outcome_of([&] { return check(https->url("/drip-slowly.json"), options); }),
              "HttpError " + std::to_string(CURLE_OPERATION_TIMEDOUT));
}

TEST_F(CheckTest, HostileManifestsGetTheirWrittenOutcome) {
    // The same rules over the network, where the body is asked for uncompressed.
    const size_t requests_before = https->requests().size();
    for (const auto& c : hostile_manifests()) {
        https->serve("/version.json", c.manifest, "application/json");
        expect_outcome(
            outcome_of([&] { return check(https->url("/version.json"), trusting_test_ca()); }), c);
    }
    const auto encodings = https->accept_encodings();
    for (size_t i = requests_before; i < encodings.size(); ++i) {
        EXPECT_EQ(encodings[i], "") << "the manifest request asked for a compressed body";
    }
}

TEST_F(CheckTest, RedirectsStayOnTheManifestsHostAndAreFew) {
    const std::string manifest = R"({"version": ")" + PROGRAM_VERSION + R"("})";
    // The same host on another port, with the same certificate: a certificate names the host and
    // not the port, so the client accepts it, and the host rule must let it pass too.
    LoopbackServer another_port(std::make_unique<httplib::SSLServer>(
        certificates->server_cert().c_str(), certificates->server_key().c_str()));
    // One hop more than allowed, so that the same chain serves both sides of the limit: entering
    // it at MAX_REDIRECTS passes, entering one step further out is refused.
    https->redirect_chain("/hops", MAX_REDIRECTS + 1, manifest);
    https->redirect("/relative", "/hops/0");
    https->redirect("/to-another-port", another_port.url("/version.json"));
    another_port.serve("/version.json", manifest);
    https->redirect("/to-another-host", other_host->url("/version.json"));
    other_host->serve("/version.json", manifest);
    // Two hops: the first stays on the host and is allowed, the second leaves it. The rule must
    // therefore be applied to every redirect and not just to the first.
    https->redirect("/via-another-port", another_port.url("/to-another-host"));
    another_port.redirect("/to-another-host", other_host->url("/version.json"));
    const auto other_requests = other_host->requests().size();

    const std::string refused = "HttpError " + std::to_string(CURLE_REMOTE_ACCESS_DENIED);
    struct Case {
        std::string path;
        std::string expected;
    };
    const std::vector<Case> table = {
        {"/hops/" + std::to_string(MAX_REDIRECTS), "none"},
        {"/hops/" + std::to_string(MAX_REDIRECTS + 1),
         "HttpError " + std::to_string(CURLE_TOO_MANY_REDIRECTS)},
        {"/relative", "none"},
        {"/to-another-port", "none"},
        {"/to-another-host", refused},
        {"/via-another-port", refused},
    };
    for (const auto& c : table) {
        EXPECT_EQ(outcome_of([&] { return check(https->url(c.path), trusting_test_ca()); }),
                  c.expected)
            << c.path;
    }
    // The error alone would not show when the client stopped. The unchanged count shows that it
    // did so before it contacted the other host.
    EXPECT_EQ(other_host->requests().size(), other_requests) << "a request reached another host";

    try {
        check(https->url("/to-another-host"), trusting_test_ca());
    } catch (const HttpError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "The update server sent the request on to another host (" +
                      other_host->url("/version.json") +
                      "). Updates are taken only from 127.0.0.1, the host of the update "
                      "address; check the update address in the settings.");
    }
}

// ---------------------------------------------------------------------------------------------
// download

using DownloadTest = Servers;

UpdateInfo info_for(const std::string& url, const std::string& body,
                    const std::string& platform = "linux") {
    // The hash belongs to the body the caller names, not to what the server sends. A download
    // passes only if the route really delivers that body.
    return UpdateInfo{NEWER_VERSION, url, sha256_hex(body), "", platform};
}

TEST_F(DownloadTest, RedirectsStayOnTheDownloadsHostAndAreFew) {
    https->redirect_chain("/app-hops", MAX_REDIRECTS + 1, ELF_BODY);
    https->redirect("/app-elsewhere", other_host->url("/app"));
    other_host->serve("/app", ELF_BODY);
    const auto other_requests = other_host->requests().size();
    struct Case {
        std::string path;
        int curl_code;  // CURLE_OK: the download passes
    };
    const std::vector<Case> table = {
        {"/app-hops/" + std::to_string(MAX_REDIRECTS), CURLE_OK},
        {"/app-hops/" + std::to_string(MAX_REDIRECTS + 1), CURLE_TOO_MANY_REDIRECTS},
        {"/app-elsewhere", CURLE_REMOTE_ACCESS_DENIED},
    };
    for (const auto& c : table) {
        const UpdateInfo info = info_for(https->url(c.path), ELF_BODY);
        if (c.curl_code == CURLE_OK) {
            // The served body and the hash agree, so this also shows that a file fetched through
            // the longest allowed chain is complete. It is removed afterwards because later rows
            // expect an empty folder.
            EXPECT_EQ(read_file(download(info, trusting_test_ca(), downloads_.path())), ELF_BODY) << c.path;
            for (const auto& file : downloaded_files()) {
                fs::remove(file);
            }
            continue;
        }
        try {
            download(info, trusting_test_ca(), downloads_.path());
            ADD_FAILURE() << c.path << " was followed";
        } catch (const HttpError& e) {
            EXPECT_EQ(e.curl_code(), c.curl_code) << c.path << ": " << e.what();
        }
        EXPECT_TRUE(downloaded_files().empty()) << c.path;
    }
    EXPECT_EQ(other_host->requests().size(), other_requests) << "a request reached another host";
}

TEST_F(DownloadTest, EndsOnlyWhenItStaysBelowTheMinimumSpeed) {
    // At least 1000 bytes a second, over a second: a trickle ends, a line that is slow but
    // steady goes on past that second and finishes.
    ClientOptions options = impatient(false, true);
    // Lowered from the default of 16384 so that a small body can run clearly below the limit or
    // clearly above it within a short test.
    options.timeouts.download_min_bytes_per_second = 1000;
    const std::string trickle = ELF_BODY.substr(0, 300);  // 50 bytes a second: six seconds
    // 60004 bytes in pieces of 4000 make 16 pieces, so with 100 ms between them the transfer lasts
    // about a second and a half. It has to outlast the one-second span, or it would prove nothing
    // about steady lines.
    const std::string steady = ELF_BODY + std::string(55000, 's');  // 40 KB a second
    https->drip("/trickle", trickle, 5, std::chrono::milliseconds(100));
    https->drip("/steady", steady, 4000, std::chrono::milliseconds(100));

    try {
        download(info_for(https->url("/trickle"), trickle), options, downloads_.path());
        ADD_FAILURE() << "a trickle was waited for";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.curl_code(), CURLE_OPERATION_TIMEDOUT) << e.what();
    }
    EXPECT_TRUE(downloaded_files().empty());

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(read_file(download(info_for(https->url("/steady"), steady), options, downloads_.path())), steady);
    EXPECT_GT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1))
        << "the steady line was not slower than the span the speed is measured over";
}

TEST_F(DownloadTest, AVerifiedFileForTheUserAlone) {
    // More than three chunks and a remainder, so the file is written in several steps and a lost
    // or repeated piece would show in the comparison.
    const std::string body = ELF_BODY + std::string(3 * DOWNLOAD_CHUNK_BYTES + 17, 'z');
    https->serve("/app", body);

    const fs::path file = download(info_for(https->url("/app"), body), trusting_test_ca(), downloads_.path());

    EXPECT_EQ(file.parent_path(), downloads_.path());
    EXPECT_EQ(file.filename().string().rfind("strandkeep_update_", 0), 0u) << file;
    EXPECT_EQ(file.extension(), "");
    EXPECT_EQ(read_file(file), body);
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    // The mask includes the set-id and sticky bits, so the mode must be exactly read and write for
    // the owner. The file is not executable yet; the swap adds those bits.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(https->user_agents().back(), version::USER_AGENT);
}

TEST_F(DownloadTest, ChecksumMismatchIsRefusedAndDeleted) {
    https->serve("/app", ELF_BODY);
    UpdateInfo info = info_for(https->url("/app"), ELF_BODY);
    // Well formed, so it is not refused for its looks, and the body has the right magic. That
    // leaves the comparison of the hashes as the only reason to refuse.
    info.sha256 = GOOD_SHA;
    try {
        download(info, trusting_test_ca(), downloads_.path());
        FAIL() << "a file with the wrong hash was accepted";
    } catch (const UpdateError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Checksum mismatch. The file may be corrupted or tampered with, so it will not "
                  "be installed."
                  "\n  expected: " +
                      GOOD_SHA + "\n  actual:   " + sha256_hex(ELF_BODY));
    }
    EXPECT_TRUE(downloaded_files().empty());
}

TEST_F(DownloadTest, TransferFailuresLeaveNoFile) {
    http->serve("/app", ELF_BODY);
    https->serve("/app", ELF_BODY);
    https->redirect("/to-http", http->url("/app", "http"));
    const auto plain_requests = http->requests().size();
    // A missing file, a redirect to plain http, a plain http address given directly, and a server
    // with an unknown authority. The hash fits the body in each, so a transfer that wrongly went
    // through would pass and fail the test.
    const std::vector<UpdateInfo> table = {
        info_for(https->url("/missing"), ELF_BODY),
        info_for(https->url("/to-http"), ELF_BODY),
        info_for(http->url("/app", "http"), ELF_BODY),
        info_for(stranger->url("/app"), ELF_BODY),
    };
    for (const auto& info : table) {
        EXPECT_THROW(download(info, trusting_test_ca(), downloads_.path()), HttpError) << info.url;
        EXPECT_TRUE(downloaded_files().empty()) << info.url;
    }
    // The same file from the good server, but without naming the test authority: the default
    // options must not accept its certificate.
    EXPECT_THROW(download(info_for(https->url("/app"), ELF_BODY), {}, downloads_.path()), HttpError)
        << "test authority trusted by default";
    EXPECT_EQ(http->requests().size(), plain_requests) << "plain http was used";
}

TEST_F(DownloadTest, ASilentServerTimesOutAfterTheDownloadsOwnTimeOutAndLeavesNoFile) {
    https->stall("/slow-app");
    try {
        download(info_for(https->url("/slow-app"), ELF_BODY), impatient(false, true), downloads_.path());
        ADD_FAILURE() << "a silent server was waited for";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.curl_code(), CURLE_OPERATION_TIMEDOUT) << e.what();
    } catch (const UpdateError& e) {
        // The stalled route's late answer does not have the expected hash, so a download that
        // waited for it ends with an UpdateError and not with the time-out.
        ADD_FAILURE() << "waited until the server answered: " << e.what();
    }
    https->release_stalled();
    EXPECT_TRUE(downloaded_files().empty());
}

// A body of "\x7fELF" and zeros of the given size, streamed.
void stream_elf_zeros(std::uint64_t size, const std::function<bool(std::string_view)>& feed) {
    // One block of zeros is kept and sent again and again, so a body of any size costs two blocks
    // of memory. The first block is a copy whose first four bytes are overwritten by the magic,
    // which leaves its length unchanged.
    static const std::string zeros(DOWNLOAD_CHUNK_BYTES, '\0');
    std::string first = zeros;
    first.replace(0, 4,
                  "\x7f"
                  "ELF",
                  4);
    for (std::uint64_t sent = 0; sent < size;) {
        // The smaller of a whole block and what is left, compared in 64 bits before it is
        // narrowed. For a size of one block plus one byte, this sends the full block and then a
        // single zero.
        const auto length = static_cast<size_t>(std::min<std::uint64_t>(zeros.size(), size - sent));
        // The receiver answers false when it wants no more, for example when the client has closed
        // the connection; without this stop the server would go on producing the rest.
        if (!feed(std::string_view(sent == 0 ? first : zeros).substr(0, length))) {
            return;
        }
        sent += length;
    }
}

void serve_large(LoopbackServer& server, const std::string& path, std::uint64_t size) {
    // Chunked, without a length: the limit must be counted by the client itself.
    server.route(path, [size](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider(
            "application/octet-stream", [size](size_t, httplib::DataSink& sink) {
                // The handler runs when a request comes, after serve_large has returned, which is
                // why both lambdas around it hold their own copy of the size.
                stream_elf_zeros(size, [&](std::string_view bytes) {
                    return sink.write(bytes.data(), bytes.size());
                });
                sink.done();
                return true;
            });
    });
}

TEST_F(DownloadTest, SizeLimitCountsTheBodyItself) {
    // The hash is made from the same generator that the server uses, so the two agree without the
    // body ever being stored. The adapter returns true throughout because a hash has no reason to
    // stop early.
    const std::string exact_sha = sha256_hex([](const auto& feed) {
        stream_elf_zeros(MAX_DOWNLOAD_BYTES, [&](std::string_view bytes) {
            feed(bytes);
            return true;
        });
    });
    serve_large(*https, "/exact", MAX_DOWNLOAD_BYTES);
    serve_large(*https, "/one-more", MAX_DOWNLOAD_BYTES + 1);

    const fs::path file =
        download(UpdateInfo{NEWER_VERSION, https->url("/exact"), exact_sha, "", "linux"},
                 trusting_test_ca(), downloads_.path());
    EXPECT_EQ(fs::file_size(file), MAX_DOWNLOAD_BYTES);
    fs::remove(file);

    try {
        // Uses the hash of the allowed body, which cannot fit this longer one. The message about
        // the size, and not one about the checksum, shows that the limit is applied while the body
        // arrives.
        download(UpdateInfo{NEWER_VERSION, https->url("/one-more"), exact_sha, "", "linux"},
                 trusting_test_ca(), downloads_.path());
        FAIL() << "a body over the limit was accepted";
    } catch (const UpdateError& e) {
        EXPECT_STREQ(e.what(), "The file is unexpectedly large. Aborting.");
    }
    EXPECT_TRUE(downloaded_files().empty());
}

TEST_F(DownloadTest, ACancelEndsTheTransferBetweenPiecesAndLeavesNoFile) {
    // The first piece goes out, then the server holds the rest back until the test is done (a
    // minute at most): only the cancel can end this download before its long time-out.
    struct Held {
        std::atomic<bool> first_piece_sent{false};
        std::atomic<bool> done{false};
    };
    // Shared between the test and the handlers: the server belongs to the suite and can still be
    // running a handler when the test function has returned.
    const auto held = std::make_shared<Held>();
    const std::string body = ELF_BODY + std::string(4 * DOWNLOAD_CHUNK_BYTES, 'c');
    https->route("/held-after-one-piece", [held, body](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider("application/octet-stream", [held, body](size_t, httplib::DataSink& sink) {
            sink.write(body.data(), 4096);
            // Set only after the first piece has been handed to the connection, so the second
            // row's cancel cannot strike before the transfer has begun.
            held->first_piece_sent = true;
            // Ten rounds of 100 ms for each second of STALL_SECONDS. The limit makes sure that the
            // handler ends even if the test never sets the flag.
            for (int i = 0; i < STALL_SECONDS * 10 && !held->done; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            return false;
        });
    });
    https->serve("/whole", body);
    struct Case {
        std::string path;
        std::function<bool()> cancelled;
        bool reaches_server;
    };
    // The first row is cancelled from the start and must not send a request at all. The second is
    // cancelled by the server's own signal, in the middle of the body.
    const std::vector<Case> table = {
        {"/whole", [] { return true; }, false},
        {"/held-after-one-piece", [held] { return held->first_piece_sent.load(); }, true},
    };
    for (const auto& c : table) {
        const auto requests_before = https->requests().size();
        ClientOptions options = trusting_test_ca();
        options.cancelled = c.cancelled;
        try {
            download(info_for(https->url(c.path), body), options, downloads_.path());
            ADD_FAILURE() << c.path << ": a cancelled download went on";
        } catch (const HttpError& e) {
            EXPECT_EQ(e.curl_code(), CANCELLED_CODE) << c.path << ": " << e.what();
            EXPECT_EQ(std::string(e.what()), "The transfer of " + https->url(c.path) + " was cancelled.");
        }
        // Compares whether the request count grew with what the row expects, so a request too many
        // in the first row and a missing one in the second both fail.
        EXPECT_EQ(https->requests().size() > requests_before, c.reaches_server) << c.path;
        EXPECT_TRUE(downloaded_files().empty()) << c.path;
    }
    // Lets the handler out of its waiting loop. A row that goes wrong is only recorded and the
    // loop goes on, so this line is still reached.
    held->done = true;
}

#endif  // _WIN32

// ---------------------------------------------------------------------------------------------
// The environment of the new version

std::optional<std::string> lookup(const Environment& environment, const std::string& name) {
    // Walks through the whole list and does not stop at the first match: a name listed twice would
    // leave it to the new process which value it sees, so a second entry counts as a failure.
    std::optional<std::string> value;
    for (const auto& [key, text] : environment) {
        if (key == name) {
            EXPECT_FALSE(value) << name << " appears twice";
            value = text;
        }
    }
    return value;
}

TEST(ChildEnvironment, RestoresSavedLibraryPathsAndKeepsTheRest) {
    // Two cases side by side: LD_LIBRARY_PATH has a saved value that must replace it, while
    // DYLD_LIBRARY_PATH has none and must stay as it is. The "=" inside the last value checks that
    // an entry is split at its first one only.
    ScopedEnv ld("LD_LIBRARY_PATH", "/unpacked/lib");
    ScopedEnv ld_saved("LD_LIBRARY_PATH_ORIG", "/user/lib");
    ScopedEnv dyld("DYLD_LIBRARY_PATH", "/kept");
    ScopedEnv dyld_saved("DYLD_LIBRARY_PATH_ORIG", nullptr);
    ScopedEnv other("STRANDKEEP_TEST_VALUE", "a b=c");

    const Environment environment = _clean_child_env();
    EXPECT_EQ(lookup(environment, "LD_LIBRARY_PATH"), "/user/lib");
    EXPECT_EQ(lookup(environment, "LD_LIBRARY_PATH_ORIG"), std::nullopt);
    EXPECT_EQ(lookup(environment, "DYLD_LIBRARY_PATH"), "/kept");
    EXPECT_EQ(lookup(environment, "STRANDKEEP_TEST_VALUE"), "a b=c");
#ifndef _WIN32  // Windows spells it "Path" or "PATH"
    EXPECT_EQ(lookup(environment, "PATH"), std::string(std::getenv("PATH")));
#endif
}

TEST(ChildEnvironment, SavedLibraryPathReturnsEvenWhenThePlainOneIsUnset) {
    ScopedEnv ld("LD_LIBRARY_PATH", nullptr);
    ScopedEnv ld_saved("LD_LIBRARY_PATH_ORIG", "/user/lib");
    const Environment environment = _clean_child_env();
    // The saved value alone is enough: a cleaning that looked only at variables already present
    // under the plain name would lose the user's path here.
    EXPECT_EQ(lookup(environment, "LD_LIBRARY_PATH"), "/user/lib");
    EXPECT_EQ(lookup(environment, "LD_LIBRARY_PATH_ORIG"), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// The swap

#ifndef STRANDKEEP_PACKAGED
TEST(DevelopmentRun, RefusesToReplaceItself) {
    TempDir dir;
    write_file(dir / "new", ELF_BODY);
    try {
        apply_and_restart(dir / "new");
        FAIL() << "a development run replaced itself";
    } catch (const UpdateError& e) {
        EXPECT_STREQ(e.what(), "Automatic replacement is not supported when running from source.");
    }
    // The refusal must come before anything is touched: the new file is still at its place, and
    // the running test program has not been renamed.
    EXPECT_TRUE(fs::exists(dir / "new"));
    EXPECT_FALSE(fs::exists(fs::path(current_exe()) += ".old"));
}
#endif

struct RunResult {
    // Stays -1 when the program could not be started or did not end by itself in time, a value
    // different from the exit codes the tests expect.
    int status = -1;
    std::string output;
};

#ifdef _WIN32
// Runs `program` with `args` in `folder`, with extra environment entries ("NAME=value"), and
// waits for it. Its output goes to a file whose handle only this child inherits.
RunResult run_program(const fs::path& program, const std::vector<std::string>& args,
                      const fs::path& folder, const std::vector<std::string>& extra_env = {}) {
    // Placed beside the program's folder and not in it, so that it does not mix with the files the
    // tests look for there.
    const fs::path output = folder.parent_path() / "program-output.txt";
    // These objects change this process's own environment, which the child receives because no
    // block is passed to CreateProcessW. They live until the function returns, and then the former
    // values come back.
    std::vector<std::unique_ptr<ScopedEnv>> environment;
    for (const auto& entry : extra_env) {
        const auto equals = entry.find('=');
        environment.push_back(std::make_unique<ScopedEnv>(entry.substr(0, equals).c_str(),
                                                          entry.substr(equals + 1).c_str()));
    }
    // The command line begins with the program itself, and every part is quoted since paths may
    // contain blanks. Quotes inside an argument are not escaped, so callers must not pass any.
    std::wstring command = L"\"" + program.wstring() + L"\"";
    for (const auto& arg : args) {
        command += L" \"" + fs::path(arg).wstring() + L"\"";
    }
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE out = CreateFileW(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             &inheritable, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = out;
    startup.hStdError = out;
    PROCESS_INFORMATION process{};
    RunResult result;
    if (out != INVALID_HANDLE_VALUE &&
        CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                       folder.c_str(), &startup, &process)) {
        DWORD status = 0;
        // Waits a minute at most. If the time runs out or the exit code cannot be read, the status
        // stays at -1.
        if (WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0 &&
            GetExitCodeProcess(process.hProcess, &status)) {
            result.status = static_cast<int>(status);
        }
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    if (out != INVALID_HANDLE_VALUE) {
        CloseHandle(out);
    }
    result.output = read_file(output);
    std::erase(result.output, '\r');        // the child's text-mode output
    std::error_code held_by_another_child;  // which the caller's checks show
    fs::remove(output, held_by_another_child);
    return result;
}

// The system's description of a Win32 error, as the program reports it.
std::string system_text(DWORD code) {
    return std::system_category().message(static_cast<int>(code));
}
#else
// Runs `program` with `args` in `folder`, with extra environment entries, and waits for it.
RunResult run_program(const fs::path& program, const std::vector<std::string>& args,
                      const fs::path& folder, const std::vector<std::string>& extra_env = {}) {
    const fs::path output = folder.parent_path() / "program-output.txt";
    // All texts are in place before the first pointer to one is taken below. A later insertion
    // could move the strings and leave the pointers dangling.
    std::vector<std::string> argv_text = {program.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& text : argv_text) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    // The extra entries stand before the inherited ones: getenv returns the first match, so a
    // test's value wins over one that the environment already has.
    std::vector<std::string> env_text = extra_env;
    for (char** entry = environ; *entry; ++entry) {
        env_text.emplace_back(*entry);
    }
    std::vector<char*> envp;
    for (auto& text : env_text) {
        envp.push_back(text.data());
    }
    envp.push_back(nullptr);

    // The child makes only system calls until it becomes the new program, and leaves by _exit on
    // failure, so it neither runs this process's exit handlers nor writes its buffered output a
    // second time.
    const pid_t child = fork();
    if (child == 0) {
        const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || chdir(folder.c_str()) != 0) {
            // Tells a failed preparation (120) from a program that could not be executed (121), so
            // a test's message about the status shows which step went wrong.
            _exit(120);
        }
        dup2(out, 1);
        dup2(out, 2);
        execve(argv[0], argv.data(), envp.data());
        _exit(121);
    }
    RunResult result;
    int status = 0;
    pid_t ended = 0;
    // A minute at most, as on Windows; a program still running then is killed.
    for (int i = 0; child > 0 && ended == 0 && i < 6000; ++i) {
        ended = waitpid(child, &status, WNOHANG);
        if (ended == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (child > 0 && ended == 0) {
        kill(child, SIGKILL);
        // Blocks until the killed child is gone, so that no zombie remains. It did not exit by
        // itself, so the status below stays at -1.
        ended = waitpid(child, &status, 0);
    }
    if (ended == child && WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    }
    result.output = read_file(output);
    fs::remove(output);
    return result;
}

fs::perms mode_of(const fs::path& path) {
    return fs::status(path).permissions();
}
#endif

bool wait_for_file(const fs::path& path) {
    for (int i = 0; i < 200 && !fs::exists(path); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return fs::exists(path);
}

// A folder on another volume than the temporary folder, where the system has one.
std::optional<fs::path> folder_on_another_volume(const fs::path& here) {
#ifdef _WIN32
    const fs::path candidate = L"Z:\\dev\\shm";  // Wine maps the Linux root to Z:
    wchar_t volume_here[MAX_PATH] = {};
    wchar_t volume_there[MAX_PATH] = {};
    if (!fs::is_directory(candidate) || !GetVolumePathNameW(here.c_str(), volume_here, MAX_PATH) ||
        !GetVolumePathNameW(candidate.c_str(), volume_there, MAX_PATH) ||
        std::wstring(volume_here) == volume_there) {
        return std::nullopt;
    }
#else
    const fs::path candidate = "/dev/shm";
    struct stat info_here {
    }, info_there{};
    // Compares device numbers: a rename works only within one file system, so the same number
    // would make the case pointless. A folder that cannot be examined counts as not available.
    if (stat(here.c_str(), &info_here) != 0 || stat(candidate.c_str(), &info_there) != 0 ||
        info_here.st_dev == info_there.st_dev) {
        return std::nullopt;
    }
#endif
    // Only makes up a name, from the clock so that runs do not collide; the folder is not created
    // here, and the caller has to remove it.
    return candidate /
           ("strandkeep-test-" +
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
}

#ifdef _WIN32
const std::string PROGRAM_NAME = "strandkeep.exe";
const std::string DOWNLOAD_NAME = "strandkeep_update_x1y2z3.exe";
const std::string MAGIC = "MZ";
#else
const std::string PROGRAM_NAME = "strandkeep";
const std::string DOWNLOAD_NAME = "strandkeep_update_x1y2z3";
const std::string MAGIC = std::string(
    "\x7f"
    "ELF",
    4);
#endif

// A folder with the stand-in program installed under the program's name, and a downloaded new
// version.
class SwapTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(app_dir_);
        // The stand-in is built beside this test program.
        fs::copy_file(current_exe().parent_path() / fs::path(UPDATER_SWAP_HELPER).filename(), exe_);
#ifndef _WIN32
        // Execute is withheld from others on purpose: the swap adds it for everyone, and 0750
        // turning into 0751 shows that the old bits were carried over.
        fs::permissions(exe_, fs::perms(0750));
#endif
        installed_ = read_file(exe_);
        // The same program with a mark at its end, so that the two can be told apart.
        incoming_ = installed_ + "\nnew version\n";
        // Bytes after the end of an executable do not keep it from running, so the marked copy
        // works as the new version. It lies outside the program's folder, which lets the tests see
        // that it was moved.
        write_file(new_file_, incoming_);
#ifndef _WIN32
        // The mode that a download leaves behind: without the swap's change the new version could
        // not be executed.
        fs::permissions(new_file_, fs::perms(0600));
#endif
    }
    void TearDown() override {
        // A new version started by a test may take a moment to end, and its file cannot be
        // removed while it runs.
        std::error_code busy;
        // The comma runs the removal first and then tests its error, so the loop ends at the first
        // success. It tries 100 times at intervals of 100 ms, ten seconds in all, and then gives
        // up without failing the test.
        for (int i = 0; i < 100 && (fs::remove_all(app_dir_, busy), busy); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    RunResult apply(const fs::path& new_file, const std::vector<std::string>& extra_env = {}) {
        return run_program(exe_, {"apply", new_file.string()}, app_dir_, extra_env);
    }

    void expect_nothing_swapped() {
        // Compares the bytes, since a file under the right name could still be the new version.
        // Together with the missing ".old" file and report, this shows that the folder is as
        // before the swap and that no new version completed its start.
        EXPECT_EQ(read_file(exe_), installed_) << "the installed program was not put back";
#ifndef _WIN32
        EXPECT_EQ(mode_of(exe_), fs::perms(0750));
#endif
        EXPECT_FALSE(fs::exists(old_file_));
        EXPECT_FALSE(fs::exists(app_dir_ / "successor.txt"));
    }

    TempDir dir_;
    // The initialisers below use the members declared above them, so the order of these
    // declarations matters: the temporary folder first, then the program's folder, then the files.
    fs::path app_dir_ = dir_ / "app";
    fs::path exe_ = app_dir_ / PROGRAM_NAME;
    fs::path old_file_ = app_dir_ / (PROGRAM_NAME + ".old");
    fs::path new_file_ = dir_ / DOWNLOAD_NAME;
    std::string installed_;
    std::string incoming_;
};

TEST_F(SwapTest, SwapsStartsTheNewVersionWhichRemovesTheOld) {
    // The swap has to replace this file with the running program. The size reported by the new
    // version further down would give away the leftover if it had stayed.
    write_file(old_file_, "left over by an earlier update");

    // Imitates a program that runs with its own library path and has saved the user's. The report
    // must show the user's path under the plain name and nothing under the other.
    const RunResult result =
        apply(new_file_, {"LD_LIBRARY_PATH=/opt/unpacked", "LD_LIBRARY_PATH_ORIG=/opt/user"});
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("updater: Update applied. Starting the new process and exiting."),
              std::string::npos)
        << result.output;

    EXPECT_EQ(read_file(exe_), incoming_);
    EXPECT_FALSE(fs::exists(new_file_));
#ifndef _WIN32
    EXPECT_EQ(mode_of(exe_), fs::perms(0751)) << "the old bits plus execute for everyone";
#endif

    // What the new version found when it started, and its removal of the previous version.
    ASSERT_TRUE(wait_for_file(app_dir_ / "successor.txt"));
    std::string report = read_file(app_dir_ / "successor.txt");
    std::erase(report, '\r');  // the log's line breaks on Windows
    EXPECT_NE(report.find("mark=1\n"), std::string::npos) << report;
#ifdef _WIN32
    EXPECT_NE(report.find("handles=\n"), std::string::npos) << "handles were inherited: " << report;
#else
    EXPECT_NE(report.find("session_leader=1\n"), std::string::npos) << report;
    EXPECT_NE(report.find("fds=\n"), std::string::npos) << "descriptors were inherited: " << report;
#endif
    // Counts the program's own name alone: the new version must not be given the "apply" that its
    // predecessor was started with.
    EXPECT_NE(report.find("args=1\n"), std::string::npos) << report;
    EXPECT_NE(report.find("ld=/opt/user\nld_orig=\n"), std::string::npos) << report;
    EXPECT_NE(report.find("handover=\n"), std::string::npos)
        << "the hand-over variable went on past the new version: " << report;
    EXPECT_NE(report.find("old_bytes=" + std::to_string(installed_.size()) + "\n"),
              std::string::npos)
        << "the running program was not kept as the old version: " << report;
    const std::string removal =
        "log=updater: Removed previous version file: " + old_file_.string() + "\n";
    EXPECT_NE(report.find(removal), std::string::npos) << removal << " not in:\n" << report;
    EXPECT_FALSE(fs::exists(old_file_));

    // The installed file is now the marked copy, so this also runs the new version once more. Its
    // silence shows that its first start had already removed the old file.
    const RunResult cleanup = run_program(exe_, {"cleanup"}, app_dir_);
    EXPECT_EQ(cleanup.status, 0);
    EXPECT_EQ(cleanup.output, "") << "nothing left to remove";
}

TEST_F(SwapTest, AnOldFileThatCannotBeRemovedStopsBeforeAnyRename) {
    // A plain removal deletes files and empty folders, so a folder with something in it reliably
    // makes this step fail on each system.
    write_file(old_file_ / "inside", "x");  // a folder that is not empty

    const RunResult result = apply(new_file_);
    EXPECT_EQ(result.status, 2);
#ifdef _WIN32
    const std::string reason = system_text(ERROR_ACCESS_DENIED);
#else
    const std::string reason = "Directory not empty";
#endif
    EXPECT_EQ(result.output, "UpdateError: Could not remove the previous version file: " + reason +
                                 ": " + old_file_.string() + "\n");
    EXPECT_EQ(read_file(exe_), installed_);
    EXPECT_EQ(read_file(new_file_), incoming_);
    EXPECT_TRUE(fs::exists(old_file_ / "inside"));
}

TEST_F(SwapTest, NewVersionThatCannotBePutInPlaceRollsBack) {
    struct Case {
        fs::path new_file;
        std::string reason;
    };
#ifdef _WIN32
    std::vector<Case> table = {
        {dir_ / "strandkeep_update_gone.exe", system_text(ERROR_FILE_NOT_FOUND)}};
    const std::string cross_volume = system_text(ERROR_NOT_SAME_DEVICE);
#else
    // A new file that does not exist fails on every system. The case across volumes is added below
    // only where a second volume was found.
    std::vector<Case> table = {{dir_ / "strandkeep_update_gone", "No such file or directory"}};
    const std::string cross_volume = "Invalid cross-device link";
#endif
    // The new file on another volume: a plain rename cannot move it.
    const std::optional<fs::path> elsewhere = folder_on_another_volume(dir_.path());
    if (elsewhere) {
        write_file(*elsewhere / DOWNLOAD_NAME, incoming_);
        table.push_back({*elsewhere / DOWNLOAD_NAME, cross_volume});
    } else {
        std::cout << "No folder on another volume: the move across volumes is not tried.\n";
    }
    for (const auto& c : table) {
        const RunResult result = apply(c.new_file);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.output,
                  "UpdateError: Could not put the new version in place: " + c.reason + ": " +
                      c.new_file.string() + " -> " + exe_.string() + "\n");
        expect_nothing_swapped();
    }
    if (elsewhere) {
        // The swap refuses to move the file across volumes and must leave it whole where it was,
        // neither emptied nor deleted.
        EXPECT_EQ(read_file(*elsewhere / DOWNLOAD_NAME), incoming_);
        fs::remove_all(*elsewhere);
    }
}

TEST_F(SwapTest, NewVersionThatCannotStartIsMovedBack) {
    // It passed the file-type test but is no program.
    const std::string broken = MAGIC + "not really a program";
    write_file(new_file_, broken);

    const RunResult result = apply(new_file_);
    EXPECT_EQ(result.status, 2);
#ifdef _WIN32
    // The reason differs between Windows (not a valid Win32 application) and Wine (which looks
    // for a DOS loader it does not have): any description of the system's will do.
    const std::string prefix = "UpdateError: Could not start the new version: ";
    const std::string suffix = ": " + exe_.string() + "\n";
    EXPECT_EQ(result.output.rfind(prefix, 0), 0u) << result.output;
    EXPECT_GT(result.output.size(), prefix.size() + suffix.size()) << result.output;
    EXPECT_TRUE(result.output.ends_with(suffix)) << result.output;
#else
    EXPECT_EQ(result.output, "UpdateError: Could not start the new version: Exec format error: " +
                                 exe_.string() + "\n");
#endif
    expect_nothing_swapped();
    // Undoing the swap includes the download: it must be back under its own name with its bytes
    // unchanged, not deleted and not left in the program's place.
    EXPECT_EQ(read_file(new_file_), broken) << "the downloaded file is back at its path";
}

// ---------------------------------------------------------------------------------------------
// Where downloads go, and that none stays behind

#ifndef _WIN32
using DownloadPlaceTest = Servers;

std::string cannot_write_text(const fs::path& folder, const std::string& reason) {
    return "Cannot write the update next to the program in " + folder.string() + ": " + reason +
           ". Install the program in a folder your account may write to, or update it by hand.";
}

// The message a download into `folder` ends with, or "" when it passed.
std::string download_refusal(const UpdateInfo& info, const ClientOptions& options,
                             const fs::path& folder) {
    // Catches the common base type, so refusals by the client and failures of the transfer both
    // come back as their message. An empty text is reserved for a download that passed.
    try {
        download(info, options, folder);
        return "";
    } catch (const std::exception& e) {
        return e.what();
    }
}

TEST_F(DownloadPlaceTest, AFolderThatCannotBeWrittenIsRefusedBeforeAnyRequest) {
    https->serve("/app", ELF_BODY);
    const UpdateInfo info = info_for(https->url("/app"), ELF_BODY);
    const auto requests = https->requests().size();

    const fs::path missing = downloads_ / "missing";
    EXPECT_EQ(download_refusal(info, trusting_test_ca(), missing),
              cannot_write_text(missing, "No such file or directory"));

    // A folder its user may read but not write; root writes anyway, so it runs as nobody then.
    const fs::path read_only = downloads_ / "read-only";
    fs::create_directory(read_only);
    fs::permissions(read_only, fs::perms(0555));
    const std::string expected = cannot_write_text(read_only, "Permission denied");
    // File modes do not hold root back, so three cases are needed: an ordinary user tries it
    // directly, root tries it as nobody, and where that is impossible the check is skipped with a
    // note.
    if (geteuid() != 0) {
        EXPECT_EQ(download_refusal(info, trusting_test_ca(), read_only), expected);
    } else if (testkit::can_drop_root()) {
        // The comparison is made inside the function that runs as nobody, and only a number comes
        // back: 0 when the message was the expected one.
        const int status = testkit::run_as_nobody(
            [&] { return download_refusal(info, trusting_test_ca(), read_only) == expected ? 0 : 1; });
        EXPECT_EQ(status, 0) << "not refused with: " << expected;
    } else {
        std::cout << "Root that cannot become nobody: the read-only folder is not tried.\n";
    }
    fs::permissions(read_only, fs::perms(0755));

    EXPECT_EQ(https->requests().size(), requests) << "the download was asked for";
    EXPECT_TRUE(fs::is_empty(read_only));
}

#ifndef STRANDKEEP_PACKAGED
TEST_F(DownloadPlaceTest, ADevelopmentRunRefusesBeforeAnyRequest) {
    https->serve("/app", ELF_BODY);
    const auto requests = https->requests().size();
    // No folder named: beside the running executable, which a development run never replaces.
    EXPECT_EQ(download_refusal(info_for(https->url("/app"), ELF_BODY), trusting_test_ca(), {}),
              "Automatic replacement is not supported when running from source.");
    EXPECT_EQ(https->requests().size(), requests) << "the download was asked for";
    // Looks in the real folder of this test program, where a client that went on would have put
    // its file.
    for (const auto& entry : fs::directory_iterator(current_exe().parent_path())) {
        EXPECT_NE(entry.path().filename().string().rfind(DOWNLOAD_PREFIX, 0), 0u) << entry.path();
    }
}
#endif

TEST_F(DownloadPlaceTest, QuitDiscardsAFinishedAndAnUnfinishedDownload) {
    https->serve("/app", ELF_BODY);
    const fs::path finished =
        download(info_for(https->url("/app"), ELF_BODY), trusting_test_ca(), downloads_.path());
    ASSERT_TRUE(fs::exists(finished));

    // A second one, still waiting for its body when the program quits.
    https->stall("/stalled-app");
    // Written by the second thread and read here only after the join, so it needs no lock.
    std::string outcome;
    std::thread update_thread([&] {
        outcome = download_refusal(info_for(https->url("/stalled-app"), ELF_BODY), trusting_test_ca(),
                                   downloads_.path());
    });
    bool started = false;
    for (int i = 0; i < 1000 && !started; ++i) {
        // The download creates its file before its body arrives, so two files mean that the second
        // one is under way. Waits ten seconds at most.
        started = downloaded_files().size() == 2;
        if (!started) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Only recorded, not fatal: leaving the function here would destroy a thread that has not been
    // joined, and that ends the whole test program.
    EXPECT_TRUE(started) << "the second download made no file";

    discard_downloads();
    EXPECT_TRUE(downloaded_files().empty()) << "a download outlived the quit";

    // Must come before the join, or the thread would keep waiting for the held-back answer and
    // this test with it.
    https->release_stalled();
    update_thread.join();
    EXPECT_NE(outcome, "") << "the stalled download passed";
    // Checked once more after the thread has ended, since the download could have put a file back
    // while it was finishing.
    EXPECT_TRUE(downloaded_files().empty());
}
#endif  // _WIN32

TEST(LeftoverDownloads, StartUpRemovesOnlyFilesNamedAsDownloads) {
    TempDir dir;
    const fs::path folder = dir / "app";
    // Both forms that a download's name takes: the prefix and six letters or digits, alone or
    // followed by ".exe".
    const std::vector<std::string> leftovers = {"strandkeep_update_Ab12Cd", "strandkeep_update_x1y2z3.exe"};
    // Each name misses the pattern in its own way: the program and its old version, another
    // ending, one character too few, something after a complete name, and the prefix not at the
    // start.
    const std::vector<std::string> others = {
        "strandkeep", "strandkeep.old", "strandkeep_update_notes.txt", "strandkeep_update_Ab12C",
        "strandkeep_update_Ab12Cd.bak", "my_strandkeep_update_Ab12Cd"};
    for (const auto& name : leftovers) {
        write_file(folder / name, "left by a killed process");
    }
    for (const auto& name : others) {
        write_file(folder / name, "kept");
    }
    // The name fits, but it is a folder. Together with the link below it shows that the name alone
    // is not enough: only regular files may be removed.
    fs::create_directory(folder / "strandkeep_update_F0lder");
#ifndef _WIN32  // a link on Windows needs a right users do not have
    write_file(dir / "elsewhere", "kept");
    fs::create_symlink(dir / "elsewhere", folder / "strandkeep_update_L1nk00");
#endif

    remove_leftover_downloads(folder);

    for (const auto& name : leftovers) {
        EXPECT_FALSE(fs::exists(folder / name)) << name;
    }
    for (const auto& name : others) {
        EXPECT_EQ(read_file(folder / name), "kept") << name;
    }
    EXPECT_TRUE(fs::is_directory(folder / "strandkeep_update_F0lder"));
#ifndef _WIN32
    // Asks about the link itself without following it; the next check makes sure that the file it
    // points to was not touched either.
    EXPECT_TRUE(fs::is_symlink(folder / "strandkeep_update_L1nk00"));
    EXPECT_EQ(read_file(dir / "elsewhere"), "kept");
#endif
}

// The packaged build, as the stand-in shows it: the download lands beside the executable, for
// its user alone, and the next start removes it when no swap took it.
TEST_F(SwapTest, ThePackagedDownloadLandsBesideTheProgramAndTheNextStartRemovesIt) {
    const std::string body = MAGIC + " downloaded by the stand-in";
    const RunResult fetched = run_program(exe_, {"download", sha256_hex(body)}, app_dir_);
    ASSERT_EQ(fetched.status, 0) << fetched.output;
    std::string printed = fetched.output;
    while (!printed.empty() && (printed.back() == '\n' || printed.back() == '\r')) {
        printed.pop_back();
    }
    const fs::path file = printed;
    EXPECT_TRUE(fs::equivalent(file.parent_path(), app_dir_)) << file;
    EXPECT_EQ(file.filename().string().rfind(DOWNLOAD_PREFIX, 0), 0u) << file;
    EXPECT_EQ(read_file(file), body);
#ifndef _WIN32
    EXPECT_EQ(mode_of(file), fs::perms(0600));
#endif

    const RunResult cleanup = run_program(exe_, {"cleanup"}, app_dir_);
    EXPECT_EQ(cleanup.status, 0);
    // The comparison is exact, so it also shows that just this one file was removed and that there
    // was no ".old" file to mention.
    EXPECT_EQ(cleanup.output, "updater: Removed an unfinished update download: " + file.string() + "\n");
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(read_file(exe_), installed_);
}

TEST_F(SwapTest, ANewVersionWithoutASignOfLifeIsEndedAndThePreviousOnePutBack) {
    struct Case {
        std::string what;
        std::string mode;     // what the stand-in does when started as the new version
        std::string program;  // the new version's bytes
    };
    std::vector<Case> table = {{"ends at once", "exit", incoming_}, {"stays silent", "silent", incoming_}};
#ifndef _WIN32
    table.push_back({"a program that fails at once", "", read_file("/bin/false")});
#endif
    for (const auto& c : table) {
        SCOPED_TRACE(c.what);
        write_file(new_file_, c.program);
        const RunResult result = run_program(exe_, {"apply", new_file_.string(), "500"}, app_dir_,
                                             {"STRANDKEEP_TEST_SUCCESSOR_MODE=" + c.mode});
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.output, std::string("updater: ") + NOT_STARTED_TEXT + "\nUpdateError: " + NOT_STARTED_TEXT + "\n");
        expect_nothing_swapped();
#ifndef _WIN32
        if (c.mode == "silent") {
            ASSERT_TRUE(fs::exists(app_dir_ / "silent.pid"));
            const pid_t silent = static_cast<pid_t>(std::stol(read_file(app_dir_ / "silent.pid")));
            // Signal 0 is not delivered; it only asks whether the process exists. A result other
            // than 0 means that it is gone.
            EXPECT_NE(kill(silent, 0), 0) << "the silent new version was left running";
        }
#endif
        // Only the silent row writes this file; for the others the removal finds nothing, which is
        // no error. Without it an old process id could be taken for that of a later row.
        fs::remove(app_dir_ / "silent.pid");
    }
}

}  // namespace
