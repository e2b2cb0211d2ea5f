// The compact file listings of a backup run: the copy plan (every source file under its plan
// key) and the destination listing (every file of the latest copy), each a map from relative
// path text to size and modification time. A tree of a million files and more is held in
// memory at once, so a listing keeps no heap object per entry, and each entry takes a 4-byte
// slot plus one packed record of a few bytes beside its path text.
// Thread-safety: no shared state; a Listing is built and read by one thread at a time (it may
// be handed to another thread between the two, as the run's helper thread does). A sealed
// listing changes nothing when read, so several threads may read it at once.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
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
// blocks and stay where they are until the listing goes. Movable, not copyable. Lookups are
// valid only after `seal`.
class Listing {
public:
    struct Entry {
        std::string_view path;
        FileInfo info;
        std::uint32_t tag = 0;  // caller's number; the copy plan keeps the source's index here
    };

    // The bytes of records a listing can address with its 4-byte slots: 4 GiB, some 100 million
    // entries of 30-byte paths. `add` refuses an entry beyond it.
    static constexpr std::uint64_t RECORD_SPACE = std::uint64_t{1} << 32;

    Listing() = default;
    // A listing that addresses only `record_space` bytes (at most RECORD_SPACE), so that a test
    // can reach the end of the space with little data.
    explicit Listing(std::uint64_t record_space);
    Listing(Listing&& other) noexcept;
    Listing& operator=(Listing&& other) noexcept;
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;
    ~Listing() = default;

    // Appends an entry; `prefix` is written in front of `path` (the plan's "alias/"). Throws
    // std::length_error, leaving the listing as it was, when the entry does not fit in the
    // record space.
    void add(std::string_view path, FileInfo info, std::uint32_t tag = 0, std::string_view prefix = {});
    // Sorts by path; of equal paths only the one with the highest tag stays.
    void seal();

    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    Entry operator[](std::size_t index) const { return entry_of(slot(index)); }
    std::optional<FileInfo> find(std::string_view path) const;

private:
    // Where an entry's record starts in the record space. A record is the path's length, the path
    // text, the tag and the size (each number a variable-length integer) and the 8 bytes of the
    // time's double as given, so that times compare exactly as they did when read from the file
    // system. The sort reads only the length and the text.
    using Slot = std::uint32_t;
    class SlotIterator;  // over the chunks, for the sort in `seal`

    // The slots lie in chunks of CHUNK_SLOTS: the listing grows without moving what it holds (no
    // doubled peak, as a growing vector would have), allocates once per CHUNK_SLOTS entries, and
    // finds a slot by a shift and a mask.
    static constexpr std::size_t CHUNK_SHIFT = 10;
    static constexpr std::size_t CHUNK_SLOTS = std::size_t{1} << CHUNK_SHIFT;
    // The record space is cut into windows of WINDOW bytes, each mapped to the memory that holds
    // it; a record lies whole in one block, and a record longer than a window gets a block of its
    // own that spans several windows.
    static constexpr std::size_t WINDOW_SHIFT = 18;
    static constexpr std::size_t WINDOW = std::size_t{1} << WINDOW_SHIFT;

    Slot& slot(std::size_t index) { return chunks_[index >> CHUNK_SHIFT][index & (CHUNK_SLOTS - 1)]; }
    const Slot& slot(std::size_t index) const { return chunks_[index >> CHUNK_SHIFT][index & (CHUNK_SLOTS - 1)]; }
    const char* record(Slot at) const { return windows_[at >> WINDOW_SHIFT] + (at & (WINDOW - 1)); }
    // The path of a record; inline, as the sort and the searches read nothing else.
    std::string_view path_of(Slot at) const {
        const char* const start = record(at);
        const auto first = static_cast<unsigned char>(*start);
        return first < 0x80 ? std::string_view(start + 1, first) : long_path_at(start);
    }
    static std::string_view long_path_at(const char* start);  // a length of more than one byte
    static std::uint32_t tag_of(std::string_view path);        // the tag after a record's path
    Entry entry_of(Slot at) const {
        const std::string_view path = path_of(at);
        const char* tail = path.data() + path.size();
        const std::uint32_t tag = static_cast<std::uint32_t>(varint_at(tail));
        const auto size = static_cast<std::int64_t>(varint_at(tail));
        std::uint64_t time_bits = 0;
        std::memcpy(&time_bits, tail, sizeof time_bits);
        return Entry{path, FileInfo{size, std::bit_cast<double>(time_bits)}, tag};
    }
    // Reads a variable-length integer (7 bits a byte, low bits first) and moves past it.
    static std::uint64_t varint_at(const char*& at) {
        auto byte = static_cast<unsigned char>(*at++);
        std::uint64_t value = byte & 0x7fu;
        for (unsigned shift = 7; byte >= 0x80; shift += 7) {
            byte = static_cast<unsigned char>(*at++);
            value |= std::uint64_t{byte & 0x7fu} << shift;
        }
        return value;
    }
    char* reserve(std::size_t need);

    std::vector<std::unique_ptr<Slot[]>> chunks_;
    std::size_t count_ = 0;
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::vector<char*> windows_;  // the memory of each window of the record space
    std::uint64_t used_ = 0;      // where the next record goes in the record space
    std::uint64_t record_space_ = RECORD_SPACE;
};

}  // namespace strandkeep::listing
