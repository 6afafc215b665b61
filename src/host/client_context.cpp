/*
 * Decodes JSON by describing the expected object as a tree of bindings, each pairing a member name
 * with the variable it fills, and handing that tree to base::json::decode. Nested objects are
 * described first and then moved into the outer description. One function fills locals that vanish
 * on return, leaving just the verdict; the other fills the caller's record and puts its own text
 * before the decoder's error.
 */
#include "host/client_context.h"

#include <map>
#include <string>

#include "base/json_bind.h"

namespace host {
namespace {

struct ClientApplication {
  std::string installation_id;
  std::string app_title;
  std::string app_version_code;
  std::string app_package_name;
};

struct ClientContext {
  ClientApplication client;
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> custom;
};

}  // namespace

Status decodeClientContext(std::string_view json) {
  // Gives the bindings somewhere to write, so it has to live until decode returns.
  ClientContext context;
  auto client = base::json::Struct("ClientApplication", "host.ClientApplication")
                    .text("installation_id", context.client.installation_id)
                    .text("app_title", context.client.app_title)
                    .text("app_version_code", context.client.app_version_code)
                    .text("app_package_name", context.client.app_package_name);
  const auto target = base::json::Struct("ClientContext", "host.ClientContext")
                          .object("client", std::move(client))
                          .textMap("env", context.env)
                          .textMap("custom", context.custom);
  return base::json::decode(json, target);
}

// The bindings refer to the caller's record itself and no copy is kept to restore, so don't count
// on its earlier values after a failure.
Status decodeCognitoIdentity(std::string_view json, InvocationRecord& record) {
  auto deadline = base::json::Struct("Deadline", "host.Deadline")
                      .int64("Seconds", record.deadline.seconds)
                      .int64("Nanos", record.deadline.nanos);
  // The same fields that gob::Decoder::invocationRecord reads from the channel; a field added to
  // the record may need adding in both places.
  const auto target = base::json::Struct("InvocationRecord", "host.InvocationRecord")
                          .bytes("Payload", record.payload)
                          .text("RequestId", record.request_id)
                          .text("XAmznTraceId", record.xamzn_trace_id)
                          .object("Deadline", std::move(deadline))
                          .text("InvokedFunctionArn", record.invoked_function_arn)
                          .text("CognitoIdentityId", record.cognito_identity_id)
                          .text("CognitoIdentityPoolId", record.cognito_identity_pool_id)
                          .bytes("ClientContext", record.client_context);
  if (auto decoded = base::json::decode(json, target); !decoded) {
    const base::Error& cause = decoded.error();
    // The decoder's error goes in twice: as text, for the message, and as the cause, so the
    // original error stays attached.
    return std::unexpected(
        base::Error("errorString", "failed to unmarshal cognito identity json: " + cause.text(), {}, cause));
  }
  return base::ok();
}

}  // namespace host
