// The settings lock: turns a password into the salted PBKDF2-HMAC-SHA-256 hash string that the
// setting `admin_password` stores, and checks a typed password against it. The password itself
// is never stored or logged. The dialog that asks for the password is Qt code and lives in
// app/password_prompt.h.
// Pure functions without state; any thread may call them. Hashing takes a noticeable moment
// (ITERATIONS rounds).
#pragma once

#include <string>

namespace strandkeep::admin_auth {

// Iteration count written into new hash strings. Stored strings carry their own count.
inline constexpr int ITERATIONS = 200000;
// The largest count a stored string may carry. Checking runs on the GUI thread, and a string
// with a count far beyond the program's own (a hand-edited or damaged settings file) would
// freeze the window for minutes per attempt; such a string is malformed and never matches.
inline constexpr int MAX_ITERATIONS = 4 * ITERATIONS;

namespace detail {
// The algorithm word, field 1 of a hash string.
inline constexpr const char* ALGO = "pbkdf2_sha256";
}  // namespace detail

// A new hash string "pbkdf2_sha256$200000$<salt: 32 hex>$<key: 64 hex>" with a fresh random
// salt. Throws std::invalid_argument("The password cannot be empty.") for an empty password,
// and std::runtime_error when the system's random source fails.
std::string hash_password(const std::string& password);

// Whether `password` (UTF-8, exactly as typed) matches the stored hash string. False for every
// malformed stored string (a count above MAX_ITERATIONS among them), at once; never throws.
bool verify_password(const std::string& password, const std::string& stored);

// Whether a lock is set: the stored string is not empty and holds exactly three "$".
bool is_configured(const std::string& stored);

}  // namespace strandkeep::admin_auth
