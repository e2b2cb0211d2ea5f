#include "base/json_file.h"

#include <mutex>

#include "base/file_io.h"

namespace strandkeep::json_file {

std::string to_text(const nlohmann::ordered_json& document) {
    // Text that is not valid UTF-8 is written with replacement characters instead of failing.
    std::string text = document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    text += '\n';
#ifdef _WIN32
    std::string crlf;
    crlf.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n') {
            crlf += '\r';
        }
        crlf += c;
    }
    return crlf;
#else
    return text;
#endif
}

namespace {

// Two writers sharing one temporary file would splice their documents (or rename the other's
// half-written file into place), so the program's writers take turns.
std::mutex& writers() {
    static std::mutex mutex;
    return mutex;
}

// Creates the temporary file afresh: a leftover of a crash is removed, and a link there is
// removed, never written through.
void write_temporary(const std::filesystem::path& temp, const std::string& text) {
    std::error_code error;
    file_io::File file = file_io::File::create_exclusive(temp, error, true, 0666);
    if (!file.ok()) {
        file_io::fail("cannot create file", temp, error);
    }
    if (const std::error_code failed = file.write_all(text)) {
        file_io::fail("cannot write file", temp, failed);
    }
    if (const std::error_code failed = file.close()) {
        file_io::fail("cannot write file", temp, failed);
    }
}

}  // namespace

void atomic_write(const std::filesystem::path& path, const nlohmann::ordered_json& document) {
    std::filesystem::path temp = path;
    temp += ".tmp";
    const std::string text = to_text(document);
    const std::lock_guard<std::mutex> turn(writers());
    write_temporary(temp, text);
    file_io::replace_file(temp, path);
}

}  // namespace strandkeep::json_file
