// Micro-benchmarks of the engine's per-file work: the exclusion test that every scanned entry
// passes, the compact listing (build, sort, look up), and the two scans on a generated tree.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_tree.h"
#include "core/backup_engine.h"
#include "core/patterns.h"

using namespace strandkeep::backup_engine;
using strandkeep::patterns::Excludes;
namespace fs = std::filesystem;

namespace {

// Every benchmark that filters entries takes its list from here, so their timings rest on the same
// patterns. The three extras add a suffix wildcard, a pattern with a folder part, and a character
// class followed by a single-character wildcard.
std::vector<std::string> run_patterns() {
    std::vector<std::string> patterns(DEFAULT_EXCLUDES.begin(), DEFAULT_EXCLUDES.end());
    patterns.insert(patterns.end(), {"*.bak", "Photos/*.raw", "cache[0-9]?"});
    return patterns;
}

// Hands the plain pattern strings over on every call. The name and path are the same as in
// BM_ExcludesCompiled, so the two figures can be compared directly; change them in both places or
// not at all.
void BM_ExcludedUncompiled(benchmark::State& state) {
    const auto patterns = run_patterns();
    for (auto _ : state) {
        benchmark::DoNotOptimize(_excluded("Report 2024 final.docx", "Projects/Client/Report 2024 final.docx", patterns));
    }
}
BENCHMARK(BM_ExcludedUncompiled);

void BM_ExcludesCompiled(benchmark::State& state) {
    // Built before the timed loop, so the figure covers matching alone and not the cost of
    // preparing the patterns.
    const Excludes excludes(run_patterns());
    for (auto _ : state) {
        benchmark::DoNotOptimize(excludes.matches("Report 2024 final.docx", "Projects/Client/Report 2024 final.docx"));
    }
}
BENCHMARK(BM_ExcludesCompiled);

void BM_ExcludesCompiledUnicode(benchmark::State& state) {
    const Excludes excludes(run_patterns());
    for (auto _ : state) {
        benchmark::DoNotOptimize(excludes.matches("Überweisung Ärztekammer.pdf", "Büro/Überweisung Ärztekammer.pdf"));
    }
}
BENCHMARK(BM_ExcludesCompiledUnicode);

void BM_ListingBuildAndSeal(benchmark::State& state) {
    const auto n = static_cast<int>(state.range(0));
    std::vector<std::string> paths;
    for (int i = 0; i < n; ++i) {
        // 7919 shares no factor with 1000, so each 1000 consecutive values of i visit every folder
        // once, in scattered order: 0, 1 and 2 give folder0, folder919 and folder838. The paths
        // therefore arrive unsorted. The product is an int and fits up to i = 271181, which bounds
        // the benchmark's argument.
        paths.push_back("folder" + std::to_string((i * 7919) % 1000) + "/file" + std::to_string(i) + ".txt");
    }
    for (auto _ : state) {
        Listing listing;
        for (const auto& p : paths) {
            listing.add(p, {100, 1.7e9}, 0, "alias/");
        }
        // Comes after the last add and before the lookup, so each iteration pays for the whole
        // cycle on a fresh listing.
        listing.seal();
        benchmark::DoNotOptimize(listing.find("alias/folder7/file7.txt"));
    }
    // Counts entries rather than iterations, so the reported rate is per path.
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ListingBuildAndSeal)->Arg(100000);

// A generated tree of `files` small files, made once per machine and process.
const fs::path& generated_tree(int files) {
    // The first call in a process fixes the tree, and later calls return it whatever count they
    // pass. Benchmarks sharing it must ask for the same number of files.
    static fs::path root;
    if (root.empty()) {
        root = fs::temp_directory_path() / ("strandkeep-bench-gen-tree-" + std::to_string(files));
        // The marker sits beside the tree, so the scans never meet it. It is written only after
        // generation returns; if that throws, the next process finds no marker, clears the partial
        // tree and starts again.
        const fs::path done = root.string() + ".done";
        if (!fs::exists(done)) {
            fs::remove_all(root);
            bench_tree::generate(root, files, 1.0);
            std::ofstream(done) << "";
        }
    }
    return root;
}

void BM_ScanSource(benchmark::State& state) {
    // Fetched before the loop, which keeps generating the tree out of the measured time.
    const fs::path& root = generated_tree(static_cast<int>(state.range(0)));
    const auto patterns = run_patterns();
    for (auto _ : state) {
        benchmark::DoNotOptimize(scan_source(root, patterns, {}).size());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ScanSource)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_ScanDest(benchmark::State& state) {
    const fs::path& root = generated_tree(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(scan_dest(root).size());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ScanDest)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
