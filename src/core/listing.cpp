#include "core/listing.h"

#include <algorithm>
#include <bit>
#include <compare>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <utility>

namespace strandkeep::listing {

namespace {

// Variable-length integers, 7 bits a byte, low bits first: the lengths, tags and sizes of
// usual files take one to three bytes rather than four or eight.
constexpr std::size_t MAX_VARINT = 10;

char* put_varint(char* at, std::uint64_t value) {
    while (value >= 0x80) {
        *at++ = static_cast<char>(value | 0x80);
        value >>= 7;
    }
    *at++ = static_cast<char>(value);
    return at;
}

}  // namespace

Listing::Listing(std::uint64_t record_space) : record_space_(std::min(record_space, RECORD_SPACE)) {}

Listing::Listing(Listing&& other) noexcept
    : chunks_(std::move(other.chunks_)), count_(std::exchange(other.count_, 0)), blocks_(std::move(other.blocks_)),
      windows_(std::move(other.windows_)), used_(std::exchange(other.used_, 0)), record_space_(other.record_space_) {
    other.chunks_.clear();
    other.blocks_.clear();
    other.windows_.clear();
}

Listing& Listing::operator=(Listing&& other) noexcept {
    if (this != &other) {
        chunks_ = std::move(other.chunks_);
        count_ = std::exchange(other.count_, 0);
        blocks_ = std::move(other.blocks_);
        windows_ = std::move(other.windows_);
        used_ = std::exchange(other.used_, 0);
        record_space_ = other.record_space_;
        other.chunks_.clear();
        other.blocks_.clear();
        other.windows_.clear();
    }
    return *this;
}

// Room for `need` bytes in one piece of memory; `used_` is where it starts in the record space.
char* Listing::reserve(std::size_t need) {
    const std::uint64_t blocks_end = std::uint64_t{windows_.size()} * WINDOW;
    const bool fits = used_ + need <= blocks_end;
    const std::uint64_t start = fits ? used_ : blocks_end;
    if (start + need > record_space_) {
        throw std::length_error(
            "too many files for one backup: their path names fill the 4 GiB a file listing can hold; "
            "split the job's sources into several jobs");
    }
    if (!fits) {
        const std::size_t windows = std::max<std::size_t>(1, (need + WINDOW - 1) / WINDOW);
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(windows * WINDOW));
        for (std::size_t i = 0; i < windows; ++i) {
            windows_.push_back(blocks_.back().get() + i * WINDOW);
        }
        used_ = start;
    }
    return windows_[used_ >> WINDOW_SHIFT] + (used_ & (WINDOW - 1));
}

void Listing::add(std::string_view path, FileInfo info, std::uint32_t tag, std::string_view prefix) {
    const std::size_t length = prefix.size() + path.size();
    if (length > UINT32_MAX) {
        throw std::length_error("path too long for a listing");
    }
    if (count_ == chunks_.size() * CHUNK_SLOTS) {
        chunks_.push_back(std::make_unique_for_overwrite<Slot[]>(CHUNK_SLOTS));
    }
    char* const start = reserve(MAX_VARINT + MAX_VARINT + length + MAX_VARINT + sizeof(double));
    char* at = put_varint(start, length);
    // std::copy, not memcpy: an empty prefix may have no storage at all (a null pointer).
    at = std::copy(path.begin(), path.end(), std::copy(prefix.begin(), prefix.end(), at));
    at = put_varint(put_varint(at, tag), static_cast<std::uint64_t>(info.size));
    const auto time_bits = std::bit_cast<std::uint64_t>(info.mtime);
    std::memcpy(at, &time_bits, sizeof time_bits);
    at += sizeof time_bits;
    slot(count_++) = static_cast<Slot>(used_);
    used_ += static_cast<std::uint64_t>(at - start);
}

std::string_view Listing::long_path_at(const char* start) {
    const std::uint64_t length = varint_at(start);
    return {start, static_cast<std::size_t>(length)};
}

std::uint32_t Listing::tag_of(std::string_view path) {
    const char* at = path.data() + path.size();
    return static_cast<std::uint32_t>(varint_at(at));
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

void Listing::seal() {
    // The windows do not change while sorting: read through a local copy of where they are, not
    // through `this` at each comparison.
    char* const* const windows = windows_.data();
    const auto path = [windows](Slot at) {
        const char* const start = windows[at >> WINDOW_SHIFT] + (at & (WINDOW - 1));
        const auto first = static_cast<unsigned char>(*start);
        return first < 0x80 ? std::string_view(start + 1, first) : long_path_at(start);
    };
    const auto before = [&path](Slot a, Slot b) {
        const std::string_view first = path(a);
        const std::string_view second = path(b);
        const int order = first.compare(second);
        return order != 0 ? order < 0 : tag_of(first) < tag_of(second);
    };
    // The walks deliver each source's entries in order, so a plan of several sources is a few
    // sorted runs: merged, they take far fewer comparisons than a sort. Anything less ordered
    // is sorted in place.
    const SlotIterator first(this, 0);
    const SlotIterator last(this, static_cast<std::ptrdiff_t>(count_));
    constexpr std::size_t MAX_RUNS = 64;
    std::vector<SlotIterator> bounds{first};
    while (bounds.back() != last && bounds.size() <= MAX_RUNS) {
        bounds.push_back(std::is_sorted_until(bounds.back(), last, before));
    }
    if (bounds.back() != last) {
        std::sort(first, last, before);
    } else {
        while (bounds.size() > 2) {
            std::vector<SlotIterator> merged{first};
            for (std::size_t i = 2; i < bounds.size(); i += 2) {
                std::inplace_merge(bounds[i - 2], bounds[i - 1], bounds[i], before);
                merged.push_back(bounds[i]);
            }
            if (bounds.size() % 2 == 0) {  // an odd number of runs: the last waits for the next round
                merged.push_back(bounds.back());
            }
            bounds = std::move(merged);
        }
    }
    // Of equal paths keep the last, which has the highest tag. The records of the others stay
    // unused in the blocks.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count_; ++i) {
        if (i + 1 < count_ && path_of(slot(i)) == path_of(slot(i + 1))) {
            continue;
        }
        slot(kept++) = slot(i);
    }
    count_ = kept;
    chunks_.resize((kept + CHUNK_SLOTS - 1) >> CHUNK_SHIFT);
}

std::optional<FileInfo> Listing::find(std::string_view path) const {
    std::size_t low = 0;
    std::size_t high = count_;
    while (low < high) {  // the first slot not before `path`
        const std::size_t middle = low + (high - low) / 2;
        if (path_of(slot(middle)) < path) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    if (low == count_) {
        return std::nullopt;
    }
    const Entry found = entry_of(slot(low));
    if (found.path != path) {
        return std::nullopt;
    }
    return found.info;
}

}  // namespace strandkeep::listing
