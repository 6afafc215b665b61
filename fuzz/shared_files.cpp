// storage's shared config and credentials files: the INI text, the profiles
// of either kind of file, and the checks of each profile's settings. The
// first byte picks the kind.
#include "storage/shared_files.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto kind = data[0] % 2 == 0 ? storage::SharedFileKind::Config : storage::SharedFileKind::Credentials;
  const std::string_view text = fuzz::text(data + 1, size - 1);
  const auto sections = storage::parseIni(text, "fuzz");
  const auto file = storage::parseSharedFile(text, "fuzz", kind);
  // The file parses exactly when its INI text does.
  FUZZ_CHECK(sections.has_value() == file.has_value());
  if (!file) {
    FUZZ_CHECK(file.error().type() == "SharedConfigError");
    return 0;
  }
  for (const auto& [name, profile] : file->profiles) {
    FUZZ_CHECK(!name.empty());
    const auto checked =
        storage::checkProfile(name, profile, [&](std::string_view source) { return file->find(source) != nullptr; });
    FUZZ_CHECK(checked || checked.error().type() == "SharedConfigError");
  }
  return 0;
}
