/*
 * Checks against real files in temporary folders how a backup destination is verified, set up and
 * described. The verify tests put a marker file, or something else, in a folder and compare the
 * code and texts that come back. The designate tests let the program write the marker, then read
 * it back through read_marker, verify or the raw bytes. Expected volume ids come from real_volume,
 * which asks the system directly, so they do not depend on the volume_id function under test.
 * Cases that need links, pipes or another user skip themselves where the system cannot provide
 * them.
 */
#include "core/destination.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include "base/clock.h"
#include "support/test_support.h"

namespace strandkeep::destination {

// Failures show the code's word.
void PrintTo(Code code, std::ostream* out) { *out << code_text(code); }

namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

// The job id the tests act for. MarkerBytesAreExact spells the same value out in its expected
// text, so the two must change together.
const std::string JOB = "job-0123456789ab";

#ifdef _WIN32
// Builds the expected id from the serial number of the volume that holds the path, as eight
// upper-case hex digits with leading zeros. A serial of 0x1A2B gives "win:00001A2B", which is 12
// characters and fits the 16-byte buffer with its terminator.
std::string real_volume(const fs::path& path) {
    wchar_t root[MAX_PATH] = {};
    EXPECT_TRUE(GetVolumePathNameW(fs::absolute(path).c_str(), root, MAX_PATH)) << path;
    DWORD serial = 0;
    EXPECT_TRUE(GetVolumeInformationW(root, nullptr, 0, &serial, nullptr, nullptr, nullptr, 0)) << path;
    char text[16];
    std::snprintf(text, sizeof text, "win:%08lX", static_cast<unsigned long>(serial));
    return text;
}

// Sets TZ (nullptr removes it) and has the C library read it again.
void set_tz(const char* value) {
    // On Windows an empty value removes the variable, which is why nullptr can be passed on as "".
    _putenv_s("TZ", value != nullptr ? value : "");
    _tzset();
}
#else
// Builds the expected id from the device number in decimal, so device 2049 gives "posix:2049".
// stat follows links, and VolumeAndSpace relies on that when it compares a link with its target.
std::string real_volume(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return "posix:" + std::to_string(info.st_dev);
}

void set_tz(const char* value) {
    if (value != nullptr) {
        ::setenv("TZ", value, 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}
#endif

// Collects the names directly inside the folder, without descending. Comparing the whole set
// proves that nothing unexpected was left behind, and a set makes the unspecified order of
// directory entries irrelevant. A missing folder throws, which fails the test.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// Makes a symbolic link at `link` to `target`; false where the system makes none (Wine).
bool make_link(const fs::path& target, const fs::path& link) {
    // The error_code overload reports failure instead of throwing, so a caller can skip its test
    // where links are not available.
    std::error_code error;
    fs::create_symlink(target, link, error);
    return !error;
}

// Takes raw text rather than a Marker so that broken content can be written too. The verify cases
// pass a folder "d" they have not created, so they count on write_file to make missing parents.
void write_marker_text(const fs::path& folder, const std::string& text) {
    testkit::write_file(folder / MARKER_NAME, text);
}

// ---------------------------------------------------------------------------------------------
// verify

struct VerifyCase {
    const char* name;
    // Prepares the destination under the temporary folder and returns the path to check.
    std::function<fs::path(const fs::path& tmp)> setup;
    // Also decides whether the result must carry the marker that was read; see the end of the test
    // loop.
    Code code;
    std::string message;
    std::string how;  // checked when not empty
};

// Each case fails one step further on than the last: path, folder, marker, job, then volume. A
// case that breaks two rules at once shows which one is reported.
TEST(Verify, StatesInOrderFirstFailureWins) {
    const std::vector<VerifyCase> cases = {
        {"empty path", [](const fs::path&) { return fs::path(); }, Code::missing_path,
         "No backup folder has been chosen yet.", "Open Settings and choose where to keep the backup."},
        {"absent", [](const fs::path& tmp) { return tmp / "gone"; }, Code::missing_path,
         "The backup disk is not connected.", ""},
        {"file", [](const fs::path& tmp) {
             testkit::write_file(tmp / "file", "x");
             return tmp / "file";
         },
         Code::not_a_dir, "The backup location is a file, not a folder.", "Open Settings and choose a folder."},
        {"no marker", [](const fs::path& tmp) {
             fs::create_directory(tmp / "d");
             return tmp / "d";
         },
         Code::no_marker, "This folder is not set up as a backup destination.",
         "This is usually a different disk that happens to use the same drive letter. Check the disk. "
         "If the folder really is the right one, open Settings and choose it again to set it up."},
        {"another job's", [](const fs::path& tmp) {
             write_marker_text(tmp / "d", R"({"job_id": "job-other", "job_name": "Photos"})");
             return tmp / "d";
         },
         Code::job_mismatch, "This folder belongs to a different backup job.",
         "It was set up for “Photos”. Choose another folder, or use a subfolder of this one."},
        {"another job's on another volume", [](const fs::path& tmp) {
             // Both the job and the volume are wrong here. The job has to win, because advice to
             // connect the right disk would not help with a folder that belongs to another job.
             write_marker_text(tmp / "d",
                               R"({"job_id": "job-other", "job_name": "Photos", "volume_id": "posix:999999999"})");
             return tmp / "d";
         },
         Code::job_mismatch, "This folder belongs to a different backup job.", ""},
        {"another volume", [](const fs::path& tmp) {
             // The job matches, so only the volume can fail. The made-up id differs from the real
             // one on Windows too, where ids start with "win:".
             write_marker_text(tmp / "d", R"({"job_id": ")" + JOB + R"(", "volume_id": "posix:999999999"})");
             return tmp / "d";
         },
         Code::volume_mismatch, "This is a different disk than the one the backup was set up on.",
         "The drive letter was probably reassigned to another disk. Connect the right disk, or open "
         "Settings and choose the folder again to accept this one."},
        {"ready, same volume", [](const fs::path& tmp) {
             // The folder "d" does not exist yet, so the id is taken from its parent, which is on
             // the same volume.
             write_marker_text(tmp / "d",
                               R"({"job_id": ")" + JOB + R"(", "volume_id": ")" + real_volume(tmp) + R"("})");
             return tmp / "d";
         },
         Code::ok, "", ""},
        {"ready, empty volume id", [](const fs::path& tmp) {
             // An empty id means the volume is unknown, and the volume check is passed over rather
             // than failed. The next case expects the same when the member is absent.
             write_marker_text(tmp / "d", R"({"job_id": ")" + JOB + R"(", "volume_id": ""})");
             return tmp / "d";
         },
         Code::ok, "", ""},
        {"ready, no volume id", [](const fs::path& tmp) {
             write_marker_text(tmp / "d", R"({"job_id": ")" + JOB + R"("})");
             return tmp / "d";
         },
         Code::ok, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path root = c.setup(tmp.path());
        const Result result = verify(root, JOB);
        EXPECT_EQ(result.code, c.code);
        EXPECT_EQ(result.message, c.message);
        // An ok result is checked as well, since it must carry no advice; an empty text in a
        // failing case only means that the advice is not compared.
        if (!c.how.empty() || c.code == Code::ok) {
            EXPECT_EQ(result.how, c.how);
        }
        EXPECT_EQ(result.ok(), c.code == Code::ok);
        // The marker is handed back whenever one was read, even if it was then rejected, so the
        // caller can see whose folder it is. The earlier failures leave it empty.
        const bool carries_marker =
            c.code == Code::ok || c.code == Code::job_mismatch || c.code == Code::volume_mismatch;
        EXPECT_EQ(result.marker.empty(), !carries_marker);
        // Without a marker the member must still be an object; the check for emptiness alone would
        // also accept an empty array.
        EXPECT_TRUE(result.marker.is_object());
    }
}

TEST(Verify, AbsentFolderNamesAbsolutePathAndIsNotCreated) {
    TempDir tmp;
    // Relative steps and a trailing separator are resolved before the path is shown.
    const Result result = verify(tmp / "x" / ".." / "gone" / "", JOB);
    EXPECT_EQ(result.code, Code::missing_path);
    EXPECT_EQ(result.how, "Plug in the backup disk (or connect the network folder) so that " +
                              (tmp / "gone").string() + " is available again, then run the backup.");
    EXPECT_FALSE(fs::exists(tmp / "gone"));
    // The folder "x" never exists, so the ".." after it has to be resolved from the text of the
    // path and not by looking it up on disk.
    EXPECT_FALSE(fs::exists(tmp / "x"));
    EXPECT_TRUE(names_in(tmp.path()).empty());
}

struct MarkerContentCase {
    const char* name;
    std::string content;
    // The id to verify against. It varies because one case stores the job id as a number and
    // compares it with "42".
    std::string job_id;
    Code code;
    std::string how;  // checked when not empty
};

// Content that cannot be read as a JSON object counts as no marker. Any object counts as a marker,
// even "{}", whose missing job id then matches no job. Members that are not strings are compared
// by their text: 42 matches job "42", and volume 5 is a mismatch, while a null volume id is
// treated as absent. The padded case holds 1,048,576 filler characters plus its other members, so
// it passes 1 MiB and is refused although its JSON is valid.
TEST(Verify, MarkerContentVariants) {
    const std::string same_job = R"({"job_id": ")" + JOB + R"("})";
    const std::vector<MarkerContentCase> cases = {
        {"empty file", "", JOB, Code::no_marker, ""},
        {"not JSON", "job_id=" + JOB, JOB, Code::no_marker, ""},
        {"truncated JSON", R"({"job_id": ")" + JOB, JOB, Code::no_marker, ""},
        {"array", "[" + same_job + "]", JOB, Code::no_marker, ""},
        {"string", R"("job")", JOB, Code::no_marker, ""},
        {"invalid UTF-8", R"({"job_id": ")" + JOB + "\", \"job_name\": \"Fotos \xFF\"}", JOB, Code::no_marker, ""},
        {"byte-order mark", "\xEF\xBB\xBF" + same_job, JOB, Code::no_marker, ""},
        {"empty object", "{}", JOB, Code::job_mismatch,
         "It was set up for “?”. Choose another folder, or use a subfolder of this one."},
        {"null job name", R"({"job_id": "job-other", "job_name": null})", JOB, Code::job_mismatch,
         "It was set up for “?”. Choose another folder, or use a subfolder of this one."},
        {"number as job name", R"({"job_id": "job-other", "job_name": 7})", JOB, Code::job_mismatch,
         "It was set up for “7”. Choose another folder, or use a subfolder of this one."},
        {"non-ASCII job name", R"({"job_id": "job-other", "job_name": "Büro – 2024"})", JOB, Code::job_mismatch,
         "It was set up for “Büro – 2024”. Choose another folder, or use a subfolder of this one."},
        {"number as job id", R"({"job_id": 42})", "42", Code::ok, ""},
        {"null volume id", R"({"job_id": ")" + JOB + R"(", "volume_id": null})", JOB, Code::ok, ""},
        {"number as volume id", R"({"job_id": ")" + JOB + R"(", "volume_id": 5})", JOB, Code::volume_mismatch, ""},
        {"plain same-job marker", same_job, JOB, Code::ok, ""},
        {"same-job marker padded past 1 MiB", R"({"job_id": ")" + JOB + R"(", "pad": ")" +
             std::string(1024 * 1024, 'x') + R"("})", JOB, Code::no_marker, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        write_marker_text(tmp.path(), c.content);
        const Result result = verify(tmp.path(), c.job_id);
        EXPECT_EQ(result.code, c.code);
        if (!c.how.empty()) {
            EXPECT_EQ(result.how, c.how);
        }
        // read_marker and verify must agree on what counts as a marker: a wrong job or volume is
        // still a marker that could be read.
        EXPECT_EQ(read_marker(tmp.path()).has_value(), c.code != Code::no_marker);
        // verify only reads: the folder holds exactly what the test put there.
        EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{MARKER_NAME});
        EXPECT_EQ(testkit::read_file(tmp / MARKER_NAME), c.content);
    }
}

