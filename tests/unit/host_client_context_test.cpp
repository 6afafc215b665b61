/*
 * Exercises two JSON decoders: one checks a client context and reports only a status, the other
 * writes the members it finds into an InvocationRecord passed by the caller. The tests hold both
 * to the behaviour of Go's encoding/json, where names match in any case, unknown members are
 * skipped and null leaves a field alone. Failures are compared by exact text and by error type.
 */
#include "host/client_context.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// Unknown members are passed over whatever their type, as with the nested array under other and
// the number under client.unknown.
TEST(ClientContext, AcceptsTheContextShapeWithNullsCaseAndUnknownMembers) {
  // The first two literals have no comma between them and join into one document.
  for (const std::string document : {
           R"({"client":{"installation_id":"i","app_title":"t","app_version_code":"1","app_package_name":"p"},)"
           R"("env":{"platform":"Android","locale":"en"},"custom":{"k":"v"}})",
           "null",
           " {} ",
           R"({"client":null,"env":null,"custom":{"k":null}})",
           R"({"Client":{"APP_TITLE":"t","installation_id":null},"ENV":{},"Custom":{}})",
           R"({"other":[1,{"x":true}],"client":{"unknown":5}})",
       }) {
    SCOPED_TRACE(document);
    const Status status = host::decodeClientContext(document);
    EXPECT_TRUE(status) << status.error().text();
  }
}

// SyntaxError stands for text that is not valid JSON, UnmarshalTypeError for valid JSON of the
// wrong shape. The message gives the innermost struct and then the path from the root, as in
// ClientApplication.client.app_title.
TEST(ClientContext, FailsWithTheDecodersError) {
  const struct {
    std::string document, type, want;
  } cases[] = {
      {"not json", "SyntaxError", "invalid character 'o' in literal null (expecting 'u')"},
      {"{", "SyntaxError", "unexpected end of JSON input"},
      {R"({"env":{"a":1}})", "UnmarshalTypeError",
       "json: cannot unmarshal number into Go struct field ClientContext.env of type string"},
      {R"({"custom":["a"]})", "UnmarshalTypeError",
       "json: cannot unmarshal array into Go struct field ClientContext.custom of type map[string]string"},
      {R"({"client":{"app_title":5}})", "UnmarshalTypeError",
       "json: cannot unmarshal number into Go struct field ClientApplication.client.app_title of type string"},
      {R"({"client":"x"})", "UnmarshalTypeError",
       "json: cannot unmarshal string into Go struct field ClientContext.client of type host.ClientApplication"},
      {"[]", "UnmarshalTypeError", "json: cannot unmarshal array into Go value of type host.ClientContext"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    const Status status = host::decodeClientContext(c.document);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), c.want);
    EXPECT_EQ(status.error().type(), c.type);
  }
}

// Only top-level members count: the RequestId inside other is ignored, and the null one leaves the
// preset value in place.
TEST(CognitoIdentity, SetsTheRecordFieldsItNamesWithCaseIgnored) {
  host::InvocationRecord record;
  // Preset so that the checks can tell a field left alone from one that was cleared.
  record.request_id = "kept";
  record.payload = "kept";
  const Status status = host::decodeCognitoIdentity(
      R"({"cognitoIdentityId":"id","COGNITOIDENTITYPOOLID":"pool","deadline":{"seconds":5,"Nanos":-7},)"
      R"("ClientContext":"eyJ9","other":{"RequestId":"no"},"RequestId":null})",
      record);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(record.cognito_identity_id, "id");
  EXPECT_EQ(record.cognito_identity_pool_id, "pool");
  EXPECT_EQ(record.deadline.seconds, 5);
  EXPECT_EQ(record.deadline.nanos, -7);
  // The text eyJ9 decodes to three bytes: an opening brace, a quote and a closing brace. That is
  // not valid JSON, so the decoder stores the context without parsing it.
  EXPECT_EQ(record.client_context, "{\"}");  // []byte in Go: base64 text
  EXPECT_EQ(record.request_id, "kept");
  EXPECT_EQ(record.payload, "kept");

  // A bare null succeeds and changes nothing, so the id from the first document is still there.
  ASSERT_TRUE(host::decodeCognitoIdentity("null", record));
  EXPECT_EQ(record.cognito_identity_id, "id");
  // The payload is base64 too: aGk= becomes hi and replaces the preset value.
  ASSERT_TRUE(host::decodeCognitoIdentity(R"({"payload":"aGk=","XAmznTraceId":"t","invokedFunctionArn":"a"})", record));
  EXPECT_EQ(record.payload, "hi");
  EXPECT_EQ(record.xamzn_trace_id, "t");
  EXPECT_EQ(record.invoked_function_arn, "a");
}

// The outer text is a fixed prefix plus the decoder's text, and the decoder's error type is read
// from cause(). The value 1.5 is quoted in its message because it is a number that does not fit
// int64. The %%%% row is valid JSON and fails only at the base64 step, at byte 0.
TEST(CognitoIdentity, FailsWithThePrefixAndTheDecodersText) {
  const struct {
    std::string document, cause_type, want;
  } cases[] = {
      {"not json", "SyntaxError", "invalid character 'o' in literal null (expecting 'u')"},
      {R"({"CognitoIdentityId":"a")", "SyntaxError", "unexpected end of JSON input"},
      {R"("id")", "UnmarshalTypeError", "json: cannot unmarshal string into Go value of type host.InvocationRecord"},
      {"[]", "UnmarshalTypeError", "json: cannot unmarshal array into Go value of type host.InvocationRecord"},
      {R"({"CognitoIdentityId":5})", "UnmarshalTypeError",
       "json: cannot unmarshal number into Go struct field InvocationRecord.CognitoIdentityId of type string"},
      {R"({"Deadline":{"Seconds":1.5}})", "UnmarshalTypeError",
       "json: cannot unmarshal number 1.5 into Go struct field Deadline.Deadline.Seconds of type int64"},
      {R"({"Deadline":1})", "UnmarshalTypeError",
       "json: cannot unmarshal number into Go struct field InvocationRecord.Deadline of type host.Deadline"},
      {R"({"Payload":"%%%%"})", "CorruptInputError", "illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    // A new record for each row keeps anything written before a failure out of the next one.
    host::InvocationRecord record;
    const Status status = host::decodeCognitoIdentity(c.document, record);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), "failed to unmarshal cognito identity json: " + c.want);
    ASSERT_NE(status.error().cause(), nullptr);
    EXPECT_EQ(status.error().cause()->type(), c.cause_type);
  }
}

}  // namespace
