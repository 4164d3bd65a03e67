#include "auth/key_unwrapper.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/crypto.h"

namespace kav::auth {
namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

std::string OpenSslError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  return buf;
}

// Wipes a buffer that held decrypted key material when it goes out of scope.
class Wiped {
 public:
  explicit Wiped(std::string& s) : s_(s) {}
  ~Wiped() { OPENSSL_cleanse(s_.data(), s_.size()); }
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;

 private:
  std::string& s_;
};

// A field of one entry: absent or null reads as empty, as a JSON decoder into a struct would.
Result<std::string> StringField(const nlohmann::json& entry, const char* name) {
  auto it = entry.find(name);
  if (it == entry.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(fmt::format("field \"{}\" is not a string", name));
  return it->get<std::string>();
}

// Read as a JSON decoder reads into a list of structs: a null list is an empty one (what an encoder
// writes for a list it never filled), and a null entry is an entry with empty fields.
Result<std::vector<SigningKeyEntry>> ParseEntries(const std::string& plaintext) {
  const nlohmann::json doc = nlohmann::json::parse(plaintext, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Fail("invalid JSON");
  if (doc.is_null()) return std::vector<SigningKeyEntry>{};
  if (!doc.is_array()) return Fail("not an array");
  std::vector<SigningKeyEntry> entries;
  entries.reserve(doc.size());
  for (const nlohmann::json& item : doc) {
    SigningKeyEntry entry;
    if (item.is_null()) {
      entries.push_back(std::move(entry));
      continue;
    }
    if (!item.is_object()) return Fail("entry is not an object");
    KAV_ASSIGN_OR_RETURN(entry.date, StringField(item, "date"));
    KAV_ASSIGN_OR_RETURN(entry.region, StringField(item, "region"));
    KAV_ASSIGN_OR_RETURN(entry.signing_key, StringField(item, "key"));
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace

void KeyUnwrapper::CipherFree::operator()(EVP_CIPHER* cipher) const { EVP_CIPHER_free(cipher); }

KeyUnwrapper::KeyUnwrapper(std::array<uint8_t, 32> key, std::unique_ptr<EVP_CIPHER, CipherFree> cipher)
    : key_(key), cipher_(std::move(cipher)) {}

KeyUnwrapper::~KeyUnwrapper() { OPENSSL_cleanse(key_.data(), key_.size()); }

Result<std::unique_ptr<KeyUnwrapper>> KeyUnwrapper::New(std::string_view secret_key) {
  std::unique_ptr<EVP_CIPHER, CipherFree> cipher(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
  if (!cipher) return Fail("failed to create AES cipher: " + OpenSslError());
  std::array<uint8_t, 32> key = Sha256(secret_key);
  std::unique_ptr<KeyUnwrapper> unwrapper(new KeyUnwrapper(key, std::move(cipher)));
  OPENSSL_cleanse(key.data(), key.size());
  return unwrapper;
}

Result<std::string> KeyUnwrapper::Open(std::string_view sealed, std::string_view additional_data) const {
  const std::string_view nonce = sealed.substr(0, kGcmNonceSize);
  const std::string_view ciphertext =
      sealed.substr(kGcmNonceSize, sealed.size() - kGcmNonceSize - kGcmTagSize);
  std::string tag(sealed.substr(sealed.size() - kGcmTagSize));
  auto u8 = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };

  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  std::string plaintext(ciphertext.size(), '\0');
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), cipher_.get(), key_.data(), u8(nonce), nullptr) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, u8(additional_data),
                        static_cast<int>(additional_data.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plaintext.data()), &len,
                        u8(ciphertext), static_cast<int>(ciphertext.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize),
                          tag.data()) != 1) {
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return Fail("failed to decrypt signing keys: " + OpenSslError());
  }
  int final_len = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plaintext.data()) + len,
                          &final_len) != 1) {
    // Nothing of an unauthenticated plaintext may be used or kept.
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    ERR_clear_error();
    return Fail("failed to decrypt signing keys: message authentication failed");
  }
  plaintext.resize(static_cast<size_t>(len + final_len));
  return plaintext;
}

Result<std::vector<SigningKeyEntry>> KeyUnwrapper::Unwrap(std::string_view header_value,
                                                          std::string_view access_key) const {
  Result<std::string> sealed = DecodeBase64Strict(header_value);
  if (!sealed) return Fail(Wrap(sealed.error(), "failed to base64 decode signing keys header"));
  if (sealed->size() < kMinWrappedKeysSize) {
    return Fail(fmt::format("signing keys header too short: {} bytes", sealed->size()));
  }
  Result<std::string> plaintext = Open(*sealed, access_key);
  if (!plaintext) return Fail(plaintext.error());
  Wiped wipe(*plaintext);
  Result<std::vector<SigningKeyEntry>> entries = ParseEntries(*plaintext);
  if (!entries) return Fail(Wrap(entries.error(), "failed to parse signing keys JSON"));
  return entries;
}

}  // namespace kav::auth