TEST(Verify, MarkerThatIsAFolderCountsAsNoMarker) {
    TempDir tmp;
    // The name exists but cannot be read as a file, so a mere check for existence would not be
    // enough here.
    fs::create_directory(tmp / MARKER_NAME);
    EXPECT_FALSE(read_marker(tmp.path()).has_value());
    EXPECT_EQ(verify(tmp.path(), JOB).code, Code::no_marker);
}

#ifndef _WIN32
// Runs `call` on a thread and waits for it a bounded time. A call still blocked then is released
// by `release` and the test fails, so a blocking fault cannot hang the test run.
template <class Call>
auto finished_in_time(Call call, const std::function<void()>& release) {
    // launch::async forces a real thread. With the default policy the call might be deferred, and
    // wait_for would then return at once without having run it.
    auto pending = std::async(std::launch::async, std::move(call));
    const bool in_time = pending.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!in_time) {
        // This has to come before get(), which waits without a limit, as does the destructor of a
        // future made by std::async.
        release();
    }
    EXPECT_TRUE(in_time) << "the call blocked";
    // Hands over the call's value, or rethrows its exception in the test's own thread.
    return pending.get();
}

// A pipe's reader waits in open() and read() for a writer; opening and closing its write end
// lets it see the end of the stream.
void release_pipe(const fs::path& pipe) {
    // O_RDWR lets the open succeed on Linux even when no reader is there, whereas a non-blocking
    // write-only open would fail. Closing the descriptor then removes the last writer, and a
    // waiting reader sees the end of the stream.
    const int fd = ::open(pipe.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
    }
}

