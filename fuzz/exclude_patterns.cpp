// Exclusion patterns and an entry's relative path from one input: every line but the last is a
// pattern, the last line is the path, and its last component the name. Compiling and matching
// never fail, and a pattern without wildcard characters matches exactly its own text whatever
// the case.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/patterns.h"

using namespace strandkeep;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = input.find('\n', start)) != std::string_view::npos;
         start = end + 1) {
        lines.emplace_back(input.substr(start, end - start));
    }
    const std::string path(input.substr(start));
    const std::size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);

    const patterns::Excludes excludes(lines);
    const bool excluded = excludes.matches(name, path);
    for (const auto& line : lines) {
        if (line.find_first_of("*?[") == std::string::npos && line == name && !excluded) {
            __builtin_trap();
        }
    }
    return 0;
}
