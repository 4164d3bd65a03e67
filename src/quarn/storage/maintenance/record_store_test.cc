/*
 * Tests RecordStore and RecordChange over real engine parts. A removal releases what the previous
 * record held according to its kind and release mode. A failed commit applies nothing. A replacing
 * change counts the new length and releases the old one. A change's stripes block another writer
 * of the same key until Commit. SetAccess keeps at most one access entry per key. A purge expires
 * only a record that still names the purged file. Every case starts the running total at
 * kStartTotal, so each expected total is that start plus or minus the lengths a commit announced.
 */
#include "quarn/storage/maintenance/record_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarn/storage/maintenance/testing/compaction_testing.h"
#include "quarn/storage/maintenance/space_freed.h"
#include "support/blocking_call.h"

namespace quarn::storage {
namespace {

// The total every case starts from, so each expectation is an offset from it. For example, the
// replacing test expects 1'000'000 + 5 - 700 = 999'305.
constexpr int64_t kStartTotal = 1'000'000;

// The store's parts with a record store over them; the deletion queue is not started, so what a
// release queues stays in the queue for the test to see.
class RecordStoreTest : public testing::EngineParts {
 protected:
  void SetUp() override {
    EngineParts::SetUp();
    // Passing `freed_` lets a test see, by its Epoch, whether a commit released value bytes.
    records_ = std::make_unique<RecordStore>(*meta_, *files_, *deletions_, &freed_);
    records_->SetTotalSize(kStartTotal);
  }

  // The value of `key` in a raw file, with its record.
  proto::ValueMessage PutRawValue(const std::string& key, const std::string& value) {
    PutRaw(key, value);
    // Reads the record back from the metadata database; `value()` throws if PutRaw left no record.
    return Record(key).value();
  }

  // The value of `key` as an entry of an open segment, with its record.
  proto::ValueMessage PutSegmentValue(const std::string& key, const std::string& value) {
    // Reserves 1 << 10 = 1024 bytes, room for the 300-byte values of the removal table. The
    // segment is then released under the same name "test" it was acquired with.
    auto segment = segments_->AcquireOpenSegmentWithReservation("test", 1 << 10);
    EXPECT_TRUE(segment) << segment.error().What();
    PutSegmentEntry(*segment, key, value);
    EXPECT_TRUE((*segment)->Release("test"));
    return Record(key).value();
  }

  // Writes the record straight into the metadata database, outside any RecordChange, so the
  // running total does not count it. The value travels in `data` rather than in a file.
  proto::ValueMessage PutInlineValue(const std::string& key, const std::string& value) {
    proto::ValueMessage record;
    record.set_value_type(proto::INLINE);
    record.set_data(value);
    record.set_value_length(static_cast<int64_t>(value.size()));
    EXPECT_TRUE(meta_->Put(MakeMetadataKey(key), record.SerializeAsString()));
    return record;
  }

  // Deletes the key's record in one change whose previous record is released as `mode` says.
  kav::Result<void> Remove(const std::string& key, ReleaseMode mode) {
    // Follows the order every writer keeps: take the stripe, read under it, fill the batch,
    // announce the release, then commit.
    RecordChange change(*records_, key);
    KAV_ASSIGN_OR_RETURN(StoredRecord stored, change.Read(key));
    change.Batch().Delete(MakeMetadataKey(key));
    // For an absent or undecodable record this announces nothing, since such a record was never
    // counted.
    change.Releases(key, stored, mode, "test: failed to queue");
    return change.Commit();
  }

  // When the segment has no delete-index row, returns an empty entry with zero counts, so
  // differences stay correct for a segment's first dead entry.
  proto::DeleteIndexEntry DeleteIndexOf(const std::string& segment_path) {
    proto::DeleteIndexEntry entry;
    if (std::optional<std::string> stored = Raw(MakeDeleteIndexKey(segment_path))) {
      EXPECT_TRUE(entry.ParseFromString(*stored));
    }
    return entry;
  }

