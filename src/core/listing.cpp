#include "core/listing.h"

#include <algorithm>
#include <compare>
#include <cstddef>
#include <iterator>
#include <stdexcept>

namespace strandkeep::listing {

std::string_view Listing::store(std::string_view prefix, std::string_view path) {
    constexpr std::size_t BLOCK = 256 * 1024;
    const std::size_t need = prefix.size() + path.size();
    if (need > UINT32_MAX) {
        throw std::length_error("path too long for a listing");
    }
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

// A random-access iterator over a listing's slots, as std::sort takes one.
class Listing::SlotIterator {
public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = Slot;
    using difference_type = std::ptrdiff_t;
    using pointer = Slot*;
    using reference = Slot&;

    SlotIterator() = default;
    SlotIterator(Listing* listing, difference_type index) : listing_(listing), index_(index) {}

    reference operator*() const { return listing_->slot(static_cast<std::size_t>(index_)); }
    pointer operator->() const { return &**this; }
    reference operator[](difference_type n) const { return *(*this + n); }
    SlotIterator& operator++() {
        ++index_;
        return *this;
    }
    SlotIterator operator++(int) {
        SlotIterator old = *this;
        ++index_;
        return old;
    }
    SlotIterator& operator--() {
        --index_;
        return *this;
    }
    SlotIterator operator--(int) {
        SlotIterator old = *this;
        --index_;
        return old;
    }
    SlotIterator& operator+=(difference_type n) {
        index_ += n;
        return *this;
    }
    SlotIterator& operator-=(difference_type n) {
        index_ -= n;
        return *this;
    }
    friend SlotIterator operator+(SlotIterator it, difference_type n) { return it += n; }
    friend SlotIterator operator+(difference_type n, SlotIterator it) { return it += n; }
    friend SlotIterator operator-(SlotIterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const SlotIterator& a, const SlotIterator& b) {
        return a.index_ - b.index_;
    }
    friend bool operator==(const SlotIterator& a, const SlotIterator& b) {
        return a.index_ == b.index_;
    }
    friend auto operator<=>(const SlotIterator& a, const SlotIterator& b) {
        return a.index_ <=> b.index_;
    }

private:
    Listing* listing_ = nullptr;
    difference_type index_ = 0;
};

void Listing::add(std::string_view path, FileInfo info, std::uint32_t tag,
                  std::string_view prefix) {
    const std::string_view text = store(prefix, path);
    if (count_ == chunks_.size() * CHUNK_SLOTS) {
        chunks_.push_back(std::make_unique_for_overwrite<Slot[]>(CHUNK_SLOTS));
    }
    slot(count_++) =
        Slot{text.data(), static_cast<std::uint32_t>(text.size()), tag, info.size, info.mtime};
}

void Listing::seal() {
    const auto view = [](const Slot& s) { return std::string_view(s.text, s.length); };
    const auto before = [&](const Slot& a, const Slot& b) {
        const int order = view(a).compare(view(b));
        return order != 0 ? order < 0 : a.tag < b.tag;
    };
    // The walks deliver their entries in order; only several sources need the sort.
    const SlotIterator first(this, 0);
    const SlotIterator last(this, static_cast<std::ptrdiff_t>(count_));
    if (!std::is_sorted(first, last, before)) {
        std::sort(first, last, before);
    }
    // Of equal paths keep the last, which has the highest tag.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count_; ++i) {
        if (i + 1 < count_ && view(slot(i)) == view(slot(i + 1))) {
            continue;
        }
        slot(kept++) = slot(i);
    }
    count_ = kept;
    chunks_.resize((kept + CHUNK_SLOTS - 1) >> CHUNK_SHIFT);
}

Listing::Entry Listing::operator[](std::size_t index) const {
    const Slot& s = slot(index);
    return Entry{std::string_view(s.text, s.length), FileInfo{s.size, s.mtime}, s.tag};
}

std::optional<FileInfo> Listing::find(std::string_view path) const {
    std::size_t low = 0;
    std::size_t high = count_;
    while (low < high) {  // the first slot not before `path`
        const std::size_t middle = low + (high - low) / 2;
        const Slot& s = slot(middle);
        if (std::string_view(s.text, s.length) < path) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    if (low == count_ || std::string_view(slot(low).text, slot(low).length) != path) {
        return std::nullopt;
    }
    const Slot& found = slot(low);
    return FileInfo{found.size, found.mtime};
}

}  // namespace strandkeep::listing
