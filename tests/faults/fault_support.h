// Shared pieces of the fault suite: a seeded random source whose seed is printed, snapshots of
// file contents to tell versions apart, a tmpfs mounted for one test, and child processes that
// are killed at chosen moments. POSIX only: the suite is built on Linux.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/backup_engine.h"
#include "core/destination.h"
#include "support/test_support.h"

extern char** environ;

namespace strandkeep::faults {

namespace fs = std::filesystem;

inline constexpr const char* JOB_ID = "job-fa01fa01fa01";
inline constexpr const char* ALIAS = "Docs";

// A whole number from the environment, or `fallback` when unset or not a number.
inline long env_number(const char* name, long fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') {
        return fallback;
    }
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return end != nullptr && *end == '\0' ? value : fallback;
}

// A random source for one test. The seed comes from STRANDKEEP_FAULT_SEED when set, so that a
// failing draw can be replayed, and is printed either way.
inline std::mt19937_64 seeded_random(const char* what) {
    long seed = env_number("STRANDKEEP_FAULT_SEED", 0);
    if (seed == 0) {
        seed = static_cast<long>(std::random_device{}() & 0x7fffffff);
    }
    std::cout << what << ": seed " << seed << " (replay with STRANDKEEP_FAULT_SEED=" << seed
              << ")\n";
    ::testing::Test::RecordProperty("seed", std::to_string(seed));
    return std::mt19937_64(seed);
}

// `size` bytes that differ from those of every other `tag`, so that mixed or shifted content
// never passes for a version.
inline std::string pattern_bytes(std::size_t size, const std::string& tag) {
    std::string bytes;
    bytes.reserve(size);
    std::uint64_t state = std::hash<std::string>{}(tag) | 1;
    while (bytes.size() < size) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        bytes.append(reinterpret_cast<const char*>(&state),
                     std::min<std::size_t>(8, size - bytes.size()));
    }
    return bytes;
}

// Relative path (generic form) -> content, of every regular file below `folder`.
using Contents = std::map<std::string, std::string>;

inline Contents contents_below(const fs::path& folder) {
    Contents found;
    std::error_code error;
    if (!fs::is_directory(folder, error)) {
        return found;
    }
    for (auto it = fs::recursive_directory_iterator(folder, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (it->is_regular_file(error) && !it->is_symlink(error)) {
            found[it->path().lexically_relative(folder).generic_string()] =
                testkit::read_file(it->path());
        }
    }
    return found;
}

// Every file below `folder` whose name ends in the engine's temporary suffix.
inline std::vector<std::string> leftovers_below(const fs::path& folder) {
    std::vector<std::string> found;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.size() >= backup_engine::TEMP_SUFFIX.size() &&
            name.compare(name.size() - backup_engine::TEMP_SUFFIX.size(), std::string::npos,
                         backup_engine::TEMP_SUFFIX) == 0) {
            found.push_back(it->path().string());
        }
    }
    return found;
}

// The versions of the latest copy's files (relative to root/<alias>) that a destination must
// never lose: each is either still in the latest copy under its name or somewhere in the
// archive. Returns a line per lost version.
inline std::vector<std::string> lost_versions(const fs::path& root, const Contents& previous) {
    const Contents latest = contents_below(root / ALIAS);
    std::multiset<std::string> archived;
    for (auto& [path, bytes] : contents_below(root / destination::ARCHIVE_DIRNAME)) {
        archived.insert(std::move(bytes));
    }
    std::vector<std::string> lost;
    for (const auto& [path, bytes] : previous) {
        const auto kept = latest.find(path);
        if ((kept == latest.end() || kept->second != bytes) && archived.count(bytes) == 0) {
            lost.push_back(path + " (" + std::to_string(bytes.size()) + " bytes)");
        }
    }
    return lost;
}

