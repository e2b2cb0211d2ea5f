/*
 * Pins down how the settings are read, repaired, located and saved. Tests of the first kind hand
 * JSON values to the conversion and repair functions and compare the typed result, often with the
 * log lines as well. The second kind runs on real files: the fixture points the configuration code
 * at a temporary folder, and the test then writes, loads and saves there. Repairs are also applied
 * to their own result, which must not change again. The base folder is set for the whole program,
 * so a test that reads or writes settings files must use the fixture. Expected log lines are whole
 * texts, so rewording a message breaks tests here.
 */
#include "settings/config_manager.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "base/json_file.h"
#include "support/test_support.h"

using namespace strandkeep;
using nlohmann::json;
namespace cm = strandkeep::config_manager;
namespace fs = std::filesystem;

namespace {

// Spelled out instead of read from the defaults, so that a changed default address is noticed:
// DocumentShapeIsFixed compares the two.
const std::string DEFAULT_URL = "https://www.quorvex.com/strandkeep/version.json";

// Every test that touches files gets its own base folder.
class SettingsFolder : public ::testing::Test {
protected:
    // The constructor body runs after the members are initialised, so the folder object is ready
    // here although it is declared below.
    SettingsFolder() { cm::set_base_dir_for_tests(dir.path()); }
    testkit::TempDir dir;
};

// Keeps the captured lines of the configuration code and leaves out those of other loggers. The
// blank in front and the colon behind the name make it match the logger field, as in "WARNING
// config_manager: ...".
std::vector<std::string> lines_of(const testkit::LogCapture& log) {
    std::vector<std::string> out;
    for (const std::string& line : log.lines()) {
        if (line.find(" config_manager: ") != std::string::npos) {
            out.push_back(line);
        }
    }
    return out;
}

// Repairs one job and fails the test if the job was dropped. ADD_FAILURE is used because the fatal
// ASSERT macros need a function returning void; the empty job returned lets the caller go on to
// its own checks.
Job job_from(const json& raw) {
    const auto job = cm::_sanitize_job(raw);
    if (!job) {
        ADD_FAILURE() << "job was dropped: " << raw.dump();
        return {};
    }
    return *job;
}

// Gives the aliases after repair in the order of the sources. A dropped source leaves no gap, so
// the length of the result also shows how many survived.
std::vector<std::string> aliases_of(const json& sources) {
    std::vector<std::string> out;
    for (const JobSource& source : job_from({{"sources", sources}}).sources) {
        out.push_back(source.alias);
    }
    return out;
}

// The exact text a fresh settings file must have. Tests compare it byte for byte with the file on
// disk.
std::string json_text_of_defaults() { return json_file::to_text(cm::to_json(cm::DEFAULT_CONFIG())); }

// Repeats a piece, not a byte: 70 times "é" is 70 characters but 140 bytes, which is how the tests
// tell a limit in characters from one in bytes.
std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

}  // namespace

// Truth and whole number are two separate readings of the same JSON value. A text is true as soon
// as it is not empty, so "false" and "0" are true. As a number, a text may have white space around
// it and one sign before decimal digits, nothing else; a JSON number with a fraction is cut
// towards zero, so -2.7 gives -2 while the text "1.5" gives nothing.
TEST(ConfigManager, ConversionRules) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        json value;
        bool truth;
        // Empty means that no number can be read, which callers must keep apart from a number that
        // is too large.
        std::optional<std::int64_t> integer;
    };
    const Case cases[] = {
        {false, false, 0},
        {true, true, 1},
        {nullptr, false, std::nullopt},
        {0, false, 0},
        {0.0, false, 0},
        {-0.0, false, 0},
        {json::array(), false, std::nullopt},
        {json::object(), false, std::nullopt},
        {json::array({0}), true, std::nullopt},
        {json{{"a", 0}}, true, std::nullopt},
        {"", false, std::nullopt},
        {"false", true, std::nullopt},
        {"0", true, 0},
        {" ", true, std::nullopt},
        {"12", true, 12},
        {" \t+12 \n", true, 12},
        {"-7", true, -7},
        {"\u3000" "5", true, 5},
        {"1.5", true, std::nullopt},
        {"12h", true, std::nullopt},
        {"0x10", true, std::nullopt},
        {"+", true, std::nullopt},
        {"1 2", true, std::nullopt},
        {"--1", true, std::nullopt},
        {"NaN", true, std::nullopt},
        {"9223372036854775807", true, std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", true, std::numeric_limits<std::int64_t>::min()},
        // Beyond 64 bits a number saturates: it is beyond every range, not unreadable.
        {"9223372036854775808", true, std::numeric_limits<std::int64_t>::max()},
        {" 99999999999999999999999 ", true, std::numeric_limits<std::int64_t>::max()},
        {"-99999999999999999999999", true, std::numeric_limits<std::int64_t>::min()},
        {2.7, true, 2},
        {-2.7, true, -2},
        {7.9, true, 7},
        {-9.2e18, true, -9200000000000000000LL},
        {1e19, true, std::numeric_limits<std::int64_t>::max()},
        {1e300, true, std::numeric_limits<std::int64_t>::max()},
        {-1e300, true, std::numeric_limits<std::int64_t>::min()},
        {nan, true, std::nullopt},
        {inf, true, std::numeric_limits<std::int64_t>::max()},
        {-inf, true, std::numeric_limits<std::int64_t>::min()},
        {std::numeric_limits<std::uint64_t>::max(), true, std::numeric_limits<std::int64_t>::max()},
        {-5, true, -5},
    };
    for (const Case& c : cases) {
        // JSON has no text for NaN or the infinities and the library dumps them as null, so the
        // trace does not tell those cases apart.
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(cm::truth_value(c.value), c.truth);
        EXPECT_EQ(cm::integer_value(c.value), c.integer);
    }
}

