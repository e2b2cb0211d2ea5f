// The compact file listings of a backup run: the copy plan (every source file under its plan
// key) and the destination listing (every file of the latest copy), each a map from relative
// path text to size and modification time. A tree of a million files and more is held in
// memory at once, so a listing keeps no heap object per entry.
// Thread-safety: no shared state; a Listing is built and read by one thread at a time (it may
// be handed to another thread between the two, as the run's helper thread does).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace strandkeep::listing {

// Size and modification time (seconds since the epoch, with the file system's fraction).
struct FileInfo {
    std::int64_t size = 0;
    double mtime = 0.0;
    bool operator==(const FileInfo&) const = default;
};

// A map from relative path text to FileInfo, built by appending and then sealed (sorted in
// ascending code-point order of the path, duplicates resolved). The texts live in shared
// blocks. Movable, not copyable. Lookups are valid only after `seal`.
class Listing {
public:
    struct Entry {
        std::string_view path;
        FileInfo info;
        std::uint32_t tag = 0;  // caller's number; the copy plan keeps the source's index here
    };

    Listing() = default;
    Listing(Listing&&) noexcept = default;
    Listing& operator=(Listing&&) noexcept = default;
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;

    // Appends an entry; `prefix` is written in front of `path` (the plan's "alias/").
    void add(std::string_view path, FileInfo info, std::uint32_t tag = 0, std::string_view prefix = {});
    // Sorts by path; of equal paths only the one with the highest tag stays.
    void seal();

    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    Entry operator[](std::size_t index) const;
    std::optional<FileInfo> find(std::string_view path) const;

private:
    struct Slot {
        const char* text;
        std::uint32_t length;
        std::uint32_t tag;
        std::int64_t size;
        double mtime;
    };
    class SlotIterator;  // over the chunks, for the sort in `seal`

    // The slots lie in chunks of CHUNK_SLOTS: the listing grows without moving what it holds (no
    // doubled peak, as a growing vector would have), allocates once per CHUNK_SLOTS entries, and
    // finds a slot by a shift and a mask.
    static constexpr std::size_t CHUNK_SHIFT = 10;
    static constexpr std::size_t CHUNK_SLOTS = std::size_t{1} << CHUNK_SHIFT;
    Slot& slot(std::size_t index) { return chunks_[index >> CHUNK_SHIFT][index & (CHUNK_SLOTS - 1)]; }
    const Slot& slot(std::size_t index) const { return chunks_[index >> CHUNK_SHIFT][index & (CHUNK_SLOTS - 1)]; }
    std::string_view store(std::string_view prefix, std::string_view path);

    std::vector<std::unique_ptr<Slot[]>> chunks_;
    std::size_t count_ = 0;
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t block_used_ = 0;
    std::size_t block_size_ = 0;
};

}  // namespace strandkeep::listing
