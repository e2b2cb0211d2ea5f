/*
 * Checks how the program registers itself to start with the user's session: as a desktop file in
 * the XDG autostart folder on Linux, as a value under the Run key on Windows. In both parts a
 * fixture shields the real registration, apply writes or removes the entry, sync brings it in line
 * with a Config, and captured log lines show what was done. The parts differ in repair: sync
 * leaves an existing desktop file alone but rewrites a registry value that holds another command.
 * The last test compares command texts and runs on both systems.
 */
#include "settings/autostart.h"

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "base/path_text.h"
#include "support/test_support.h"

#ifdef _WIN32
#include <windows.h>

#include <algorithm>
#include <cwctype>
#endif

using namespace strandkeep;
namespace fs = std::filesystem;

namespace {

// The XDG autostart entry is the Linux form; Windows keeps a Run value in the registry.
#ifndef _WIN32
// Sets or clears one environment variable for the life of a test and restores it afterwards.
class EnvVar {
public:
    EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
        // The old value is copied before set runs, since setenv and unsetenv may invalidate the
        // pointer from getenv. A variable that was unset leaves old_ empty, and the destructor
        // unsets it again.
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        set(value);
    }
    // Objects for the same name must end in reverse order of creation, as scoped locals do: an
    // inner one brings back the fixture's value, and the fixture then brings back the original.
    ~EnvVar() { set(old_); }
    // A copy would restore the variable a second time, possibly over a newer value.
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

private:
    void set(const std::optional<std::string>& value) {
        // No value removes the variable, while an empty text sets it to nothing. The XDG tests
        // need both states.
        if (value) {
            ::setenv(name_, value->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    // Just the pointer is kept, so the name must outlive the object, as a string literal does.
    const char* name_;
    std::optional<std::string> old_;
};

// The argument is inserted as it is, so callers pass it already quoted and escaped. Comparison is
// byte for byte, including key order and the final newline.
std::string expected_entry(const std::string& exec) {
    return "[Desktop Entry]\nType=Application\nName=Quorvex Strandkeep\nExec=" + exec +
           "\nX-GNOME-Autostart-enabled=true\nTerminal=false\n";
}

// The blanks and the colon in the search text pick the module's name in the log line, so a path
// containing "autostart" does not match by itself.
std::vector<std::string> module_lines(const testkit::LogCapture& capture) {
    std::vector<std::string> lines;
    for (const auto& line : capture.lines()) {
        if (line.find(" autostart: ") != std::string::npos) {
            lines.push_back(line);
        }
    }
    return lines;
}

// Every test works on an autostart folder inside its own temporary folder, never the real home.
class Autostart : public ::testing::Test {
protected:
    // Must stay the first member: the others are built from it in order of declaration, and
    // destruction runs backwards, so the environment is restored before the folder object ends.
    testkit::TempDir dir;
    EnvVar home{"HOME", (dir / "home").string()};
    EnvVar config_home{"XDG_CONFIG_HOME", (dir / "config").string()};
    fs::path desktop_file = dir / "config" / "autostart" / "quorvex-strandkeep.desktop";
    // On Linux this link leads to the running program, so the expected entry names the test binary
    // itself.
    fs::path executable = fs::read_symlink("/proc/self/exe");
};

TEST_F(Autostart, ApplyWritesTheEntryForThisExecutableAndRemovesIt) {
    ASSERT_TRUE(autostart::is_supported());
    EXPECT_EQ(autostart::_target(), "\"" + executable.string() + "\"");
    EXPECT_FALSE(autostart::is_enabled());
    testkit::LogCapture log;

    ASSERT_TRUE(autostart::apply(true));
    EXPECT_TRUE(autostart::is_enabled());
    // The path goes in without escaping, which holds as long as it contains no character that
    // needs it, such as a dollar or percent sign.
    EXPECT_EQ(testkit::read_file(desktop_file), expected_entry("\"" + executable.string() + "\""));

    ASSERT_TRUE(autostart::apply(false));
    EXPECT_FALSE(fs::exists(desktop_file));
    EXPECT_FALSE(autostart::is_enabled());
    ASSERT_TRUE(autostart::apply(false));  // already off: still a success

    // Three calls give three lines: apply reports its result even when nothing changed, whereas
    // sync stays silent in that case.
    EXPECT_EQ(module_lines(log), (std::vector<std::string>{
                                     "INFO autostart: Start with the system: on",
                                     "INFO autostart: Start with the system: off",
                                     "INFO autostart: Start with the system: off"}));
}

TEST_F(Autostart, AnyExistingFileCountsAsOn) {
    // The file is empty, so the answer can rest on nothing but its presence.
    testkit::write_file(desktop_file, "");
    EXPECT_TRUE(autostart::is_enabled());
}

TEST_F(Autostart, DesktopFileLocationFollowsXdgConfigHome) {
    struct Case {
        std::optional<std::string> xdg;
        fs::path expected;
    };
    // Unset and empty lead to the same place, .config under HOME, which the fixture points into
    // the temporary folder.
    const Case cases[] = {
        {(dir / "elsewhere").string(), dir / "elsewhere" / "autostart" / "quorvex-strandkeep.desktop"},
        {"", dir / "home" / ".config" / "autostart" / "quorvex-strandkeep.desktop"},
        {std::nullopt, dir / "home" / ".config" / "autostart" / "quorvex-strandkeep.desktop"},
    };
    for (const auto& c : cases) {
        // Replaces the fixture's value for one round of the loop and gives it back at the end of
        // the body.
        EnvVar xdg("XDG_CONFIG_HOME", c.xdg);
        EXPECT_EQ(autostart::_linux_path(), c.expected) << c.xdg.value_or("(unset)");
    }
    // An empty XDG_CONFIG_HOME registers under ~/.config, creating the folders.
    EnvVar xdg("XDG_CONFIG_HOME", "");
    ASSERT_TRUE(autostart::apply(true));
    EXPECT_TRUE(fs::exists(dir / "home" / ".config" / "autostart" / "quorvex-strandkeep.desktop"));
    // A location remembered from the fixture's XDG_CONFIG_HOME would show up here.
    EXPECT_FALSE(fs::exists(desktop_file));
}

TEST(AutostartExecLine, QuotesThePathAsDesktopEntriesRequire) {
    // Inside quotes ", `, $ and \ take a backslash; the value's own escaping then doubles every
    // backslash, and % is doubled so that it is no field code.
    struct Case {
        const char* path;
        const char* exec;
    };
    // A backslash in the path becomes two by the quoting and four by the value's escaping; a
    // dollar sign gains one backslash, which is then doubled. Blanks, apostrophes and semicolons
    // need no more than the quotes. The raw literals show the text as it stands in the entry.
    const Case cases[] = {
        {"/opt/strandkeep/strandkeep", R"("/opt/strandkeep/strandkeep")"},
        {"/home/ann/Quorvex Strandkeep/strandkeep", R"("/home/ann/Quorvex Strandkeep/strandkeep")"},
        {R"(/opt/say "hi"/sk)", R"("/opt/say \\"hi\\"/sk")"},
        {"/opt/$HOME/`id`/sk", R"("/opt/\\$HOME/\\`id\\`/sk")"},
        {R"(/opt/back\slash/sk)", R"("/opt/back\\\\slash/sk")"},
        {"/opt/100%/sk", R"("/opt/100%%/sk")"},
        {"/opt/it's;here/sk", R"("/opt/it's;here/sk")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(autostart::_desktop_entry(c.path), expected_entry(c.exec)) << c.path;
    }
}

TEST_F(Autostart, SyncFollowsTheSettingAndLeavesAnExistingEntryAlone) {
    // The blocks below depend on their order: the second needs the empty state the first leaves
    // behind, and the last removes the entry that the third wrote.
    Config off;
    off.autostart_enabled = false;
    const Config on;  // on by default

    {  // off and nothing registered: nothing happens
        testkit::LogCapture log;
        autostart::sync(off);
        EXPECT_FALSE(fs::exists(desktop_file));
        EXPECT_TRUE(module_lines(log).empty());
    }
    {  // on and nothing registered: registers
        testkit::LogCapture log;
        autostart::sync(on);
        EXPECT_EQ(testkit::read_file(desktop_file), expected_entry("\"" + executable.string() + "\""));
        EXPECT_EQ(module_lines(log), std::vector<std::string>{"INFO autostart: Start with the system: on"});
    }
    {  // on and an entry with an old Exec line: neither read nor rewritten
        // An entry of whatever content satisfies a setting of on, even one that names a program at
        // another place.
        const std::string old_entry = expected_entry("/old/place/strandkeep");
        testkit::write_file(desktop_file, old_entry);
        testkit::LogCapture log;
        autostart::sync(on);
        EXPECT_EQ(testkit::read_file(desktop_file), old_entry);
        EXPECT_TRUE(module_lines(log).empty());
    }
    {  // off and registered: removes it
        testkit::LogCapture log;
        autostart::sync(off);
        EXPECT_FALSE(fs::exists(desktop_file));
        EXPECT_EQ(module_lines(log), std::vector<std::string>{"INFO autostart: Start with the system: off"});
    }
}

TEST_F(Autostart, FailuresAreLoggedAndReportedAsFalse) {
    {  // the autostart folder cannot be created: XDG_CONFIG_HOME names a file
        // A regular file as parent makes the creation of the folder fail even for root, which
        // permission bits would not do.
        testkit::write_file(dir / "not-a-folder", "x");
        EnvVar xdg("XDG_CONFIG_HOME", (dir / "not-a-folder").string());
        testkit::LogCapture log;
        EXPECT_FALSE(autostart::apply(true));
        const auto lines = module_lines(log);
        // A fatal check, because the next statement reads the first element.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], "ERROR autostart: [ERROR] Could not change the start-with-Windows setting: "
                            "Not a directory: " + (dir / "not-a-folder" / "autostart").string());
    }
    {  // the entry cannot be deleted (a folder with content stands in its place): still on
        // A folder with content cannot be removed like a file, and is_enabled still sees something
        // at the path. The one logged error comes from comparing the state afterwards with the
        // wanted one.
        testkit::write_file(desktop_file / "content", "x");
        testkit::LogCapture log;
        EXPECT_FALSE(autostart::apply(false));
        EXPECT_TRUE(autostart::is_enabled());
        EXPECT_EQ(module_lines(log),
                  std::vector<std::string>{"ERROR autostart: [ERROR] Start-with-Windows is still True "
                                           "after trying to set it to False."});
    }
}
#endif  // _WIN32

#ifdef _WIN32
// The same filter as in the Linux part, which the preprocessor leaves out on this system.
std::vector<std::string> module_lines(const testkit::LogCapture& capture) {
    std::vector<std::string> lines;
    for (const auto& line : capture.lines()) {
        if (line.find(" autostart: ") != std::string::npos) {
            lines.push_back(line);
        }
    }
    return lines;
}

constexpr const wchar_t* RUN_KEY_W = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* VALUE_W = L"QuorvexStrandkeep";

// The Run value as stored: its type and data, or nothing when it is missing.
std::optional<std::pair<DWORD, std::wstring>> read_run_value() {
    DWORD type = 0;
    DWORD size = 0;
    // The first call has no buffer and asks for the size in bytes. RRF_RT_ANY admits a value of
    // another type, so a wrong one becomes visible, and RRF_NOEXPAND returns variables in the text
    // unexpanded. A failure of whatever kind counts as a missing value.
    if (RegGetValueW(HKEY_CURRENT_USER, RUN_KEY_W, VALUE_W, RRF_RT_ANY | RRF_NOEXPAND, &type, nullptr, &size) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    std::wstring data(size / sizeof(wchar_t), L'\0');
    RegGetValueW(HKEY_CURRENT_USER, RUN_KEY_W, VALUE_W, RRF_RT_ANY | RRF_NOEXPAND, &type, data.data(), &size);
    // The size includes the terminator: L"ab" takes 6 bytes, giving 3 characters, and the cut at
    // the first zero leaves 2. A stored empty text thus stays distinct from a missing value.
    data.resize(wcsnlen(data.c_str(), data.size()));
    return std::pair{type, data};
}

// Writes the Run value as an installer would (nothing: deletes it).
void write_run_value(const std::optional<std::wstring>& data) {
    HKEY key = nullptr;
    // Opens the key or creates it. ASSERT_EQ leaves just this helper, which must return void for
    // that, and the calling test goes on.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, RUN_KEY_W, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    if (data) {
        // The registry wants the size in bytes with the terminator, hence the added character.
        RegSetValueExW(key, VALUE_W, 0, REG_SZ, reinterpret_cast<const BYTE*>(data->c_str()),
                       static_cast<DWORD>((data->size() + 1) * sizeof(wchar_t)));
    } else {
        // Deleting a value that does not exist returns an error, which is ignored because the
        // wanted state is reached.
        RegDeleteValueW(key, VALUE_W);
    }
    RegCloseKey(key);
}

std::wstring this_executable() {
    // Room for the longest path Windows allows, 32767 characters plus terminator. The call returns
    // the length without the terminator, and the string is cut to it.
    std::wstring path(32768, L'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return path;
}

// Every test starts without the value and puts back what was there before.
class RunValue : public ::testing::Test {
protected:
    void SetUp() override {
        // Reading must come before deleting. With no earlier value saved_ stays empty, and
        // TearDown then deletes whatever the test left behind.
        if (auto value = read_run_value()) {
            saved_ = value->second;
        }
        write_run_value(std::nullopt);
    }
    // Runs after a failed ASSERT in the test body as well, so the user's own value comes back then
    // too.
    void TearDown() override { write_run_value(saved_); }

    const std::wstring command = L"\"" + this_executable() + L"\"";

private:
    std::optional<std::wstring> saved_;
};

TEST_F(RunValue, ApplyWritesTheQuotedExecutableAndDeletesIt) {
    ASSERT_TRUE(autostart::is_supported());
    EXPECT_EQ(autostart::_target(), path_text::to_text(fs::path(command)));
    EXPECT_FALSE(autostart::is_enabled());
    testkit::LogCapture log;

    ASSERT_TRUE(autostart::apply(true));
    EXPECT_EQ(read_run_value(), (std::pair<DWORD, std::wstring>{REG_SZ, command}));
    EXPECT_TRUE(autostart::is_enabled());
    // The text read back equals the target, so a following sync finds nothing to repair.
    EXPECT_EQ(autostart::_win_get(), autostart::_target());

    ASSERT_TRUE(autostart::apply(false));
    EXPECT_EQ(read_run_value(), std::nullopt);
    EXPECT_FALSE(autostart::is_enabled());
    ASSERT_TRUE(autostart::apply(false));  // already off: still a success
    EXPECT_EQ(module_lines(log), (std::vector<std::string>{"INFO autostart: Start with the system: on",
                                                           "INFO autostart: Start with the system: off",
                                                           "INFO autostart: Start with the system: off"}));
}

TEST_F(RunValue, SyncRepairsAValueThatIsNotTheQuotedExecutable) {
    std::wstring upper = command;
    // Just ASCII letters are raised, so the result does not depend on how letters beyond that
    // range are folded.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](wchar_t c) { return c < 128 ? towupper(c) : c; });
    struct Case {
        const char* what;
        std::optional<std::wstring> before;
        bool rewritten;
    };
    // A missing value is handled like a changed path. The right path without quotes is rewritten
    // as well, while differences in letter case and outer blanks are accepted.
    const Case cases[] = {
        {"missing", std::nullopt, true},
        {"empty", L"", true},
        {"elsewhere", L"\"C:\\Old Place\\strandkeep.exe\"", true},
        {"without quotes", this_executable(), true},
        {"other letter case and blanks", L"  " + upper + L"\t", false},
    };
    Config on;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_run_value(c.before);
        testkit::LogCapture log;
        autostart::sync(on);
        if (c.rewritten) {
            EXPECT_EQ(read_run_value(), (std::pair<DWORD, std::wstring>{REG_SZ, command}));
            // Two lines in this order: the reason given by sync, then the result as apply reports
            // it.
            EXPECT_EQ(module_lines(log),
                      (std::vector<std::string>{"INFO autostart: Re-registering start-with-Windows (path changed).",
                                                "INFO autostart: Start with the system: on"}));
        } else {
            // The stored text stays byte for byte, blanks included. Reading c.before is valid
            // because the one case that is not rewritten has a value.
            EXPECT_EQ(read_run_value(), (std::pair<DWORD, std::wstring>{REG_SZ, *c.before}));
            EXPECT_TRUE(module_lines(log).empty());
        }
    }

    Config off;
    off.autostart_enabled = false;
    testkit::LogCapture log;
    // The last case left the upper-case value with blanks in place, so removal does not need an
    // exact match with the target.
    autostart::sync(off);
    EXPECT_EQ(read_run_value(), std::nullopt);
    autostart::sync(off);  // nothing registered: nothing to do, nothing logged
    EXPECT_EQ(module_lines(log), std::vector<std::string>{"INFO autostart: Start with the system: off"});
}
#endif  // _WIN32

TEST(AutostartCommand, RegisteredValueMatchesIgnoringCaseAndOuterBlanks) {
    const std::string target = R"("C:\Users\Ann\AppData\Local\Quorvex Strandkeep\strandkeep.exe")";
    struct Case {
        std::string registered;
        bool same;
    };
    // Without quotes Windows may split the command at a blank and first try a program named
    // "Quorvex", so such a value has to count as different.
    const Case cases[] = {
        {target, true},
        {R"("c:\users\ann\appdata\local\QUORVEX STRANDKEEP\Strandkeep.EXE")", true},
        {"  " + target + " \t", true},
        {R"(C:\Users\Ann\AppData\Local\Quorvex Strandkeep\strandkeep.exe)", false},  // no quotes
        {R"("D:\Programs\strandkeep.exe")", false},
        {"", false},  // missing value
    };
    for (const auto& c : cases) {
        EXPECT_EQ(autostart::_same_command(c.registered, target), c.same) << c.registered;
    }
}

}  // namespace
