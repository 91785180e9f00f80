#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/build_info.h"
#include "core/result.h"
#include "core/unique_fd.h"
#include "helper/turns.h"

namespace lt::helper {

/// What one helper run (or one in-process execution) did.
struct Report {
    bool ok = false;
    std::optional<std::string> error;  // the first error that stopped the plan
    bool caller_rejected = false;      // always false from the helper
    std::uint64_t placed = 0;
    std::uint64_t removed = 0;
    std::vector<std::string> notes;  // things left in place or skipped, in operation order
    bool operator==(const Report&) const = default;
};

/// Adds `other` to `into`: ok only when both are, the first error kept, counts summed, notes
/// appended.
void merge_report(Report& into, const Report& other);

/// The most report bytes the launcher reads.
inline constexpr std::size_t max_report_size = 1 << 20;

/// The fixed start of every report pipe name.
inline constexpr std::string_view report_pipe_prefix = R"(\\.\pipe\)" LT_IDENTIFIER ".helper-";

/// The prefix followed by 8 to 64 characters of 0-9, a-f, A-F and "-".
bool is_report_pipe_name(std::string_view name);

/// The report as compact JSON, at most `max_report_size` bytes: when the notes would make it
/// longer, the last ones are left out and one note says how many.
std::string serialize_report_capped(const Report& report);

/// Checks the name, then connects to the launcher's pipe, checks who listens there and writes
/// the report once. Error texts: "not a Loomtide report pipe", "can't reach Loomtide: {}",
/// "can't write: {}", "can't write: nothing was written".
[[nodiscard]] Result<void> send_report(std::string_view pipe_name, const Report& report);

/// The socket beside a report pipe on which the launcher hears how the run goes: a line of
/// JSON for each change, {"phase":"waiting"} when the run has to wait for another's and
/// {"phase":"running"} when its turn came. A launcher that doesn't listen there hears nothing,
/// and the report alone says what the run did.
std::string news_pipe_name(std::string_view report_pipe);

/// The run's news to the launcher behind `report_pipe`, which ends the wait by closing its end.
/// Only the user who started the helper (or root) is told.
class LauncherNews final : public TurnWatch {
public:
    explicit LauncherNews(std::string_view report_pipe) : report_pipe_(report_pipe) {}
    bool waiting() override;
    bool idle(std::chrono::milliseconds span) override;
    bool going() override;

private:
    bool say(std::string_view line);
    std::string report_pipe_;
    UniqueFd fd_;
};

/// Writes all of `bytes` to `fd` in pieces of at most 1 MiB.
[[nodiscard]] Result<void> write_all(int fd, std::string_view bytes);

}  // namespace lt::helper
