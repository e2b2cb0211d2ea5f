// Test helper of settings_kill_test: saves the small and the large settings document by turns
// into DIR/config.json, until it is killed (or COUNT saves when given).
//   settings_saver DIR [COUNT]
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "faults/settings_documents.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("Usage: settings_saver DIR [COUNT]\n", stderr);
        return 64;
    }
    using namespace strandkeep;
    config_manager::set_base_dir_for_tests(argv[1]);
    const Config documents[2] = {faults::settings_document(false), faults::settings_document(true)};
    const long count = argc > 2 ? std::strtol(argv[2], nullptr, 10) : -1;
    try {
        for (long i = 0; count < 0 || i < count; ++i) {
            config_manager::save_config(documents[i % 2]);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "settings_saver: %s\n", e.what());
        return 70;
    }
    return 0;
}
