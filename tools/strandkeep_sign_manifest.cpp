// strandkeep-sign-manifest: see manifest_signing.h. Not shipped.

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "manifest_signing.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include "base/path_text.h"
#endif

using namespace strandkeep;

namespace {

// Returned when a std::exception escapes run(); any other status main returns is the one run()
// gave.
constexpr int EXIT_SOFTWARE = 70;

#ifdef _WIN32
// The arguments as UTF-8: the narrow argv of Windows is in the ANSI code page.
std::vector<std::string> utf8_arguments(int, char**) {
    std::vector<std::string> out;
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    // A failed CommandLineToArgvW gives null, so the loop is skipped and the list comes back
    // empty, without even a program name.
    for (int i = 0; wide != nullptr && i < count; ++i) {
        out.push_back(path_text::to_text(std::filesystem::path(wide[i])));
    }
    // The array and its strings are one block that the caller must free; out already holds its own
    // converted copies.
    LocalFree(wide);
    return out;
}

// Texts are UTF-8.
void prepare_console() { SetConsoleOutputCP(CP_UTF8); }
#else
std::vector<std::string> utf8_arguments(int argc, char** argv) { return {argv, argv + argc}; }

void prepare_console() {}
#endif

}  // namespace

int main(int argc, char** argv) {
    prepare_console();
    const std::vector<std::string> all = utf8_arguments(argc, argv);
    try {
        // Drops the program name: {"tool", "a", "b"} becomes {"a", "b"}. An empty list has no
        // element to skip, and begin() + 1 would run past its end.
        const std::vector<std::string> args(all.empty() ? all.end() : all.begin() + 1, all.end());
        return manifest_signing::run(args, std::cout, std::cerr);
    } catch (const std::exception& e) {
        std::cerr << "strandkeep-sign-manifest failed unexpectedly: " << e.what() << "\n";
        return EXIT_SOFTWARE;
    }
}
