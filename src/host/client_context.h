// Decoding the two JSON texts an invocation may carry: the client context and
// the cognito identity.
#pragma once

#include <string_view>

#include "base/error.h"
#include "host/invocation.h"

namespace host {

// Decodes a client context: an object whose member "client" is an object of
// the texts installation_id, app_title, app_version_code and app_package_name,
// and whose members "env" and "custom" are objects of texts; other members are
// skipped, null stands for any object or text. The decoded values are not
// used: only whether the text fits matters. Returns the decoder's error
// unchanged (SyntaxError, UnmarshalTypeError).
Status decodeClientContext(std::string_view json);

// Decodes a cognito identity into record: each member whose name equals a
// field of the record with letter case ignored (Payload, RequestId,
// XAmznTraceId, Deadline {Seconds, Nanos}, InvokedFunctionArn,
// CognitoIdentityId, CognitoIdentityPoolId, ClientContext) sets that field;
// Payload and ClientContext take base64 text. Fails with
// "failed to unmarshal cognito identity json: <decoder's error>".
Status decodeCognitoIdentity(std::string_view json, InvocationRecord& record);

}  // namespace host
