/*
 * Checks how a captured stack turns into StackFrame values with a short path and label. Two tables
 * test the text steps alone: fullName turns a demangled C++ name into a dotted one, and shapeFrame
 * uses such a name to cut the path and pick the label. The capture tests then raise real aborts
 * and pass abort.stack() through stackFrames, with capture installed before the first of them.
 */
#include "host/stack_frames.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/error.h"

namespace {

TEST(StackFramesFullName, MapsDemangledNamesToPackageQualifiedNames) {
  // Return types, parameter lists, trailing qualifiers, clone suffixes and the anonymous namespace
  // go, and "::" becomes a dot only outside template arguments, so host::g<std::pair<int, int> >
  // keeps its inner "std::". The angle brackets of operator<, operator<< and operator-> must not
  // be taken for template brackets.
  constexpr struct {
    std::string_view demangled, want;
  } kCases[] = {
      {"main", "main"},
      {"host::runInvocation(host::InvocationRecord const&, std::function<std::expected<void, base::Error> ()> const&)",
       "host.runInvocation"},
      {"host::(anonymous namespace)::helper()", "host.helper"},
      {"(anonymous namespace)::abortHere()", "abortHere"},
      {"storage::Session::create() const &", "storage.Session.create"},
      {"void host::f<int>(int)", "host.f<int>"},
      {"std::vector<int, std::allocator<int> > host::g<std::pair<int, int> >()", "host.g<std::pair<int, int> >"},
      {"host::Runner::run<int>(int)::{lambda()#1}::operator()() const", "host.Runner.run<int>.{lambda()#1}.operator()"},
      {"base::Error::operator<<(int)", "base.Error.operator<<"},
      {"base::Error::operator<(base::Error const&) const", "base.Error.operator<"},
      {"net::Url::operator std::basic_string<char>() const", "net.Url.operator std::basic_string<char>"},
      {"host::Type::operator->()", "host.Type.operator->"},
      {"host::report(int) [clone .cold]", "host.report"},
      {"__invoke_impl<void, host::entry()::<lambda()>&>", "__invoke_impl<void, host::entry()::<lambda()>&>"},
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.demangled);
    EXPECT_EQ(host::fullName(c.demangled), c.want);
  }
}

TEST(StackFramesShape, KeepsSlashCountPlusTwoPathComponentsAndTheLabelAfterTheFirstDot) {
  // One slash in "pkg/sub.Type.Method" keeps 1 + 2 = 3 components, "pkg/sub/unit";
  // "host.startRuntime" has none and keeps two, "host/runtime.cpp".
  constexpr struct {
    std::string_view file;
    int line;
    std::string_view full_name, path, label;
  } kCases[] = {
      {"/home/user/src/pkg/sub/unit", 42, "pkg/sub.Type.Method", "pkg/sub/unit", "Type.Method"},
      {"/work/main/src/host/runtime.cpp", 7, "host.startRuntime", "host/runtime.cpp", "startRuntime"},
      {"/work/main/src/index.cpp", 3, "main", "src/index.cpp", "main"},
      {"/a/b", 1, "x/y.f", "/a/b", "f"},  // fewer components than k: the whole path
      {"unit.cpp", 1, "host.f", "unit.cpp", "f"},
      {"", 0, "", "", ""},                         // nothing known about the frame
      {"/x/y/z", 5, "a.b/c.d.e", "x/y/z", "d.e"},  // the label starts after the last slash
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.full_name);
    const host::StackFrame frame = host::shapeFrame(c.file, c.line, c.full_name);
    EXPECT_EQ(frame.path, c.path);
    EXPECT_EQ(frame.line, c.line);
    EXPECT_EQ(frame.label, c.label);
  }
}

// Set by abortHere and read by the first capture test, so the expected line follows the code when
// it moves.
int abort_line = 0;

[[gnu::noinline]] base::Abort abortHere() {
  // Names the line directly below, so the return must stay there with nothing in between.
  abort_line = __LINE__ + 1;
  return base::Abort(base::makeError("TestAbort", "no session"));
}

// Adds one frame per level: abortNested(100) makes 101 nested calls before abortHere runs.
[[gnu::noinline]] base::Abort abortNested(int depth) {
  if (depth == 0) return abortHere();
  base::Abort abort = abortNested(depth - 1);
  return abort;
}

class StackFramesCapture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { host::installStackCapture(); }
};

TEST_F(StackFramesCapture, StartsAtTheAbortAndNamesTheFunctionThatRaisedIt) {
  const base::Abort abort = abortHere();
  const std::vector<host::StackFrame> frames = host::stackFrames(abort.stack());
  // Stops the test here if the stack is too short, since the checks below index into it.
  ASSERT_GE(frames.size(), 3U);
  EXPECT_EQ(frames[0].label, "Abort.Abort");
  EXPECT_EQ(frames[0].path, "base/error.cpp");
  EXPECT_EQ(frames[1].label, "abortHere");
  EXPECT_EQ(frames[1].path, "unit/host_stack_frames_test.cpp");
  EXPECT_EQ(frames[1].line, abort_line);
  EXPECT_TRUE(std::ranges::any_of(frames, [](const host::StackFrame& f) { return f.label == "main"; }));
}

TEST_F(StackFramesCapture, KeepsTheInnermost32FramesOfADeepStack) {
  // The stack is far deeper than the limit. The 32 frames kept are the Abort constructor,
  // abortHere and 30 of the 101 abortNested calls; the outer ones, main included, are cut.
  const base::Abort abort = abortNested(100);
  const std::vector<host::StackFrame> frames = host::stackFrames(abort.stack());
  ASSERT_EQ(frames.size(), host::kMaxStackFrames);
  EXPECT_EQ(frames[1].label, "abortHere");
  EXPECT_TRUE(std::all_of(frames.begin() + 2, frames.end(),
                          [](const host::StackFrame& f) { return f.label == "abortNested"; }));
}

}  // namespace
