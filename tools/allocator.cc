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
//
// With pages retained, a free extent must also be usable by the next request of any size, which
// jemalloc's default cap does not allow: a request may split only a free extent at most 2^6 times
// its own size, and freed neighbours coalesce into ever larger extents. A query that allocates
// many small objects (a $lookup's copied documents) fills slabs carved from fresh address space,
// frees them, and they merge into one extent of megabytes that no later slab request (4-28 KiB)
// may split, so the next run maps fresh pages again: the process grew by the whole working set
// of every run (8 MB per run of a 1,000-document self-lookup, 435 MiB after 80 runs; flat at
// 30 MiB with the cap lifted, and the runs 6x faster for not faulting in new pages). A ratio of
// 2^32 puts no practical limit on the split; the choice among free extents stays oldest / lowest
// address first, which packs reuse into the same pages.
//
// Slabs of the size classes up to 4 KiB take 4 pages (16 KiB) instead of 1-7. A freed extent
// under 16 KiB is never merged with its free neighbours while pages are retained, so a slab of
// 12 KiB given up by one size class could serve only a slab of 12 KiB or less again. A stage that
// grows every document by a member (a window's output over 1M documents: members of 384 bytes
// become 448) gave up 12 KiB slabs while asking for 28 KiB ones, and held both at its peak:
// 1,051 MiB for 401 MiB of documents, 699 MiB with these slabs. The smallest classes keep the
// largest slab their 512 regions allow.
extern "C" {
const char* malloc_conf = "dirty_decay_ms:-1,lg_extent_max_active_fit:32,slab_sizes:1-4096:4";
}
