// The folders of a destination that a run writes in, held open from the root down, so that
// nothing is ever written through a link below the root: each level is opened relative to the
// one above without following a link (or created there), and files are created and renamed
// relative to the open folder that holds them. A link put in the way, before the run or during
// it, is refused rather than entered. The root itself may be a link: it is the path the user
// chose.
// A run writes folder after folder in listing order, so the chain of the previous file is kept
// and only the levels that differ are opened: one chain for the latest copy, one for the
// archive.
// Thread-safety: one thread at a time per chain.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/file_io.h"

namespace strandkeep::dest_folders {

// The open folders from a destination root down to the folder last asked for.
class FolderChain {
public:
    explicit FolderChain(std::filesystem::path root) : root_(std::move(root)) {}

    // The open folder `relative` below the root (UTF-8 names joined by the system's separators;
    // empty for the root itself), opening or creating the levels the chain does not hold yet.
    // Never creates the root, and creates nothing below a root that lacks its marker file (the
    // disk was swapped for another answering to the same path). A root path that now leads to
    // another folder than the held one (an unplugged disk) starts the chain over.
    // On failure returns nullptr with `error` and `failed` (the level concerned) set; a link
    // in the way gives std::errc::too_many_symbolic_link_levels.
    const file_io::Folder* open(std::string_view relative, std::error_code& error, std::filesystem::path& failed);

    // Closes every held folder (on Windows they are held against deletion: the run's pruning
    // comes after).
    void release();

    const std::filesystem::path& root() const { return root_; }

private:
    const file_io::Folder* open_root(std::error_code& error, std::filesystem::path& failed);

    std::filesystem::path root_;
    std::vector<std::string> names_;        // the held levels below the root
    std::vector<file_io::Folder> folders_;  // the root, then one per name
};

// The two chains of one run.
struct RunFolders {
    explicit RunFolders(const std::filesystem::path& root) : latest(root), archive(root) {}
    FolderChain latest;
    FolderChain archive;
};

// Whether an error of `FolderChain::open` says that a link is in the way.
bool is_link_in_the_way(const std::error_code& error);

}  // namespace strandkeep::dest_folders