// There are two ways to end at the default. A value that gives no number does so silently, while a
// number outside the range is also logged. "7.5" as text is unreadable and gives 12 without a
// word, while the number 7.9 is cut to 7 and accepted.
TEST(ConfigManager, TopLevelValuesAreRepairedWithWarningsOnlyForNumbersOutOfRange) {
    struct Case {
        const char* key;
        json value;
        int expected;
        const char* warning;  // nullptr: silent
    };
    // The warnings must quote the value as it was written, not the saturated one used for the
    // range check: 18446744073709551615 is held as the largest signed 64-bit number but logged in
    // full. Blanks around a text are left out of the message.
    const Case cases[] = {
        {"schedule_hour", "7", 7, nullptr},
        {"schedule_hour", 7.9, 7, nullptr},
        {"schedule_hour", true, 1, nullptr},
        {"schedule_hour", "7.5", 12, nullptr},
        {"schedule_hour", nullptr, 12, nullptr},
        {"schedule_hour", 24, 12, "WARNING config_manager: schedule_hour=24 is out of range; using 12."},
        {"retention_days", -5, 90, "WARNING config_manager: retention_days=-5 is out of range; using 90."},
        {"retention_days", 3651, 90, "WARNING config_manager: retention_days=3651 is out of range; using 90."},
        {"retention_days", "abc", 90, nullptr},
        {"retention_days", 1e300, 90, "WARNING config_manager: retention_days=1e+300 is out of range; using 90."},
        {"retention_days", 1e20, 90, "WARNING config_manager: retention_days=1e+20 is out of range; using 90."},
        {"retention_days", " 99999999999999999999 ", 90,
         "WARNING config_manager: retention_days=99999999999999999999 is out of range; using 90."},
        {"retention_days", std::numeric_limits<std::uint64_t>::max(), 90,
         "WARNING config_manager: retention_days=18446744073709551615 is out of range; using 90."},
        {"schedule_hour", "-99999999999999999999", 12,
         "WARNING config_manager: schedule_hour=-99999999999999999999 is out of range; using 12."},
        {"update_check_hours", 0, 6, "WARNING config_manager: update_check_hours=0 is out of range; using 6."},
        {"catch_up_delay_minutes", "240", 240, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value.dump());
        testkit::LogCapture log;
        const Config config = cm::sanitize(json{{c.key, c.value}});
        // Going through the JSON form lets the table pick the field by its key; the typed struct
        // has no lookup by name.
        const nlohmann::ordered_json written = cm::to_json(config);
        EXPECT_EQ(written[c.key], c.expected);
        const auto lines = lines_of(log);
        if (c.warning) {
            EXPECT_EQ(lines, std::vector<std::string>{c.warning});
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
}

// Switches follow the truth rule and not the meaning of a text: "false" and "0" turn the schedule
// on, the number 0 and an empty list turn it off. Null counts as a value here and gives false, not
// the default of the key.
TEST(ConfigManager, BooleansAndTexts) {
    struct BoolCase {
        json value;
        bool expected;
    };
    // The type is named in each element because the loop has to deduce one common type from the
    // braces.
    for (const BoolCase& c : {BoolCase{"false", true}, BoolCase{"0", true}, BoolCase{0, false},
                              BoolCase{json::array(), false}, BoolCase{nullptr, false}, BoolCase{2, true}}) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(cm::sanitize(json{{"schedule_enabled", c.value}}).schedule_enabled, c.expected);
    }

    // Values that are not texts: numbers and booleans give their JSON text, everything else nothing.
    struct TextCase {
        json value;
        std::string expected;
    };
    for (const TextCase& c : {TextCase{"de", "de"}, TextCase{42, "42"}, TextCase{-3, "-3"}, TextCase{1.5, "1.5"},
                              TextCase{true, "true"}, TextCase{nullptr, ""}, TextCase{json::array({"x"}), ""},
                              TextCase{json{{"a", "b"}}, ""}}) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(cm::sanitize(json{{"language", c.value}}).language, c.expected);
    }
}

