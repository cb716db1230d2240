#pragma once
// The orders view's routes: the order list with its monthly spending, the product picture
// looked up once per order in its mails, and the user's changes to an order.
#include "engine/http/router.h"

namespace bm::service {
class MailService;
// GET /orders, GET /orders/:key/image, PATCH /orders/:key.
void addOrderRoutes(http::Router& router, MailService& service);
}  // namespace bm::service