  SpaceFreed freed_;
  std::unique_ptr<RecordStore> records_;
};

// What a removed record leaves behind once its change committed, by its kind and release mode.
TEST_F(RecordStoreTest, ACommittedRemovalReleasesWhatTheRecordHeldOnce) {
  enum class Kind { kRaw, kRawWhileRead, kSegment, kInline, kUndecodable, kAbsent };
  struct Case {
    const char* name;
    Kind kind;
    ReleaseMode mode;
    bool file_queued;    // the raw file waits in the deletion queue
    bool file_exists;    // the raw file is still on disk right after the commit
    bool counted_dead;   // the segment entry is counted in its delete index
    bool total_lowered;  // the value's length left the running total
  };
  // One row per case. "raw held by a reader" asks for kRemoveNow, but the open reader forces the
  // file into the queue, so it stays on disk. "raw purged" (kCountOnly) neither queues nor removes
  // the file but still lowers the total. Undecodable and absent records lower nothing and do not
  // touch the freed signal.
  const Case cases[] = {
      {"raw queued", Kind::kRaw, ReleaseMode::kQueue, true, true, false, true},
      {"raw removed now", Kind::kRaw, ReleaseMode::kRemoveNow, false, false, false, true},
      {"raw held by a reader", Kind::kRawWhileRead, ReleaseMode::kRemoveNow, true, true, false,
       true},
      {"raw purged", Kind::kRaw, ReleaseMode::kCountOnly, false, true, false, true},
      {"segment entry", Kind::kSegment, ReleaseMode::kQueue, false, false, true, true},
      {"segment entry evicted", Kind::kSegment, ReleaseMode::kRemoveNow, false, false, true, true},
      {"inline", Kind::kInline, ReleaseMode::kQueue, false, false, false, true},
      {"undecodable", Kind::kUndecodable, ReleaseMode::kRemoveNow, false, false, false, false},
      {"absent", Kind::kAbsent, ReleaseMode::kQueue, false, false, false, false},
  };
  // Each case that lowers the total lowers it by exactly 300.
  const std::string value(300, 'v');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("key ") + c.name;
    std::optional<proto::ValueMessage> record;
    // Declared outside the switch so the reader stays open through Remove and is closed only when
    // the iteration ends.
    std::unique_ptr<Reader> reader;
    switch (c.kind) {
      case Kind::kRaw: record = PutRawValue(key, value); break;
      case Kind::kRawWhileRead: {
        record = PutRawValue(key, value);
        auto section = files_->Read(record->raw_file_path(), record->value_length());
        ASSERT_TRUE(section) << section.error().What();
        reader = std::move(*section);
        break;
      }
      case Kind::kSegment: record = PutSegmentValue(key, value); break;
      case Kind::kInline: record = PutInlineValue(key, value); break;
      // These bytes do not decode as a record, so Read reports kUndecodable.
      case Kind::kUndecodable: ASSERT_TRUE(meta_->Put(MakeMetadataKey(key), "\xff\xff\xff")); break;
      case Kind::kAbsent: break;
    }
    // Empty for undecodable and absent records. An inline record names neither a file nor a
    // segment, so the path checks below are skipped for these cases.
    const std::string raw_path = record ? record->raw_file_path() : "";
    const std::string segment_path = record ? record->segment_path() : "";
    // Cases share an open segment: what the removal adds to its delete index counts.
    const proto::DeleteIndexEntry dead_before = DeleteIndexOf(segment_path);
    // The freed signal is notified whenever a commit released bytes, so a changed epoch means a
    // release happened.
    const uint64_t epoch = freed_.Epoch();

    ASSERT_TRUE(Remove(key, c.mode));

    EXPECT_FALSE(Record(key)) << "the record is gone";
    EXPECT_EQ(records_->TotalSize(),
              kStartTotal - (c.total_lowered ? static_cast<int64_t>(value.size()) : 0));
    EXPECT_EQ(freed_.Epoch() != epoch, c.total_lowered) << "held puts learn of freed bytes";
    if (!raw_path.empty()) {
      const std::vector<std::string> queued = Queued();
      EXPECT_EQ(std::find(queued.begin(), queued.end(), raw_path) != queued.end(), c.file_queued);
      EXPECT_EQ(std::filesystem::exists(raw_path), c.file_exists);
    }
    if (!segment_path.empty()) {
      const proto::DeleteIndexEntry dead = DeleteIndexOf(segment_path);
      EXPECT_EQ(dead.deleted_entries() - dead_before.deleted_entries(), c.counted_dead ? 1 : 0);
      EXPECT_EQ(dead.deleted_bytes() - dead_before.deleted_bytes(),
                c.counted_dead ? static_cast<int64_t>(value.size()) : 0);
    }
    // Resets the total so the next case's expectation again starts from kStartTotal.
    records_->SetTotalSize(kStartTotal);
  }
}

TEST_F(RecordStoreTest, AFailedCommitImpliesNothing) {
  const proto::ValueMessage record = PutRawValue("k", "value bytes");
  RecordChange change(*records_, "k");
  auto stored = change.Read("k");
  ASSERT_TRUE(stored);
  change.Batch().Delete(MakeMetadataKey("k"));
  // Together with the kRemoveNow release below, a commit that succeeded would have moved the total
  // and removed the file.
  change.Adds(5000);
  change.Releases("k", *stored, ReleaseMode::kRemoveNow, "test: failed to queue");
  meta_->Close();  // the write fails

  // Commit reports the write failure; the 5000 added bytes and the release are both dropped.
  EXPECT_FALSE(change.Commit());
  EXPECT_EQ(records_->TotalSize(), kStartTotal) << "neither the addition nor the release counts";
  EXPECT_TRUE(std::filesystem::exists(record.raw_file_path()))
      << "a value is never released while its record may still name it";
}

TEST_F(RecordStoreTest, AReplacingChangeCountsTheNewValueAndReleasesTheOld) {
  const proto::ValueMessage old = PutRawValue("k", std::string(700, 'o'));
  RecordChange change(*records_, "k");
  auto stored = change.Read("k");
  ASSERT_TRUE(stored);
  ASSERT_TRUE(stored->Decoded());
  // Built only to obtain a serialized record with value_length 5. Writing it under "unrelated"
  // leaves the total alone.
  const proto::ValueMessage fresh = PutInlineValue("unrelated", "12345");
  change.Batch().Put(MakeMetadataKey("k"), fresh.SerializeAsString());
  change.Adds(fresh.value_length());
  change.Releases("k", *stored, ReleaseMode::kQueue, "test: failed to queue");
  ASSERT_TRUE(change.Commit());

  // 1'000'000 + 5 - 700: the new inline length is added and the old raw length released.
  EXPECT_EQ(records_->TotalSize(), kStartTotal + 5 - 700);
  // kQueue puts the old raw file into the unstarted queue and nothing else.
  EXPECT_EQ(Queued(), std::vector<std::string>{old.raw_file_path()});
  EXPECT_EQ(Record("k")->data(), "12345");
}

TEST_F(RecordStoreTest, AChangeHoldsItsKeysStripesUntilItCommits) {
  PutInlineValue("a", "1");
  PutInlineValue("b", "2");
  // Listed out of order on purpose: the constructor takes the stripes in ascending stripe order
  // whatever order the keys come in.
  const std::vector<std::string> keys = {"b", "a"};
  auto many = std::make_unique<RecordChange>(*records_, keys);
  // The writer's own RecordChange constructor waits until `many` lets the stripe of "a" go.
  kav::testing::BlockingCall<bool> writer([&] {
    // Reads and removes "a" only once the change that holds its stripe is done.
    RecordChange change(*records_, "a");
    auto stored = change.Read("a");
    if (!stored || !stored->Present()) return false;
    change.Batch().Delete(MakeMetadataKey("a"));
    return change.Commit().has_value();
  });
  ASSERT_TRUE(writer.WaitUntilBlocked());
  EXPECT_TRUE(Record("a")) << "the writer waits for the stripe";

  // Only adds to the batch; the stripes are let go when Commit runs.
  many->SetAccess("a", AccessTime(std::chrono::seconds(1'700'000'000)));
  ASSERT_TRUE(many->Commit());
  // The writer's return value: true once it read "a" as present and committed its deletion.
  const std::optional<bool> removed = writer.Result();
  ASSERT_TRUE(removed.has_value()) << "Commit lets the stripes go";
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(Record("a"));
}

TEST_F(RecordStoreTest, SetAccessKeepsOneEntryPerKeyAndRemovesItWithNone) {
  const AccessTime first(std::chrono::seconds(1'700'000'000));
  // 3700 seconds after `first`.
  const AccessTime later(std::chrono::seconds(1'700'003'700));
  struct Step {
    std::optional<AccessTime> access;
    std::vector<std::string> entries;  // the access entries afterwards
    std::optional<std::string> index;  // the index row afterwards
  };
  const Step steps[] = {
      {first, {MakeBucketedAccessKey("k", first)}, MakeBucketedAccessKey("k", first)},
      {later, {MakeBucketedAccessKey("k", later)}, MakeBucketedAccessKey("k", later)},
      {std::nullopt, {}, std::nullopt},
  };
  // Each step uses a fresh change. Setting `later` must remove the entry made for `first` rather
  // than add a second one, and std::nullopt removes both the entry and the index row.
  for (const Step& step : steps) {
    RecordChange change(*records_, "k");
    change.SetAccess("k", step.access);
    ASSERT_TRUE(change.Commit());
    EXPECT_EQ(KeysWithPrefix(kAccessBucketPrefix), step.entries);
    EXPECT_EQ(Raw(MakeBucketedAccessIndexKey("k")), step.index);
  }
}

TEST_F(RecordStoreTest, PurgeExpiresOnlyARecordThatStillNamesTheFile) {
  struct Case {
    const char* name;
    // An empty path stands for the record's own raw file.
    std::string purged_path;  // "" for the record's own file
    bool expired;
  };
  const Case cases[] = {
      {"names the file", "", true},
      {"moved on to another file", "/elsewhere/other", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    records_->SetTotalSize(kStartTotal);
    // Each case rewrites "k" with a 400-byte raw value, so an expiring purge lowers the total by
    // 400.
    const proto::ValueMessage record = PutRawValue("k", std::string(400, 'p'));
    const std::string path = c.purged_path.empty() ? record.raw_file_path() : c.purged_path;

    records_->PurgeDanglingRawFile("k", path);

    auto stored = Record("k");
    // Checked in both cases: a purge never deletes the record, it only sets an expiry.
    ASSERT_TRUE(stored) << "a purge expires the record; the sweep removes it";
    EXPECT_EQ(stored->expiry() > 0, c.expired);
    EXPECT_EQ(records_->TotalSize(), kStartTotal - (c.expired ? 400 : 0));
    EXPECT_TRUE(Queued().empty()) << "the file is gone or damaged: nothing to queue";
  }
  // A key with no record is left without one: the purge writes nothing.
  records_->PurgeDanglingRawFile("absent", "/nowhere");
  EXPECT_FALSE(Record("absent"));
}

}  // namespace
}  // namespace quarn::storage
