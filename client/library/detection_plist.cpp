#include <plist/plist.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/library/detection.h"
#include "core/fs.h"
#include "core/text.h"

namespace lt::library {

namespace {

// The binary reader recurses once per nesting level and checks each level against all those
// above it: a small file of deeply nested arrays takes minutes and then overflows the stack.
// Real Info.plist files hold a few hundred objects.
constexpr std::uint64_t max_binary_objects = 10'000;
// The reader builds one node per reference, so an object that several containers hold is built
// once for each. Writers share equal strings and numbers that way, so sharing is allowed, but
// arrays that each hold the one before twice grow as 2^n: a file of a few hundred bytes would
// become billions of nodes.
constexpr std::uint64_t max_binary_nodes = 50'000;

// The object table of a binary property list, enough to follow references without building
// anything. Every read is bounds-checked against the file.
class BinaryObjects {
public:
    static std::optional<BinaryObjects> open(std::string_view bytes) {
        constexpr std::size_t header = 8, trailer = 32;
        if (bytes.size() < header + trailer)
            return std::nullopt;
        BinaryObjects table(bytes);
        const std::size_t t = bytes.size() - trailer;
        table.offset_size_ = static_cast<unsigned char>(bytes[t + 6]);
        table.ref_size_ = static_cast<unsigned char>(bytes[t + 7]);
        auto count = table.number(t + 8, 8);
        auto top = table.number(t + 16, 8);
        auto offsets_at = table.number(t + 24, 8);
        if (!count || !top || !offsets_at || table.offset_size_ < 1 || table.offset_size_ > 8 ||
            table.ref_size_ < 1 || table.ref_size_ > 8 || *count == 0 ||
            *count > max_binary_objects || *top >= *count || *offsets_at < header ||
            *offsets_at > t || (t - *offsets_at) / table.offset_size_ < *count)
            return std::nullopt;
        table.count_ = *count;
        table.top_ = *top;
        table.objects_end_ = *offsets_at;
        table.offsets_at_ = *offsets_at;
        return table;
    }

    std::uint64_t count() const { return count_; }
    std::uint64_t top() const { return top_; }

    /// The objects `object` refers to (a dictionary's keys and values alike), or none when its
    /// bytes don't hold together.
    std::optional<std::vector<std::uint64_t>> children(std::uint64_t object) const {
        auto at = number(offsets_at_ + object * offset_size_, offset_size_);
        if (!at || *at < 8 || *at >= objects_end_)
            return std::nullopt;
        const auto marker = static_cast<unsigned char>(bytes_[*at]);
        const unsigned type = marker >> 4;
        std::uint64_t per_entry = 0;
        if (type == 0xA || type == 0xB || type == 0xC)
            per_entry = 1;  // arrays and sets
        else if (type == 0xD)
            per_entry = 2;  // dictionaries: the keys, then the values
        if (per_entry == 0)
            return std::vector<std::uint64_t>{};
        std::uint64_t entries = marker & 0xF;
        std::uint64_t refs_at = *at + 1;
        if (entries == 0xF) {
            // The count follows as an integer object: 0x1n and 2^n bytes.
            if (refs_at >= objects_end_)
                return std::nullopt;
            const auto int_marker = static_cast<unsigned char>(bytes_[refs_at]);
            if ((int_marker >> 4) != 0x1 || (int_marker & 0xF) > 3)
                return std::nullopt;
            const std::size_t size = std::size_t{1} << (int_marker & 0xF);
            auto n = number(refs_at + 1, size);
            if (!n)
                return std::nullopt;
            entries = *n;
            refs_at += 1 + size;
        }
        if (entries > (objects_end_ - std::min(refs_at, objects_end_)) / ref_size_ / per_entry)
            return std::nullopt;
        std::vector<std::uint64_t> refs;
        refs.reserve(entries * per_entry);
        for (std::uint64_t i = 0; i < entries * per_entry; ++i) {
            auto ref = number(refs_at + i * ref_size_, ref_size_);
            if (!ref || *ref >= count_)
                return std::nullopt;
            refs.push_back(*ref);
        }
        return refs;
    }

private:
    explicit BinaryObjects(std::string_view bytes) : bytes_(bytes) {}

