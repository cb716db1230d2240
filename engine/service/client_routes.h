#pragma once
// The mail client's routes: accounts, folders, messages, the unified inbox, attachments,
// flags, moves, deletions, sending and drafts.
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/http/router.h"

namespace bm::service {

class MailService;

void addClientRoutes(http::Router& router, MailService& service);

// A UID given as a number: a whole number of at least 1, else HttpError 400 "uid invalide".
std::uint32_t uidOf(double n);

// `text` percent-encoded as encodeURIComponent does, and also ' ( ) *, which a filename*
// parameter does not allow.
std::string encodeFilename(std::string_view text);
}  // namespace bm::service
