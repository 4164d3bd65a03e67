// Set-up and shutdown of the store, and the public API's forwarding to its engine; the operations
// on single keys live in storage_ops.cc and the listings in listing.cc.
#include "quarn/storage/storage.h"

#include <algorithm>
#include <limits>
#include <system_error>
#include <thread>

#include "base/duration.h"
#include "base/log.h"
#include "base/readers.h"
#include "quarn/common/metrics.h"
#include "quarn/storage/io/errors.h"
#include "quarn/storage/maintenance/recovery.h"
#include "quarn/storage/meta/merge.h"
#include "quarn/storage/storage_engine.h"

namespace quarn::storage {

namespace {

namespace log = kav::log;

// How long Close waits for operations in flight before it says so (it then waits on).
constexpr std::chrono::seconds kCloseWarnAfter(5);

kav::Error InitFailure(std::string_view message, const kav::Error& cause) {
  log::Error(message, {{"error", cause}});
  return NewInternalError("Init", cause);
}

RocksDBConfig MetadataConfig(const StorageConfig& config, int64_t volume_bytes) {
  RocksDBConfig rocks = DefaultRocksDBConfig();
  if (config.metadata_cache_size > 0) rocks.block_cache_size = config.metadata_cache_size;
  return SizedForBudget(SizedForVolume(rocks, volume_bytes), config.max_disk_usage);
}

// The database's time-to-live in its own range; <= 0 means none.
int32_t MetadataTTL(int64_t ttl_seconds) {
  if (ttl_seconds <= 0) return 0;
  return static_cast<int32_t>(std::min<int64_t>(ttl_seconds, std::numeric_limits<int32_t>::max()));
}

}  // namespace

kav::Result<std::unique_ptr<Storage>> Storage::NewStorageWithConfig(StorageConfig& config,
                                                                    kav::Clock& clock) {
  StorageConfig filled = config;
  FillDefaults(filled);
  // The caller learns the value-placement and descriptor-cache sizes in force; its other fields
  // stay as given (Config() shows every setting the store runs with).
  config.inline_threshold = filled.inline_threshold;
  config.compact_threshold = filled.compact_threshold;
  config.segment_size = filled.segment_size;
  config.fd_cache_size = filled.fd_cache_size;
  FileSystem& fs = filled.file_system ? *filled.file_system : SystemFileSystem();
  kav::Result<void> made = filled.disk_path.empty()
                               ? kav::Fail(kav::Error::FromErrno(EINVAL, "mkdir"))
                               : fs.CreateDirectories(filled.disk_path);
  if (!made) {
    const kav::Error& cause = made.error();
    log::Error("storage: failed to create data directory",
               {{"path", filled.disk_path}, {"error", cause}});
    return kav::Fail(NewIOError("Init", "", cause));
  }
  auto engine = std::make_unique<StorageEngine>(std::move(filled), clock);
  // On failure the engine's destructor closes whatever the earlier steps opened.
  KAV_RETURN_IF_ERROR(engine->Open());
  return std::unique_ptr<Storage>(new Storage(std::move(engine)));
}

Storage::Storage(std::unique_ptr<StorageEngine> engine) : engine_(std::move(engine)) {}

Storage::~Storage() = default;

void Storage::Close() { engine_->Close(); }

kav::Result<void> Storage::Put(std::string_view key, Reader& value, int64_t ttl_seconds) {
  return engine_->Put(key, value, ttl_seconds);
}

kav::Result<void> Storage::PutMarker(std::string_view key, std::string_view marker, int64_t ttl_seconds) {
  kav::BytesReader value(marker);
  return engine_->Put(key, value, ttl_seconds, StorageEngine::Replace::kUnlessLater);
}

kav::Result<std::unique_ptr<Reader>> Storage::Get(std::string_view key, int64_t start,
                                                  std::optional<int64_t> end) {
  return engine_->Get(key, start, end);
}

kav::Result<common::LinkedValues> Storage::GetLinked(std::string_view key,
                                                     common::LinkedKeys& next) {
  return engine_->GetLinked(key, next);
}

kav::Result<void> Storage::DeleteKey(std::string_view key) { return engine_->DeleteKey(key); }

kav::Result<ListPage<std::string>> Storage::ListKeysWithPagination(std::string_view prefix,
                                                                   std::string_view start_key,
                                                                   int limit) {
  return engine_->ListKeysWithPagination(prefix, start_key, limit);
}

kav::Result<ListPage<KeyValue>> Storage::ListKeyValuesWithPagination(std::string_view prefix,
                                                                     std::string_view start_key,
                                                                     int limit) {
  return engine_->ListKeyValuesWithPagination(prefix, start_key, limit);
}

int64_t Storage::DiskFootprint() const { return engine_->DiskFootprint(); }
std::shared_ptr<ScratchSpace> Storage::Scratch() const { return engine_->Scratch(); }
kav::Clock& Storage::GetClock() const { return engine_->GetClock(); }
const StorageConfig& Storage::Config() const { return engine_->Config(); }

StorageEngine::StorageEngine(StorageConfig config, kav::Clock& clock)
    : config_(std::move(config)), clock_(clock) {}

StorageEngine::~StorageEngine() { Close(); }

kav::Result<void> StorageEngine::Open() {
  FileSystem& fs = config_.file_system ? *config_.file_system : SystemFileSystem();
  // RocksDB's own files are sized for the volume and the disk budget, and the free-space reserve
  // keeps room for them: the database must never meet a full volume.
  kav::Result<VolumeSpace> volume = fs.StatVolume(config_.disk_path);
  if (!volume) log::Warn("storage: cannot measure the data volume", {{"error", volume.error()}});
  const RocksDBConfig rocks = MetadataConfig(config_, volume ? volume->total : 0);
  disk_space_ = std::make_shared<DiskSpace>(
      config_.disk_path, FreeSpaceReserve(rocks.write_buffer_size),
      [&fs](const std::string& path) { return fs.StatVolume(path); });
  auto scratch = ScratchSpace::Open(ScratchDirectory(config_.disk_path), disk_space_);
  if (!scratch) return kav::Fail(InitFailure("storage: failed to open scratch space", scratch.error()));
  scratch_ = std::move(*scratch);
  auto meta = NewMetaDB(config_.disk_path, MetadataTTL(config_.ttl_seconds), NewMultiplexOperator(),
                        rocks);
  if (!meta) return kav::Fail(InitFailure("storage: failed to open metadata DB", meta.error()));
  meta_ = std::move(*meta);

  const bool first_cache = FdCache::Process() == nullptr;
  fd_cache_ = FdCache::EnsureProcess(config_.fd_cache_size);
  if (first_cache) common::Metrics().fd_cache_size.Set(0);

  auto segments = SegmentManager::NewManager(config_.disk_path, config_.segment_size, fd_cache_, fs);
  if (!segments) {
    return kav::Fail(
        InitFailure("storage: failed to initialize segment manager", segments.error()));
  }
  segment_manager_ = std::move(*segments);

  auto files = FileManager::Create(config_.disk_path, config_.compact_threshold, fd_cache_,
                                   disk_space_.get(), fs);
  if (!files)
    return kav::Fail(InitFailure("storage: failed to create file manager", files.error()));
  file_manager_ = std::move(*files);

  RecoveryManager recovery(*meta_, config_.disk_path, kRecoveryWorkers, nullptr, fs);
  if (auto recovered = recovery.RecoverOnStartup(); !recovered) {
    return kav::Fail(InitFailure("storage: file recovery failed", recovered.error()));
  }

  const std::string files_prefix = file_manager_->FilesPath() + "/";
  deletion_queue_ = std::make_unique<DeletionQueue>(
      *meta_,
      DeletionConfig{kDeleteBatchSize, kDeleteProcessInterval, kDeletePruneAge, &fs}, clock_,
      [this, files_prefix](const std::string& path, int64_t bytes) {
        // A cached descriptor would keep the removed file's blocks allocated.
        fd_cache_->CleanUp(path);
        if (path.starts_with(files_prefix)) file_manager_->Forget(bytes);
        freed_.Notify();
      });
  if (auto started = deletion_queue_->Start(); !started) {
    return kav::Fail(InitFailure("storage: failed to start deletion queue", started.error()));
  }
  records_ = std::make_unique<RecordStore>(*meta_, *file_manager_, *deletion_queue_, &freed_);
  budget_ = std::make_unique<DiskBudget>(config_.max_disk_usage, *records_, *file_manager_,
                                         *segment_manager_, MetadataDirectory(config_.disk_path),
                                         freed_, scratch_.get());
  // Spooled bytes take only the room the budget has free: a spool never evicts a cached value.
  scratch_->SetAdmission(ScratchAdmission{
      .reserve = [this](int64_t bytes) { return budget_->ReserveFree(bytes); },
      .unreserve = [this](int64_t bytes) { budget_->Unreserve(bytes); }});

  CompactorConfig compaction{
      .meta_db = meta_.get(),
      .file_manager = file_manager_.get(),
      .segment_manager = segment_manager_.get(),
      .deletion_queue = deletion_queue_.get(),
      .disk_space = disk_space_.get(),
      .purge = [this](const std::string& key,
                      const std::string& path) { records_->PurgeDanglingRawFile(key, path); },
      .key_locks = &records_->Locks(),
      .under_pressure = [this] { return budget_->Pressed() || !disk_space_->AboveReserve(); },
      .on_freed = [this] { freed_.Notify(); },
      .clock = &clock_,
      .compaction_threads = config_.compaction_threads};
  if (!config_.disable_recompaction) {
    compaction.enable_recompaction = true;
    compaction.frag_threshold = config_.frag_threshold;
    compaction.min_segments = config_.min_segments;
    compaction.min_segment_age = config_.min_segment_age;
    compaction.recompaction_interval = config_.recompaction_interval;
    log::Info("Segment recompaction enabled", {{"threshold", compaction.frag_threshold}});
  }
  compactor_ = Compactor::NewCompactorWithConfig(compaction);
  compactor_->Start();

  cleaner_ = std::make_unique<Cleaner>(
      *records_, *budget_, [this] { RequestReclaim(); }, config_.cleanup_interval, clock_);
  cleaner_->Start();
  // After the cleaner's opening scan removed what nothing names.
  file_manager_->Recount();
  log::Info("storage: started background cleaner with TTL cleanup and LRU eviction",
            {{"ttl_cleanup_interval", kav::FormatDuration(config_.cleanup_interval)},
             {"max_disk_usage", config_.max_disk_usage}});

  if (config_.max_disk_usage > 0) {
    access_updater_ = std::make_unique<AccessUpdater>(*records_, kDefaultAccessUpdateBufferSize,
                                                      kDefaultAccessUpdateInterval,
                                                      config_.access_update_delay, clock_);
    access_updater_->Start();
    log::Info("storage: started async access updater for LRU tracking",
              {{"buffer_size", kDefaultAccessUpdateBufferSize},
               {"batch_interval", kav::FormatDuration(kDefaultAccessUpdateInterval)},
               {"access_time_update_delay", kav::FormatDuration(config_.access_update_delay)}});
  }
  return {};
}

void StorageEngine::Close() {
  std::lock_guard lock(close_mu_);
  // First, so that a put held by the disk budget does not keep Close waiting.
  freed_.Close();
  // The scratch space may outlive the store: its admissions stop reaching into the budget, once
  // those under way (which the closed signal ends) are over.
  if (scratch_) scratch_->SetAdmission({});
  gate_.CloseAndWait(kCloseWarnAfter, [] {
    log::Warn("storage: operations still running after 5 seconds, waiting for them to end");
  });
  // Components stay allocated until the store is destroyed, so a late call through them fails
  // cleanly instead of touching freed memory; each Close and Stop below is idempotent.
  if (access_updater_) access_updater_->Stop();
  if (cleaner_) cleaner_->Close();
  if (compactor_) compactor_->Close();
  if (deletion_queue_) deletion_queue_->Stop();
  if (segment_manager_) segment_manager_->Close();
  if (meta_) meta_->Close();
}

}  // namespace quarn::storage
