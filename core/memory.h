#pragma once

namespace lt {

/// Caps how many heaps the allocator keeps. Without a cap a thread that allocates while the
/// others hold theirs gets a heap of its own (up to eight per core), and each heap keeps what
/// was freed in it: a launcher whose jobs start many short threads ends up holding tens of MB
/// of freed memory. Call first thing in main, before any thread starts.
void limit_heaps(int heaps);

/// Gives the memory freed so far back to the system, from every heap; the allocator would keep
/// it for reuse otherwise. For when the program comes to rest after a burst of work.
void release_free_memory();

}  // namespace lt