TEST(Verify, MarkerIsReadOnlyFromARegularFileWithoutBlocking) {
    struct Case {
        const char* name;
        // Puts something at the marker's name; false when the system cannot make it.
        std::function<bool(const fs::path& root, const fs::path& outside)> make;
        Code expected;
    };
    // Uses the folder's real volume id, so the case that expects ok passes the volume check as
    // well as the job check.
    const auto valid_marker = [](const fs::path& root) {
        return R"({"job_id": ")" + JOB + R"(", "volume_id": ")" + real_volume(root) + R"("})";
    };
    const Case cases[] = {
        {"a pipe",
         [](const fs::path& root, const fs::path&) {
             // A plain open for reading would wait here until some writer appeared.
             return ::mkfifo((root / MARKER_NAME).c_str(), 0644) == 0;
         },
         Code::no_marker},
        {"a link to an endless device",
         [](const fs::path& root, const fs::path&) {
             // This device opens at once but never reaches an end, so reading until the end of the
             // file would not finish.
             return make_link("/dev/zero", root / MARKER_NAME);
         },
         Code::no_marker},
        {"a link to a pipe",
         [](const fs::path& root, const fs::path& outside) {
             return ::mkfifo(outside.c_str(), 0644) == 0 && make_link(outside, root / MARKER_NAME);
         },
         Code::no_marker},
        {"a link to a regular marker file",
         [&](const fs::path& root, const fs::path& outside) {
             // Links as such are allowed: what counts is the kind of file at the end of the link,
             // not the link itself.
             testkit::write_file(outside, valid_marker(root));
             return make_link(outside, root / MARKER_NAME);
         },
         Code::ok},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path root = tmp / "dest";
        fs::create_directory(root);
        // Lies beside the destination rather than in it, so a link has a target outside the folder
        // being checked.
        const fs::path outside = tmp / "outside";
        if (!c.make(root, outside)) {
            // A skip leaves the whole test, so the cases after this one are not run either.
            GTEST_SKIP() << "cannot make " << c.name << " here";
        }
        // Capturing root by reference is sound because finished_in_time does not return before the
        // call has ended.
        const Code code = finished_in_time([&] { return verify(root, JOB).code; },
                                           [&] { release_pipe(root / MARKER_NAME); });
        EXPECT_EQ(code, c.expected);
    }
}
#endif

