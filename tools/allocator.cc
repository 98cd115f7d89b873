// Settings of the allocator the programs link (jemalloc), read once at its start.
//
// Freed dirty pages are kept for reuse instead of being handed back to the system on a timer:
// a scan's large listing buffers (tens of MB, allocated and freed by every query) were otherwise
// faulted in afresh on each query, costing the parallel scans a fifth of their time. The process
// keeps the memory it once used, as glibc's heap does for blocks of that size. MALLOC_CONF in the
// environment still overrides this.
extern "C" {
const char* malloc_conf = "dirty_decay_ms:-1";
}
