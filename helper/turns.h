#pragma once

// Runs of the helper take the record of installs in turn, in the order they came: one that has
// to wait goes before any run that comes after it, so an account whose runs follow one another
// can't keep another account waiting for ever. Each waiting run holds a ticket, a file in a
// folder of root's beside the record, numbered after every ticket there and locked for as long
// as its run waits; a ticket nobody holds locked is a dead run's and no longer counts. Tickets
// decide the order only: the record's own lock still keeps runs apart (and keeps them apart
// from a helper that knows nothing of tickets).

#include <chrono>

#include "core/result.h"

namespace lt::helper {

/// Someone told that a run is waiting for its turn, who can end the wait.
class TurnWatch {
public:
    virtual ~TurnWatch() = default;
    /// The run has to wait for another. True when the news got through: the one told then
    /// bounds the wait (else the run's own bound holds).
    virtual bool waiting() = 0;
    /// Waits at most `span`; false once the one told stopped waiting for the run.
    virtual bool idle(std::chrono::milliseconds span) = 0;
    /// The turn came after a wait; false when the one told is no longer there to hear it.
    virtual bool going() = 0;
};

/// The text a run ends with when its launcher stopped waiting for its turn.
inline constexpr std::string_view turn_abandoned_text =
    "another install or uninstall for all users of this computer is still under way, and "
    "Loomtide stopped waiting for it; try again once it has finished";

/// Takes the lock `lock_fd` (a record's) in turn with the other runs queued in the folder
/// `queue_fd`. A wait nobody heard of lasts at most `bound`; one that `watch` heard of lasts
/// until the turn comes or `watch` ends it. Errors (code "helper"): the bound passed ("...
/// has been under way for over {bound}; ..."), the watch ended the wait (turn_abandoned_text),
/// or the lock or a ticket couldn't be taken.
[[nodiscard]] Result<void> take_turn(int queue_fd, int lock_fd, std::chrono::milliseconds bound,
                                     TurnWatch* watch);

}  // namespace lt::helper
