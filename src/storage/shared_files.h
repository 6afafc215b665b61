// The shared AWS files (~/.aws/config and ~/.aws/credentials): INI text with
// one section per profile. Hand-written: the format is a few lines of rules,
// and the session needs to tell a missing file (skipped) from a malformed one
// (an error when a profile is asked for).
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace storage {

// One profile's settings; key names lower-cased, values trimmed.
using Profile = std::map<std::string, std::string>;

// The sections of one INI text by name, as written between the brackets
// (blanks around the name trimmed). A section written twice is merged, the
// later value winning.
using IniSections = std::map<std::string, Profile>;

enum class SharedFileKind {
  Config,       // profiles are "[default]" and "[profile NAME]"
  Credentials,  // profiles are "[NAME]"
};

// Parses INI text. Accepted lines: blank, comments starting with "#" or ";",
// "[name]" and "key = value" (or "key=value") inside a section; an indented
// line after a key continues it (nested settings) and is ignored. Anything
// else fails with type "SharedConfigError", naming origin and the line.
Result<IniSections> parseIni(std::string_view text, std::string_view origin);

// The profiles of one shared file, keyed by profile name.
struct SharedFile {
  std::map<std::string, Profile> profiles;
  [[nodiscard]] const Profile* find(std::string_view name) const;
};

// The whole content of the file at path. Errors are file errors naming
// "open" or "read" (a directory fails to read).
Result<std::string> readFileText(const std::filesystem::path& path);

// The profiles of one shared file's text; origin names the file in errors.
Result<SharedFile> parseSharedFile(std::string_view text, std::string_view origin, SharedFileKind kind);

// Reads and parses the file at path. A file that is missing or unreadable
// gives nullopt (it is skipped); one that cannot be parsed is an error.
Result<std::optional<SharedFile>> readSharedFile(const std::filesystem::path& path, SharedFileKind kind);

// Checks a profile's settings for combinations no credential chain can use
// (a role without a source, two sources, a source profile nowhere to be
// found). `holds` tells whether a profile name exists in any shared file.
Status checkProfile(std::string_view name, const Profile& profile, const std::function<bool(std::string_view)>& holds);

}  // namespace storage
