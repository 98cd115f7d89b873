// Settings of the allocator the programs link (jemalloc), read once at its start.
//
// Freed pages are kept for reuse (`dirty_decay_ms:-1`) and given back by the engine itself once
// nothing reuses them (src/util/free_memory.h): when the process has been idle for about a
// second (or has reused little of them for ten), when an allocation, a file map or a thread start
// fails for want of address space, and after a command abandoned for want of memory. A process
// that ran a large query so returns to about the size it had before within about a second of
// going idle, instead of keeping its peak for life. MALLOC_CONF in the environment still
// overrides this.
//
// The allocator's own decay was tried for that and taxed the queries: it hands freed pages back
// on a timer, counting a page freed by one query and taken again by the next as new each time,
// so a steady load lost the pages it kept reusing (with a one-second decay, a third of a
// `$lookup`'s time went to faulting them in again and unmapping them; the window and the
// composite `$group` rows lost half their speed). Its allocations of 8 MiB and more were given
// back at once whenever the decay was on.
//
// Purged memory is unmapped, not kept as address space (`retain:false`): a process under an
// address-space limit (`ulimit -v`) that ran one large query could otherwise not map a file
// afterwards (an index checkpoint at shutdown failed with ENOMEM after a refused 1 GiB query).
//
// With pages kept, a free extent must also be usable by the next request of any size, which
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
// under 16 KiB is never merged with its free neighbours while its pages are held, so a slab of
// 12 KiB given up by one size class could serve only a slab of 12 KiB or less again. A stage that
// grows every document by a member (a window's output over 1M documents: members of 384 bytes
// become 448) gave up 12 KiB slabs while asking for 28 KiB ones, and held both at its peak:
// 1,051 MiB for 401 MiB of documents, 699 MiB with these slabs. The smallest classes keep the
// largest slab their 512 regions allow.
extern "C" {
const char* malloc_conf =
    "dirty_decay_ms:-1,retain:false,lg_extent_max_active_fit:32,slab_sizes:1-4096:4";
}
