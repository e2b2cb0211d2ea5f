// A program killed while it saves its settings must leave config.json as the document before
// the save or the document after it, never a torn or empty file: the user's jobs live there.
// A helper saves two documents by turns and is killed at random moments, many times.
#include <chrono>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "faults/fault_support.h"
#include "faults/settings_documents.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace strandkeep;
using namespace strandkeep::faults;
using testkit::TempDir;

namespace {

TEST(SettingsKillTest, ConfigFileIsAlwaysTheOldOrTheNewDocument) {
    const long kills = env_number("STRANDKEEP_FAULT_SETTINGS_KILLS", 40);
    std::mt19937_64 random = seeded_random("SettingsKillTest");
    TempDir temp;
    const std::string small = settings_text(false);
    const std::string large = settings_text(true);
    ASSERT_NE(small, large);
    config_manager::set_base_dir_for_tests(temp.path());
    config_manager::save_config(settings_document(false));
    ASSERT_EQ(testkit::read_file(temp / "config.json"), small);

    // Saves go on from the first millisecond; the delays cover the start-up and many saves.
    std::uniform_int_distribution<int> delay_us(0, 30000);
    long landed = 0;
    long inside_save = 0;  // kills that cut a save short (its temporary file stayed)
    const fs::path config = temp / "config.json";
    const fs::path temporary = temp / "config.json.tmp";
    long torn = 0;
    for (long kill = 0; kill < kills; ++kill) {
        fs::remove(temporary);
        {
            Child saver({SETTINGS_SAVER, temp.path().string()}, temp / "out", temp / "err");
            ASSERT_TRUE(saver.started());
            std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
            landed += saver.kill_now() ? 1 : 0;
            EXPECT_EQ(saver.wait(), -1) << testkit::read_file(temp / "err");
        }
        inside_save += fs::exists(temporary) ? 1 : 0;
        const std::string text = testkit::read_file(config);
        const bool whole = text == small || text == large;
        EXPECT_TRUE(whole) << "kill " << kill << ": config.json is neither document ("
                           << text.size() << " bytes)";
        EXPECT_FALSE(nlohmann::json::parse(text, nullptr, false).is_discarded()) << "kill " << kill;
        torn += whole ? 0 : 1;
    }
    // The program reads what the last kill left without setting anything aside.
    const config_manager::LoadedConfig loaded = config_manager::load_config_checked();
    EXPECT_TRUE(loaded.unreadable.empty()) << loaded.unreadable;
    EXPECT_FALSE(fs::exists(temp / "config.json.broken"));
    std::cout << "Settings kill figures: kills " << kills << ", landed while running " << landed
              << " (inside a save " << inside_save << ")"
              << ", torn files " << torn << "\n";
}

}  // namespace
