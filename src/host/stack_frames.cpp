#include "host/stack_frames.h"

#include <backtrace.h>
#include <cxxabi.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "base/error.h"

namespace host {
namespace {

// libbacktrace keeps its state (the parsed debug information) for the life of
// the process; threaded, because aborts of concurrent RPC invocations resolve
// their frames at the same time.
void ignoreError(void* /*data*/, const char* /*message*/, int /*errnum*/) {}

backtrace_state* state() {
  static backtrace_state* const instance = backtrace_create_state(nullptr, 1, ignoreError, nullptr);
  return instance;
}

int collectPc(void* data, std::uintptr_t pc) {
  auto& pcs = *static_cast<std::vector<std::uintptr_t>*>(data);
  if (pc == 0 || pc == UINTPTR_MAX) return 1;  // the unwinder's end marker
  pcs.push_back(pc);
  return pcs.size() >= kMaxStackFrames ? 1 : 0;
}

struct SourcePoint {
  std::string file;
  int line = 0;
  std::string function;
};

int collectSourcePoint(void* data, std::uintptr_t /*pc*/, const char* file, int line, const char* function) {
  static_cast<std::vector<SourcePoint>*>(data)->push_back(
      SourcePoint{file != nullptr ? file : "", line, function != nullptr ? function : ""});
  return 0;
}

void collectSymbol(void* data, std::uintptr_t /*pc*/, const char* symbol, std::uintptr_t /*value*/,
                   std::uintptr_t /*size*/) {
  if (symbol != nullptr) *static_cast<std::string*>(data) = symbol;
}

bool isMangled(std::string_view name) { return name.starts_with("_Z"); }

bool isIdentifierChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// The length of the operator name ("operator<<", "operator()", "operator new",
// "operator bool") that starts at text[at], or 0 when none starts there. Its
// brackets and angle brackets must not count as nesting.
std::size_t operatorLength(std::string_view text, std::size_t at) {
  constexpr std::string_view kOperator = "operator";
  constexpr std::string_view kSymbolChars = "+-*/%^&|~!=<>,";
  if (text.substr(at, kOperator.size()) != kOperator) return 0;
  if (at > 0 && isIdentifierChar(text[at - 1])) return 0;
  std::size_t end = at + kOperator.size();
  if (end < text.size() && isIdentifierChar(text[end])) return 0;  // "operators" is a plain name
  const std::string_view rest = text.substr(end);
  if (rest.starts_with("()") || rest.starts_with("[]")) return end + 2 - at;
  if (rest.starts_with(' ')) {  // new, delete, or a conversion: the name runs to its parameter list
    int depth = 0;
    while (end < text.size() && !(depth == 0 && text[end] == '(')) {
      if (text[end] == '<') ++depth;
      if (text[end] == '>' && depth > 0) --depth;
      ++end;
    }
    return end - at;
  }
  while (end < text.size() && kSymbolChars.find(text[end]) != std::string_view::npos) ++end;
  return end - at;
}

// The scopes of a demangled name, outermost first, each without its
// parameter list; the return type of a template function is dropped.
std::vector<std::string_view> scopes(std::string_view name) {
  if (const auto clone = name.find(" [clone "); clone != std::string_view::npos) name = name.substr(0, clone);
  std::vector<std::string_view> out;
  std::size_t begin = 0;
  std::size_t parameters = std::string_view::npos;  // where the current scope's parameter list opens
  int depth = 0;
  const auto close = [&](std::size_t end) {
    out.push_back(name.substr(begin, std::min(end, parameters) - begin));
    parameters = std::string_view::npos;
  };
  for (std::size_t i = 0; i < name.size();) {
    if (const std::size_t length = operatorLength(name, i)) {
      i += length;
      continue;
    }
    const char c = name[i];
    if (c == '(' && depth == 0 && i != begin && parameters == std::string_view::npos) parameters = i;
    if (c == '(' || c == '<' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == '>' || c == ']' || c == '}') {
      if (depth > 0) --depth;
    } else if (depth == 0 && name.substr(i, 2) == "::") {
      close(i);
      i += 2;
      begin = i;
      continue;
    } else if (depth == 0 && c == ' ' && parameters == std::string_view::npos) {
      out.clear();  // what came before was the return type
      begin = i + 1;
    }
    ++i;
  }
  close(name.size());
  return out;
}

}  // namespace

std::string demangle(const char* name) {
  if (name == nullptr) return {};
  // Only "_Z" names are mangled functions; the demangler would also read a
  // short plain name such as "f" as a type ("float").
  if (!isMangled(name)) return name;
  int status = 0;
  const std::unique_ptr<char, decltype(&std::free)> text(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                         &std::free);
  return status == 0 && text ? std::string(text.get()) : std::string(name);
}

std::string fullName(std::string_view demangled) {
  std::string out;
  for (const std::string_view scope : scopes(demangled)) {
    if (scope == "(anonymous namespace)" || scope.empty()) continue;
    if (!out.empty()) out.push_back('.');
    out.append(scope);
  }
  return out;
}

StackFrame shapeFrame(std::string_view file, int line, std::string_view full_name) {
  std::size_t keep = static_cast<std::size_t>(std::count(full_name.begin(), full_name.end(), '/')) + 2;
  std::string_view path = file;
  for (std::size_t at = file.size(); at > 0;) {
    at = file.rfind('/', at - 1);
    if (at == std::string_view::npos) break;
    if (--keep == 0) {
      path = file.substr(at + 1);
      break;
    }
  }
  std::string_view label = full_name;
  if (const auto slash = label.rfind('/'); slash != std::string_view::npos) label.remove_prefix(slash + 1);
  if (const auto dot = label.find('.'); dot != std::string_view::npos) label.remove_prefix(dot + 1);
  return StackFrame{std::string(path), static_cast<std::int32_t>(line), std::string(label)};
}

[[gnu::noinline]] std::vector<std::uintptr_t> captureStack() {
  std::vector<std::uintptr_t> pcs;
  pcs.reserve(kMaxStackFrames);
  // Skip 1: this function's own frame; the trace starts with its caller.
  backtrace_simple(state(), 1, collectPc, ignoreError, &pcs);
  return pcs;
}

void installStackCapture() { base::Abort::setStackCapture(&captureStack); }

std::vector<StackFrame> stackFrames(std::span<const std::uintptr_t> pcs) {
  std::vector<StackFrame> frames;
  for (const std::uintptr_t pc : pcs) {
    // One point per function inlined at pc, innermost first; the last is the
    // function the code belongs to.
    std::vector<SourcePoint> points;
    backtrace_pcinfo(state(), pc, collectSourcePoint, ignoreError, &points);
    if (points.empty()) points.emplace_back();
    // The debug information names some functions (lambdas, members of local
    // classes) without their scope; the symbol table has the qualified name.
    if (SourcePoint& outer = points.back(); !isMangled(outer.function)) {
      std::string symbol;
      backtrace_syminfo(state(), pc, collectSymbol, ignoreError, &symbol);
      if (isMangled(symbol) || (outer.function.empty() && !symbol.empty())) outer.function = std::move(symbol);
    }
    for (const SourcePoint& point : points) {
      if (frames.size() == kMaxStackFrames) return frames;
      frames.push_back(shapeFrame(point.file, point.line, fullName(demangle(point.function.c_str()))));
    }
  }
  return frames;
}

}  // namespace host
