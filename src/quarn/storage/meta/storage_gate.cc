// Enter adds to its stripe and then reads the flag; CloseAndWait sets the flag and then reads the
// stripes. Both pairs are sequentially consistent, so either the entering operation sees the gate
// closed (and backs out), or the closing thread sees its count and waits for it. Once the flag is
// set the sum of the stripes only falls, whatever stripe an operation leaves on, so a sum of 0 read
// stripe by stripe means every admitted operation has left.
#include "quarn/storage/meta/storage_gate.h"

namespace quarn::storage {

OperationGate::Stripe& OperationGate::MyStripe() {
  static std::atomic<size_t> next_thread{0};
  thread_local const size_t stripe = next_thread.fetch_add(1, std::memory_order_relaxed) % kStripes;
  return stripes_[stripe];
}

int64_t OperationGate::Active() const {
  int64_t total = 0;
  for (const Stripe& s : stripes_) total += s.count.load();
  return total;
}

bool OperationGate::Enter() {
  Stripe& stripe = MyStripe();
  stripe.count.fetch_add(1);
  if (!closed_.load()) return true;
  Leave();
  return false;
}

void OperationGate::Leave() {
  MyStripe().count.fetch_sub(1);
  if (!closed_.load()) return;
  // The closing thread looks at the count under the lock: taking it here means it either saw this
  // leave, or waits already and gets the wake-up.
  { std::lock_guard lock(mu_); }
  drained_.notify_all();
}

bool OperationGate::Closed() const { return closed_.load(); }

}  // namespace quarn::storage
