// Yield points: named places on the commit, checkpoint and compaction paths (a lock taken or let
// go, a flag written) where a test may hold the calling thread for a moment, so that the windows
// between two steps that other threads race against open wide on any machine, loaded or not.
//
// One process-wide hook, a plain function pointer, unset in production: a point then costs one
// relaxed atomic load and a branch. The hook runs on the thread that reaches the point, with
// whatever locks that thread holds; it must not call into the engine. Install it while no engine
// runs, or at any time when the hook is safe to call from any thread.
#pragma once

#include <atomic>

namespace talvo {

using YieldHook = void (*)(const char* point);

inline std::atomic<YieldHook> g_yield_hook{nullptr};

// Calls the hook, if one is installed, with the name of the point.
inline void yield_point(const char* point) {
  if (YieldHook hook = g_yield_hook.load(std::memory_order_relaxed)) hook(point);
}

// Tests only: installs `hook` (nullptr removes it).
inline void set_yield_hook_for_testing(YieldHook hook) {
  g_yield_hook.store(hook, std::memory_order_seq_cst);
}

}  // namespace talvo
