/*
 * Memoizes DeriveSigningKey in a mutex-guarded vector keyed by secret, date and region. Get looks
 * up under the lock and derives outside it on a miss. It then passes the new entry to Insert,
 * which drops duplicates and days behind the window before evicting the least recently used.
 * Stored entries leave only through EraseAt or the destructor, and both wipe the secret and key.
 */
#include "auth/signing_key_cache.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <utility>

namespace kav::auth {
namespace {

// The day number of an eight-digit yyyymmdd date that names a real calendar day.
std::optional<int64_t> DayNumber(std::string_view date) {
  // Only exactly eight ASCII digits pass; "2024-3-5" and "" fail here.
  if (date.size() != 8 || !std::all_of(date.begin(), date.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  auto number = [&](size_t at, size_t len) {
    int value = 0;
    for (size_t i = at; i < at + len; ++i) value = value * 10 + (date[i] - '0');
    return value;
  };
  const std::chrono::year_month_day ymd{std::chrono::year(number(0, 4)),
                                        std::chrono::month(static_cast<unsigned>(number(4, 2))),
                                        std::chrono::day(static_cast<unsigned>(number(6, 2)))};
  // Rejects digit strings that name no calendar day, such as "20240230".
  if (!ymd.ok()) return std::nullopt;
  // Days since 1970-01-01, so dates subtract across months: "20240401" minus "20240324" is 8.
  return std::chrono::sys_days(ymd).time_since_epoch().count();
}

// A quick filter before the field-by-field comparison; collisions cost nothing but that comparison.
uint64_t HashOf(std::string_view secret, std::string_view date, std::string_view region) {
  const std::hash<std::string_view> hash;
  uint64_t h = hash(secret);
  h = h * 0x9e3779b97f4a7c15ULL ^ hash(date);
  return h * 0x9e3779b97f4a7c15ULL ^ hash(region);
}

}  // namespace

SigningKeyCache::SigningKeyCache(size_t capacity) : capacity_(capacity) { entries_.reserve(capacity); }

SigningKeyCache::~SigningKeyCache() {
  for (Entry& entry : entries_) Wipe(entry);
}

void SigningKeyCache::Wipe(Entry& entry) {
  OPENSSL_cleanse(entry.secret.data(), entry.secret.size());
  OPENSSL_cleanse(entry.key.data(), entry.key.size());
}

SigningKey SigningKeyCache::Get(std::string_view secret_key, std::string_view date,
                                std::string_view region) {
  const std::optional<int64_t> day = DayNumber(date);
  // Uncacheable dates and a zero capacity never take the lock and still get the plain derivation.
  if (!day || capacity_ == 0) return DeriveSigningKey(secret_key, date, region);
  const uint64_t hash = HashOf(secret_key, date, region);
  {
    std::lock_guard lock(mu_);
    for (Entry& entry : entries_) {
      if (entry.hash == hash && entry.date == date && entry.region == region &&
          ConstantTimeEquals(entry.secret, secret_key)) {
        // tick_ only grows, so the smallest last_use marks the least recently used entry.
        entry.last_use = ++tick_;
        return entry.key;
      }
    }
  }
  // Derived outside the lock; two threads that miss at once both derive the same key, and the
  // second insertion finds the first.
  Entry entry{hash, *day, 0, std::string(secret_key), std::string(date), std::string(region),
              DeriveSigningKey(secret_key, date, region)};
  // Copied before the entry is moved into Insert, which may wipe it.
  const SigningKey key = entry.key;
  std::lock_guard lock(mu_);
  Insert(std::move(entry));
  return key;
}

void SigningKeyCache::Insert(Entry entry) {
  newest_day_ = std::max(newest_day_, entry.day);
  // Example: with newest day 20240310, 20240301 is nine days back and goes, while 20240302,
  // exactly eight back, stays.
  const int64_t oldest_kept = newest_day_ - kSigningKeyCacheDays;
  // Walking backwards keeps EraseAt safe, because the element swapped into slot i comes from a
  // higher index already visited.
  for (size_t i = entries_.size(); i-- > 0;) {
    const Entry& e = entries_[i];
    const bool same = e.hash == entry.hash && e.date == entry.date && e.region == entry.region &&
                      ConstantTimeEquals(e.secret, entry.secret);
    // A match here is a copy inserted by another thread that also missed, so it is replaced rather
    // than doubled.
    if (same || e.day < oldest_kept) EraseAt(i);
  }
  // A date older than the window is answered but not kept, and its copied secret is wiped.
  if (entry.day < oldest_kept) {
    Wipe(entry);
    return;
  }
  // Pruning runs first, so stale days free room before any recent entry is evicted.
  if (entries_.size() >= capacity_) {
    auto lru = std::min_element(entries_.begin(), entries_.end(),
                                [](const Entry& a, const Entry& b) { return a.last_use < b.last_use; });
    EraseAt(static_cast<size_t>(lru - entries_.begin()));
  }
  entry.last_use = ++tick_;
  entries_.push_back(std::move(entry));
}

void SigningKeyCache::EraseAt(size_t index) {
  Wipe(entries_[index]);
  // Order does not matter, so swap-and-pop avoids shifting; the entry popped is the wiped one.
  if (index + 1 != entries_.size()) std::swap(entries_[index], entries_.back());
  entries_.pop_back();
}

size_t SigningKeyCache::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace kav::auth
