#pragma once
// The contact file's routes: the list with each contact's waiting mails, adding, changing and
// removing a contact, and a contact's history of mails received and sent.
#include "engine/http/router.h"

namespace bm::service {
class MailService;
// GET/POST /contacts, PATCH/DELETE /contacts/:address, GET /contacts/:address/history.
void addContactRoutes(http::Router& router, MailService& service);
}  // namespace bm::service
