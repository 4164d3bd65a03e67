#include "proxy/service_delete_objects.h"

#include <pugixml.hpp>

namespace kav::proxy {

namespace {

// The request body with its read failures named as such.
class BodyStream final : public kav::Reader {
 public:
  explicit BodyStream(kav::Reader& body) : body_(body) {}
  Result<size_t> Read(std::span<char> buf) override {
    Result<size_t> n = body_.Read(buf);
    if (!n) return std::unexpected(Wrap(n.error(), "failed to read request body"));
    return n;
  }

 private:
  kav::Reader& body_;
};

}  // namespace

Result<std::string> ReadDeleteObjectsBody(kav::Reader& body, size_t max_bytes) {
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
