#pragma once
// The mail client's routes: accounts, folders, messages, the unified inbox, attachments,
// flags, moves, deletions, sending and drafts.
#include <string>
#include <string_view>

#include "engine/http/router.h"

namespace bm::service {

class MailService;

void addClientRoutes(http::Router& router, MailService& service);

// `text` percent-encoded as encodeURIComponent does, and also ' ( ) *, which a filename*
// parameter does not allow.
std::string encodeFilename(std::string_view text);
}  // namespace bm::service
