// Reading one secret value from the two secret stores of the host: Secrets
// Manager's GetSecretValue and Systems Manager Parameter Store's GetParameter
// (with decryption), over the JSON protocol on the storage session, in the
// session's region. Hand-written, like the rest of the storage layer.
//
// The values are secrets: no error text of these functions quotes an answer
// body or a value.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "net/http.h"
#include "storage/attempts.h"
#include "storage/session.h"

namespace storage {

struct SecretValue {
  bool binary = false;  // the secret holds SecretBinary, no SecretString
  std::string text;     // SecretString, when not binary
};

// GetSecretValue of secret_id (a name or an ARN), its current version.
// Errors: the service's (ResourceNotFoundException, AccessDeniedException,
// DecryptionFailure, ...) in the storage errors' form, and
// "SerializationError" for an answer with neither SecretString nor
// SecretBinary. Sent through client. bound limits the time the read takes
// (none by default); a store that does not answer in it fails with a
// "RequestError" whose cause is a transport timeout.
Result<SecretValue> getSecretValue(const Session& session, std::string_view secret_id, net::Client& client,
                                   const AttemptBound& bound = {});

// GetParameter of name with WithDecryption, so a SecureString comes back
// decrypted; the parameter's Value. Errors: the service's (ParameterNotFound,
// AccessDeniedException, ...), and "SerializationError" for an answer without
// Parameter.Value. bound as for getSecretValue.
Result<std::string> getParameter(const Session& session, std::string_view name, net::Client& client,
                                 const AttemptBound& bound = {});

}  // namespace storage
