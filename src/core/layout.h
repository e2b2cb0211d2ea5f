// The names of a destination's layout that more than one module reads or writes: a source's
// alias (its folder in the latest copy and in each archive day), and the numbered names of the
// second and later versions of a file archived on the same day ("report (2).docx").
// Thread-safe: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "settings/config_manager.h"

namespace strandkeep::layout {

// The source's folder name in the destination: its alias, or the last component of its path
// when it has none ("source" for a root).
std::string alias_of(const JobSource& source);

// The stem and extension of a file name: the extension is the last "." and what follows it,
// provided something other than dots comes before that ".".
std::pair<std::string, std::string> split_extension(const std::string& name);

// The name of the n-th version of `name` archived on one day (n >= 2): "report (2).docx".
std::string numbered_name(const std::string& name, int n);

// The reverse of `numbered_name`: the base name and number of a numbered name, or nothing when
// `name` has no such form.
std::optional<std::pair<std::string, int>> read_numbered_name(std::string_view name);

}  // namespace strandkeep::layout