    // A big-endian number of `size` bytes at `at`.
    std::optional<std::uint64_t> number(std::uint64_t at, std::size_t size) const {
        if (at > bytes_.size() || bytes_.size() - at < size)
            return std::nullopt;
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < size; ++i)
            value = (value << 8) | static_cast<unsigned char>(bytes_[at + i]);
        return value;
    }

    std::string_view bytes_;
    std::size_t offset_size_ = 0, ref_size_ = 0;
    std::uint64_t count_ = 0, top_ = 0, objects_end_ = 0, offsets_at_ = 0;
};

/// Whether the tree the reader would build from a binary property list stays within
/// `max_binary_nodes`: counts the nodes by following the references, each object once, without
/// building anything. False also for a reference cycle or a table that doesn't hold together.
bool binary_plist_within_budget(std::string_view bytes) {
    auto table = BinaryObjects::open(bytes);
    if (!table)
        return false;
    enum class State : std::uint8_t { unseen, open, done };
    std::vector<State> state(table->count(), State::unseen);
    std::vector<std::uint64_t> nodes(table->count(), 0);  // of each finished object's tree
    struct Frame {
        std::uint64_t object;
        std::vector<std::uint64_t> children;
        std::size_t next = 0;
        std::uint64_t nodes = 1;
    };
    // An explicit stack: nesting as deep as the object count must not use up the thread's.
    std::vector<Frame> stack;
    auto enter = [&](std::uint64_t object) {
        auto children = table->children(object);
        if (!children)
            return false;
        state[object] = State::open;
        stack.push_back(Frame{object, std::move(*children)});
        return true;
    };
    if (!enter(table->top()))
        return false;
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next == frame.children.size()) {
            state[frame.object] = State::done;
            nodes[frame.object] = frame.nodes;
            const std::uint64_t finished = frame.nodes;
            stack.pop_back();
            if (!stack.empty()) {
                stack.back().nodes += finished;
                if (stack.back().nodes > max_binary_nodes)
                    return false;
            }
            continue;
        }
        const std::uint64_t child = frame.children[frame.next++];
        if (state[child] == State::open)
            return false;  // a container that holds itself
        if (state[child] == State::done) {
            frame.nodes += nodes[child];
            if (frame.nodes > max_binary_nodes)
                return false;
        } else if (!enter(child)) {
            return false;
        }
    }
    return nodes[table->top()] <= max_binary_nodes;
}

struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

std::optional<std::string> version_value(plist_t dict, const char* key) {
    plist_t node = plist_dict_get_item(dict, key);
    if (!node || plist_get_node_type(node) != PLIST_STRING)
        return std::nullopt;
    std::uint64_t length = 0;
    const char* text = plist_get_string_ptr(node, &length);
    if (!text)
        return std::nullopt;
    std::string_view trimmed = trim_white(std::string_view(text, length));
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

}  // namespace

std::optional<std::string> bundle_version(const std::filesystem::path& path) {
    // A bundle may hold links of its own, so the name may be one; whatever it leads to must be
    // a small regular file.
    auto bytes = read_small_file(path, max_plist_size, Links::follow);
    if (!bytes || bytes->empty())
        return std::nullopt;
    plist_t root = nullptr;
    const auto length = static_cast<std::uint32_t>(bytes->size());
    if (std::string_view(*bytes).starts_with("bplist00")) {
        if (!binary_plist_within_budget(*bytes))
            return std::nullopt;
        plist_from_bin(bytes->data(), length, &root);
    } else {
        plist_from_xml(bytes->data(), length, &root);
    }
    PlistPtr owner(root);
    if (!root || plist_get_node_type(root) != PLIST_DICT)
        return std::nullopt;
    if (auto version = version_value(root, "CFBundleShortVersionString"))
        return version;
    return version_value(root, "CFBundleVersion");
}

}  // namespace lt::library
