// Worker threads: helpers that only make system calls for the main thread.
#pragma once

#include <functional>
#include <thread>

namespace platform {

// Starts body on a thread of its own with every signal blocked there, so that
// stop signals and SIGTERM always reach the main thread, which alone looks at
// them between its steps.
[[nodiscard]] std::thread start_worker(std::function<void()> body);

// True when the fault seam counts reads or opens, or a hook sees its points:
// reads must then be made on the calling thread, one by one in the order the
// program asks for them, so that the Nth read is the same one in every run.
[[nodiscard]] bool reads_watched();

}  // namespace platform
