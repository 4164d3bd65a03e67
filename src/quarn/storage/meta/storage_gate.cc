#include "quarn/storage/meta/storage_gate.h"

namespace quarn::storage {

bool OperationGate::Enter() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  ++active_;
  return true;
}

void OperationGate::Leave() {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    wake = --active_ == 0 && closed_;
  }
  if (wake) drained_.notify_all();
}

bool OperationGate::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace quarn::storage
