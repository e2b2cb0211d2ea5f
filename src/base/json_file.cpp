#include "base/json_file.h"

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

void atomic_write(const std::filesystem::path& path, const nlohmann::ordered_json& document) {
    std::filesystem::path temp = path;
    temp += ".tmp";
    file_io::write_whole_file(temp, to_text(document));
    file_io::replace_file(temp, path);
}

}  // namespace strandkeep::json_file
