// A run context for unit tests of mirror/: one scripted transport answering
// every request in order (GitHub, the archive host, the AWS services), the
// recording world, a stop registry of its own and a scratch root in a fresh
// temporary directory, removed at the end.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/stop.h"
#include "mirror/context.h"
#include "net/http.h"
#include "storage/session.h"
#include "support/recording_world.h"
#include "support/scripted_transport.h"

namespace testing_support {

class TestRun {
 public:
  TestRun() {
    char pattern[] = "/tmp/mirror-run-XXXXXX";
    if (::mkdtemp(pattern) != nullptr) root_ = pattern;
  }
  TestRun(const TestRun&) = delete;
  TestRun& operator=(const TestRun&) = delete;
  ~TestRun() {
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }

  [[nodiscard]] mirror::RunContext context(mirror::RunSettings settings = {}, mirror::Invocation invocation = {}) {
    return mirror::RunContext{
        session, transport, client, stop, "backups", root_ + "/", std::move(invocation), std::move(settings)};
  }
  [[nodiscard]] std::string scratchRoot() const { return root_ + "/"; }

  RecordingWorld recording;
  ScriptedTransport transport;
  net::Client client{transport};
  base::StopRegistry stop;
  const storage::Session session{[] {
                                   storage::SessionSettings settings;
                                   settings.credentials = {"AKIDEXAMPLE", "secret", ""};
                                   settings.region = "us-east-1";
                                   return settings;
                                 }(),
                                 recording.world};

 private:
  std::string root_;
};

}  // namespace testing_support
