/*
 * Checks the stored form of the admin password: four fields joined by dollar signs, holding the
 * scheme name, the round count, the salt in hex and the derived key in hex. Fresh strings from
 * hash_password go back into verify_password, while fixed strings with published keys test the
 * derivation independently of hash_password. is_configured asks a looser question than
 * verification and accepts strings that verify_password refuses. The tests share two constants and
 * no state, so they can run in any order.
 */
#include "settings/admin_auth.h"

#include <regex>
#include <stdexcept>

#include <gtest/gtest.h>

using namespace strandkeep;

namespace {

// Known answers of PBKDF2-HMAC-SHA-256 (RFC 7914 section 11, first 32 bytes of each key),
// written with counts other than ITERATIONS and salts of other lengths.
constexpr const char* PASSWD_1_ROUND =
    "pbkdf2_sha256$1$73616c74$55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc";
constexpr const char* PASSWORD_80000_ROUNDS =
    "pbkdf2_sha256$80000$4e61436c$4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56";

TEST(AdminAuth, HashStringHasTheStoredFormatAndVerifies) {
    const std::string stored = admin_auth::hash_password("correct horse");
    // 13 + 1 + 6 + 1 + 32 + 1 + 64 = 118: scheme name, 200000, 16 salt bytes and 32 key bytes in
    // hex, and three dollar signs.
    EXPECT_EQ(stored.size(), 118u);
    EXPECT_TRUE(std::regex_match(
        stored, std::regex("pbkdf2_sha256\\$200000\\$[0-9a-f]{32}\\$[0-9a-f]{64}")))
        << stored;
    EXPECT_TRUE(admin_auth::is_configured(stored));
    EXPECT_TRUE(admin_auth::verify_password("correct horse", stored));
    // Near misses show that verification neither folds case nor trims blanks nor accepts a prefix.
    // The empty text gets a plain false here, although hash_password throws for it.
    for (const char* wrong : {"Correct horse", "correct horse ", " correct horse", "correct", ""}) {
        EXPECT_FALSE(admin_auth::verify_password(wrong, stored)) << "'" << wrong << "'";
    }
}

TEST(AdminAuth, EveryHashHasAFreshSalt) {
    const std::string first = admin_auth::hash_password("Grüße 123");
    const std::string second = admin_auth::hash_password("Grüße 123");
    // The salt begins at offset 21, after 13 + 1 + 6 + 1 characters. A round count with another
    // number of digits would shift it.
    EXPECT_NE(first.substr(21, 32), second.substr(21, 32));
    EXPECT_TRUE(admin_auth::verify_password("Grüße 123", first));
    EXPECT_TRUE(admin_auth::verify_password("Grüße 123", second));
}

TEST(AdminAuth, EmptyPasswordIsRefused) {
    try {
        admin_auth::hash_password("");
        // Reached when nothing was thrown. An exception of another type leaves the try block and
        // fails the test too.
        FAIL() << "expected a refusal";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "The password cannot be empty.");
    }
}

// Count and salt must be read from the string: with ITERATIONS in place of 1 or 80000 the keys
// would not match.
TEST(AdminAuth, StoredStringsCarryTheirOwnCount) {
    EXPECT_TRUE(admin_auth::verify_password("passwd", PASSWD_1_ROUND));
    EXPECT_TRUE(admin_auth::verify_password("Password", PASSWORD_80000_ROUNDS));
    // Salt digits may be upper case.
    EXPECT_TRUE(admin_auth::verify_password(
        "passwd",
        "pbkdf2_sha256$1$73616C74$"
        "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"));
    EXPECT_FALSE(admin_auth::verify_password("Passwd", PASSWD_1_ROUND));
}

TEST(AdminAuth, MalformedStoredStringsNeverMatch) {
    const std::string key = "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc";
    // Many of these are the valid one-round string for "passwd" with a single flaw, so the refusal
    // comes from the flaw and not from a wrong password.
    const std::string malformed[] = {
        "",
        "pbkdf2_sha256",
        "pbkdf2_sha256$1$73616c74",
        "pbkdf2_sha256$1$73616c74$" + key + "$",
        "$$$",
        "pbkdf2_sha1$1$73616c74$" + key,
        "PBKDF2_SHA256$1$73616c74$" + key,
        // counts
        "pbkdf2_sha256$0$73616c74$" + key,
        "pbkdf2_sha256$-1$73616c74$" + key,
        "pbkdf2_sha256$$73616c74$" + key,
        "pbkdf2_sha256$1.0$73616c74$" + key,
        "pbkdf2_sha256$one$73616c74$" + key,
        "pbkdf2_sha256$99999999999999999999999$73616c74$" + key,
        "pbkdf2_sha256$4294967297$73616c74$" + key,  // beyond what the library can compute
        // salts
        "pbkdf2_sha256$1$73616c7$" + key,
        "pbkdf2_sha256$1$73616cxy$" + key,
        "pbkdf2_sha256$1$7361 6c74$" + key,
        // keys
        "pbkdf2_sha256$1$73616c74$55AC046E56E3089FEC1691C22544B605F94185216DDE0465E68B9D57C20DACBC",
        "pbkdf2_sha256$1$73616c74$" + key.substr(0, 63),
        "pbkdf2_sha256$1$73616c74$" + key + "00",
        "pbkdf2_sha256$1$73616c74$",
    };
    for (const auto& stored : malformed) {
        // 4294967297 is 2^32 + 1: cut to 32 bits it would become 1, the right count for this key,
        // and the string would verify.
        EXPECT_FALSE(admin_auth::verify_password("passwd", stored)) << stored;
    }
}

// A stored count far beyond the program's own would hold the window for minutes per attempt
// (2^31 - 1 rounds take about twenty): such a string is refused without deriving anything,
// even when its key is right. Up to MAX_ITERATIONS a string still verifies.
TEST(AdminAuth, HugeIterationCountsAreRefusedAtOnce) {
    static_assert(admin_auth::MAX_ITERATIONS == 4 * admin_auth::ITERATIONS);
    const std::string key = "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc";
    EXPECT_FALSE(admin_auth::verify_password("passwd", "pbkdf2_sha256$2147483647$73616c74$" + key));
    // 800001 is refused and 800000 below is accepted, so the limit itself still counts as allowed.
    EXPECT_FALSE(admin_auth::verify_password(
        "passwd",
        "pbkdf2_sha256$800001$73616c74$"
        "0c9523efacfdda8b2979f1d7b83e6500ad2aae844d71bb404c59b4575fdf7b5c"));
    EXPECT_TRUE(admin_auth::verify_password(
        "passwd",
        "pbkdf2_sha256$800000$73616c74$"
        "20e4c9ddac1d94c239965ace3ffaff9af47f392057d9bc112426d6aa4dcb8351"));
}

TEST(AdminAuth, LockIsSetByThreeDollarSigns) {
    struct Case {
        const char* stored;
        bool configured;
    };
    // Exactly three signs are needed: two or four give false. A damaged string with three still
    // counts as a password being set, though verify_password refuses it.
    const Case cases[] = {
        {"", false},
        {"secret", false},
        {"a$b$c", false},
        {"a$b$c$d$e", false},
        {"$$$", true},
        {"pbkdf2_sha256$x$zz$", true},  // fields are not looked at
        {PASSWD_1_ROUND, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(admin_auth::is_configured(c.stored), c.configured) << c.stored;
    }
}

}  // namespace
