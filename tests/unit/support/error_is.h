// ErrorIs(type, text): matches a base::Error, or a Result/Status holding one,
// whose type() is `type` and whose text() contains `text`. On a mismatch it
// prints the error as it is, or that there was none.
//
//   EXPECT_THAT(client.get("b", "k"), ErrorIs("S3Error", "NoSuchKey"));
#pragma once

#include <gmock/gmock.h>

#include <expected>
#include <optional>
#include <string>

#include "base/error.h"

namespace testing_support {

inline const base::Error* errorIn(const base::Error& error) { return &error; }
inline const base::Error* errorIn(const base::Error* error) { return error; }
inline const base::Error* errorIn(const std::optional<base::Error>& error) { return error ? &*error : nullptr; }
template <typename T>
const base::Error* errorIn(const std::expected<T, base::Error>& result) {
  return result ? nullptr : &result.error();
}

MATCHER_P2(ErrorIs, type, text,
           "is an error of type " + std::string(type) + " containing \"" + std::string(text) + "\"") {
  const base::Error* error = errorIn(arg);
  if (error == nullptr) {
    *result_listener << "which holds no error";
    return false;
  }
  *result_listener << "which is an error of type " << error->type() << ": \"" << error->text() << "\"";
  return error->type() == std::string(type) && error->text().find(std::string(text)) != std::string::npos;
}

}  // namespace testing_support
