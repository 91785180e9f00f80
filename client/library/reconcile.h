#pragma once

// Bringing products back into agreement with their records after a plan that was interrupted
// (a crash, a killed helper, a full disk): at start-up for every product that has an intent
// (engine/pending.h), and again before each job or uninstall of a product.

#include <string_view>

#include "client/engine/pending.h"
#include "client/engine/shared_files.h"
#include "client/library/library.h"

namespace lt::library {

/// The product's entry in installed.json, as the engine writes it with the other records.
engine::ProductRecord product_record(Library& library, std::string_view slug);

/// Reconciles one product; what happened is logged, and a failure leaves things as they are
/// (the intent stays for the next try). Blocks on the disk.
engine::Reconciled reconcile(Library& library, std::string_view slug);

/// The files that the records of every other installed product list (with those of a plan of
/// it under way), and those of an install that stopped before it was recorded, at their
/// places on disk: an uninstall leaves them to the others, an install
/// gives them new content only where the product shares them (shared_files.h). What other
/// accounts list is the helper's to know.
engine::ClaimedFiles claimed_by_others(const Library& library, std::string_view slug);

/// At start-up, before the first job: removes plan files no helper run uses any more, and
/// reconciles every product folder that has an intent.
void recover_after_restart(Library& library);

}  // namespace lt::library
