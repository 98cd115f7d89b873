// Settings of the allocator the programs link (jemalloc), read once at its start.
//
// Freed dirty pages go back to the system after about a second, on jemalloc's own background
// thread (one for every arena), so a process that ran a large query returns to about the size it
// had before within seconds of going idle instead of keeping its peak for life: an engine inside
// someone else's program must not hold a gigabyte a query once needed. MALLOC_CONF in the
// environment still overrides this.
//
// The pages were kept for good before (`dirty_decay_ms:-1`) for the scans' sake: a whole-store
// count or find listed the store into tens of MB of fresh buffers on every query, which a finite
// decay purged between queries and the next query faulted in again (3-8x the count's time). The
// store now keeps those buffers between listings (record_store.h, ListingBuffers), and with them
// kept a one-second decay costs the count scan on one core nothing measurable (bench/README.md,
// "Memory goes back").
//
// Purged memory is unmapped, not kept as address space (`retain:false`): a process under an
// address-space limit (`ulimit -v`) that ran one large query could otherwise not map a file
// afterwards (an index checkpoint at shutdown failed with ENOMEM after a refused 1 GiB query, and
// passes with it). Measured against keeping it, the count scan is unchanged (bench/README.md).
//
// With decay on, a free extent must still be usable by the next request of any size, which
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
    "dirty_decay_ms:1000,background_thread:true,max_background_threads:1,retain:false,"
    "lg_extent_max_active_fit:32,slab_sizes:1-4096:4";
}
