// Invalidations that this node's own store refused for now (its database stopped by a background
// error, a full volume): kept, and applied again until the store takes them. While one is kept, a
// read of its key finds what the store would hold had it been applied, so the cache never serves
// what an acknowledged write replaced for want of a working disk.
//
// What is kept is on disk (KeptJournal, in room allocated when the node starts) before Keep
// returns, so before the write it belongs to is acknowledged; a node that stops, crashes or
// restarts keeps it, and reads it back before it serves a read.
//
// Past the cap (every slot of the journal taken, or a write to it failed), an invalidation cannot
// be kept: the node then overflows. From the moment it does, and across restarts (the journal's
// header says so), it serves no stored entry (every read is a miss) and refuses to store values
// (invalidations still go in), and logs that it does. A journal found damaged when the node starts
// (shorter than its header says, a broken header or record) may have held anything: the node
// starts overflowed, as if the cap had been passed then. When even the header cannot be written,
// its block is freed instead (KeptJournal::Cut), which a restart reads as damage; the overflow is
// kept in memory and written again on every retry until it goes in. Once the store takes writes again and
// everything kept went in, every entry of the store is dropped (what the lost invalidation should
// have removed among them), and the node goes on serving misses and refusing values for `guard`
// more: a value whose write began before the drop (a fill that read the old object) may arrive
// until then, and the gateway's fills publish within kMaxFillAge (840 s) of their start, so no such
// value is stored after it. Then it serves again.
//
// Thread-safe. Blocks under its own lock on the journal's syncs, never on the store, except in the
// background task: one task (started by the first Keep, or when an earlier run left something,
// stopped by the destructor) applies what is kept every kRetryInterval, oldest first, until the
// store refuses again, and ends an overflow. `apply` and `drop_all` must stay callable until the
// destructor returns.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"
#include "quarn/coordinator/router/invalidation.h"
#include "quarn/server/operations/kept_journal.h"

namespace quarn::server {

class KeptInvalidations {
 public:
  // One attempt at applying `inv` to the store.
  using Apply = std::function<kav::Result<void>(const router::Invalidation& inv)>;
  // Drops every entry of the store; may stop early once `ctx` ended.
  using DropAll = std::function<kav::Result<void>(const kav::Context& ctx)>;

  static constexpr std::chrono::milliseconds kRetryInterval{500};
  static constexpr size_t kCapacity = 4096;
  static constexpr std::chrono::seconds kOverflowGuard{900};

  struct Options {
    std::string journal_path = {};   // Operations::Open gives its default when empty
    size_t capacity = kCapacity;     // slots of a journal made now
    std::chrono::nanoseconds guard = kOverflowGuard;
    // What the journal's file calls go through; null: the system's. Tests fail calls here.
    std::shared_ptr<storage::FileSystem> file_system = nullptr;
  };

  // Opens (or makes) the journal and takes in what an earlier run left.
  static kav::Result<std::unique_ptr<KeptInvalidations>> Open(Apply apply, DropAll drop_all, Options options);
  ~KeptInvalidations();
  KeptInvalidations(const KeptInvalidations&) = delete;
  KeptInvalidations& operator=(const KeptInvalidations&) = delete;

  // Keeps `inv` (of two for one key, the newer: router::IsNewerThan), on disk before it returns,
  // and makes sure the retry task runs; past the cap the node overflows instead. Gives `inv` the
  // next seq.
  void Keep(router::Invalidation inv);

  // A peer had to drop invalidations it kept for this node (`peer` names it): whatever the store
  // holds may be what they would remove, so the node overflows as when it cannot keep one itself.
  void LoseTrack(std::string_view peer);

  // The seq the next kept invalidation gets is greater than this: read it before a write starts.
  uint64_t Seq() const { return seq_.load(std::memory_order_acquire); }

  // A put of `key` that started when Seq() was `started` replaced the key's value: a removal kept
  // before that is done (what it removed is gone), and must not remove the newer value later.
  void Replaced(std::string_view key, uint64_t started);

  // Whether anything is kept; cheap, for the read path.
  bool Empty() const { return count_.load(std::memory_order_acquire) == 0; }
  size_t Size() const { return count_.load(std::memory_order_acquire); }
  // Whether the node overflowed (see above): it serves no stored entry and stores no value.
  bool Overflowed() const { return overflowed_.load(std::memory_order_acquire); }

  // What is kept for `key`, to be looked up before a read of the store and applied (Overlay) to
  // what that read returns. The retry forgets an entry only once the store took it, so a read that
  // finds nothing kept here reads a store that already holds it, and one that finds an entry
  // applies it whatever the retry does meanwhile: no read that begins after an invalidation was
  // kept finds what it replaced.
  std::optional<router::Invalidation> Lookup(std::string_view key) const;
  // Turns `stored` (what a store read after the Lookup that gave `kept` found, nothing when
  // absent) into what a read must find: nothing for a removal, the later of the stored value and
  // the marker (as the store would keep it) for a marker.
  static void Overlay(const router::Invalidation& kept, std::optional<std::string>& stored);
  // Whether an invalidation of `key` is kept.
  bool Holds(std::string_view key) const;

 private:
  KeptInvalidations(Apply apply, DropAll drop_all, Options options, KeptJournal journal);

  void Retry(const kav::Context& ctx);
  // The overflow's next step, once nothing is kept: the drop of every entry, then the guard's end.
  void EndOverflow(const kav::Context& ctx);
  // REQUIRES: mu_ held.
  void Overflow(const router::Invalidation& lost, const std::string& why);
  // Enters (or, after a drop, begins anew) the overflow in memory; RecordOverflow puts it on disk.
  // REQUIRES: mu_ held.
  void EnterOverflow();
  // Writes overflow_ into the journal's header when it is not there yet; when it cannot be
  // written, cuts the journal (once) so a restart reads it as damaged. REQUIRES: mu_ held.
  void RecordOverflow();
  void StartRetry();
  void Forget(const router::Invalidation& done);

  const Apply apply_;
  const DropAll drop_all_;
  const Options options_;
  mutable std::mutex mu_;
  KeptJournal journal_;                                   // guarded by mu_
  router::PendingInvalidations pending_{0};               // guarded by mu_; the journal bounds it
  KeptJournal::Overflow overflow_;                        // guarded by mu_
  // Whether the journal's header holds overflow_ (else RecordOverflow is due), and whether the
  // header was cut because it could not be written. Both guarded by mu_.
  bool overflow_written_ = true;
  bool cut_ = false;
  bool unrecorded_said_ = false;  // guarded by mu_: that neither could be done was logged
  bool started_ = false;                                  // guarded by mu_
  std::atomic<size_t> count_{0};                          // pending_'s size, and what Retry holds
  std::atomic<uint64_t> seq_{0};
  std::atomic<bool> overflowed_{false};
  // Last member: its task stops before the rest goes.
  kav::TaskGroup tasks_{kav::TaskGroup::Options{.name = "kept invalidations"}};
};

}  // namespace quarn::server
