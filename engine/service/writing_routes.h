#pragma once
// Claude's writing aids: a mail composed from an instruction, a rewrite or proofreading of a
// draft, a summary of a received mail, and the reply draft of a triage record. The user reads
// every answer before anything is sent; received text reaches Claude only inside a fence.
#include <string>

#include "common/json.h"
#include "engine/http/router.h"

namespace bm::service {

class MailService;

// The writing context of a request: the named account's label, role and signature, and the
// body's recipient, original and current draft. 404 "Compte introuvable" for an unknown account.
struct WritingContext {
  std::string senderName;
  std::string role;
  std::string signature;
  std::string to;
  std::string original;
  std::string current;
};
WritingContext writingContext(MailService& service, const json::object& body);

void addWritingRoutes(http::Router& router, MailService& service);
}  // namespace bm::service
