// Compaction of a collection: the record store rewrites its file, then the mapped index files
// follow and the documents are counted.
#include "collection/collection.h"
#include "util/yield_point.h"

namespace talvo {

Result<CompactResult> Collection::compact(const std::function<Result<void>()>& may_write) {
  CompactResult out;
  // A commit applied but not yet finished must find its records where it left them.
  if (store_->pending_commits().load() == 0) {
    if (may_write) {
      if (auto r = may_write(); !r) return fail(r.error());
    }
    yield_point("compact.start");
    if (store_->disk_first()) {
      // Asked again at the swap: a commit that failed during the copy leaves records behind
      // that the new file would carry over as live.
      auto sizes = store_->compact_record_file(may_write);
      if (!sizes) return fail(sizes.error());
      out.old_size = sizes->old_size;
      out.new_size = sizes->new_size;
    } else {
      if (auto r = store_->flush(); !r) return fail(r.error());
      out.old_size = out.new_size = store_->live_bytes();
    }
  }
  if (may_write) {
    if (auto r = may_write(); !r) return fail(r.error());
  }
  yield_point("compact.indexes");
  // Index files cost only a rebuild at the next open when they cannot be written.
  (void)persist_mapped_indexes();
  out.docs_kept = store_->len();
  return out;
}

}  // namespace talvo