// The files of the latest copy whose content is none of the versions their source had: each
// must equal its version in `before` or in `after` (a missing entry means no such version).
inline std::vector<std::string> foreign_contents(const fs::path& root, const Contents& before,
                                                 const Contents& after) {
    std::vector<std::string> foreign;
    for (const auto& [path, bytes] : contents_below(root / ALIAS)) {
        if (path.size() >= backup_engine::TEMP_SUFFIX.size() &&
            path.compare(path.size() - backup_engine::TEMP_SUFFIX.size(), std::string::npos,
                         backup_engine::TEMP_SUFFIX) == 0) {
            continue;  // a copy cut short under its temporary name is never taken for the file
        }
        const auto old_version = before.find(path);
        const auto new_version = after.find(path);
        const bool is_old = old_version != before.end() && old_version->second == bytes;
        const bool is_new = new_version != after.end() && new_version->second == bytes;
        if (!is_old && !is_new) {
            foreign.push_back(path + " (" + std::to_string(bytes.size()) + " bytes)");
        }
    }
    return foreign;
}

// Copies a tree with its files' modification times, so the engine takes the copy's files as
// the same files (std::filesystem::copy would stamp them with the time of the copy).
inline void copy_tree(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator();
         ++it) {
        const fs::path target = to / it->path().lexically_relative(from);
        if (it->is_directory()) {
            fs::create_directories(target);
        } else if (it->is_regular_file()) {
            fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing);
            fs::last_write_time(target, fs::last_write_time(it->path()));
        }
    }
}

// A job of one source folder, kept forever (no archive day is old enough to go by age).
inline Job make_job(const fs::path& destination, const fs::path& source) {
    Job job;
    job.id = JOB_ID;
    job.name = "Fault suite";
    job.destination = destination.string();
    job.retention_days = 0;
    job.sources.push_back({source.string(), ALIAS});
    return job;
}

inline std::string job_text(const Job& job) {
    nlohmann::json text = {{"id", job.id},
                           {"name", job.name},
                           {"destination", job.destination},
                           {"retention_days", job.retention_days},
                           {"sources", nlohmann::json::array()}};
    for (const auto& source : job.sources) {
        text["sources"].push_back({{"path", source.path}, {"alias", source.alias}});
    }
    return text.dump(2);
}

// A tmpfs mounted on `folder` for the life of the object; unmounted (lazily, so a test that
// failed with a file still open cannot keep it) when it ends. `mounted()` is false when this
// process may not mount (not root, or no mount rights in this container).
class Tmpfs {
  public:
    Tmpfs(const fs::path& folder, const std::string& options) : folder_(folder) {
        fs::create_directories(folder_);
        mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", 0, options.c_str()) == 0;
        if (!mounted_) {
            why_ = std::string("mount -t tmpfs -o ") + options + " failed: " + std::strerror(errno);
        }
    }
    ~Tmpfs() {
        if (mounted_) {
            ::umount2(folder_.c_str(), MNT_DETACH);
        }
    }
    Tmpfs(const Tmpfs&) = delete;
    Tmpfs& operator=(const Tmpfs&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why_not() const { return why_; }
    // Remounts read-only or read-write again; false when the system refuses.
    bool set_read_only(bool read_only) {
        return ::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | (read_only ? MS_RDONLY : 0),
                       nullptr) == 0;
    }
    // Remounts with other size options (size=, nr_inodes=); false when the system refuses.
    bool resize(const std::string& options) {
        return ::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT, options.c_str()) == 0;
    }
    // Detaches the file system at once, as a disk pulled out; false when the system refuses.
    bool detach() {
        if (!mounted_) {
            return false;
        }
        mounted_ = ::umount2(folder_.c_str(), MNT_DETACH) != 0;
        return !mounted_;
    }

  private:
    fs::path folder_;
    bool mounted_ = false;
    std::string why_;
};

// A child process started with `args`, its standard output and error going to files.
class Child {
  public:
    Child(const std::vector<std::string>& args, const fs::path& out, const fs::path& err) {
        std::vector<std::string> text = args;
        std::vector<char*> argv;
        for (auto& arg : text) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }

    // SIGKILL at once; true when the process was still running (the kill landed mid-way).
    bool kill_now() {
        const bool running = ::waitpid(pid_, &status_, WNOHANG) == 0;
        if (running) {
            ::kill(pid_, SIGKILL);
        } else {
            reaped_ = true;
        }
        return running;
    }

    // The exit status, or -1 when killed by a signal or not started.
    int wait() {
        if (pid_ > 0 && !reaped_) {
            while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
            }
            reaped_ = true;
        }
        return pid_ > 0 && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }

  private:
    pid_t pid_ = -1;
    int status_ = 0;
    bool reaped_ = false;
};

}  // namespace strandkeep::faults
