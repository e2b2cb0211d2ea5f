/*
 * Copies path texts into large shared blocks and keeps one fixed-size slot per entry that points
 * into them. Adding checks neither order nor duplicates; sealing orders the slots and drops
 * repeated paths, which the binary search in the lookup relies on. Views handed out stay usable
 * only while the blocks live.
 */
#include "core/listing.h"

#include <algorithm>
#include <stdexcept>

namespace strandkeep::listing {

std::string_view Listing::store(std::string_view prefix, std::string_view path) {
    constexpr std::size_t BLOCK = 256 * 1024;
    const std::size_t need = prefix.size() + path.size();
    // A slot holds its length in 32 bits, so a longer text is refused before the cast in `add`
    // could cut it.
    if (need > UINT32_MAX) {
        throw std::length_error("path too long for a listing");
    }
    // Existing blocks are never resized, so pointers into them stay valid; the last one's unused
    // tail is given up. A text over 256 KiB gets a block of its own size.
    if (blocks_.empty() || block_used_ + need > block_size_) {
        block_size_ = std::max(BLOCK, need);
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(block_size_));
        block_used_ = 0;
    }
    char* at = blocks_.back().get() + block_used_;
    // std::copy, not memcpy: an empty prefix may have no storage at all (a null pointer).
    std::copy(path.begin(), path.end(), std::copy(prefix.begin(), prefix.end(), at));
    block_used_ += need;
    return {at, need};
}

void Listing::add(std::string_view path, FileInfo info, std::uint32_t tag, std::string_view prefix) {
    const std::string_view text = store(prefix, path);
    slots_.push_back(Slot{text.data(), static_cast<std::uint32_t>(text.size()), tag, info.size, info.mtime});
}

void Listing::seal() {
    const auto view = [](const Slot& s) { return std::string_view(s.text, s.length); };
    const auto before = [&](const Slot& a, const Slot& b) {
        const int order = view(a).compare(view(b));
        return order != 0 ? order < 0 : a.tag < b.tag;
    };
    // The walks deliver their entries in order; only several sources need the sort.
    if (!std::is_sorted(slots_.begin(), slots_.end(), before)) {
        std::sort(slots_.begin(), slots_.end(), before);
    }
    // Of equal paths keep the last, which has the highest tag.
    std::size_t kept = 0;
    // With tags 0 and 2 on one path, the slot tagged 0 sees an equal neighbour and is skipped.
    // `kept` never passes `i`, so no unread slot is overwritten.
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (i + 1 < slots_.size() && view(slots_[i]) == view(slots_[i + 1])) {
            continue;
        }
        slots_[kept++] = slots_[i];
    }
    slots_.resize(kept);
}

Listing::Entry Listing::operator[](std::size_t index) const {
    const Slot& s = slots_[index];
    return Entry{std::string_view(s.text, s.length), FileInfo{s.size, s.mtime}, s.tag};
}

std::optional<FileInfo> Listing::find(std::string_view path) const {
    const auto it = std::lower_bound(slots_.begin(), slots_.end(), path, [](const Slot& s, std::string_view p) {
        return std::string_view(s.text, s.length) < p;
    });
    // The search yields the first slot not below `path`, which may hold a different path.
    if (it == slots_.end() || std::string_view(it->text, it->length) != path) {
        return std::nullopt;
    }
    return FileInfo{it->size, it->mtime};
}

}  // namespace strandkeep::listing
