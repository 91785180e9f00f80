/*
 * Keeps the process's one sink behind an atomic pointer, and its filter in two atomic levels, one
 * for own targets and one for foreign ones. set_sink and CapturingSink replace these under
 * install_mutex, while record and flush read them without a lock. A record therefore checks the
 * filter first and then loads whichever sink is current. CapturingSink saves the sink and filter
 * it displaces and puts them back when it is destroyed.
 */
#include "core/log.h"

namespace lt::log {
namespace {

// Atomic so that record and flush, called from any thread, can read it without taking
// install_mutex.
std::atomic<Sink*> current_sink{nullptr};
// Serialises replacing the sink, so a capture and the one it replaced are restored in order.
std::mutex install_mutex;

// A snapshot of both levels, which CapturingSink restores later.
Filter current_filter() {
    return {detail::own_max.load(), detail::foreign_max.load()};
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::error:
            return "ERROR";
        case Level::warn:
            return "WARN";
        case Level::info:
            return "INFO";
        case Level::debug:
            return "DEBUG";
        case Level::trace:
            return "TRACE";
        // off, and any value outside the enum, fall through to "OFF".
        case Level::off:
            break;
    }
    return "OFF";
}

Sink* set_sink(Sink* sink, Filter filter) {
    std::scoped_lock lock(install_mutex);
    // Without a sink every record is turned away at the filter, whatever filter was asked for.
    if (sink == nullptr)
        filter = {Level::off, Level::off};
    // Filters first when closing, sink first when opening: no record passes without a sink.
    detail::own_max.store(Level::off);
    detail::foreign_max.store(Level::off);
    Sink* previous = current_sink.exchange(sink, std::memory_order_acq_rel);
    detail::own_max.store(filter.own);
    detail::foreign_max.store(filter.foreign);
    return previous;
}

void record(Level level, std::string_view target, std::string_view message) {
    // Checked again here because record is also called directly, not only through the macros.
    if (!enabled(level, target))
        return;
    // The sink may have been removed since the check; the record is then dropped.
    if (Sink* sink = current_sink.load(std::memory_order_acquire))
        sink->write(level, target, message);
}

void flush() {
    if (Sink* sink = current_sink.load(std::memory_order_acquire))
        sink->flush();
}

CapturingSink::CapturingSink() {
    std::scoped_lock lock(install_mutex);
    previous_filter_ = current_filter();
    // The capture takes over before the levels open to trace, the order set_sink keeps when
    // opening.
    previous_ = current_sink.exchange(this, std::memory_order_acq_rel);
    detail::own_max.store(Level::trace);
    detail::foreign_max.store(Level::trace);
}

CapturingSink::~CapturingSink() {
    std::scoped_lock lock(install_mutex);
    // The filters are restored while the capture is still current, so a record slipping in between
    // lands in the capture, which is still alive.
    detail::own_max.store(previous_filter_.own);
    detail::foreign_max.store(previous_filter_.foreign);
    current_sink.store(previous_, std::memory_order_release);
}

void CapturingSink::write(Level level, std::string_view target, std::string_view message) {
    // Locked because write may be called from several threads at once.
    std::scoped_lock lock(mutex_);
    records_.push_back({level, std::string(target), std::string(message)});
}

std::vector<CapturingSink::Record> CapturingSink::records() const {
    std::scoped_lock lock(mutex_);
    // Returns a copy, so the caller reads it without holding the lock.
    return records_;
}

std::vector<std::string> CapturingSink::lines(Level level) const {
    std::scoped_lock lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : records_)
        if (r.level == level)
            out.push_back(r.target + ": " + r.message);
    return out;
}

void CapturingSink::clear() {
    std::scoped_lock lock(mutex_);
    records_.clear();
}

std::vector<std::string> CapturingSink::messages(std::string_view target) const {
    std::scoped_lock lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : records_)
        if (target.empty() || r.target == target)
            out.push_back(r.message);
    return out;
}

}  // namespace lt::log
