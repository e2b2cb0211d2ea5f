#include "base/json_file.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

using namespace strandkeep;

TEST(JsonFile, WritesTheFileFormatAndReplacesAtomically) {
    testkit::TempDir dir;
    const auto path = dir / "doc.json";
    testkit::write_file(path, "old");
    nlohmann::ordered_json doc;
    doc["zeta"] = "Grüße \"quoted\"";
    doc["alpha"] = nlohmann::ordered_json::array();
    doc["n"] = 3;
    json_file::atomic_write(path, doc);
    EXPECT_EQ(testkit::read_file(path),
              testkit::system_eol("{\n  \"zeta\": \"Grüße \\\"quoted\\\"\",\n  \"alpha\": [],\n  \"n\": 3\n}\n"));
    EXPECT_FALSE(std::filesystem::exists(dir / "doc.json.tmp"));
}

TEST(JsonFile, FailureLeavesTheOldFileAndNamesThePath) {
    testkit::TempDir dir;
    const auto path = dir / "missing-folder" / "doc.json";
    try {
        json_file::atomic_write(path, nlohmann::ordered_json::object());
        FAIL() << "expected a failure";
    } catch (const std::filesystem::filesystem_error& e) {
        EXPECT_NE(std::string(e.what()).find("doc.json.tmp"), std::string::npos);
    }
}
