/*
 * Converts one cached object's metadata between three forms: an upstream's response headers
 * (MetaFromHTTPHeaders), a stored JSON record (Encode, DecodeMeta) and the headers of a cached
 * answer (WriteHeaders). The kHeaderFields table ties each text field to its JSON key and its
 * header name, and every conversion walks it, so an entry added there is read, stored and written
 * everywhere. DecodeMeta first tries a scanner-based reading that accepts only the flat shape
 * Encode writes. For anything else it falls back to the general JSON parser, so the two readings
 * must agree on every text the first one accepts. The remaining functions are the tests GET and
 * HEAD make against a stored entry.
 */
#include "cache/cached_object_meta.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

#include "base/http_date.h"
#include "cache/json_fields.h"
#include "cache/json_scanner.h"
#include "http/wire_format.h"

namespace kav::cache {

namespace {

// User metadata headers are recognised by this prefix after lowercasing, and are stored under the
// lowercased name.
constexpr std::string_view kUserMetaPrefix = "x-amz-meta-";

// The text fields in their stored order, with the header each comes from and goes back to.
struct TextField {
  // Pointer to the CachedObjectMeta member the entry reads and writes, so one loop over the table
  // serves every text field.
  std::string CachedObjectMeta::*member;
  std::string_view json_key;
  std::string_view header;  // "" for the fields that are not headers
};
// Encode and WriteHeaders write entries 0 and 1 (etag, content_type) before content_length and
// last_modified, and the rest after them. An entry's position here also sets its MetaField value.
constexpr TextField kHeaderFields[] = {
    {&CachedObjectMeta::etag, "etag", "ETag"},
    {&CachedObjectMeta::content_type, "content_type", "Content-Type"},
    {&CachedObjectMeta::cache_control, "cache_control", "Cache-Control"},
    {&CachedObjectMeta::storage_class, "storage_class", "x-amz-storage-class"},
    {&CachedObjectMeta::acl, "acl", "X-Amz-Acl"},
    {&CachedObjectMeta::content_encoding, "content_encoding", "Content-Encoding"},
    {&CachedObjectMeta::content_disposition, "content_disposition", "Content-Disposition"},
    {&CachedObjectMeta::content_language, "content_language", "Content-Language"},
    {&CachedObjectMeta::expires, "expires", "Expires"},
    {&CachedObjectMeta::server_side_encryption, "server_side_encryption", "x-amz-server-side-encryption"},
    {&CachedObjectMeta::version_id, "version_id", "x-amz-version-id"},
    {&CachedObjectMeta::parts_count, "parts_count", "x-amz-mp-parts-count"},
};

// The keys of the JSON record, for the direct reading: the header fields by their position in
// kHeaderFields, after the two texts that are not headers.
enum class MetaField : unsigned {
  kKey,
  kBucket,
  kFirstHeader,
  // Twelve header entries follow kFirstHeader (2), so kContentLength is 14 and kFillStart is 19.
  kContentLength = kFirstHeader + std::size(kHeaderFields),
  kLastModified,
  kStatusCode,
  kUserMetadata,
  kBodyId,
  kFillStart,
};
// Each value is a bit position in DecodeMetaDirect's seen mask; a value past 31 would shift out of
// uint32_t.
static_assert(static_cast<unsigned>(MetaField::kFillStart) < 32, "fields are tracked in a 32-bit set");

// An unknown name gives nullopt, which sends the whole text to the general parser rather than
// skipping the key.
std::optional<MetaField> FieldNamed(std::string_view name) {
  if (name == "key") return MetaField::kKey;
  if (name == "bucket") return MetaField::kBucket;
  for (size_t i = 0; i < std::size(kHeaderFields); ++i) {
    if (name == kHeaderFields[i].json_key) {
      return static_cast<MetaField>(static_cast<unsigned>(MetaField::kFirstHeader) + i);
    }
  }
  if (name == "content_length") return MetaField::kContentLength;
  if (name == "last_modified") return MetaField::kLastModified;
  if (name == "status_code") return MetaField::kStatusCode;
  if (name == "user_metadata") return MetaField::kUserMetadata;
  if (name == "body_id") return MetaField::kBodyId;
  if (name == "fill_start") return MetaField::kFillStart;
  return std::nullopt;
}

// An object of strings, without repeated names.
bool ReadStringMap(json::Scanner& in, std::map<std::string, std::string>& out) {
  // `out` is assigned only after the whole object has been read, so a failure leaves the field as
  // it was. A repeated name or a non-string value returns false, and the general parser then
  // decides the text.
  if (!in.Consume('{')) return false;
  std::map<std::string, std::string> read;
  if (!in.Consume('}')) {
    do {
      std::string name;
      std::string value;
      if (!in.ReadString(name) || !in.Consume(':') || !in.ReadString(value)) return false;
      if (!read.emplace(std::move(name), std::move(value)).second) return false;
    } while (in.Consume(','));
    if (!in.Consume('}')) return false;
  }
  out = std::move(read);
  return true;
}

bool ReadField(json::Scanner& in, MetaField field, CachedObjectMeta& meta) {
  switch (field) {
    case MetaField::kKey:
      return in.ReadString(meta.key);
    case MetaField::kBucket:
      return in.ReadString(meta.bucket);
    case MetaField::kContentLength:
      return in.ReadInt64(meta.content_length);
    case MetaField::kLastModified:
      return in.ReadInt64(meta.last_modified);
    // Values outside int range are refused here, so the general parser reports them, as it does
    // for 2147483648.
    case MetaField::kStatusCode: {
      int64_t status = 0;
      if (!in.ReadInt64(status) || status < std::numeric_limits<int>::min() ||
          status > std::numeric_limits<int>::max()) {
        return false;
      }
      meta.status_code = static_cast<int>(status);
      return true;
    }
    case MetaField::kUserMetadata: return ReadStringMap(in, meta.user_metadata);
    case MetaField::kBodyId: return in.ReadString(meta.body_id);
    case MetaField::kFillStart: return in.ReadInt64(meta.fill_start);
    // Every other value is a header field, found at its offset from kFirstHeader in kHeaderFields;
    // for example kFirstHeader + 4 reads acl.
    default: {
      const size_t header = static_cast<unsigned>(field) - static_cast<unsigned>(MetaField::kFirstHeader);
      return in.ReadString(meta.*kHeaderFields[header].member);
    }
  }
}

std::string Lower(std::string_view text) {
  std::string out(text);
  // Goes through unsigned char because std::tolower on a negative char value is undefined.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A signed decimal as strconv would read it: an optional sign, then digits only; a value beyond
// the 64-bit range clamps to the nearest limit.
int64_t ParseLength(std::string_view text) {
  // Examples: "+7" gives 7, "-5" gives -5, and "12a", "abc" and "-" give 0.
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // The digits-only check comes first because from_chars would stop inside "12a" and yield 12.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Twenty nines overflow uint64_t (result_out_of_range). Values from 2^63 to 2^64-1 parse but
  // exceed kMax. Both cases clamp according to the sign.
  if (ec == std::errc::result_out_of_range || value > kMax) {
    return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  // Here value is at most kMax, so negating it cannot overflow.
  return negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
}

// Strips one leading W/, then every quote at either end, so W/"abc", "abc" and abc all become abc.
std::string_view NormalizeETag(std::string_view etag) {
  if (etag.starts_with("W/")) etag.remove_prefix(2);
  while (!etag.empty() && etag.front() == '"') etag.remove_prefix(1);
  while (!etag.empty() && etag.back() == '"') etag.remove_suffix(1);
  return etag;
}

}  // namespace

// Keys go out in the struct's declared order, which the key-order test checks. Empty texts, an
// empty map and a zero fill_start are left out; key, bucket, both numbers and status_code are
// always written.
Result<std::string> CachedObjectMeta::Encode() const {
  json::Object out = json::Object::object();
  out["key"] = key;
  out["bucket"] = bucket;
  auto text = [&](const TextField& f) {
    if (!(this->*f.member).empty()) out[std::string(f.json_key)] = this->*f.member;
  };
  text(kHeaderFields[0]);  // etag
  text(kHeaderFields[1]);  // content_type
  out["content_length"] = content_length;
  out["last_modified"] = last_modified;
  for (size_t i = 2; i < std::size(kHeaderFields); ++i) text(kHeaderFields[i]);
  if (!user_metadata.empty()) out["user_metadata"] = user_metadata;
  out["status_code"] = status_code;
  if (!body_id.empty()) out["body_id"] = body_id;
  if (fill_start != 0) out["fill_start"] = fill_start;
  return json::Dump(out);
}

Result<CachedObjectMeta> DecodeMeta(std::string_view text) {
  // The hit path reads one of these per request: the direct reading spares it a JSON tree, and
  // the general parser still decides every text the direct one does not read.
  if (std::optional<CachedObjectMeta> meta = DecodeMetaDirect(text)) return std::move(*meta);
  // Only the tree reading produces errors, so its wording is the only one callers ever see,
  // whichever reading was tried first.
  return DecodeMetaTree(text);
}

// Gives nullopt, never an error, for anything outside Encode's flat shape; DecodeMeta then
// reparses the same text with the tree.
std::optional<CachedObjectMeta> DecodeMetaDirect(std::string_view text) {
  json::Scanner in(text);
  CachedObjectMeta meta;
  // One bit per MetaField. A key seen twice returns nullopt, so repeated keys are always decided
  // by the general parser.
  uint32_t seen = 0;
  if (!in.Consume('{')) return std::nullopt;
  if (!in.Consume('}')) {
    do {
      std::string_view name;
      if (!in.ReadPlainString(name) || !in.Consume(':')) return std::nullopt;
      const std::optional<MetaField> field = FieldNamed(name);
      if (!field) return std::nullopt;
      const uint32_t bit = 1u << static_cast<unsigned>(*field);
      if ((seen & bit) != 0) return std::nullopt;
      seen |= bit;
      // A null leaves the field at its default. Inside a do-while, continue jumps to the comma
      // test, so the loop still advances past it.
      if (in.ConsumeNull()) continue;
      if (!ReadField(in, *field, meta)) return std::nullopt;
    } while (in.Consume(','));
    if (!in.Consume('}')) return std::nullopt;
  }
  // Anything left after the closing brace, such as "{} {}" or "{} x", refuses the text.
  if (!in.AtEnd()) return std::nullopt;
  if (meta.content_length < 0) return std::nullopt;  // the general reading refuses it
  return meta;
}

// Each key is read by name in turn. As DecodeMeta's contract states, a missing or null key stays
// at its default and a wrong type is an error; the first failing key's error is returned.
Result<CachedObjectMeta> DecodeMetaTree(std::string_view text) {
  KAV_ASSIGN_OR_RETURN(const json::Object object, json::ParseObject(text, "cached object metadata"));
  CachedObjectMeta meta;
  KAV_RETURN_IF_ERROR(json::ReadString(object, "key", meta.key));
  KAV_RETURN_IF_ERROR(json::ReadString(object, "bucket", meta.bucket));
  for (const TextField& f : kHeaderFields) {
    KAV_RETURN_IF_ERROR(json::ReadString(object, f.json_key, meta.*f.member));
  }
  KAV_RETURN_IF_ERROR(json::ReadInt64(object, "content_length", meta.content_length));
  // No body has such a length (fills record what they stored): the record is damaged, and a
  // damaged record is a miss, never an answer sized by it.
  if (meta.content_length < 0) {
    return Fail("cached object metadata: negative content_length " + std::to_string(meta.content_length));
  }
  KAV_RETURN_IF_ERROR(json::ReadInt64(object, "last_modified", meta.last_modified));
  KAV_RETURN_IF_ERROR(json::ReadStringMap(object, "user_metadata", meta.user_metadata));
  KAV_RETURN_IF_ERROR(json::ReadInt(object, "status_code", meta.status_code));
  KAV_RETURN_IF_ERROR(json::ReadString(object, "body_id", meta.body_id));
  KAV_RETURN_IF_ERROR(json::ReadInt64(object, "fill_start", meta.fill_start));
  return meta;
}

// Absent headers leave their fields empty. Content-Length and Last-Modified are parsed only when
// present and otherwise stay 0.
CachedObjectMeta MetaFromHTTPHeaders(std::string_view bucket, std::string_view key, int status_code,
                                     const http::Headers& headers) {
  CachedObjectMeta meta;
  meta.key = std::string(key);
  meta.bucket = std::string(bucket);
  meta.status_code = status_code;
  // Lookup uses the table's spelling; the header test shows that an upstream's lowercase
  // content-type is still found.
  for (const TextField& f : kHeaderFields) meta.*f.member = std::string(headers.Get(f.header));
  if (std::string_view length = headers.Get("Content-Length"); !length.empty()) {
    meta.content_length = ParseLength(length);
  }
  if (std::string_view modified = headers.Get("Last-Modified"); !modified.empty()) {
    // An unparsable date gives 0, the "unknown" value, which IsModifiedSince counts as modified.
    meta.last_modified = ParseRfc9110Date(modified).value_or(0);
  }
  // Visits every header field, not just one value per name, so differently spelled x-amz-meta-
  // names all lowercase to the same key.
  for (const http::Headers::Field& field : headers) {
    std::string name = Lower(field.name);
    if (!name.starts_with(kUserMetaPrefix)) continue;
    // The first value wins, as a header map's first value would.
    meta.user_metadata.emplace(std::move(name), field.value);
  }
  return meta;
}

// The end is inclusive: start 10, end 19 and total 100 give Content-Length 10 and "bytes
// 10-19/100". The lambda captures by value, so it outlives this call.
WriteHeaderOption WithRangeHeaders(int64_t start, int64_t end, int64_t total_size) {
  return [start, end, total_size](http::Headers& h) {
    h.Set("Content-Length", std::to_string(end - start + 1));
    h.Set("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" +
                               std::to_string(total_size));
    h.Set("Accept-Ranges", "bytes");
  };
}

// Set replaces any existing value on `out`. Names pass through CanonicalHeaderKey, so a stored
// lowercase x-amz-meta-color goes out as X-Amz-Meta-Color.
void WriteHeaders(const CachedObjectMeta& meta, http::Headers& out, std::span<const WriteHeaderOption> options) {
  auto text = [&](const TextField& f) {
    if (!(meta.*f.member).empty()) out.Set(http::CanonicalHeaderKey(f.header), meta.*f.member);
  };
  text(kHeaderFields[0]);  // ETag
  text(kHeaderFields[1]);  // Content-Type
  // A length of 0 or less is not written, and neither is a time of 0 or less; a ranged answer's
  // length comes from WithRangeHeaders instead.
  if (meta.content_length > 0) out.Set("Content-Length", std::to_string(meta.content_length));
  if (meta.last_modified > 0) out.Set("Last-Modified", http::HttpDate(static_cast<std::time_t>(meta.last_modified)));
  for (size_t i = 2; i < std::size(kHeaderFields); ++i) text(kHeaderFields[i]);
  for (const auto& [name, value] : meta.user_metadata) out.Set(http::CanonicalHeaderKey(name), value);
  // Options run last, so their Set calls replace what the metadata wrote; an empty std::function
  // is skipped.
  for (const WriteHeaderOption& option : options) {
    if (option) option(out);
  }
}

bool IsStorableAnswer(int status_code, const http::Headers& headers, int64_t max_size) {
  // Only a whole object is storable: 206, 304 and 404 are all refused.
  if (status_code != 200) return false;
  const std::string control = Lower(headers.Get("Cache-Control"));
  // A substring test on the lowercased value, so "max-age=0, Private" and "NO-STORE" both refuse.
  if (control.find("no-store") != std::string::npos || control.find("private") != std::string::npos) return false;
  const std::string_view length = headers.Get("Content-Length");
  // No Content-Length counts as storable. Otherwise the value is parsed as MetaFromHTTPHeaders
  // parses it, so "abc" counts as 0, and the limit is inclusive: 100 against 100 passes.
  return length.empty() || ParseLength(length) <= max_size;
}

// Case-sensitive exact comparison, so "Public-Read" is not public.
bool CachedObjectMeta::IsPublicRead() const { return acl == "public-read" || acl == "public-read-write"; }

bool CachedObjectMeta::MatchesETag(std::string_view given) const {
  // With no stored ETag nothing matches, not even "*".
  if (given.empty() || etag.empty()) return false;
  if (given == "*") return true;
  return NormalizeETag(given) == NormalizeETag(etag);
}

bool CachedObjectMeta::IsModifiedSince(std::chrono::system_clock::time_point t) const {
  if (last_modified == 0) return true;
  // Compares whole seconds because t is floored. With last_modified 1000, t = 1000.5 s gives 1000
  // and false, while 999.999 s gives 999 and true.
  const int64_t since = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  return last_modified > since;
}

}  // namespace kav::cache
