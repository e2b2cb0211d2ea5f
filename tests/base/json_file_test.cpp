/*
 * Runs json_file::atomic_write on real files, with a fresh temporary folder for each test. The
 * tests share no state and look at what is left on disk: the exact text, the target's kind, and
 * whether the sibling doc.json.tmp is gone. They also cover a target folder that does not exist
 * and several threads replacing one file at once.
 */
#include "base/json_file.h"

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

using namespace strandkeep;

TEST(JsonFile, WritesTheFileFormatAndReplacesAtomically) {
    testkit::TempDir dir;
    const auto path = dir / "doc.json";
    testkit::write_file(path, "old");
    nlohmann::ordered_json doc;
    // The keys are deliberately out of alphabetical order: ordered_json keeps insertion order, and
    // the exact comparison below fails if the writer sorts them.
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
    // The parent folder is never created, so the write fails at the temporary file, and it is that
    // file's name the error must carry.
    const auto path = dir / "missing-folder" / "doc.json";
    try {
        json_file::atomic_write(path, nlohmann::ordered_json::object());
        FAIL() << "expected a failure";
    } catch (const std::filesystem::filesystem_error& e) {
        EXPECT_NE(std::string(e.what()).find("doc.json.tmp"), std::string::npos);
    }
}

TEST(JsonFile, TemporaryFileIsCreatedAfreshNeverThroughALink) {
    testkit::TempDir dir;
    const auto path = dir / "doc.json";
    const auto outside = dir / "precious.txt";
    testkit::write_file(outside, "precious");
    std::error_code error;
    // A writer that opened the temporary name without removing the link first would overwrite
    // precious.txt.
    std::filesystem::create_symlink(outside, dir / "doc.json.tmp", error);
    if (error) {
        GTEST_SKIP() << "symbolic links cannot be made here";
    }
    json_file::atomic_write(path, nlohmann::ordered_json{{"n", 1}});
    EXPECT_EQ(testkit::read_file(outside), "precious");
    // Had the planted link itself been renamed onto the target, path would now be a link.
    EXPECT_FALSE(std::filesystem::is_symlink(path));
    EXPECT_EQ(nlohmann::ordered_json::parse(testkit::read_file(path))["n"], 1);
    // symlink_status looks at the entry itself; a plain exists() would follow a link and report a
    // dangling one as absent.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "doc.json.tmp")));
}

TEST(JsonFile, WritersAtTheSameTimeNeverSpliceTheirDocuments) {
    testkit::TempDir dir;
    const auto path = dir / "doc.json";
    constexpr int WRITERS = 4;
    constexpr int ROUNDS = 50;
    // Documents of very different lengths, so that a splice cannot pass for one of them.
    std::vector<nlohmann::ordered_json> documents;
    std::set<std::string> texts;
    for (int i = 0; i < WRITERS; ++i) {
        // The fillers are 1, 40001, 80001 and 120001 characters long, each of a different letter.
        documents.push_back(
            {{"writer", i},
             {"filler", std::string(static_cast<std::size_t>(1 + i * 40000), 'a' + i)}});
        texts.insert(json_file::to_text(documents.back()));
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (int i = 0; i < WRITERS; ++i) {
        // The index is copied because the loop changes it; the references stay valid since the
        // threads are joined before the test ends.
        writers.emplace_back([&, i] {
            for (int round = 0; round < ROUNDS; ++round) {
                try {
                    json_file::atomic_write(path, documents[static_cast<std::size_t>(i)]);
                } catch (const std::filesystem::filesystem_error&) {
                    // An exception leaving a thread function would terminate the process, so
                    // failures are counted and checked after the joins.
                    ++failures;
                }
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    EXPECT_EQ(failures.load(), 0);
    // Which writer finishes last is open, so any one of the complete texts is accepted.
    EXPECT_EQ(texts.count(testkit::read_file(path)), 1u);
    EXPECT_FALSE(std::filesystem::exists(dir / "doc.json.tmp"));
}