TEST(Verify, ExtraMembersSurviveInOrder) {
    TempDir tmp;
    // "zeta" comes first on purpose: if the members were sorted by name, "job_id" would lead
    // instead.
    const std::string text = R"({"zeta": 1, "job_id": ")" + JOB + R"(", "volume_id": ")" + real_volume(tmp.path()) +
                             R"(", "pruned_at": "2024-01-02T03:04:05", "notes": {"b": [1, 2], "a": null}})";
    write_marker_text(tmp.path(), text);
    const Result result = verify(tmp.path(), JOB);
    ASSERT_EQ(result.code, Code::ok) << result.how;
    // Comparing the dumps covers values and order, but both sides go through Marker and would be
    // sorted alike if it sorted. The check of the first key below closes that gap.
    EXPECT_EQ(result.marker.dump(), Marker::parse(text).dump());
    EXPECT_EQ(result.marker.begin().key(), "zeta");
}

// ---------------------------------------------------------------------------------------------
// designate

const std::vector<std::string> DESIGNATED_KEYS = {"job_id",     "job_name",  "created_at", "created_by",
                                                  "app_version", "volume_id", "_readme"};

// Returns a vector, not a set, so that comparing it with DESIGNATED_KEYS checks the order of the
// members too.
std::vector<std::string> keys_of(const Marker& marker) {
    std::vector<std::string> keys;
    for (auto it = marker.begin(); it != marker.end(); ++it) {
        keys.push_back(it.key());
    }
    return keys;
}

