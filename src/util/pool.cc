#include "util/pool.h"

#include <thread>

namespace talvo {

size_t processor_count() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 4 : n;
}

tbb::task_arena& work_arena() {
  static tbb::task_arena arena(static_cast<int>(processor_count()));
  return arena;
}

}  // namespace talvo
