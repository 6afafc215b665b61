/*
 * Turns INI text in the shared AWS format into profiles keyed by name, and checks whether a
 * profile's role and source settings fit together. Data flows from readFileText through parseIni,
 * which knows only sections and keys, to parseSharedFile, which decides by file kind which
 * sections are profiles. readSharedFile chains these steps and is where a read failure becomes "no
 * file" while a parse failure stays an error. The functions share no state; checkProfile learns
 * about other profiles only through its callback.
 */
#include "storage/shared_files.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/ascii.h"

namespace storage {
namespace {

// No "\n", because parseIni has already split on it; "\r" is here so that CRLF files parse like LF
// ones.
constexpr std::string_view kBlanks = " \t\r\f\v";

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

base::Error parseError(std::string_view origin, std::size_t line, std::string_view what) {
  return base::makeError(
      "SharedConfigError",
      fmt::format("SharedConfigLoadError: failed to load shared file {}: line {}: {}", origin, line, what));
}

base::Error profileError(std::string_view name, std::string_view what) {
  return base::makeError("SharedConfigError",
                         fmt::format("SharedConfigProfileError: profile {} cannot be used: {}", name, what));
}

// The profile a section header names in a file of this kind, or nullopt for a
// section that is not a profile (for example "[sso-session x]" in config).
std::optional<std::string> profileName(std::string_view section, SharedFileKind kind) {
  // The prefix has no meaning in this kind: "[profile dev]" is a profile literally named "profile
  // dev".
  if (kind == SharedFileKind::Credentials) return std::string(section);
  if (section == "default") return std::string(section);
  constexpr std::string_view kPrefix = "profile";
  // The size test must come before the index, which would otherwise run past a bare "profile". The
  // blank test rejects names such as "profiles"; "profile dev" passes and gives "dev".
  if (section.starts_with(kPrefix) && section.size() > kPrefix.size() &&
      kBlanks.find(section[kPrefix.size()]) != std::string_view::npos) {
    const auto name = trim(section.substr(kPrefix.size()));
    if (!name.empty()) return std::string(name);
  }
  return std::nullopt;
}

}  // namespace

Result<IniSections> parseIni(std::string_view text, std::string_view origin) {
  IniSections sections;
  // Points into sections and stays valid as more are added, because std::map does not move its
  // elements.
  Profile* current = nullptr;
  bool after_key = false;  // an indented line may continue the last key
  std::size_t number = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view raw = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    ++number;
    const std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      // A lone "[" fails here too, since it is also the last character, so the substr below has at
      // least two characters to work with.
      if (line.back() != ']') return std::unexpected(parseError(origin, number, "unclosed section header"));
      const auto name = trim(line.substr(1, line.size() - 2));
      if (name.empty()) return std::unexpected(parseError(origin, number, "empty section name"));
      current = &sections[std::string(name)];
      // Lets the first key under a header be indented: it is read as a setting, while an indented
      // line after it is skipped.
      after_key = false;
      continue;
    }
    // Must look at raw, as line has lost its indentation. Runs before the "=" check, so nested
    // text of any shape is accepted.
    if (after_key && kBlanks.find(raw.front()) != std::string_view::npos) continue;
    // Splits at the first "=", so "a = b=c" gives key "a" and value "b=c".
    const auto equals = line.find('=');
    if (equals == std::string_view::npos)
      return std::unexpected(parseError(origin, number, "expected \"[section]\" or \"key = value\""));
    const auto key = trim(line.substr(0, equals));
    if (key.empty()) return std::unexpected(parseError(origin, number, "missing key before \"=\""));
    if (current == nullptr) return std::unexpected(parseError(origin, number, "setting outside of any section"));
    (*current)[base::asciiLower(key)] = std::string(trim(line.substr(equals + 1)));
    after_key = true;
  }
  return sections;
}

const Profile* SharedFile::find(std::string_view name) const {
  // The returned pointer refers into this SharedFile's map and must not outlive it.
  const auto it = profiles.find(std::string(name));
  return it == profiles.end() ? nullptr : &it->second;
}

Result<std::string> readFileText(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(base::fileError("open", path, errno));
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal interrupted the read before any data arrived; try again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(base::fileError("read", path, err));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

Result<SharedFile> parseSharedFile(std::string_view text, std::string_view origin, SharedFileKind kind) {
  ASSIGN_OR_RETURN(IniSections sections, parseIni(text, origin));
  SharedFile file;
  // Sections come in name order, not file order: "default" sorts before "profile default", so the
  // latter's values win wherever it stands in the file.
  for (auto& [section, settings] : sections) {
    const auto name = profileName(section, kind);
    if (!name) continue;
    // "[default]" and "[profile default]" are the same profile in config;
    // the second one's values win.
    auto& profile = file.profiles[*name];
    for (auto& [key, value] : settings) profile[key] = std::move(value);
  }
  return file;
}

Result<std::optional<SharedFile>> readSharedFile(const std::filesystem::path& path, SharedFileKind kind) {
  // Unreadable is the same as missing: the file is skipped.
  const auto text = readFileText(path);
  // Drops the read error, whatever its cause; a parse error below is returned to the caller.
  if (!text) return std::optional<SharedFile>{};
  ASSIGN_OR_RETURN(SharedFile file, parseSharedFile(*text, path.string(), kind));
  return std::optional<SharedFile>(std::move(file));
}

Status checkProfile(std::string_view name, const Profile& profile, const std::function<bool(std::string_view)>& holds) {
  const auto has = [&](std::string_view key) { return profile.contains(std::string(key)); };
  const int sources = int{has("source_profile")} + int{has("credential_source")};
  if (sources > 1)
    return std::unexpected(profileError(name, "only one of source_profile and credential_source may be set"));
  // web_identity_token_file satisfies a role but is not counted in sources, so it may stand beside
  // one of the other two.
  if (has("role_arn") && sources == 0 && !has("web_identity_token_file"))
    return std::unexpected(
        profileError(name, "role_arn needs source_profile, credential_source or web_identity_token_file"));
  if (has("source_profile")) {
    const std::string& source = profile.at("source_profile");
    if (!holds(source))
      return std::unexpected(profileError(name, fmt::format("source profile {} does not exist", source)));
  }
  return base::ok();
}

}  // namespace storage