TEST(Designate, CreatesMissingParentsTestsAndMarks) {
    TempDir tmp;
    // Must exist before designate runs, or the log line checked below would be missed.
    testkit::LogCapture log;
    const fs::path root = tmp / "a" / "b" / "c";
    const Result result = designate(root, JOB, "Photos");
    ASSERT_EQ(result.code, Code::ok) << result.message << " " << result.how;
    EXPECT_TRUE(fs::is_directory(root));
    // The folder holds the marker and nothing else: no probe, no temporary file.
    EXPECT_EQ(names_in(root), std::set<std::string>{MARKER_NAME});
    const auto on_disk = read_marker(root);
    ASSERT_TRUE(on_disk.has_value());
    // The marker in the result has to equal what was saved, so callers need not read the file
    // again.
    EXPECT_EQ(result.marker, *on_disk);
    EXPECT_EQ(keys_of(*on_disk), DESIGNATED_KEYS);
    EXPECT_EQ((*on_disk)["created_by"], "Quorvex Strandkeep");
    EXPECT_EQ((*on_disk)["volume_id"], real_volume(root));
    EXPECT_EQ(testkit::read_file(root / MARKER_NAME).back(), '\n');
    EXPECT_TRUE(log.contains("INFO destination: Destination ready: " + root.string() + " (volume " +
                             real_volume(root) + ")"));
    // Round trip: what designate writes must satisfy verify for the same job.
    EXPECT_TRUE(verify(root, JOB).ok());
}

TEST(Designate, MarkerBytesAreExact) {
    TempDir tmp;
    const char* old_tz = std::getenv("TZ");
    // Copied into a string because the pointer from getenv may become invalid once set_tz changes
    // the variable.
    const std::optional<std::string> saved_tz = old_tz ? std::optional<std::string>(old_tz) : std::nullopt;
    // created_at carries no zone, and the expected text is written for UTC, so the zone is pinned
    // while the marker is made.
    set_tz("UTC");
    // The fraction shows that seconds are cut off, not rounded: 09.75 must appear as 09, not 10.
    // The optional allows the fixed clock to be ended before the checks.
    std::optional<testkit::FixedClock> fixed(std::in_place, 1709647629.75);  // 2024-03-05 14:07:09.75 UTC

    const Result result = designate(tmp / "dest", JOB, "Fotos – Büro \"1\"");

    fixed.reset();
    set_tz(saved_tz ? saved_tz->c_str() : nullptr);

    // Comes after the clock and TZ are restored, because a failed ASSERT leaves the test at once
    // and would let the changed zone leak into later tests.
    ASSERT_EQ(result.code, Code::ok) << result.how;
    // Pins the member order, the two-space indent, the escaped quotes, the non-ASCII letters kept
    // as they are, and the final line break.
    const std::string expected =
        "{\n"
        "  \"job_id\": \"job-0123456789ab\",\n"
        "  \"job_name\": \"Fotos – Büro \\\"1\\\"\",\n"
        "  \"created_at\": \"2024-03-05T14:07:09\",\n"
        "  \"created_by\": \"Quorvex Strandkeep\",\n"
        "  \"app_version\": \"1.0.4\",\n"
        "  \"volume_id\": \"" + real_volume(tmp / "dest") + "\",\n"
        "  \"_readme\": \"This folder is a Quorvex Strandkeep destination. Do not delete this file - the "
        "program refuses to write here without it, which is what stops it from filling up the wrong disk.\"\n"
        "}\n";
    EXPECT_EQ(testkit::read_file(tmp / "dest" / MARKER_NAME), testkit::system_eol(expected));
}

