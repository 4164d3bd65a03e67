#include "proxy/service_delete_objects.h"

#include <pugixml.hpp>

namespace kav::proxy {

namespace {

// The request body through the stream interface, so that the bounded ReadAll serves it.
class BodyStream final : public Reader {
 public:
  explicit BodyStream(http::BodyReader& body) : body_(body) {}
  Result<size_t> Read(std::span<char> buf) override {
    Result<size_t> n = body_.Read(buf);
    if (!n) return std::unexpected(Wrap(n.error(), "failed to read request body"));
    return n;
  }

 private:
  http::BodyReader& body_;
};

}  // namespace

Result<std::string> ReadDeleteObjectsBody(http::BodyReader& body, size_t max_bytes) {
  BodyStream stream(body);
  return ReadAll(stream, max_bytes);
}

std::optional<std::vector<std::string>> ParseDeleteObjectsKeys(std::string_view xml) {
  pugi::xml_document doc;
  // No entity or DOCTYPE expansion happens in pugixml, so a hostile body cannot grow in memory.
  const pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default);
  if (!parsed) return std::nullopt;
  const pugi::xml_node root = doc.document_element();
  if (std::string_view(root.name()) != "Delete") return std::nullopt;
  std::vector<std::string> keys;
  for (pugi::xml_node object : root.children("Object")) keys.emplace_back(object.child_value("Key"));
  return keys;
}

}  // namespace kav::proxy
