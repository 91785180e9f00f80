#pragma once

namespace lt::helper {

/// The whole loomtide-helper program: "--version", or "apply <plan> <hash> <pipe>"; anything
/// else prints the usage. Returns the exit code (0 done, 1 failed, 2 bad usage or not elevated).
int helper_main(int argc, char** argv);

}  // namespace lt::helper
