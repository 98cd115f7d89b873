// The process-wide pool for data-parallel work (batch encoding, scans, top-K, counts).
//
// One oneTBB arena serves the whole process, so parallel work from many collections shares one
// set of worker threads instead of each caller starting its own. The arena is made on first use
// and lives until the process ends. Any thread may submit work at any time.
#pragma once

#include <tbb/task_arena.h>

#include <cstddef>

namespace talvo {

// The number of processors, or 4 when the system reports none.
size_t processor_count();

// The one arena for data-parallel work; run parallel algorithms inside `work_arena().execute`.
tbb::task_arena& work_arena();

}  // namespace talvo