// Another job's folder must not be taken over. The code is the one verify gives for such a folder,
// but the message and advice are worded for someone choosing a folder. A marker without a job name
// is shown as "?".
TEST(Designate, ForeignMarkerIsLeftUnchanged) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"job_id": "job-other", "job_name": "Photos", "volume_id": "posix:1"})", "Photos"},
        {R"({"job_id": "job-other"})", "?"},
    };
    for (const auto& [content, shown_name] : cases) {
        SCOPED_TRACE(content);
        TempDir tmp;
        write_marker_text(tmp.path(), content);
        const Result result = designate(tmp.path(), JOB, "Mine");
        EXPECT_EQ(result.code, Code::job_mismatch);
        EXPECT_EQ(result.message, "This folder is already used by a different backup job.");
        EXPECT_EQ(result.how, "It belongs to “" + shown_name + "”. Choose an empty folder instead.");
        // The result carries the other job's marker, not the one that would have been written.
        EXPECT_EQ(result.marker, Marker::parse(content));
        // Compared as raw text, so even rewriting the same members in another layout would fail.
        EXPECT_EQ(testkit::read_file(tmp / MARKER_NAME), content);
        EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{MARKER_NAME});
    }
}

// Designating again starts from nothing and merges no old members. "{}" is accepted here although
// verify reports it as a job mismatch, so a marker that names no job does not block the folder.
// The last case also has a foreign volume id, which is replaced; that is how choosing a folder
// again accepts a new disk.
TEST(Designate, EmptyOrSameJobMarkerIsRewrittenFresh) {
    const std::vector<std::string> cases = {
        "{}",
        "not a marker at all",
        R"({"job_id": ")" + JOB + R"(", "job_name": "Old", "created_at": "2020-01-01T00:00:00", )"
        R"("volume_id": "posix:999999999", "pruned_at": "2021-01-01T00:00:00", )"
        R"("pruned_last": "2021-02-01T00:00:00", "extra": true})",
    };
    for (const auto& content : cases) {
        SCOPED_TRACE(content);
        TempDir tmp;
        write_marker_text(tmp.path(), content);
        const Result result = designate(tmp.path(), JOB, "New");
        ASSERT_EQ(result.code, Code::ok) << result.how;
        const auto marker = read_marker(tmp.path());
        ASSERT_TRUE(marker.has_value());
        EXPECT_EQ(keys_of(*marker), DESIGNATED_KEYS);  // pruned_at, pruned_last and extras are gone
        EXPECT_EQ((*marker)["job_id"], JOB);
        EXPECT_EQ((*marker)["job_name"], "New");
        EXPECT_EQ((*marker)["volume_id"], real_volume(tmp.path()));
        EXPECT_TRUE(verify(tmp.path(), JOB).ok());
    }
}

// designate first writes a probe and then saves the marker under a temporary name. A link left at
// either name must be replaced, because opening it for writing would overwrite the file it points
// to.
TEST(Designate, ProbeAndTemporaryMarkerNeverWriteThroughALink) {
    for (const std::string& name : {std::string(PROBE_NAME), std::string(MARKER_NAME) + ".tmp"}) {
        SCOPED_TRACE(name);
        TempDir tmp;
        const fs::path root = tmp / "dest";
        fs::create_directory(root);
        const fs::path outside = tmp / "precious.txt";
        testkit::write_file(outside, "precious");
        if (!make_link(outside, root / name)) {
            GTEST_SKIP() << "symbolic links cannot be made here";
        }

        const Result result = designate(root, JOB, "Documents");

        ASSERT_EQ(result.code, Code::ok) << result.how;
        EXPECT_EQ(testkit::read_file(outside), "precious");
        EXPECT_EQ(names_in(root), std::set<std::string>{MARKER_NAME});
        // Had the link at the temporary name been kept and renamed into place, the marker itself
        // would now be a link.
        EXPECT_FALSE(fs::is_symlink(root / MARKER_NAME));
        ASSERT_TRUE(read_marker(root).has_value());
        EXPECT_EQ((*read_marker(root))["job_id"], JOB);
    }
}

TEST(Designate, FolderThatCannotBeCreated) {
    TempDir tmp;
    testkit::write_file(tmp / "file", "keep me");
    // The first path is itself a file and the second lies below one. Both must end in the same
    // message and reason, whereas verify reports a plain file as not_a_dir.
    for (const fs::path& root : {tmp / "file", tmp / "file" / "sub"}) {
        SCOPED_TRACE(root.string());
        const Result result = designate(root, JOB, "Photos");
        EXPECT_EQ(result.code, Code::not_writable);
        EXPECT_EQ(result.message, "The folder could not be created.");
        EXPECT_EQ(result.how, "Check the path and your permissions. (Not a directory)");
    }
    EXPECT_EQ(testkit::read_file(tmp / "file"), "keep me");
}

