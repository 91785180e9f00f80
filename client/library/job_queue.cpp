/*
 * Turns the queue's rows into the records of jobs.json and back again. job_records pairs each
 * download row with the kind of its job, taken from whichever of the running job, the stopped map
 * or the queue holds it, and job_records_text flattens each kind into the "reason" and "verified"
 * keys of a JobLine. parse_job_records rebuilds JobRecords from those same lines, and
 * restore_job_records puts them back only as stopped rows, never as runnable jobs. carried_on
 * settles the kind a Resume or Retry takes from its stopped row.
 */
#include "client/library/job_queue.h"

#include <algorithm>
#include <utility>

#include "core/json/json.h"
#include "core/product_id.h"

namespace lt::library {

std::string_view reason_text(JobReason reason) {
    switch (reason) {
        case JobReason::install:
            return "install";
        case JobReason::verify:
            return "verify";
        case JobReason::format_change:
            return "format change";
        case JobReason::shortcut_change:
            return "shortcut change";
        case JobReason::auto_update:
            return "auto-update";
        case JobReason::update_before_launch:
            return "update before launch";
    }
    // Reached only when `reason` holds a value outside the enumerators, since every one of them
    // returns above; such a value then reads as "install".
    return "install";
}

bool job_pending_for(const JobQueue& jobs, std::string_view slug) {
    if (jobs.running && jobs.running->slug == slug)
        return true;
    return std::any_of(jobs.queue.begin(), jobs.queue.end(),
                       [&](const Job& job) { return job.slug == slug; });
}

// Only a plain install request takes on the stopped kind; any other asked reason is returned
// untouched. Example: a verify stopped after its check ran is {verify, true}, so a Resume asking
// {install, false} becomes {verify, true} and carries on with the repair. A stopped auto_update
// leaves the install as asked.
Job carried_on(Job asked, const JobKind& stopped) {
    if (asked.kind.reason != JobReason::install)
        return asked;
    switch (stopped.reason) {
        case JobReason::verify:
        case JobReason::format_change:
        case JobReason::shortcut_change:
            asked.kind = stopped;
            break;
        // An update the launcher or a launch asked for is the user's install now.
        case JobReason::install:
        case JobReason::auto_update:
        case JobReason::update_before_launch:
            break;
    }
    return asked;
}

std::vector<JobRecord> job_records(const JobQueue& jobs) {
    std::vector<JobRecord> records;
    records.reserve(jobs.downloads.size());
    for (const auto& entry : jobs.downloads) {
        const std::string& slug = entry.first;
        // The record starts out with the default kind {install, false}, which a row with no
        // running, stopped or queued job keeps. The running job is looked at first, so it wins
        // over a stopped entry or a queued job for the same slug.
        JobRecord record{entry.second};
        if (jobs.running && jobs.running->slug == slug) {
            record.kind = jobs.running->kind;
        } else if (auto stopped = jobs.stopped.find(slug); stopped != jobs.stopped.end()) {
            record.kind = stopped->second;
        } else if (auto queued = std::find_if(jobs.queue.begin(), jobs.queue.end(),
                                              [&](const Job& job) { return job.slug == slug; });
                   queued != jobs.queue.end()) {
            record.kind = queued->kind;
        }
        records.push_back(std::move(record));
    }
    // `downloads` is an unordered_map, so its iteration order isn't fixed; sorting gives the same
    // rows the same order, and so the same text, on every write.
    std::sort(records.begin(), records.end(),
              [](const JobRecord& a, const JobRecord& b) { return a.row.slug < b.row.slug; });
    return records;
}

void restore_job_records(JobQueue& jobs, std::vector<JobRecord> records) {
    for (JobRecord& record : records) {
        const std::string slug = record.row.slug;
        // A record is skipped when its slug isn't a product id, already has a row, or has a job
        // running or queued. When `records` holds the same slug twice, the first one wins, because
        // the second then finds it in `downloads`.
        if (!is_product_id(slug) || jobs.downloads.contains(slug) || job_pending_for(jobs, slug))
            continue;
        model::DownloadEntry& row = record.row;
        // A row with an error stays failed, unpaused, with its message. Any other row, including
        // one that was running when it was saved, comes back paused.
        row.paused = !row.error;
        row.bytes_per_sec = 0;
        // Keeping the kind in `stopped` is what lets carried_on turn a later Resume or Retry into
        // the same work.
        jobs.stopped.insert_or_assign(slug, record.kind);
        jobs.downloads.insert_or_assign(slug, std::move(row));
    }
}

}  // namespace lt::library

namespace lt::json {

template <>
struct Enum<library::JobReason> {
    using E = library::JobReason;
    // These are the strings read and written as the "reason" key of jobs.json, the same text
    // reason_text gives. A reason string missing from this table doesn't read.
    static constexpr EnumEntry<E> entries[] = {{E::install, "install"},
                                               {E::verify, "verify"},
                                               {E::format_change, "format change"},
                                               {E::shortcut_change, "shortcut change"},
                                               {E::auto_update, "auto-update"},
                                               {E::update_before_launch, "update before launch"}};
};

}  // namespace lt::json

namespace lt::library {

namespace {

// A row of jobs.json as the file holds it: the job's kind as flat keys beside the row.
struct JobLine {
    model::DownloadEntry row;
    JobReason reason = JobReason::install;
    // Declared defaulted, unlike the row and the reason, which are required.
    bool verified = false;
    // Absent when the record had no stamp, and left absent when it is written back.
    std::optional<std::string> records;
};

struct JobLines {
    std::vector<JobLine> jobs;
};

}  // namespace

}  // namespace lt::library

namespace lt::json {

template <>
struct Record<library::JobLine> {
    using T = library::JobLine;
    static constexpr std::string_view name = "JobRecord";
    static constexpr auto fields = std::tuple{
        required("row", &T::row), required("reason", &T::reason),
        defaulted("verified", &T::verified), omitted_when_absent("records", &T::records)};
};

template <>
struct Record<library::JobLines> {
    using T = library::JobLines;
    static constexpr std::string_view name = "JobRecords";
    static constexpr auto fields = std::tuple{defaulted("jobs", &T::jobs)};
};

}  // namespace lt::json

namespace lt::library {

Result<std::string> job_records_text(const std::vector<JobRecord>& records) {
    JobLines lines;
    lines.jobs.reserve(records.size());
    for (const JobRecord& r : records)
        lines.jobs.push_back({r.row, r.kind.reason, r.kind.verified, r.records});
    return json::to_json(lines, json::Style::compact);
}

Result<std::vector<JobRecord>> parse_job_records(std::string_view text) {
    // A parse error is returned unchanged, and no record is built from a partly read file.
    LT_ASSIGN_OR_RETURN(JobLines parsed, json::from_json<JobLines>(text));
    std::vector<JobRecord> records;
    records.reserve(parsed.jobs.size());
    for (JobLine& line : parsed.jobs)
        records.push_back(
            {std::move(line.row), {line.reason, line.verified}, std::move(line.records)});
    return records;
}

}  // namespace lt::library
