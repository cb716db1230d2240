#pragma once
// Unsubscribing from a list in one action, and clearing out everything a sender has sent.
#include <string_view>

#include "engine/core/store.h"
#include "engine/http/router.h"

namespace bm::service {

class MailService;

void addUnsubscribeRoutes(http::Router& router, MailService& service);

// The triage records of `accountId` from exactly `address`: with "trash" they become "deleted";
// otherwise they become spam that is done and needs no reply.
void markSenderGone(core::Store& store, std::string_view accountId, std::string_view address, std::string_view how);
}  // namespace bm::service
