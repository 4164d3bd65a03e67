// The listings of Operations: a node's own pages, and pages of the whole cluster merged from every
// active node's sorted pages (each node asked once per page, all at once).
#include <chrono>
#include <cstdint>
#include <mutex>
#include <queue>
#include <set>
#include <thread>
#include <type_traits>

#include "base/log.h"
#include "quarn/coordinator/router/rpc_status.h"
#include "quarn/server/operations/list_token.h"
#include "quarn/server/operations/operations.h"
#include "quarn/server/operations/outcome.h"
#include "quarn/server/operations/outgoing_call.h"
#include "quarn/storage/io/retry.h"

namespace quarn::server {
namespace {

using Clock = std::chrono::steady_clock;
namespace retry = storage::retry;

// KeyOf gives the merge one way to read the sort key from both page types, so KWayMerge and its
// dedup are written once for key pages and for key-value pages.
const std::string& KeyOf(const std::string& key) { return key; }
const std::string& KeyOf(const cache::KeyValue& entry) { return entry.key(); }

// Chooses at compile time between the key-value calls (ListLocalWithValues,
// ListKeyValuesWithPagination) and the key-only ones; every template in this file branches on it.
template <typename T>
constexpr bool kWithValues = std::is_same_v<T, cache::KeyValue>;

// One node's page from a peer, through its ListLocal or ListLocalWithValues.
template <typename T>
kav::Result<Page<T>> FetchRemote(const kav::Context& ctx, cache::CacheService::StubInterface& client,
                                 std::string_view prefix, int limit, std::string_view cursor) {
  // The node's own cursor goes out as start_key, so each peer continues from where its part of the
  // previous merged page stopped.
  cache::ListRequest req;
  req.set_prefix(std::string(prefix));
  req.set_start_key(std::string(cursor));
  req.set_limit(limit);
  // The call is cancelled when ctx ends, so a listing that was given up does not leave a ListLocal
  // running at the peer.
  auto call = BindCall(ctx);
  Page<T> page;
  grpc::Status st;
  if constexpr (kWithValues<T>) {
    cache::ListWithValuesResponse resp;
    st = client.ListLocalWithValues(&call->grpc, req, &resp);
    // Entries are moved out of the response rather than copied, since resp is destroyed at the end
    // of this branch.
    page.items.assign(std::make_move_iterator(resp.mutable_entries()->begin()),
                      std::make_move_iterator(resp.mutable_entries()->end()));
    page.next_token = resp.continuation_token();
    page.has_more = resp.has_more();
  } else {
    cache::ListResponse resp;
    st = client.ListLocal(&call->grpc, req, &resp);
    page.items.assign(std::make_move_iterator(resp.mutable_keys()->begin()),
                      std::make_move_iterator(resp.mutable_keys()->end()));
    page.next_token = resp.continuation_token();
    page.has_more = resp.has_more();
  }
  // ListClusterWide logs a failed RPC and leaves that node out of the merge; it does not fail the
  // whole listing.
  if (!st.ok()) return kav::Fail(router::StatusError(st));
  return page;
}

// The merge of the nodes' pages into one page of at most `limit` distinct keys in ascending
// order. `cursors` holds what the nodes were asked from and becomes where each continues: the last
// key taken from it, or, when all its items were used and it has more, its own next-page token.
template <typename T>
kav::Result<Page<T>> KWayMerge(const kav::Context& ctx, std::map<std::string, Page<T>>& responses,
                               int limit, NodeCursors& cursors) {
  // A heap entry is one node's smallest key not yet merged; key views point into the items held by
  // responses, which is not changed while the merge runs.
  struct Head {
    std::string_view key;
    const std::string* node;
  };
  // Comparing with > makes std::priority_queue a min-heap by key, so top() is the smallest key
  // across all nodes.
  auto later = [](const Head& a, const Head& b) { return a.key > b.key; };
  std::priority_queue<Head, std::vector<Head>, decltype(later)> heap(later);
  // The string_view keys borrow the node ids stored as keys of responses, so they stay valid for
  // the whole merge.
  std::map<std::string_view, int64_t> position;  // index of the node's item in the heap, or -1
  for (const auto& [node, page] : responses) {
    // An empty page gets -1 so that the has_more check below still treats it as used up: -1 >= 0 -
    // 1 holds, so its next-page token can still be carried forward.
    if (page.items.empty()) {
      position[node] = -1;
      continue;
    }
    heap.push({KeyOf(page.items.front()), &node});
    position[node] = 0;
  }

  Page<T> out;
  out.items.reserve(static_cast<size_t>(limit));
  // taken holds views into the pages' items and drops a key already emitted from another node, so
  // a key held by two nodes appears once.
  std::set<std::string_view> taken;
  // Takes the smallest head off the heap, moves its node's cursor to it and pushes the node's next
  // item; returns the node's item that was the head.
  auto pop = [&]() -> const T& {
    const Head head = heap.top();
    heap.pop();
    // The cursor moves to every popped key, including duplicates skipped by the caller, so that
    // node's next page is asked from the last key it gave to the merge.
    cursors[*head.node] = std::string(head.key);
    const Page<T>& page = responses.at(*head.node);
    int64_t& pos = position.at(*head.node);
    // The reference stays valid after the push below, because page.items is never resized.
    const T& item = page.items[static_cast<size_t>(pos)];
    // A node is pushed back only when it has another item; otherwise pos stays at its last index,
    // which the has_more check reads as that page being used up.
    if (pos + 1 < static_cast<int64_t>(page.items.size())) {
      ++pos;
      heap.push({KeyOf(page.items[static_cast<size_t>(pos)]), head.node});
    }
    return item;
  };
  // The loop stops at limit distinct keys or when every page is drained; ctx is checked on each
  // pass, so a cancelled request leaves even a long merge.
  while (!heap.empty() && out.items.size() < static_cast<size_t>(limit)) {
    if (ctx.Done()) return kav::Fail(*ctx.Err());
    const T& item = pop();
    // Example: A=[a,c], B=[a,b], limit 2. Popping a from A takes it, a from B is dropped, and b
    // from B is taken, so out=[a,b]. The heap keeps c, has_more is true, and the cursors become
    // A=a and B=b.
    if (taken.insert(KeyOf(item)).second) out.items.push_back(item);
  }
  // Other nodes' copies of the page's last key are used up too, so a key that two nodes hold (as
  // while ownership moves) is not listed again at the top of the next page.
  if (!out.items.empty()) {
    const std::string_view last = KeyOf(out.items.back());
    while (!heap.empty() && heap.top().key == last) pop();
  }
  // Keys left in the heap mean the next page has more to give from these same responses, and their
  // nodes' cursors already mark the last key merged from each of them.
  out.has_more = !heap.empty();
  // With the heap empty, more can only come from a node whose page reported more and whose items
  // were all merged. For example, a 3-item page ends at position 2, and 2 >= 3-1.
  if (!out.has_more) {
    for (const auto& [node, page] : responses) {
      if (page.has_more && position.at(node) >= static_cast<int64_t>(page.items.size()) - 1) {
        out.has_more = true;
        // An empty token leaves the cursor at the last key merged from that node.
        if (!page.next_token.empty()) cursors[node] = page.next_token;
      }
    }
  }
  return out;
}

}  // namespace

// Reads one page of this node's own storage, retried under the default policy. next_token is set
// only when storage reports more, so a final page carries an empty token.
kav::Result<Page<std::string>> Operations::ListLocal(const kav::Context& ctx,
                                                     std::string_view prefix, int limit,
                                                     std::string_view start_key) {
  storage::ListPage<std::string> found;
  // Each attempt overwrites found, so after success it holds the last read; an error that
  // DoWithKey returns ends the call here.
  KAV_RETURN_IF_ERROR(retry::DoWithKey(
      ctx, retry::DefaultConfig(), "ListKeysWithPagination", "", [&]() -> kav::Result<void> {
        KAV_ASSIGN_OR_RETURN(found,
                             storage_.ListKeysWithPagination(prefix, start_key, ClampListLimit(limit)));
        return {};
      }));
  Page<std::string> page;
  page.items = std::move(found.entries);
  page.has_more = found.more;
  if (found.more) page.next_token = std::move(found.next_key);
  return page;
}

// Like ListLocal, but each storage pair is turned into a wire KeyValue by moving its key and value
// bytes instead of copying them.
kav::Result<Page<cache::KeyValue>> Operations::ListLocalWithValues(const kav::Context& ctx,
                                                                   std::string_view prefix,
                                                                   int limit,
                                                                   std::string_view start_key) {
  storage::ListPage<storage::KeyValue> found;
  KAV_RETURN_IF_ERROR(retry::DoWithKey(
      ctx, retry::DefaultConfig(), "ListKeyValuesWithPagination", "", [&]() -> kav::Result<void> {
        KAV_ASSIGN_OR_RETURN(found, storage_.ListKeyValuesWithPagination(prefix, start_key,
                                                                         ClampListLimit(limit)));
        return {};
      }));
  Page<cache::KeyValue> page;
  page.items.reserve(found.entries.size());
  for (storage::KeyValue& kv : found.entries) {
    cache::KeyValue& entry = page.items.emplace_back();
    entry.set_key(std::move(kv.key));
    entry.set_value(std::move(kv.value));
  }
  page.has_more = found.more;
  if (found.more) page.next_token = std::move(found.next_key);
  return page;
}

// Dispatches on T, so the cluster code can list this node's page without knowing which variant it
// needs.
template <typename T>
kav::Result<Page<T>> Operations::ListOwnPage(const kav::Context& ctx, std::string_view prefix,
                                             int limit, std::string_view start_key) {
  if constexpr (kWithValues<T>) {
    return ListLocalWithValues(ctx, prefix, limit, start_key);
  } else {
    return ListLocal(ctx, prefix, limit, start_key);
  }
}

// Times and records one page request under ListPage or ListPageWithValues, whether the result is a
// page or an error.
template <typename T>
kav::Result<Page<T>> Operations::ListRoutedPage(const kav::Context& ctx, std::string_view prefix,
                                                int limit, std::string_view token) {
  const std::string_view method =
      kWithValues<T> ? "Operations.ListPageWithValues" : "Operations.ListPage";
  const auto start = Clock::now();
  kav::log::Debug(std::string(method) + " called",
                  {{"prefix", prefix}, {"limit", limit}, {"continuation_token", token}});
  // The limit is clamped once, before either path, so the local page and every node's page in a
  // cluster merge use the same value.
  limit = ClampListLimit(limit);
  // With routing_ null, the token goes to this node's storage unchanged as its start key.
  auto result = routing_ != nullptr ? ListClusterWide<T>(ctx, prefix, limit, token)
                                    : ListOwnPage<T>(ctx, prefix, limit, token);
  RecordResult(method, start, result);
  return result;
}

kav::Result<Page<std::string>> Operations::ListPage(const kav::Context& ctx,
                                                    std::string_view prefix, int limit,
                                                    std::string_view token) {
  return ListRoutedPage<std::string>(ctx, prefix, limit, token);
}

kav::Result<Page<cache::KeyValue>> Operations::ListPageWithValues(const kav::Context& ctx,
                                                                  std::string_view prefix,
                                                                  int limit,
                                                                  std::string_view token) {
  return ListRoutedPage<cache::KeyValue>(ctx, prefix, limit, token);
}

// Collects every key under prefix by paging through ListPage at the largest page size. The whole
// run is recorded as one Operations.List outcome, in addition to each page's own record.
kav::Result<std::vector<std::string>> Operations::List(const kav::Context& ctx,
                                                       std::string_view prefix) {
  const auto start = Clock::now();
  std::vector<std::string> keys;
  std::string token;
  while (true) {
    // Cancellation is checked between pages, so a long listing stops at the next page boundary
    // with ctx's error.
    if (ctx.Done()) {
      const kav::Error err = *ctx.Err();
      RecordOutcome("Operations.List", start, &err);
      return kav::Fail(err);
    }
    auto page = ListPage(ctx, prefix, kMaxListLimit, token);
    if (!page) {
      RecordOutcome("Operations.List", start, &page.error());
      return kav::Fail(page.error());
    }
    keys.insert(keys.end(), std::make_move_iterator(page->items.begin()),
                std::make_move_iterator(page->items.end()));
    // The listing stops at either sign of the end: has_more false, or a page that says more but
    // gives no token to continue from.
    if (!page->has_more || page->next_token.empty()) break;
    token = std::move(page->next_token);
  }
  RecordOutcome("Operations.List", start, nullptr);
  return keys;
}

// Builds one merged page in four steps: it decodes the token into per-node cursors, asks every
// active node at once on its own thread, merges the pages that came back, and encodes the advanced
// cursors as the next token.
template <typename T>
kav::Result<Page<T>> Operations::ListClusterWide(const kav::Context& ctx, std::string_view prefix,
                                                 int limit, std::string_view token) {
  const std::vector<ring::NodeInfo> nodes = routing_->GetRing().GetActiveNodes();
  if (nodes.empty()) return kav::Fail("no active nodes in cluster");
  // A plain_start_key token is passed to every node as its start key; otherwise each node gets its
  // own decoded cursor.
  auto parsed = ParseContinuationToken(token, prefix);
  if (!parsed) return kav::Fail(kav::Wrap(parsed.error(), "invalid continuation token"));
  // Only the cursors of nodes still active are used; a node new to the listing starts at the prefix.
  NodeCursors asked;
  for (const ring::NodeInfo& node : nodes) {
    if (parsed->plain_start_key) {
      asked[node.id] = std::string(token);
    } else if (auto it = parsed->cursors.find(node.id); it != parsed->cursors.end()) {
      asked[node.id] = it->second;
    }
  }
  // The cursor group is built only when debug logging is on, which spares the copies on every
  // other page.
  if (kav::log::Enabled(kav::log::Level::kDebug)) {
    kav::log::Value::Group cursors;
    for (const auto& [id, cursor] : asked) cursors.push_back({id, cursor});
    kav::log::Debug("Starting cluster-wide List with K-way merge",
                    {{"prefix", prefix},
                     {"node_count", nodes.size()},
                     {"limit", limit},
                     {"with_values", kWithValues<T>},
                     {"node_cursors", std::move(cursors)}});
  }

  // Tasks write responses under mu. A node that fails gets no entry and adds nothing to this page,
  // but its cursor from asked stays in the next token.
  std::map<std::string, Page<T>> responses;
  std::mutex mu;
  const std::string& local_id = routing_->GetLocalNodeID();
  {
    // The jthreads join when this block ends, so everything the tasks capture by reference
    // outlives them, and responses is complete before the merge.
    std::vector<std::jthread> tasks;
    tasks.reserve(nodes.size());
    for (const ring::NodeInfo& node : nodes) {
      // Tasks read asked without the lock, which holds because it is only read once the threads
      // start.
      tasks.emplace_back([&, id = node.id] {
        const auto it = asked.find(id);
        // A node without a cursor gets an empty start key, whether it is listed locally or through
        // FetchRemote.
        const std::string_view cursor = it == asked.end() ? std::string_view() : it->second;
        kav::Result<Page<T>> page;
        // The local node is read straight from storage, with no RPC to itself.
        if (id == local_id) {
          page = ListOwnPage<T>(ctx, prefix, limit, cursor);
        } else {
          auto client = routing_->GetRouter().GetClientForNode(ctx, id);
          if (!client) {
            kav::log::Warn("Failed to get client for node, skipping",
                           {{"error", client.error()}, {"node_id", id}});
            return;
          }
          page = FetchRemote<T>(ctx, **client, prefix, limit, cursor);
        }
        if (!page) {
          kav::log::Warn("Failed to list from node, skipping",
                         {{"error", page.error()}, {"node_id", id}});
          return;
        }
        std::lock_guard lock(mu);
        responses.emplace(id, std::move(*page));
      });
    }
  }  // joins every task
  kav::log::Debug("Fetched from nodes",
                  {{"response_count", responses.size()}, {"node_count", nodes.size()}});
  // If no node answered, the result is an empty page with has_more false, which ends the listing
  // rather than failing it.
  if (responses.empty()) return Page<T>{};

  // The merge advances a copy, so nodes that returned nothing keep the cursor they were asked
  // from.
  NodeCursors cursors = asked;
  KAV_ASSIGN_OR_RETURN(Page<T> page, KWayMerge(ctx, responses, limit, cursors));
  // A token is encoded only when more remains, so the last page carries an empty token and List
  // stops.
  if (page.has_more) page.next_token = EncodeContinuationToken(cursors, prefix);
  return page;
}

}  // namespace quarn::server