TEST(Designate, MarkerThatCannotBeSaved) {
    TempDir tmp;
    // A folder standing at the temporary name makes the marker write fail on a real disk.
    fs::create_directory(tmp / (std::string(MARKER_NAME) + ".tmp"));
    // The write probe succeeds in this folder, so the failure comes from the later step that saves
    // the marker, with its own message.
    const Result result = designate(tmp.path(), JOB, "Photos");
    EXPECT_EQ(result.code, Code::not_writable);
    EXPECT_EQ(result.message, "The destination marker could not be saved.");
#ifdef _WIN32
    EXPECT_EQ(result.how, "Check your permissions. (Access denied)");
#else
    EXPECT_EQ(result.how, "Check your permissions. (Is a directory)");
#endif
    EXPECT_FALSE(fs::exists(tmp / MARKER_NAME));
    // The probe has to be gone even though a later step failed.
    EXPECT_FALSE(fs::exists(tmp / PROBE_NAME));
}

TEST(Designate, EmptyPathIsRefusedNotTheCurrentFolder) {
    // Recorded beforehand so the test does not depend on whether the folder it runs in already
    // holds a marker. Made absolute, an empty path would mean that very folder.
    const bool had_marker = fs::exists(fs::current_path() / MARKER_NAME);
    const Result result = designate("", JOB, "Photos");
    EXPECT_EQ(result.code, Code::missing_path);
    EXPECT_EQ(result.message, "No backup folder has been chosen yet.");
    EXPECT_EQ(result.text(), "<Destination missing_path>");
    EXPECT_EQ(fs::exists(fs::current_path() / MARKER_NAME), had_marker);
}

