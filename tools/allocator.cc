// Settings of the allocator the programs link (jemalloc), read once at its start.
//
// Freed dirty pages are kept for reuse instead of being handed back to the system on a timer:
// a scan's large listing buffers (tens of MB, allocated and freed by every query) were otherwise
// faulted in afresh on each query, costing the parallel scans a fifth of their time. The process
// keeps the memory it once used, as glibc's heap does for blocks of that size. MALLOC_CONF in the
// environment still overrides this.
//
// A finite decay was measured against this on 1M documents and kept losing: with dirty pages
// decaying over 1, 5 or 30 s (with or without the separate arena for allocations of 8 MiB and
// more, with lazy or immediate purging, with or without jemalloc's background thread) a count
// on one core took 3-8x as long (265-1009 ms against 78-121 ms) and the unindexed count 3-8x
// (217-535 ms against 56-72 ms). Steady reuse does not count as new dirty pages, so decay purges
// exactly the buffers each query frees and allocates again. The bulk load's peak stays under
// 64 MiB either way (42.9 / 57.5 MiB with 1 / 8 loaders kept, 45.4 / 52.1 MiB with 1 s decay).
extern "C" {
const char* malloc_conf = "dirty_decay_ms:-1";
}
