/*
 * Fetches one secret by making a single JSON call through a client built for that call, then picks
 * the value out of the answer by key and type. A failed call returns its error at once, and an
 * answer of the wrong shape becomes an undecodable-answer error naming only what is missing.
 */
#include "storage/secret_store.h"

#include "storage/aws_error.h"
#include "storage/json_client.h"

namespace storage {

Result<SecretValue> getSecretValue(const Session& session, std::string_view secret_id, net::Client& client,
                                   const AttemptBound& bound) {
  const JsonClient secrets(session, kSecretsManagerService,
                           serviceEndpoint(kSecretsManagerService.signing_name, session.region()), client);
  ASSIGN_OR_RETURN(const nlohmann::json answer, secrets.call("GetSecretValue", {{"SecretId", secret_id}}, bound));
  SecretValue value;
  // A SecretString that is present but not a string, such as null, is passed over, and
  // SecretBinary is then tried.
  if (const auto it = answer.find("SecretString"); it != answer.end() && it->is_string()) {
    value.text = it->get<std::string>();
    return value;
  }
  if (answer.contains("SecretBinary")) {
    // The bytes are not copied and text stays empty, so callers must test binary before using
    // text.
    value.binary = true;
    return value;
  }
  return std::unexpected(undecodableAnswer("answer holds neither SecretString nor SecretBinary"));
}

Result<std::string> getParameter(const Session& session, std::string_view name, net::Client& client,
                                 const AttemptBound& bound) {
  const JsonClient ssm(session, kSsmService, serviceEndpoint(kSsmService.signing_name, session.region()), client);
  ASSIGN_OR_RETURN(const nlohmann::json answer,
                   ssm.call("GetParameter", {{"Name", name}, {"WithDecryption", true}}, bound));
  const auto parameter = answer.find("Parameter");
  if (parameter == answer.end() || !parameter->is_object()) return std::unexpected(undecodableAnswer("no Parameter"));
  const auto value = parameter->find("Value");
  if (value == parameter->end() || !value->is_string()) return std::unexpected(undecodableAnswer("no Parameter.Value"));
  return value->get<std::string>();
}

}  // namespace storage
