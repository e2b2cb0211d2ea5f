#include "core/dest_folders.h"

#include "base/path_text.h"
#include "core/destination.h"

namespace strandkeep::dest_folders {

namespace fs = std::filesystem;

namespace {
// Windows takes "/" as well as its own separator, and callers' paths may mix them.
#ifdef _WIN32
constexpr std::string_view SEPARATORS = "\\/";
#else
constexpr std::string_view SEPARATORS = "/";
#endif
}  // namespace

bool is_link_in_the_way(const std::error_code& error) { return error == std::errc::too_many_symbolic_link_levels; }

void FolderChain::release() {
    names_.clear();
    folders_.clear();
}

const file_io::Folder* FolderChain::open_root(std::error_code& error, fs::path& failed) {
    file_io::Folder root(root_, true);
    if (!root.ok()) {
        error = root.error();
        failed = root_;
        return nullptr;
    }
    folders_.push_back(std::move(root));
    return &folders_.back();
}

const file_io::Folder* FolderChain::open(std::string_view relative, std::error_code& error, fs::path& failed) {
    // A root path that leads elsewhere now (the disk unplugged, another mounted there) must
    // not be written through the folders still held on the old one.
    if (!folders_.empty() && !folders_.front().is_at(root_)) {
        release();
    }
    if (folders_.empty() && open_root(error, failed) == nullptr) {
        return nullptr;
    }
    std::size_t held = 0;  // levels of `relative` that the chain holds already
    bool matching = true;
    std::size_t position = 0;
    while (position < relative.size()) {
        const std::size_t cut = relative.find_first_of(SEPARATORS, position);
        const std::string_view name =
            relative.substr(position, cut == std::string_view::npos ? std::string_view::npos : cut - position);
        position = cut == std::string_view::npos ? relative.size() : cut + 1;
        if (name.empty() || name == ".") {
            continue;
        }
        if (matching && held < names_.size() && names_[held] == name) {
            ++held;
            continue;
        }
        if (matching) {
            matching = false;
            names_.resize(held);
            folders_.erase(folders_.begin() + static_cast<std::ptrdiff_t>(held) + 1, folders_.end());
        }
        if (name == "..") {
            error = std::make_error_code(std::errc::invalid_argument);
            failed = folders_.back().path() / path_text::from_text(name);
            return nullptr;
        }
        file_io::Folder next = file_io::Folder::open_or_create(folders_.back(), name, error, false);
        if (!next.ok() && error == std::errc::no_such_file_or_directory) {
            // Folders are only ever created below a root that still holds its marker.
            if (!folders_.front().has(destination::MARKER_NAME)) {
                error = std::make_error_code(std::errc::no_such_file_or_directory);
                failed = root_;
                return nullptr;
            }
            next = file_io::Folder::open_or_create(folders_.back(), name, error, true);
        }
        if (!next.ok()) {
            failed = next.path();
            return nullptr;
        }
        names_.emplace_back(name);
        folders_.push_back(std::move(next));
    }
    if (matching) {
        names_.resize(held);
        folders_.erase(folders_.begin() + static_cast<std::ptrdiff_t>(held) + 1, folders_.end());
    }
    error.clear();
    return &folders_.back();
}

}  // namespace strandkeep::dest_folders
