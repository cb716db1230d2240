/*
 * Seals and opens passwords with AES-256-GCM through OpenSSL's EVP interface. seal draws a 12-byte
 * IV, encrypts, fetches the 16-byte tag and returns the prefix plus Base64 of IV, tag and
 * ciphertext. openSealed splits that layout back apart and sets the expected tag before the final
 * step, so OpenSSL verifies it; a value without the prefix passes through unchanged. Each call
 * uses its own cipher context, which the unique_ptr frees on every path, thrown errors included.
 */
#include "engine/core/sealing.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "common/base64.h"
#include "common/random.h"
#include "common/text.h"

namespace bm::core {

namespace {
constexpr size_t IV_BYTES = 12;
constexpr size_t TAG_BYTES = 16;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherContext newContext() {
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) throw std::runtime_error("chiffrement indisponible");
  return ctx;
}

unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
}  // namespace

std::optional<std::string> sealingKey(std::string_view hex) {
  // 64 hex digits decode to 32 bytes, the AES-256 key size; any other length yields nothing before
  // decoding is tried.
  if (hex.size() != 64) return std::nullopt;
  return fromHex(hex);
}

std::string seal(std::string_view password, const std::string& key) {
  if (key.size() != 32) throw std::invalid_argument("clé de chiffrement invalide");
  std::string iv = randomBytes(IV_BYTES);
  // GCM adds no padding, so the ciphertext is exactly as long as the password, and the final step
  // writes no further bytes.
  std::string cipher(password.size(), '\0');
  std::string tag(TAG_BYTES, '\0');
  auto ctx = newContext();
  int len = 0;
  int tail = 0;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, IV_BYTES, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(std::string_view(key)), bytes(std::string_view(iv))) != 1 ||
      EVP_EncryptUpdate(ctx.get(), bytes(cipher), &len, bytes(password), static_cast<int>(password.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), bytes(cipher) + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TAG_BYTES, tag.data()) != 1)
    throw std::runtime_error("échec du chiffrement du mot de passe");
  return std::string(SEALED_PREFIX) + base64Encode(iv + tag + cipher);
}

std::string openSealed(std::string_view stored, const std::optional<std::string>& key) {
  if (!startsWith(stored, SEALED_PREFIX)) return std::string(stored);
  if (!key) throw std::runtime_error("mots de passe chiffrés mais clé absente (réglage cleComptes)");
  auto raw = base64Decode(stored.substr(SEALED_PREFIX.size()));
  // Anything shorter than 28 bytes (12 of IV plus 16 of tag) cannot hold the layout; an empty
  // ciphertext, from an empty password, is accepted.
  if (!raw || raw->size() < IV_BYTES + TAG_BYTES) throw std::runtime_error("mot de passe chiffré abîmé");
  std::string_view all(*raw);
  std::string_view iv = all.substr(0, IV_BYTES);
  std::string tag(all.substr(IV_BYTES, TAG_BYTES));
  std::string_view cipher = all.substr(IV_BYTES + TAG_BYTES);
  std::string plain(cipher.size(), '\0');
  auto ctx = newContext();
  int len = 0;
  int tail = 0;
  // The tag must be set before DecryptFinal, which fails when it does not match, so a wrong key or
  // an altered value throws instead of returning wrong text.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, IV_BYTES, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(std::string_view(*key)), bytes(iv)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), bytes(plain), &len, bytes(cipher), static_cast<int>(cipher.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TAG_BYTES, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), bytes(plain) + len, &tail) != 1)
    throw std::runtime_error("mot de passe chiffré illisible (clé différente ou valeur abîmée)");
  return plain;
}

}  // namespace bm::core