// The scheme is compared without regard to case, but the address is kept as typed. An empty text
// is accepted as it is and causes no warning, so it must not be treated as a wrong address. The
// number 7 first becomes the text "7" and then fails like any other text without the scheme.
TEST(ConfigManager, UpdateUrlMustUseHttps) {
    struct Case {
        json value;
        std::string expected;
        bool warned;
    };
    const Case cases[] = {
        {"http://updates.example.com/v.json", DEFAULT_URL, true},
        {"ftp://example.com", DEFAULT_URL, true},
        {"https:/missing-slash", DEFAULT_URL, true},
        {7, DEFAULT_URL, true},
        {"HTTPS://Example.COM/v.json", "HTTPS://Example.COM/v.json", false},
        {"https://example.com/v.json", "https://example.com/v.json", false},
        {"", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.dump());
        testkit::LogCapture log;
        EXPECT_EQ(cm::sanitize(json{{"update_url", c.value}}).update_url, c.expected);
        const auto lines = lines_of(log);
        if (c.warned) {
            EXPECT_EQ(lines, std::vector<std::string>{
                                 "WARNING config_manager: The update URL must use https. Falling back to the default."});
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
}

TEST(ConfigManager, DocumentShapeIsFixed) {
    // Missing keys keep their defaults, unknown keys are dropped, a non-object is the defaults.
    const Config config = cm::sanitize(json{{"schedule_minute", 30}, {"colour", "blue"}, {"jobs", "nope"}});
    // Built from the defaults with one change, so the comparison also covers the fields the input
    // does not name. The text given for the jobs must leave the same job list as the defaults
    // have.
    Config expected = cm::DEFAULT_CONFIG();
    expected.schedule_minute = 30;
    EXPECT_EQ(config, expected);
    EXPECT_EQ(cm::DEFAULT_CONFIG().update_url, DEFAULT_URL);
    // A list or a bare text has no keys to take over, so the whole result is the defaults.
    EXPECT_EQ(cm::sanitize(json::array({1, 2})), cm::DEFAULT_CONFIG());
    EXPECT_EQ(cm::sanitize(json("text")), cm::DEFAULT_CONFIG());

    // Jobs that are not objects are dropped; the others keep their order.
    const Config jobs = cm::sanitize(json{{"jobs", json::array({{{"name", "A"}}, 5, "x", nullptr, {{"name", "B"}}})}});
    ASSERT_EQ(jobs.jobs.size(), 2u);
    EXPECT_EQ(jobs.jobs[0].name, "A");
    EXPECT_EQ(jobs.jobs[1].name, "B");

    // The typed form is repaired by the same rules.
    Config edited = cm::DEFAULT_CONFIG();
    edited.schedule_hour = 30;
    edited.update_url = "http://plain.example.com";
    // The fields are id, name, destination, exclude patterns, retention and sources. The empty id
    // is replaced by a new one, 9000 days are clamped to 3650, and the empty alias is taken from
    // the last part of the path. Settings edited in the program thus meet the same limits as a
    // file edited by hand.
    edited.jobs.push_back(Job{"", "  Named  ", "", {" a "}, 9000, {{"/x/Docs", ""}, {"/y/docs", "bad:name"}}});
    const Config repaired = cm::sanitize(edited);
    EXPECT_EQ(repaired.schedule_hour, 12);
    EXPECT_EQ(repaired.update_url, DEFAULT_URL);
    ASSERT_EQ(repaired.jobs.size(), 1u);
    EXPECT_TRUE(std::regex_match(repaired.jobs[0].id, std::regex("job-[0-9a-f]{12}")));
    EXPECT_EQ(repaired.jobs[0].name, "Named");
    EXPECT_EQ(repaired.jobs[0].exclude, std::vector<std::string>{"a"});
    EXPECT_EQ(repaired.jobs[0].retention_days, 3650);
    EXPECT_EQ(repaired.jobs[0].sources, (std::vector<JobSource>{{"/x/Docs", "Docs"}, {"/y/docs", "bad_name"}}));
}

// For a job the range 0 to 3650 is a clamp: -5 becomes 0 and 3651 becomes 3650, without a log
// line. The top-level key with the same name goes back to 90 and warns instead. A value that gives
// no number becomes 90 here too.
TEST(ConfigManager, JobRetentionIsClampedAndFallsBackToTheBuiltInDefault) {
    struct Case {
        json value;
        int expected;
    };
    for (const Case& c : {Case{-5, 0}, Case{3651, 3650}, Case{1e9, 3650}, Case{"abc", 90}, Case{nullptr, 90},
                          Case{"  30 ", 30}, Case{0, 0}, Case{1e20, 3650}, Case{"99999999999999999999", 3650},
                          Case{std::numeric_limits<std::uint64_t>::max(), 3650}, Case{-1e20, 0},
                          Case{"-99999999999999999999", 0}}) {
        SCOPED_TRACE(c.value.dump());
        testkit::LogCapture log;
        // The file's own top-level retention is not the fallback.
        const Config config = cm::sanitize(json{{"retention_days", 30}, {"jobs", {{{"retention_days", c.value}}}}});
        // Fatal, because the next line reads the first job and would run past the end of an empty
        // list.
        ASSERT_EQ(config.jobs.size(), 1u);
        EXPECT_EQ(config.jobs[0].retention_days, c.expected);
        EXPECT_TRUE(lines_of(log).empty());
    }
    EXPECT_EQ(job_from(json::object()).retention_days, 90);
}

// Names are trimmed and cut to 64 characters, and a name with nothing left becomes "Backup". The
// number 0 counts as no name because it is false, while the text "0" is not empty and stays.
// Trimming includes the wide blank U+3000 and the non-breaking blank U+00A0.
TEST(ConfigManager, JobNamesIdsDestinationsAndPatterns) {
    const std::string seventy = repeat("n", 70);
    struct NameCase {
        json value;
        std::string expected;
    };
    for (const NameCase& c : {NameCase{seventy, repeat("n", 64)}, NameCase{"  " + seventy + "  ", repeat("n", 64)},
                              NameCase{repeat("é", 70), repeat("é", 64)}, NameCase{"   ", "Backup"},
                              NameCase{"\u3000Fotos\u00a0", "Fotos"}, NameCase{nullptr, "Backup"},
                              NameCase{0, "Backup"}, NameCase{2024, "2024"}, NameCase{"0", "0"}}) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(job_from({{"name", c.value}}).name, c.expected);
    }

    // Each field has its own treatment. The destination and the patterns are trimmed, blank
    // patterns are dropped, doubled ones stay, and 250 times "ü" is cut to 200 characters. The
    // number 5 becomes a text, the nested list gives no text and is dropped.
    const Job job = job_from({{"id", " job-hand-written "},
                              {"destination", "  /mnt/disk  "},
                              {"exclude", {"  *.tmp  ", "", "   ", "*.tmp", repeat("ü", 250), 5, json::array()}},
                              {"colour", "blue"}});
    // The id keeps its blanks: it is a key for finding the job, and trimming would change it under
    // whoever stored it.
    EXPECT_EQ(job.id, " job-hand-written ");
    EXPECT_EQ(job.destination, "/mnt/disk");
    EXPECT_EQ(job.exclude, (std::vector<std::string>{"*.tmp", "*.tmp", repeat("ü", 200), "5"}));
    // The keys are id, name, destination, exclude, retention_days and sources, so the unknown
    // "colour" has not been carried along.
    EXPECT_EQ(cm::to_json(job).size(), 6u);

    // A hand-written single value stands for a list of that value.
    EXPECT_EQ(job_from({{"exclude", " *.bak "}}).exclude, std::vector<std::string>{"*.bak"});
    EXPECT_TRUE(job_from({{"exclude", json::object()}}).exclude.empty());
    EXPECT_EQ(job_from({{"sources", "/data/Docs"}}).sources, (std::vector<JobSource>{{"/data/Docs", "Docs"}}));
    // One object with a path is a source by itself, not a list. An object given for the patterns
    // stands for nothing, as checked above.
    EXPECT_EQ(job_from({{"sources", {{"path", "/data/Docs"}, {"alias", "D"}}}}).sources,
              (std::vector<JobSource>{{"/data/Docs", "D"}}));
    EXPECT_TRUE(job_from({{"sources", 7}}).sources.empty());

    // An id that gives no text is replaced like a missing one.
    for (const json& id : {json(nullptr), json(""), json(false), json::array({1})}) {
        EXPECT_TRUE(std::regex_match(job_from({{"id", id}}).id, std::regex("job-[0-9a-f]{12}"))) << id.dump();
    }
    // Only an object can be a job. Other kinds give an empty result, unlike an empty object, which
    // becomes a job made of defaults.
    EXPECT_FALSE(cm::_sanitize_job(json::array()).has_value());
    EXPECT_FALSE(cm::_sanitize_job("job").has_value());
}

// Twelve hexadecimal digits are 48 random bits. Among 1000 ids there are about 500,000 pairs
// against some 2.8e14 values, so a chance repeat is about two in a thousand million, and a failure
// points to the generator.
TEST(ConfigManager, NewJobIdsAreRandom) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = cm::new_job_id();
        ASSERT_TRUE(std::regex_match(id, std::regex("job-[0-9a-f]{12}"))) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

// Each of the nine characters that Windows forbids in file names becomes one underscore, then
// blanks and dots go from both ends, and what remains is limited to 64 characters. If nothing
// remains the alias is "source". The limit counts characters: 63 times "a" and one "€" are 64
// characters but 66 bytes.
TEST(ConfigManager, SafeAlias) {
    struct Case {
        std::string name;
        std::string expected;
    };
    const Case cases[] = {
        {"a:b", "a_b"},
        {"a/b", "a_b"},
        {"<>:\"/\\|?*", "_________"},
        {" ..x.. ", "x"},
        {"...", "source"},
        {"..", "source"},
        {"", "source"},
        {" . ", "source"},
        {"_archive", "_archive"},
        {"\tx\t", "\tx\t"},  // only blanks and dots are stripped
        {repeat("a", 300), repeat("a", 64)},
        {repeat("€", 300), repeat("€", 64)},
        {repeat("a", 63) + "€€", repeat("a", 63) + "€"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cm::_safe_alias(c.name), c.expected);
    }
}

// The flag picks the path rules, so both sets are checked on either system, and the disk is not
// asked. A parent step is resolved in the text: "/home/a/x/../Docs//" gives "Docs", and going up
// from the root stays at the root. A lone ".." has nothing to go up from and is returned as it is.
TEST(ConfigManager, LastPathComponentByTextAlone) {
    struct Case {
        std::string path;
        bool windows;
        std::string expected;
    };
    // Roots have no last part and give an empty text. For Windows that means a drive, a network
    // share with its server, and the long forms starting with two backslashes and a question mark.
    // Under the other rules a backslash is an ordinary character of the name.
    const Case cases[] = {
        {"/home/a/Docs", false, "Docs"},
        {"/home/a/Docs/", false, "Docs"},
        {"/home/a/Docs/.", false, "Docs"},
        {"/home/a/x/../Docs//", false, "Docs"},
        {"/", false, ""},
        {"/a/..", false, ""},
        {"/..", false, ""},
        {"..", false, ".."},
        {"a\\b", false, "a\\b"},
        {"C:\\Users\\a\\Docs\\", true, "Docs"},
        {"C:/Users/a/Docs", true, "Docs"},
        {"C:\\", true, ""},
        {"C:", true, ""},
        {"D:Docs", true, "Docs"},
        {"\\\\server\\share", true, ""},
        {"\\\\server\\share\\", true, ""},
        {"\\\\server\\share\\Team", true, "Team"},
        {"\\\\?\\C:\\", true, ""},
        {"\\\\?\\C:\\Data\\..\\Docs", true, "Docs"},
        {"\\\\?\\UNC\\server\\share\\", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(config_sanitize::last_path_component(c.path, c.windows), c.expected);
    }
}

// The first source keeps its alias and a later one with the same alias gets the next free number
// from 2 up. Comparison ignores case beyond ASCII as well, since "Ärger" and "ÄRGER" collide, yet
// each alias keeps its own spelling.
TEST(ConfigManager, SourceAliasesAreSafeAndUniqueIgnoringCase) {
    struct Case {
        json sources;
        std::vector<std::string> expected;
    };
    // In the third case "docs (2)" is already taken by a chosen alias, so the second "Docs" skips
    // 2 and becomes "Docs (3)". The name "_archive" is reserved just for automatic aliases: one
    // typed in by hand stays, while one derived from the folder starts at 2. An alias left empty
    // counts as automatic.
    const Case cases[] = {
        {{"/x/Docs", "/y/docs"}, {"Docs", "docs (2)"}},
        {{"/a/Docs", "/b/Docs/", {{"path", "/c/x"}, {"alias", "DOCS"}}}, {"Docs", "Docs (2)", "DOCS (3)"}},
        {{"/a/Docs", {{"path", "/b"}, {"alias", "docs (2)"}}, "/c/Docs"}, {"Docs", "docs (2)", "Docs (3)"}},
        {{"/a/Ärger", "/b/ärger", "/c/ÄRGER"}, {"Ärger", "ärger (2)", "ÄRGER (3)"}},
        {{{{"path", "/a"}, {"alias", "a:b"}}}, {"a_b"}},
        {{{{"path", "/a"}, {"alias", " ..x.. "}}}, {"x"}},
        {{{{"path", "/a"}, {"alias", "..."}}}, {"source"}},
        {{{{"path", "/a"}, {"alias", ".."}}}, {"source"}},
        {{{{"path", "/a"}, {"alias", "_archive"}}}, {"_archive"}},
        // The destination keeps its archive in "_archive": a folder of that name chosen as a
        // source must get another automatic alias.
        {{"/a/_archive"}, {"_archive (2)"}},
        {{"/a/_ARCHIVE/", "/b/_Archive"}, {"_ARCHIVE (2)", "_Archive (3)"}},
        {{{{"path", "/a/_archive."}, {"alias", ""}}}, {"_archive (2)"}},
        {{{{"path", "/a"}, {"alias", "_archive (2)"}}, "/b/_archive"}, {"_archive (2)", "_archive (3)"}},
        {{{{"path", "/a"}, {"alias", repeat("z", 300)}}}, {repeat("z", 64)}},
        {{"/", "/"}, {"source", "source (2)"}},
        {{"  /data/Photos  "}, {"Photos"}},
        // Blank or missing paths and elements of other kinds are dropped.
        {{"   ", {{"path", "  "}, {"alias", "x"}}, {{"alias", "y"}}, 5, nullptr, json::array({"/z"}), "/ok/Keep"},
         {"Keep"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sources.dump());
        EXPECT_EQ(aliases_of(c.sources), c.expected);
    }
    // The path itself is stored without the blanks around it, not just the alias made from it.
    EXPECT_EQ(job_from({{"sources", {"  /data/Photos  "}}}).sources[0].path, "/data/Photos");
}

TEST(ConfigManager, HostileInputNeverCrashes) {
    // Wraps the empty list 1000 times, which gives 1001 levels. Moving the inner value avoids
    // copying the whole nest at every step.
    json deep = json::array();
    for (int i = 0; i < 1000; ++i) {
        json outer = json::array();
        outer.push_back(std::move(deep));
        deep = std::move(outer);
    }
    const json hostile = {
        {"jobs",
         {{{"id", deep},
           {"name", repeat("\xF0\x9F\x98\x80", 5000)},
           {"retention_days", "99999999999999999999999999"},
           {"exclude", deep},
           {"sources", {deep, {{"path", deep}, {"alias", deep}}, {{"path", "/a/b"}, {"alias", repeat("..", 400)}}}}}}},
        {"schedule_hour", -1e308},
        {"schedule_minute", std::numeric_limits<double>::quiet_NaN()},
        {"catch_up_delay_minutes", "-9223372036854775808"},
        {"language", deep},
    };
    testkit::LogCapture log;
    const Config config = cm::sanitize(hostile);
    ASSERT_EQ(config.jobs.size(), 1u);
    EXPECT_EQ(config.jobs[0].name, repeat("\xF0\x9F\x98\x80", 64));
    EXPECT_EQ(config.jobs[0].retention_days, 3650);
    EXPECT_EQ(config.jobs[0].sources, (std::vector<JobSource>{{"/a/b", "source"}}));
    EXPECT_EQ(config.schedule_hour, 12);
    EXPECT_EQ(config.catch_up_delay_minutes, 5);
    // The whole log is compared, so the NaN minute and the nested language must cause no line. The
    // smallest 64-bit number can be read but is out of range, so it does warn.
    EXPECT_EQ(lines_of(log),
              (std::vector<std::string>{
                  "WARNING config_manager: schedule_hour=-1e+308 is out of range; using 12.",
                  "WARNING config_manager: catch_up_delay_minutes=-9223372036854775808 is out of range; using 5."}));
}

// Repairs must give the same settings when applied to their own result, or every start would
// change the file: a text cut at its length limit must not end in what a repair strips.
TEST(ConfigManager, RepairsOfTextsCutAtTheirLimitAreFinal) {
    const std::string name = std::string(63, 'n') + "   tail";      // the cut after 64 ends in blanks
    const std::string alias = std::string(63, 'a') + " . tail";     // ... in a blank and a dot
    const std::string pattern = std::string(199, 'p') + "   tail";  // ... after 200
    const json raw = {{"jobs",
                       {{{"id", "job-0123456789ab"},
                         {"name", name},
                         {"destination", "/d"},
                         {"exclude", {pattern}},
                         {"sources", {{{"path", "/s"}, {"alias", alias}}}}}}}};
    // Trimming before the cut is not enough. The first 64 characters of the name are 63 letters
    // and one blank, so the cut text has to be trimmed again, and the same holds for the alias and
    // for the pattern after 200.
    const Config once = cm::sanitize(raw);
    ASSERT_EQ(once.jobs.size(), 1u);
    EXPECT_EQ(once.jobs[0].name, std::string(63, 'n'));
    EXPECT_EQ(once.jobs[0].sources[0].alias, std::string(63, 'a'));
    EXPECT_EQ(once.jobs[0].exclude, (std::vector<std::string>{std::string(199, 'p')}));
    // A repaired configuration goes through the typed form of the repair and must come out equal
    // in every compared field.
    EXPECT_EQ(cm::sanitize(once), once);
}

TEST(ConfigManager, NumberedAliasesFitTheLimitAndAreFinal) {
    // Two sources whose last components give the same alias of the full 64 characters: the
    // number must fit within the limit, or the next repair would cut it off again.
    const std::string long_name = std::string(64, 'p');
    // With 59 letters, two blanks and three letters this is exactly 64 characters, so the first
    // source can keep it whole.
    const std::string cut_in_blanks = std::string(59, 'q') + "  qqq";  // its first 60 end in a blank
    const json raw = {{"jobs",
                       {{{"id", "job-0123456789ab"},
                         {"destination", "/d"},
                         {"sources",
                          {"/a/" + long_name, "/b/" + long_name, "/c/" + cut_in_blanks,
                           "/d/" + cut_in_blanks}}}}}};
    const Config once = cm::sanitize(raw);
    ASSERT_EQ(once.jobs.size(), 1u);
    std::vector<std::string> aliases;
    for (const auto& source : once.jobs[0].sources) {
        aliases.push_back(source.alias);
    }
    // The ending " (2)" takes four characters, which leaves 60 for the name: 60 times "p" and the
    // number make 64. For the other name the first 60 end in a blank, which is stripped, so 59
    // letters and the number make 63.
    EXPECT_EQ(aliases, (std::vector<std::string>{long_name, std::string(60, 'p') + " (2)",
                                                 cut_in_blanks, std::string(59, 'q') + " (2)"}));
    EXPECT_EQ(cm::sanitize(once), once);
}

TEST(ConfigManager, AliasesEndNeitherInWhiteSpaceNorInBlanksOrDots) {
    // Reading an alias back trims every kind of white space; the repair must leave none at its
    // ends, or the next repair would change it.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/s/\f:12:  ob\f:1", "_12_  ob\f_1"},
        {"/s/ \t. x .\v", "x"},
        {"/s/" + std::string(62, 'a') + "\f\fzz", std::string(62, 'a')},  // the cut ends in white space
    };
    for (const auto& [path, alias] : cases) {
        const json raw = {{"jobs", {{{"id", "job-0123456789ab"}, {"destination", "/d"}, {"sources", {path}}}}}};
        const Config once = cm::sanitize(raw);
        ASSERT_EQ(once.jobs.size(), 1u);
        EXPECT_EQ(once.jobs[0].sources[0].alias, alias) << path;
        // The second repair reads the alias as one already given, which is where a leftover
        // character at its end would be trimmed and make the two differ.
        EXPECT_EQ(cm::sanitize(once), once) << path;
    }
}

// The running test program is the one file certain to lie in that folder, so the check depends on
// the program keeping this name.
TEST(ConfigManager, BaseFolderIsTheExecutablesFolder) {
#ifdef _WIN32
    EXPECT_TRUE(fs::exists(cm::detail::executable_folder() / "config_manager_test.exe"));
#else
    EXPECT_TRUE(fs::exists(cm::detail::executable_folder() / "config_manager_test"));
#endif
}

// One override moves all three folders at once. Settings, history and log then share the temporary
// folder, so tests leave nothing beside the executable.
TEST_F(SettingsFolder, PathsLiveInTheBaseFolder) {
    EXPECT_EQ(cm::BASE_DIR(), dir.path());
    EXPECT_EQ(cm::RESOURCE_DIR(), dir.path());
    EXPECT_EQ(cm::CONFIG_PATH(), dir / "config.json");
    EXPECT_EQ(cm::DB_PATH(), dir / "history.db");
    EXPECT_EQ(cm::LOG_PATH(), dir / "strandkeep.log");
    EXPECT_EQ(cm::FOLDERS(), (cm::Folders{dir.path(), dir.path(), dir.path()}));
}

TEST(ConfigManager, ThisBuildKeepsThePortableLayout) {
    // The test programs are built without STRANDKEEP_SYSTEM_LAYOUT, as every build but the package.
    EXPECT_EQ(cm::build_layout(), cm::Layout::portable);
}

// The layout and the surroundings are passed in as values, so both layouts can be checked without
// changing the environment or having the folders on disk.
TEST(ConfigManager, FoldersOfEachLayout) {
    const fs::path exe = "/opt/strandkeep";
    const fs::path home = "/home/ana";
    const fs::path shared = "/usr/share/quorvex-strandkeep";
    // Absolute on this system: Windows wants a drive.
#ifdef _WIN32
    const std::string top = "C:";
#else
    const std::string top;
#endif
    // Without a drive these would be relative paths on Windows, and the system layout would ignore
    // them like the relative case in the table.
    const std::string x_config = top + "/x/config";
    const std::string x_state = top + "/x/state";
    struct Case {
        const char* what;
        cm::Layout layout;
        std::string config_home;
        std::string state_home;
        cm::Folders expected;
    };
    const Case cases[] = {
        {"portable: everything beside the executable, whatever XDG says", cm::Layout::portable, x_config, x_state,
         {exe, exe, exe}},
        {"system, XDG unset: the XDG defaults", cm::Layout::system, "", "",
         {home / ".config/quorvex-strandkeep", home / ".local/state/quorvex-strandkeep", shared}},
        {"system, XDG set", cm::Layout::system, x_config, x_state,
         {x_config + "/quorvex-strandkeep", x_state + "/quorvex-strandkeep", shared}},
        {"system, XDG relative: ignored, as the XDG rule says", cm::Layout::system, "config", "./state",
         {home / ".config/quorvex-strandkeep", home / ".local/state/quorvex-strandkeep", shared}},
        {"system, only the state folder set", cm::Layout::system, "", x_state,
         {home / ".config/quorvex-strandkeep", x_state + "/quorvex-strandkeep", shared}},
    };
    for (const Case& c : cases) {
        // The order matters, as all of these are texts or paths: settings home, state home, user's
        // home, folder of the executable, shared resources.
        const cm::Surroundings around{c.config_home, c.state_home, home, exe, shared};
        const cm::Folders got = cm::folders_for(c.layout, around);
        EXPECT_EQ(got.config, c.expected.config) << c.what;
        EXPECT_EQ(got.state, c.expected.state) << c.what;
        EXPECT_EQ(got.resources, c.expected.resources) << c.what;
    }
}

#ifndef _WIN32
// New folders must be open to their owner alone, including the parents made on the way, such as
// ".local". A parent that is already there belongs to the user's own setup and keeps its mode.
TEST(ConfigManager, SystemFoldersAreCreatedPrivateAndParentsKeepTheirMode) {
    testkit::TempDir dir;
    const fs::path home = dir.path();
    fs::create_directories(home / ".config");
    // The mode is set explicitly because the one given at creation depends on the umask of whoever
    // runs the test.
    fs::permissions(home / ".config", fs::perms(0755));
    const cm::Folders folders =
        cm::folders_for(cm::Layout::system, {"", "", home, "/opt/strandkeep", "/usr/share/quorvex-strandkeep"});
    cm::detail::create_private_folders(folders);
    cm::detail::create_private_folders(folders);  // a second start finds them there
    // The mask keeps the nine permission bits and drops others, such as a set-group-id bit that a
    // new folder can inherit from its parent.
    const auto mode_of = [](const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; };
    EXPECT_EQ(mode_of(home / ".config"), fs::perms(0755));
    EXPECT_EQ(mode_of(home / ".config/quorvex-strandkeep"), fs::perms(0700));
    EXPECT_EQ(mode_of(home / ".local"), fs::perms(0700));
    EXPECT_EQ(mode_of(home / ".local/state"), fs::perms(0700));
    EXPECT_EQ(mode_of(home / ".local/state/quorvex-strandkeep"), fs::perms(0700));
}
#endif

// Loading is not a pure read: without a settings file it writes one with the defaults and logs
// that.
TEST_F(SettingsFolder, MissingFileIsCreatedWithDefaults) {
    testkit::LogCapture log;
    EXPECT_EQ(cm::load_config(), cm::DEFAULT_CONFIG());
    EXPECT_EQ(testkit::read_file(cm::CONFIG_PATH()), json_text_of_defaults());
    EXPECT_EQ(lines_of(log),
              std::vector<std::string>{"INFO config_manager: Created " + cm::CONFIG_PATH().string() +
                                       " with default settings."});
}

TEST_F(SettingsFolder, MissingFileThatCannotBeCreatedGivesDefaults) {
    // Saving does not create the base folder, so writing has to fail here.
    cm::set_base_dir_for_tests(dir / "no-such-folder");
    testkit::LogCapture log;
    EXPECT_EQ(cm::load_config(), cm::DEFAULT_CONFIG());
    const auto lines = lines_of(log);
    ASSERT_EQ(lines.size(), 1u);
    // Searching backwards from position 0 can match just at the start, so this is a test for the
    // beginning of the line. The rest of the message comes from the system and differs between
    // platforms.
    EXPECT_EQ(lines[0].rfind("ERROR config_manager: Could not create the settings file: ", 0), 0u) << lines[0];
    // The error names the temporary file because the text is written there first and reaches the
    // real name in a later step.
    EXPECT_NE(lines[0].find("config.json.tmp"), std::string::npos) << lines[0];
}

TEST_F(SettingsFolder, UnreadableFileIsKeptAsBrokenAndReplacedAtTheNextStart) {
    struct Case {
        std::string bytes;
        // True for text that is not valid JSON, which logs the parse error and then the kept file.
        // False for valid JSON that is not an object, where the second line is the only one.
        bool parse_error;
    };
    // The byte C3 begins a two-byte character and 28 cannot continue it, so that text is broken as
    // UTF-8 although its brackets match. NaN is no JSON number, and a file starting with FF FE is
    // not read as UTF-8.
    const Case cases[] = {
        {"", true},
        {"{\"schedule_hour\": 7", true},
        {"{\"language\": \"\xC3\x28\"}", true},
        {"\xFF\xFE{}", true},
        {"{\"schedule_hour\": NaN}", true},
        {"[1, 2]", false},
        {"\"text\"", false},
        {"null", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        const fs::path kept = dir / "config.json.broken";
        // An older copy is put there first, so the check further down proves that it is replaced
        // and does not stop the newer file from being kept.
        testkit::write_file(kept, "an older broken file");
        testkit::write_file(cm::CONFIG_PATH(), c.bytes);
        {
            testkit::LogCapture log;
            EXPECT_EQ(cm::load_config(), cm::DEFAULT_CONFIG());
            const auto lines = lines_of(log);
            ASSERT_EQ(lines.size(), c.parse_error ? 2u : 1u);
            if (c.parse_error) {
                EXPECT_EQ(lines[0].rfind("ERROR config_manager: The settings file could not be read (", 0), 0u);
                EXPECT_NE(lines[0].find("). Using defaults."), std::string::npos);
            }
            EXPECT_EQ(lines.back(), "WARNING config_manager: The unreadable file was kept as " + kept.string());
        }
        EXPECT_EQ(testkit::read_file(kept), c.bytes);
        // The broken file is moved, not copied, and this load writes no new one.
        EXPECT_FALSE(fs::exists(cm::CONFIG_PATH()));

        // The next start finds no settings file and writes a fresh default one.
        EXPECT_EQ(cm::load_config(), cm::DEFAULT_CONFIG());
        EXPECT_EQ(testkit::read_file(cm::CONFIG_PATH()), json_text_of_defaults());
        fs::remove(cm::CONFIG_PATH());
    }
}

// A file that exists but cannot be read is no broken file: it stays where it is, untouched, and
// the caller is told why, so that it can tell the user and save nothing over it.
TEST_F(SettingsFolder, FileThatCannotBeReadIsLeftAloneAndReported) {
    // Valid settings with one job: had they been read, the result could not equal the defaults.
    const std::string bytes = R"({"jobs": [{"id": "job-0123456789ab", "name": "Kept"}]})";
    const fs::path kept = dir / "config.json.broken";

    // A folder where the file should be cannot be read on any system.
    fs::create_directory(cm::CONFIG_PATH());
    testkit::write_file(cm::CONFIG_PATH() / "inside", bytes);
    {
        testkit::LogCapture log;
        const cm::LoadedConfig loaded = cm::load_config_checked();
        EXPECT_EQ(loaded.config, cm::DEFAULT_CONFIG());
        EXPECT_FALSE(loaded.unreadable.empty());
        // The reason must name the path, because it is what the caller can show to the user. The
        // log line below quotes the same text.
        EXPECT_NE(loaded.unreadable.find(cm::CONFIG_PATH().string()), std::string::npos) << loaded.unreadable;
        const auto lines = lines_of(log);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], "ERROR config_manager: The settings file could not be read (" + loaded.unreadable +
                                "). Using defaults.");
    }
    EXPECT_EQ(testkit::read_file(cm::CONFIG_PATH() / "inside"), bytes);
    EXPECT_FALSE(fs::exists(kept));
    // The folder has to go before a file can take its name.
    fs::remove_all(cm::CONFIG_PATH());

    // A file read whole is reported as nothing, whatever it holds.
    testkit::write_file(cm::CONFIG_PATH(), bytes);
    EXPECT_TRUE(cm::load_config_checked().unreadable.empty());
    testkit::write_file(cm::CONFIG_PATH(), "not json");
    // Empty although the content is no JSON: the bytes were read, so the broken file is moved
    // aside and saving over the old place loses nothing. The field speaks of reading alone, not of
    // parsing.
    EXPECT_TRUE(cm::load_config_checked().unreadable.empty());
    EXPECT_TRUE(fs::exists(kept));
    // Removed so that the last check for this name tells something about the unreadable file.
    fs::remove(kept);

#ifdef _WIN32
    GTEST_SKIP() << "A file without read permission needs another user; Wine enforces no access rights.";
#else
    // Root may read a file whatever its mode, so the case needs a user without that right, and
    // changing to one takes root.
    if (!testkit::can_drop_root()) {
        GTEST_SKIP() << "needs root to drop to nobody";
    }
    // A file of another user without read permission, in a folder where it could be moved.
    fs::permissions(dir.path(), fs::perms::all);
    testkit::write_file(cm::CONFIG_PATH(), bytes);
    fs::permissions(cm::CONFIG_PATH(), fs::perms::owner_read | fs::perms::owner_write);
    // The body answers with a code instead of assertions: 1 for settings other than the defaults,
    // 2 for a reason without the system's text, 0 if both are right.
    const int status = testkit::run_as_nobody([&] {
        const cm::LoadedConfig loaded = cm::load_config_checked();
        if (loaded.config != cm::DEFAULT_CONFIG()) return 1;
        if (loaded.unreadable.find("Permission denied") == std::string::npos) return 2;
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(testkit::read_file(cm::CONFIG_PATH()), bytes);
    EXPECT_FALSE(fs::exists(kept));
#endif
}

// The three bytes EF BB BF in front are skipped and the rest is read as plain UTF-8. The file is
// then an ordinary one and must not be moved aside as broken.
TEST_F(SettingsFolder, ByteOrderMarkIsSkipped) {
    testkit::write_file(cm::CONFIG_PATH(), "\xEF\xBB\xBF{\"schedule_hour\": 7, \"language\": \"d\xC3\xA9\"}");
    const Config config = cm::load_config();
    EXPECT_EQ(config.schedule_hour, 7);
    EXPECT_EQ(config.language, "d\xC3\xA9");
    EXPECT_FALSE(fs::exists(dir / "config.json.broken"));
}

TEST_F(SettingsFolder, SaveWritesEveryKeyInOrder) {
    // A subset in another order, with a key nobody knows.
    testkit::write_file(cm::CONFIG_PATH(), R"({
        "language": "de", "colour": "blue", "schedule_hour": "7",
        "jobs": [{"sources": ["/home/a/Bilder"], "retention_days": 30, "name": "Fotos \u00fc",
                  "id": "job-0123456789ab", "exclude": [" *.tmp "], "destination": "/mnt/backup"}]
    })");
    // Loading repairs and saving writes the full form. The hour "7" becomes a number, the pattern
    // loses its blanks, the source given as a text gets the alias "Bilder", missing keys appear
    // with their defaults and "colour" is gone. The escaped "ü" is written as the character
    // itself. Line ends follow the system.
    cm::save_config(cm::load_config());
    EXPECT_EQ(testkit::read_file(cm::CONFIG_PATH()), testkit::system_eol(R"({
  "jobs": [
    {
      "id": "job-0123456789ab",
      "name": "Fotos ü",
      "destination": "/mnt/backup",
      "exclude": [
        "*.tmp"
      ],
      "retention_days": 30,
      "sources": [
        {
          "path": "/home/a/Bilder",
          "alias": "Bilder"
        }
      ]
    }
  ],
  "schedule_enabled": true,
  "schedule_hour": 7,
  "schedule_minute": 0,
  "catch_up_missed": true,
  "catch_up_delay_minutes": 5,
  "retention_days": 90,
  "start_backup_on_launch": false,
  "autostart_enabled": true,
  "verify_hash": false,
  "update_enabled": true,
  "update_url": "https://www.quorvex.com/strandkeep/version.json",
  "update_auto_install": true,
  "update_check_hours": 6,
  "update_window_start": 3,
  "update_window_end": 5,
  "admin_password": "",
  "language": "de"
}
)"));
    // After a successful save the temporary file has taken the final name, so none is left over.
    EXPECT_FALSE(fs::exists(dir / "config.json.tmp"));
}

// A missing id is drawn in memory at load and not written back, so two loads give two ids. Whoever
// stores such an id must save the same configuration first, or the job cannot be found by it
// later.
TEST_F(SettingsFolder, JobWithoutIdGetsANewIdAtEveryLoadUntilSaved) {
    testkit::write_file(cm::CONFIG_PATH(), R"({"jobs": [{"name": "A"}]})");
    const Config first = cm::load_config();
    const Config second = cm::load_config();
    ASSERT_EQ(first.jobs.size(), 1u);
    EXPECT_NE(first.jobs[0].id, second.jobs[0].id);
    EXPECT_NE(testkit::read_file(cm::CONFIG_PATH()).find(R"("name": "A")"), std::string::npos);

    cm::save_config(second);
    EXPECT_EQ(cm::load_config().jobs[0].id, second.jobs[0].id);
    EXPECT_EQ(cm::find_job(cm::load_config(), second.jobs[0].id)->name, "A");
    // An unknown id gives an empty result, so a caller has to check before using the job.
    EXPECT_FALSE(cm::find_job(second, "job-000000000000").has_value());
}

// A hand-copied job shares its id with the original: the later copy gets a new id, and the file
// is saved at once so that the id stays the same at the next start.
TEST_F(SettingsFolder, DuplicateJobIdsAreRenewedAndSavedAtLoad) {
    struct Case {
        std::vector<std::string> ids;
        std::vector<bool> kept;  // which ids stay as written
    };
    // The first job with an id keeps it and each later one is renewed, so in the second case the
    // jobs at index 2, 3 and 4 change. Case counts here, unlike with aliases: "job-a" and "JOB-A"
    // are two ids.
    const Case cases[] = {
        {{"job-a", "job-a"}, {true, false}},
        {{"job-a", "job-b", "job-a", "job-a", "job-b"}, {true, true, false, false, false}},
        {{"job-a", "JOB-A", "job-b"}, {true, true, true}},
    };
    // The ids in the table are too short for this pattern, so a match shows that the id was really
    // replaced.
    const std::regex fresh_id("job-[0-9a-f]{12}");
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.ids));
        json jobs = json::array();
        for (std::size_t i = 0; i < c.ids.size(); ++i) {
            jobs.push_back({{"id", c.ids[i]}, {"name", "Job " + std::to_string(i)}});
        }
        testkit::write_file(cm::CONFIG_PATH(), json{{"jobs", jobs}}.dump());
        testkit::LogCapture log;
        const Config loaded = cm::load_config();
        ASSERT_EQ(loaded.jobs.size(), c.ids.size());
        std::set<std::string> distinct;
        std::size_t renewed = 0;
        for (std::size_t i = 0; i < c.ids.size(); ++i) {
            const Job& job = loaded.jobs[i];
            EXPECT_EQ(job.name, "Job " + std::to_string(i));
            distinct.insert(job.id);
            if (c.kept[i]) {
                EXPECT_EQ(job.id, c.ids[i]);
            } else {
                ++renewed;
                EXPECT_TRUE(std::regex_match(job.id, fresh_id)) << job.id;
                const std::string warning = "WARNING config_manager: The job \"Job " + std::to_string(i) +
                                            "\" had the same id as an earlier job (" + c.ids[i] +
                                            "); it now has the id " + job.id + ".";
                const auto lines = lines_of(log);
                EXPECT_NE(std::find(lines.begin(), lines.end(), warning), lines.end()) << warning;
            }
        }
        EXPECT_EQ(distinct.size(), c.ids.size());
        // One warning for each renewed id and no other line, which also means none at all when the
        // ids are distinct.
        EXPECT_EQ(lines_of(log).size(), renewed);
        // Saved at once: the next start sees the same ids.
        EXPECT_EQ(cm::load_config().jobs, loaded.jobs);
    }
}

// A failed save is thrown to the caller, while loading catches its own failed first save, logs it
// and goes on with the defaults.
TEST_F(SettingsFolder, SaveFailureReachesTheCaller) {
    fs::create_directory(cm::CONFIG_PATH());
    // With something inside, the folder can neither be replaced by the new file nor be removed as
    // an empty one.
    fs::create_directory(dir / "config.json" / "inside");
    EXPECT_THROW(cm::save_config(cm::DEFAULT_CONFIG()), fs::filesystem_error);
}
