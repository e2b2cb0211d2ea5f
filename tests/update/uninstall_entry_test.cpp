#include "update/uninstall_entry.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

using namespace strandkeep;
using uninstall_entry::Outcome;

#ifdef _WIN32
namespace {

// A stand-in for the installer's entry, under a key of the tests' own; removed again at the end.
class FakeEntry {
  public:
    FakeEntry() : name_(L"Software\\QuorvexStrandkeepTests\\Uninstall" + std::to_wstring(GetCurrentProcessId())) {}
    ~FakeEntry() { RegDeleteTreeW(HKEY_CURRENT_USER, name_.c_str()); }

    std::string key() const { return std::string(name_.begin(), name_.end()); }

    void create(const std::wstring& location, const std::wstring& display_version) {
        RegDeleteTreeW(HKEY_CURRENT_USER, name_.c_str());
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, name_.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                                  nullptr),
                  ERROR_SUCCESS);
        set(key, L"InstallLocation", location);
        set(key, L"DisplayVersion", display_version);
        RegCloseKey(key);
    }

    // The value's text, or "<missing>".
    std::wstring value(const wchar_t* name) const {
        wchar_t data[512] = {};
        DWORD size = sizeof(data);
        if (RegGetValueW(HKEY_CURRENT_USER, name_.c_str(), name, RRF_RT_REG_SZ, nullptr, data, &size) !=
            ERROR_SUCCESS) {
            return L"<missing>";
        }
        return data;
    }

    bool exists() const {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, name_.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
            return false;
        }
        RegCloseKey(key);
        return true;
    }

  private:
    static void set(HKEY key, const wchar_t* name, const std::wstring& text) {
        ASSERT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                 static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
    }

    std::wstring name_;
};

}  // namespace

TEST(UninstallEntry, DisplayVersionFollowsTheRunningVersionOnlyForItsOwnFolder) {
    struct Case {
        const char* what;
        std::wstring location;
        std::wstring display_version;
        Outcome outcome;
        std::wstring display_version_after;
    };
    const std::wstring folder = L"C:\\Users\\Ann\\AppData\\Local\\Programs\\Quorvex Strandkeep";
    const std::vector<Case> cases = {
        {"older version, same folder", folder, L"1.0.0", Outcome::updated, L"2.3.4"},
        {"letter case and final backslash differ", L"c:\\users\\ann\\appdata\\local\\programs\\quorvex strandkeep\\",
         L"1.0.0", Outcome::updated, L"2.3.4"},
        {"already the running version", folder, L"2.3.4", Outcome::up_to_date, L"2.3.4"},
        {"another copy's folder", L"D:\\Portable\\Strandkeep", L"1.0.0", Outcome::other_folder, L"1.0.0"},
        {"a folder that only begins the same", folder + L" Old", L"1.0.0", Outcome::other_folder, L"1.0.0"},
        {"an empty InstallLocation", L"", L"1.0.0", Outcome::other_folder, L"1.0.0"},
    };
    FakeEntry entry;
    for (const Case& c : cases) {
        entry.create(c.location, c.display_version);
        EXPECT_EQ(uninstall_entry::refresh_display_version(folder, "2.3.4", entry.key()), c.outcome) << c.what;
        EXPECT_EQ(entry.value(L"DisplayVersion"), c.display_version_after) << c.what;
        EXPECT_EQ(entry.value(L"InstallLocation"), c.location) << c.what;
    }
}

TEST(UninstallEntry, WithoutTheInstallersEntryNothingIsCreated) {
    FakeEntry entry;
    EXPECT_EQ(uninstall_entry::refresh_display_version(L"C:\\Programs\\Strandkeep", "2.3.4", entry.key()),
              Outcome::no_entry);
    EXPECT_FALSE(entry.exists());
}

#else

TEST(UninstallEntry, OtherSystemsHaveNoEntry) {
    EXPECT_EQ(uninstall_entry::refresh_display_version("/opt/strandkeep", "2.3.4"), Outcome::no_entry);
}

#endif
