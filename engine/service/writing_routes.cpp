/*
 * Registers the writing routes that ask Claude to compose, rewrite, proofread, summarise or draft
 * a client reply. Each route builds a French prompt and sends it through askClaude with the
 * configured model and a 90-second limit. Any received mail in the prompt is wrapped by untrusted
 * and clipped by the claudeMaxChars setting. writingContext takes the sender name, role and
 * signature from the account named in the body, and falls back to the signature in the settings.
 */
#include "engine/service/writing_routes.h"

#include <cmath>

#include "common/js.h"
#include "common/text.h"
#include "engine/analysis/claude.h"
#include "engine/core/triage_records.h"
#include "engine/service/client_routes.h"
#include "engine/service/mail_service.h"

namespace bm::service {

namespace {

using analysis::claude::clip;
using analysis::claude::untrusted;
using http::HttpError;
using http::Request;
using http::Response;

// The time limit of each writing request to Claude: 90 seconds.
constexpr std::chrono::milliseconds WRITING_LIMIT{90000};

const char* const PROOFREAD =
    "Corrige uniquement l'orthographe, la grammaire et la ponctuation de ce mail professionnel français. Ne change "
    "ni le sens, ni le ton, ni la structure. Renvoie uniquement le texte corrigé, sans commentaire.";

Task<std::string> askClaude(MailService& s, std::string prompt) {
  core::Settings& settings = s.context().settings;
  return analysis::claude::ask(settings.load(), std::move(prompt), {settings.text("claudeModel"), WRITING_LIMIT});
}

std::size_t maxChars(MailService& s) {
  double n = s.context().settings.number("claudeMaxChars");
  // A missing, zero, negative or non-finite setting gives 0.
  return std::isfinite(n) && n > 0 ? static_cast<std::size_t>(n) : 0;
}

bool blank(std::string_view text) { return trimView(text).empty(); }

std::string proofreadPrompt(std::string_view text) { return std::string(PROOFREAD) + "\n\n" + std::string(text); }

std::string composePrompt(MailService& s, const WritingContext& ctx, std::string_view instruction) {
  // Only the perso role changes the tone and mailbox wording. Any other role, an empty one
  // included, is treated as professional.
  bool perso = ctx.role == "perso";
  std::vector<std::string> lines;
  lines.push_back("Tu rédiges un mail en français pour " + (ctx.senderName.empty() ? std::string("l’utilisateur") : ctx.senderName) +
                  " (" + (perso ? "boîte personnelle" : "boîte professionnelle Brindlemark Atelier") + ").");
  // Professional mail takes the configured reply tone.
  lines.push_back("Ton : " + (perso ? std::string("naturel, cordial") : s.context().settings.text("replyTone")));
  lines.push_back(std::string("Écris uniquement le corps du mail, prêt à envoyer, sans objet ni commentaire") +
                  (ctx.signature.empty() ? "." : ", terminé par cette signature :"));
  if (!ctx.signature.empty()) lines.push_back(ctx.signature);
  if (!ctx.to.empty()) lines.push_back("Destinataire : " + ctx.to);
  // The mail being answered is clipped and marked untrusted. The current draft goes in as it is.
  if (!ctx.original.empty()) lines.push_back("Mail auquel on répond :\n" + untrusted(clip(ctx.original, maxChars(s))));
  if (!ctx.current.empty()) lines.push_back("Brouillon actuel :\n" + ctx.current);
  lines.push_back("Instruction : " + std::string(instruction));
  return join(lines, "\n");
}

}  // namespace

WritingContext writingContext(MailService& service, const json::object& body) {
  WritingContext ctx;
  std::string accountId = textMember(body, "accountId");
  if (!accountId.empty()) {
    const core::Account& account = service.account(accountId);
    ctx.senderName = account.label;
    ctx.role = account.role;
    ctx.signature = account.signature;
    // A perso account without its own signature gets none. Any other account falls back to the
    // global signature.
    if (ctx.signature.empty() && account.role != "perso") ctx.signature = service.context().settings.text("signature");
  } else {
    // Without an account the role keeps its default, and the global signature is used.
    ctx.signature = service.context().settings.text("signature");
  }
  ctx.to = textMember(body, "to");
  ctx.original = textMember(body, "original");
  ctx.current = textMember(body, "current");
  return ctx;
}

void addWritingRoutes(http::Router& router, MailService& service) {
  MailService& s = service;

  router.post("/ai/compose", [&s](Request& r) -> Task<Response> {
    const json::object& body = r.bodyObject();
    std::string instruction = textMember(body, "instruction");
    // A blank instruction, whitespace only included, is refused with 400 before Claude is called.
    if (blank(instruction)) throw HttpError(400, "Dites à Claude ce que vous voulez écrire");
    std::string prompt = composePrompt(s, writingContext(s, body), instruction);
    std::string text = co_await askClaude(s, std::move(prompt));
    co_return Response::json(json::object{{"text", text}});
  });

  router.post("/ai/rewrite", [&s](Request& r) -> Task<Response> {
    const json::object& body = r.bodyObject();
    std::string text = textMember(body, "text");
    if (blank(text)) throw HttpError(400, "Rien à réécrire");
    std::string instruction = textMember(body, "instruction");
    // With no instruction, a rewrite becomes a proofread of the text.
    std::string prompt = blank(instruction)
                             ? proofreadPrompt(text)
                             : "Réécris ce mail selon la consigne. Garde tous les faits (dates, chiffres, noms) et la "
                               "signature. Renvoie uniquement le texte final, sans commentaire.\nConsigne : " +
                                   instruction + "\n\n" + text;
    std::string answer = co_await askClaude(s, std::move(prompt));
    co_return Response::json(json::object{{"text", answer}});
  });

  router.post("/ai/summarize", [&s](Request& r) -> Task<Response> {
    const json::object& body = r.bodyObject();
    auto provider = s.connected(textMember(body, "accountId"));
    std::string folder = textMember(body, "folder");
    if (folder.empty()) folder = "INBOX";
    const json::value* uid = member(body, "uid");
    // A missing uid reaches uidOf as NaN.
    mail::FullMessage message = co_await provider->get(folder, uidOf(uid ? toNumber(*uid) : NAN), false);
    std::string prompt =
        "Résume ce mail en français en 2 à 4 lignes : ce qu'on attend de moi, dates et montants importants. Pas de "
        "préambule.\n\n" +
        untrusted("De : " + message.from.name + " <" + message.from.address + ">\nObjet : " + message.subject + "\n" +
                  clip(message.text, 2 * maxChars(s)));
    std::string text = co_await askClaude(s, std::move(prompt));
    co_return Response::json(json::object{{"text", text}});
  });

  router.post("/messages/:id/suggest", [&s](Request& r) -> Task<Response> {
    std::string id = r.params.at("id");
    core::Store& store = s.context().store;
    auto record = core::records::find(store.db(), id);
    if (!record) throw HttpError(404, "Mail introuvable");
    core::Settings& settings = s.context().settings;
    std::string instructions = textMember(r.bodyObject(), "instructions");
    // The reply draft always uses the global reply tone and signature, never the account's own.
    std::string prompt =
        "Tu rédiges la réponse de l'entreprise Brindlemark Atelier à un client. Ton : " + settings.text("replyTone") +
        "\nÉcris uniquement le corps du mail en français (pas d'objet), correct et sans faute, prêt à envoyer, terminé "
        "par cette signature :\n" +
        settings.text("signature") + "\n" +
        (instructions.empty() ? std::string() : "Consignes supplémentaires : " + instructions + "\n") + "\nMail reçu :\n" +
        untrusted("De " + record->from.name + " <" + record->from.address + "> - objet : " + record->subject + "\n" +
                  clip(core::records::text(store.db(), id), maxChars(s)));
    std::string draft = co_await askClaude(s, std::move(prompt));
    // The record may have gone while Claude wrote.
    if (auto current = core::records::find(store.db(), id)) {
      current->replyDraft = draft;
      core::records::update(store.write(), *current);
    }
    co_return Response::json(json::object{{"draft", draft}});
  });

  router.post("/messages/:id/proofread", [&s](Request& r) -> Task<Response> {
    std::string text = textMember(r.bodyObject(), "text");
    std::string answer = co_await askClaude(s, proofreadPrompt(text));
    co_return Response::json(json::object{{"text", answer}});
  });
}

}  // namespace bm::service