TEST(Designate, ReadOnlyFolderAsUnprivilegedUser) {
    // Root may write regardless of permission bits, so the refusal can only be provoked as another
    // user.
    if (!testkit::can_drop_root()) {
        GTEST_SKIP() << "needs root to drop to nobody";
    }
    TempDir tmp;
    const fs::path root = tmp / "readonly";
    fs::create_directory(root);
    // Read and search permission for everyone, write permission for no one: the folder can be
    // found and listed, but no probe can be created in it.
    fs::permissions(root, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    // The number returned tells which check failed first: 1 for the code, 2 for the message, 3 for
    // the advice.
    const int status = testkit::run_as_nobody([&] {
        const Result result = designate(root, JOB, "Photos");
        if (result.code != Code::not_writable) return 1;
        if (result.message != "The program cannot write to this folder.") return 2;
        if (result.how != "Check that the disk is not read-only and that you have permission. (Permission denied)")
            return 3;
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(names_in(root).empty());
}

TEST(WriteTest, LeftoverProbeThatCannotBeRemovedFailsTheTestAndStays) {
    if (!testkit::can_drop_root()) {
        GTEST_SKIP() << "needs root to drop to nobody";
    }
    TempDir tmp;
    // A sticky shared folder with a probe left by another user: writable, but not removable by
    // us, so the probe cannot be created afresh; writing through it is what the test must avoid.
    const fs::path root = tmp / "shared";
    fs::create_directory(root);
    // In a sticky folder an entry can be removed only by its owner, the folder's owner or root,
    // even though everyone may create files there.
    fs::permissions(root, fs::perms::all | fs::perms::sticky_bit);
    testkit::write_file(root / PROBE_NAME, "left over");
    // Everyone may write to the probe, so simply opening it would succeed and hide the problem.
    // Only the attempt to remove it fails.
    fs::permissions(root / PROBE_NAME, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                           fs::perms::group_write | fs::perms::others_read |
                                           fs::perms::others_write);
    const int status = testkit::run_as_nobody([&] {
        const Result result = write_test(root);
        if (result.code != Code::not_writable) return 1;
        // The reason must be the one from the failed removal, "Operation not permitted", not the
        // "Permission denied" of a folder without write permission.
        if (result.how != "Check that the disk is not read-only and that you have permission. (Operation not permitted)")
            return 2;
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(testkit::read_file(root / PROBE_NAME), "left over");
}

// ---------------------------------------------------------------------------------------------
// helpers

TEST(CodeText, TheWordsThatAreLoggedAndPrinted) {
    const std::pair<Code, const char*> cases[] = {
        {Code::ok, "ok"},
        {Code::missing_path, "missing_path"},
        {Code::not_a_dir, "not_a_dir"},
        {Code::no_marker, "no_marker"},
        {Code::bad_marker, "bad_marker"},
        {Code::job_mismatch, "job_mismatch"},
        {Code::volume_mismatch, "volume_mismatch"},
        {Code::not_writable, "not_writable"},
    };
    for (const auto& [code, word] : cases) {
        EXPECT_EQ(code_text(code), word);
        // The text is built from the code alone, so an empty message and empty advice make no
        // difference.
        EXPECT_EQ(Result::failure(code, "", "").text(), std::string("<Destination ") + word + ">");
    }
}

TEST(HumanBytes, Table) {
    const std::vector<std::pair<std::optional<double>, std::string>> cases = {
        {std::nullopt, "?"},
        {-1, "?"},
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1024 + 512, "1.5 KB"},
        {1024.0 * 1024 - 1, "1024.0 KB"},
        {1024.0 * 1024, "1.0 MB"},
        {536870912, "512.0 MB"},
        {3.25 * 1073741824.0, "3.2 GB"},
        {1125899906842624.0, "1024.0 TB"},
        {1152921504606846976.0, "1048576.0 TB"},
    };
    for (const auto& [n, text] : cases) {
        EXPECT_EQ(human_bytes(n), text) << (n ? std::to_string(*n) : "absent");
    }
}

TEST(MakeAbsolute, NormalisesWithoutTrailingSeparator) {
    // Paths are compared element by element, and a trailing separator adds an empty last element,
    // so one left in place would fail the comparison. A bare root keeps its separator, and a
    // relative path is joined to the current folder.
    const std::vector<std::pair<fs::path, fs::path>> cases = {
#ifdef _WIN32
        {"C:\\x\\y\\", "C:\\x\\y"},
        {"C:/x/./y/../z", "C:\\x\\z"},
        {"C:\\x\\\\y", "C:\\x\\y"},
        {"C:\\", "C:\\"},
        {"\\\\server\\share\\dir\\", "\\\\server\\share\\dir"},
#else
        {"/x/y/", "/x/y"},
        {"/x/./y/../z", "/x/z"},
        {"/x//y", "/x/y"},
        {"/", "/"},
#endif
        {"rel/../other", fs::current_path() / "other"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(make_absolute(in), out) << in;
    }
}

TEST(VolumeAndSpace, ReadFromTheSystem) {
    TempDir tmp;
    EXPECT_EQ(volume_id(tmp.path()), real_volume(tmp.path()));
#ifdef _WIN32
    // The serial is that of the drive, which is there whether the folder is or not.
    EXPECT_EQ(volume_id(tmp / "missing"), real_volume(tmp.path()));
    EXPECT_EQ(volume_id("Q:\\nowhere"), "");  // no such drive
#else
    // On POSIX the id comes from the path itself, so a missing folder has none and the answer is
    // empty.
    EXPECT_EQ(volume_id(tmp / "missing"), "");
#endif
    EXPECT_GE(free_bytes(tmp.path()), 0);
    // -1 stands for unknown, which keeps it apart from 0, a disk that is really full.
    EXPECT_EQ(free_bytes(tmp / "missing"), -1);
#ifndef _WIN32
    // A link is followed: the id is that of the volume the link leads to.
    if (fs::exists("/proc/self")) {
        // /proc is a file system of its own, so its device number differs from that of the
        // temporary folder. The id of the link itself would therefore not match.
        fs::create_directory_symlink("/proc", tmp / "link");
        EXPECT_EQ(volume_id(tmp / "link"), real_volume("/proc"));
    }
#endif
    // The names are written out here instead of using the constants, so a change to the layout on
    // disk cannot pass unnoticed.
    EXPECT_EQ(marker_path(tmp.path()), tmp / "_strandkeep.json");
    EXPECT_EQ(archive_root(tmp.path()), tmp / "_archive");
    // Asking for the archive path only computes it; the folder must not appear as a side effect.
    EXPECT_FALSE(fs::exists(archive_root(tmp.path())));
}

}  // namespace
}  // namespace strandkeep::destination
