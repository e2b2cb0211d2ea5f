// The benchmarks' source trees all come from one generator, bench/gen_tree.py; the C++
// benchmarks run it through this helper. Linux only, like the benchmarks themselves.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

namespace bench_tree {

// Fills `root` with `files` files as `gen_tree.py ROOT FILES MEAN_KB SEED` does: 50 files per
// folder in two folder levels, sizes around `mean_kb` KiB, the same paths and sizes for the same
// seed.
inline void generate(const std::filesystem::path& root, long files, double mean_kb = 4.0, int seed = 1) {
    const std::string command = fmt::format("python3 '{}/gen_tree.py' '{}' {} {} {}", STRANDKEEP_BENCH_DIR,
                                            root.string(), files, mean_kb, seed);
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("Could not generate the tree: " + command);
    }
}

}  // namespace bench_tree
