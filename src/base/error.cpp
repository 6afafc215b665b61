/*
 * Implements errors as shared immutable records, so copying an Error copies one pointer and a
 * cause chain is shared, not duplicated. File failures carry their facts twice, as text for people
 * and as a FileFault for code. Abort fills its stack through a process-wide hook.
 */
#include "base/error.h"

#include <atomic>
#include <cctype>
#include <cstring>
#include <optional>

namespace base {

struct Error::Impl {
  std::string type;
  std::string text;
  std::any detail;
  std::optional<Error> cause;
};

Error::Error(std::string type, std::string text, std::any detail)
    : impl_(std::make_shared<const Impl>(Impl{std::move(type), std::move(text), std::move(detail), std::nullopt})) {}

Error::Error(std::string type, std::string text, std::any detail, Error cause)
    : impl_(std::make_shared<const Impl>(
          Impl{std::move(type), std::move(text), std::move(detail), std::optional<Error>(std::move(cause))})) {}

const std::string& Error::text() const { return impl_->text; }
const std::string& Error::type() const { return impl_->type; }
// The pointer refers into the shared record, so it is valid only while some copy of this Error is
// alive.
const Error* Error::cause() const { return impl_->cause ? &*impl_->cause : nullptr; }
const std::any& Error::detailAny() const { return impl_->detail; }

Error makeError(std::string type, std::string text) { return Error(std::move(type), std::move(text)); }

std::string errnoText(int err) {
  char buffer[256];
  // GNU strerror_r returns the message, which may or may not live in buffer.
  std::string text = strerror_r(err, buffer, sizeof buffer);
  // Only the first letter changes, so names later in the message keep their capitals. The unsigned
  // cast matters because tolower is undefined for negative values other than EOF.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error fileError(std::string_view op, const std::filesystem::path& path, int err) {
  std::string text = std::string(op) + " " + path.string() + ": " + errnoText(err);
  return Error("PathError", std::move(text), FileFault{std::string(op), path.string(), err});
}

const FileFault* fileFault(const Error& error) { return error.detail<FileFault>(); }

namespace {
std::atomic<Abort::StackCapture> stack_capture{nullptr};
}  // namespace

Abort::Abort(Error error) : error_(std::move(error)) {
  if (const auto capture = stack_capture.load(std::memory_order_acquire)) stack_ = capture();
}

// The release store pairs with the acquire load in Abort's constructor, which may run on another
// thread.
void Abort::setStackCapture(StackCapture capture) { stack_capture.store(capture, std::memory_order_release); }

}  // namespace base
