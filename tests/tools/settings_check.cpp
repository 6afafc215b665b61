// The function's settings check on its own: reads the REPOMIRROR_* settings
// and the GitHub sign-in from the environment as an invocation does before
// it touches anything, for the tests of the deployment template.
//
//   settings_check
//
// Exit status 0 and nothing printed when the function would take them; 1
// with the error's type and text on standard error when it would fail the
// invocation with it.
#include <cstdio>

#include "mirror/run/github_access.h"
#include "mirror/run/settings.h"

int main() {
  const auto settings = mirror::readRunSettings();
  if (!settings) {
    std::fprintf(stderr, "%s: %s\n", settings.error().type().c_str(), settings.error().text().c_str());
    return 1;
  }
  const auto sign_in = mirror::signInFromEnv();
  if (!sign_in) {
    std::fprintf(stderr, "%s: %s\n", sign_in.error().type().c_str(), sign_in.error().text().c_str());
    return 1;
  }
  return 0;
}
