#pragma once
// How many threads the server runs, each pool in one place, and what is sized after them.
#include <cstddef>

namespace server {

// The threads that move bytes; they never block.
inline constexpr int IoThreads = 2;
// The threads that run the handlers that only read.
inline constexpr int Workers = 4;
// The threads of the routes that write: writes take the store's one writer in turn, so that more
// would only wait, and a queue of them holds up no read.
inline constexpr int Writers = 2;
// How many password hashes run at once, each on a thread of its own: each Argon2id run takes
// 64 MiB, and two match the cores this usually runs on.
inline constexpr std::size_t HashSlots = 2;

// The store's read-only connections: one for each thread that may read at once (a worker, a
// writer or a hashing thread), so that no read waits for another to give its connection back.
inline constexpr int ReaderConnections = Workers + Writers + static_cast<int>(HashSlots);

}  // namespace server
