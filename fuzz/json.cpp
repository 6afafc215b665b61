// base::json: Go's scanner and the binder, into a struct with a field of
// every kind. Besides not crashing: the syntax check and the decoder agree,
// and what the scanner accepts nlohmann's parser accepts once repaired.
#include <nlohmann/json.hpp>

#include "base/json_bind.h"
#include "base/json_scan.h"
#include "fuzz.h"

namespace {

struct Record {
  std::string name;
  std::vector<std::string> tags;
  std::map<std::string, std::string> env;
  std::int64_t count = 0;
  std::string payload;
  std::string inner_name;
  std::int64_t inner_count = 0;
  std::string inner_bytes;
  std::vector<std::string> deep_list;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view document = fuzz::text(data, size);
  Record record;
  auto deep = base::json::Struct("Deep", "main.Deep").texts("List", record.deep_list);
  auto inner = base::json::Struct("Inner", "main.Inner")
                   .text("Name", record.inner_name)
                   .int64("Count", record.inner_count)
                   .bytes("Bytes", record.inner_bytes)
                   .object("Deep", std::move(deep));
  const auto target = base::json::Struct("Record", "main.Record")
                          .text("Name", record.name)
                          .texts("Tags", record.tags)
                          .textMap("Env", record.env)
                          .int64("Count", record.count)
                          .bytes("Payload", record.payload)
                          .object("Inner", std::move(inner))
                          .text("name", record.name);

  const auto decoded = base::json::decode(document, target);
  const auto syntax = base::json::checkSyntax(document);
  if (!syntax) {
    // A syntax error anywhere wins, and both word it the same.
    FUZZ_CHECK(!decoded);
    FUZZ_CHECK(decoded.error().text() == syntax.error().text());
    const auto* fault = base::json::fault(syntax.error());
    FUZZ_CHECK(fault != nullptr && fault->kind == base::json::FaultKind::Syntax);
    FUZZ_CHECK(fault->offset >= 0 && static_cast<std::size_t>(fault->offset) <= document.size());
    return 0;
  }
  if (!decoded) {
    const auto* fault = base::json::fault(decoded.error());
    FUZZ_CHECK(fault != nullptr && fault->kind != base::json::FaultKind::Syntax);
  }
  const auto scanned = base::json::scan(document);
  FUZZ_CHECK(scanned.has_value());
  FUZZ_CHECK(nlohmann::json::accept(base::json::repaired(document, scanned->repairs)));
  return 0;
}
