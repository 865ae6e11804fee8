/*
 * Turns the raw text of a service answer into an Answer or an Error. ReadAnswer and FailureText
 * both go through envelopeOf, which yields a node only when "success" is a boolean, so they read
 * that member without checking it again. For a failure, codeOf extracts the code and
 * ServiceErrorMessage finds its text; for a success, nextPageOf decides whether the listing goes
 * on. The only shared data is the constant table of codes.
 */
#include "debridlink/envelope.h"

#include <array>
#include <utility>

#include "platform/utf8.h"

namespace debridlink {
namespace {

struct KnownCode {
  std::string_view code;
  std::string_view message;
};

// clang-format off
constexpr std::array kKnownCodes{
    KnownCode{"badToken",           "Jeton Debrid-Link refusé : reliez de nouveau le compte"},
    KnownCode{"notDebrid",          "Ce lien ne peut pas être débridé"},
    KnownCode{"hostNotValid",       "Cet hébergeur n'est pas pris en charge par Debrid-Link"},
    KnownCode{"fileNotFound",       "Fichier introuvable chez l'hébergeur"},
    KnownCode{"fileNotAvailable",   "Fichier momentanément indisponible chez l'hébergeur"},
    KnownCode{"badFileUrl",         "Adresse de fichier invalide"},
    KnownCode{"badFilePassword",    "Mot de passe du fichier incorrect"},
    KnownCode{"notFreeHost",        "Cet hébergeur demande un compte Debrid-Link premium"},
    KnownCode{"maintenanceHost",    "Hébergeur en maintenance, réessayez plus tard"},
    KnownCode{"noServerHost",       "Aucun serveur disponible pour cet hébergeur"},
    KnownCode{"disabledServerHost", "Hébergeur refusé depuis ce serveur (VPN ou serveur dédié)"},
    KnownCode{"maxLink",            "Nombre maximal de liens du jour atteint"},
    KnownCode{"maxLinkHost",        "Nombre maximal de liens du jour atteint pour cet hébergeur"},
    KnownCode{"maxData",            "Volume maximal de données du jour atteint"},
    KnownCode{"maxDataHost",        "Volume maximal du jour atteint pour cet hébergeur"},
    KnownCode{"floodDetected",      "Trop de requêtes envoyées à Debrid-Link, réessayez plus tard"},
    KnownCode{"badArguments",       "Requête refusée par Debrid-Link (arguments invalides)"},
    KnownCode{"internalError",      "Erreur interne de Debrid-Link, réessayez plus tard"},
};
// clang-format on

// A member "success" that is a boolean marks an envelope.
bool isEnvelope(const json::Node& node) {
  return node.is_object() && node.contains("success") && node["success"].is_boolean();
}

// Text that is not JSON and JSON that is no envelope both give nullopt, so callers treat either as
// a plain body.
std::optional<json::Node> envelopeOf(std::string_view body) {
  auto parsed = json::Parse(body);
  if (!parsed || !isEnvelope(*parsed)) return std::nullopt;
  return std::move(*parsed);
}

// An empty result covers a missing, a non-string and an empty code alike; callers then fall back
// to the body.
std::string codeOf(const json::Node& envelope) {
  const auto error = envelope.find("error");
  return error != envelope.end() && error->is_string() ? error->get<std::string>() : "";
}

// Only a JSON integer counts: 1.5 or "1" is treated like an absent member.
std::optional<std::int64_t> integerMember(const json::Node& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

// The page after this one, when the pagination names one: the service writes -1 (or leaves it
// out) on the last page; a "next" that does not move forward is not followed.
std::optional<std::int64_t> nextPageOf(const json::Node& envelope) {
  const auto pagination = envelope.find("pagination");
  if (pagination == envelope.end() || !pagination->is_object()) return std::nullopt;
  const auto next = integerMember(*pagination, "next");
  if (!next || *next < 0) return std::nullopt;
  // Page 2 naming 1 or 2 as next ends the listing; followed, it would make Client::listV2Links
  // fetch the same links again until its page limit. Without a "page" the check is skipped.
  if (const auto page = integerMember(*pagination, "page"); page && *next <= *page) {
    return std::nullopt;
  }
  // Pages count from 0, so with 3 pages the last is 2 and a next of 3 is already past the end.
  if (const auto pages = integerMember(*pagination, "pages"); pages && *next >= *pages) {
    return std::nullopt;
  }
  return next;
}

Error httpError(int status, const std::string& body) {
  return Fail(ErrorCode::Upstream, "HTTP error " + std::to_string(status) + ": " +
                                       utf8::Bounded(body, kMaxMessageChars));
}

}  // namespace

std::string ServiceErrorMessage(std::string_view code) {
  for (const KnownCode& known : kKnownCodes) {
    if (known.code == code) return std::string(known.message);
  }
  return utf8::Bounded(code, kMaxMessageChars);
}

std::string FailureText(const std::string& body) {
  const auto envelope = envelopeOf(body);
  // A "success": true envelope also yields the whole body, since it carries no failure to name.
  if (!envelope || (*envelope)["success"].get<bool>()) return utf8::Bounded(body, kMaxMessageChars);
  const std::string code = codeOf(*envelope);
  return code.empty() ? utf8::Bounded(body, kMaxMessageChars) : ServiceErrorMessage(code);
}

Result<Answer> ReadAnswer(int status, std::string body) {
  const auto envelope = envelopeOf(body);
  // Comes before the status check: a coded failure is an error even with status 200, and with 401
  // its message replaces the bare HTTP text.
  if (envelope && !(*envelope)["success"].get<bool>()) {
    const std::string code = codeOf(*envelope);
    // Without a code there is nothing better to show than the answer itself.
    if (code.empty()) return httpError(status, body);
    // Only badToken becomes Unauthorized, so callers can tell a refused token from other failures
    // by the error code.
    return Fail(code == "badToken" ? ErrorCode::Unauthorized : ErrorCode::Upstream,
                ServiceErrorMessage(code));
  }
  if (status >= 400) return httpError(status, body);
  Answer answer;
  if (envelope && envelope->contains("value")) {
    answer.value = (*envelope)["value"];
    answer.nextPage = nextPageOf(*envelope);
  }
  // Moved last, because the error returns above still read the body.
  answer.body = std::move(body);
  return answer;
}

}  // namespace debridlink
