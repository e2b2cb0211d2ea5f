/*
 * Derives source folder names and converts file names to and from their numbered form.
 * split_extension decides where the number goes, and read_numbered_name tests each guess by
 * running numbered_name forward, so both directions follow one rule.
 */
#include "core/layout.h"

#include <charconv>
#include <filesystem>

#include <fmt/format.h>

#include "base/path_text.h"
#include "core/destination.h"

namespace strandkeep::layout {

std::string alias_of(const JobSource& source) {
    if (!source.alias.empty()) {
        return source.alias;
    }
    const std::filesystem::path normal = destination::make_absolute(path_text::from_text(source.path));
    std::string last = path_text::to_text(normal.filename());
    return last.empty() ? "source" : last;
}

std::pair<std::string, std::string> split_extension(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) {
        return {name, ""};
    }
    // Leading dots belong to the stem: "..foo" has its last dot at 1 and its first other character
    // at 2, so it gets no extension.
    const std::size_t first_other = name.find_first_not_of('.');
    if (first_other == std::string::npos || first_other >= dot) {
        return {name, ""};
    }
    return {name.substr(0, dot), name.substr(dot)};
}

std::string numbered_name(const std::string& name, int n) {
    const auto [stem, extension] = split_extension(name);
    return fmt::format("{} ({}){}", stem, n, extension);
}

std::optional<std::pair<std::string, int>> read_numbered_name(std::string_view name) {
    // Every " (digits)" is a candidate: the right one is where the name is exactly what
    // numbered_name makes of the stem and extension around it.
    for (std::size_t open = name.find(" ("); open != std::string_view::npos; open = name.find(" (", open + 1)) {
        const std::size_t digits = open + 2;
        int n = 0;
        const auto [end, error] = std::from_chars(name.data() + digits, name.data() + name.size(), n);
        const std::size_t close = static_cast<std::size_t>(end - name.data());
        // The error test must come first: when " (" ends the name, name[digits] would lie past its
        // end. Numbers too large for int also fail there.
        if (error != std::errc{} || n < 2 || name[digits] == '0' || close >= name.size() || name[close] != ')') {
            continue;
        }
        std::string base(name.substr(0, open));
        base += name.substr(close + 1);
        // For "a (2).b (3).txt" the first candidate gives base "a.b (3).txt", which renumbers to
        // "a.b (3) (2).txt" and is rejected; the second gives "a (2).b.txt" and 3, which matches.
        if (numbered_name(base, n) == name) {
            return std::make_pair(std::move(base), n);
        }
    }
    return std::nullopt;
}

}  // namespace strandkeep::layout
