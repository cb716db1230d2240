// Raw mail source to a full message and a mail record: any input, no crash, no hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/mail/mime_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view source(reinterpret_cast<const char*>(data), size);
  auto parsed = bm::mail::parseMime(source);
  auto message = bm::mail::toFullMessage(parsed, 1, "INBOX", false);
  bm::mail::toMailRecord(parsed, 1);
  for (const auto& a : message.attachments) bm::mail::attachmentAt(parsed, a.index);
  return 0;
}
