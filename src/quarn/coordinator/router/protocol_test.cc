// The wire form of the cache and cluster protocols: what peers must see byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "cache.pb.h"
#include "cluster.pb.h"

namespace quarn::router {
namespace {

TEST(Protocol, EncodingsPeersRelyOn) {
  cache::PutRequest key_only;
  key_only.set_key("k");
  EXPECT_EQ(key_only.SerializeAsString(), std::string("\x0a\x01k", 3));  // ttl 0 and no data unsent

  cache::NodeTokens tokens;
  tokens.set_node_id("n");
  tokens.add_tokens(1);
  tokens.add_tokens(300);
  // Field 2 once, length-delimited, holding the varints 1 and 300 (0xac 0x02).
  EXPECT_EQ(tokens.SerializeAsString(), std::string("\x0a\x01n\x12\x03\x01\xac\x02", 8));

  EXPECT_EQ(cache::Empty().SerializeAsString(), "");
  EXPECT_EQ(cache::GetTopologyRequest().SerializeAsString(), "");
}

// An S3 key decoded from a path such as "/b/%FF" is not UTF-8; every field that can carry a key
// must still parse on the receiving node.
TEST(Protocol, KeysNeedNotBeUtf8) {
  const std::string key = "b/\xff\xfe";
  cache::ListWithValuesResponse page;
  page.add_entries()->set_key(key);
  page.set_continuation_token(key);
  cache::ListResponse keys;
  keys.add_keys(key);
  keys.set_continuation_token(key);
  cache::ListRequest list;
  list.set_prefix(key);
  list.set_start_key(key);
  list.set_continuation_token(key);
  cache::GetRequest get;
  get.set_key(key);
  cache::DeleteRequest del;
  del.set_key(key);

  cache::ListWithValuesResponse page_back;
  ASSERT_TRUE(page_back.ParseFromString(page.SerializeAsString()));
  EXPECT_EQ(page_back.entries(0).key(), key);
  cache::ListResponse keys_back;
  EXPECT_TRUE(keys_back.ParseFromString(keys.SerializeAsString()));
  cache::ListRequest list_back;
  EXPECT_TRUE(list_back.ParseFromString(list.SerializeAsString()));
  cache::GetRequest get_back;
  EXPECT_TRUE(get_back.ParseFromString(get.SerializeAsString()));
  cache::DeleteRequest del_back;
  EXPECT_TRUE(del_back.ParseFromString(del.SerializeAsString()));
  cache::PutRequest put;
  put.set_key(key);
  cache::PutRequest put_back;
  EXPECT_TRUE(put_back.ParseFromString(put.SerializeAsString()));
  EXPECT_EQ(put_back.key(), key);
}

}  // namespace
}  // namespace quarn::router
